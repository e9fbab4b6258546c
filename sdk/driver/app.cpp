// The application object: NewApp, the process's run (Start) and the reports handed to the link.

#include "sdk/driver/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/sprintf.h"
#include "logger/logger.h"
#include "sdk/driver/bounded_step.h"
#include "sdk/driver/config.h"
#include "sdk/driver/grpc/tls.h"
#include "sdk/driver/publication.h"

namespace sdk::driver {
namespace {

constexpr char kLogInitFailed[] = "初始化日志错误,%s";
constexpr char kServiceIdEmpty[] = "服务id不能为空";
constexpr char kDriverIdEmpty[] = "驱动id或name不能为空";
constexpr char kMQInitFailed[] = "初始化消息队列错误,%s";
constexpr char kSettingsLine[] = "配置: %+v";
constexpr char kDriverStopFailed[] = "驱动停止, %s";
constexpr char kShutdown[] = "关闭服务, %s";
constexpr char kMetricsServing[] = "metrics: /metrics and /healthz on %s:%d (%s)";
constexpr char kMetricsExposed[] = "metrics: %s:%d is reachable from other hosts%s";

// The link's fall-backs for settings left at zero.
constexpr int64_t kDefaultRequestTime = 10;
constexpr int64_t kDefaultRetry = 3;
constexpr int64_t kDefaultWaitTime = 5;

constexpr char kExchangeKey[] = "exchange";

// How long each shutdown step may take; their sum is the bound of the whole shutdown.
constexpr std::chrono::milliseconds kDriverStopLimit{2000};
constexpr std::chrono::milliseconds kLinkStopLimit{1000};
// The release first sends what the outbox kept (2 s at most), then disconnects.
constexpr std::chrono::milliseconds kQueueReleaseLimit{3500};
static_assert(kDriverStopLimit + kLinkStopLimit + kQueueReleaseLimit <= kShutdownLimit);

// NewApp cannot go on: the reason on standard error, status 2. Ending the process here, not in
// the entry, is required of NewApp.
[[noreturn]] void Abort(const std::string& text) {
  logger::Flush();
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(nullptr);
  std::_Exit(2);
}

// Negative values are as meaningless as zero (a negative pause would spin the link's tasks), so
// both take the fall-back.
void FallBack(int64_t& v, int64_t def) {
  if (v <= 0) v = def;
}

metrics::ServerOptions MetricsOptions() {
  const auto& m = C.Metrics;
  return {m.Listen, m.TLS.CertFile, m.TLS.KeyFile, m.Username, m.Password};
}

// The metrics endpoint of the settings, if any. Once up, it says where, and warns once when the
// address reaches beyond this host.
std::unique_ptr<metrics::Server> ServeMetrics() {
  if (C.Metrics.Listen.empty()) return nullptr;
  auto server = metrics::Server::Start(MetricsOptions(), metrics::Default(), metrics::DefaultHealth());
  if (!server.ok()) {
    logger::Errorf("%s", server.error().Text());
    return nullptr;
  }
  const auto& at = (*server)->Where();
  const bool https = !C.Metrics.TLS.CertFile.empty();
  const bool auth = !C.Metrics.Username.empty();
  logger::Infof(kMetricsServing, at.host, static_cast<int64_t>(at.port),
                std::string(https ? "HTTPS" : "HTTP") + (auth ? ", basic authentication" : ""));
  if (!at.Loopback()) {
    logger::Warnf(kMetricsExposed, at.host, static_cast<int64_t>(at.port),
                  https ? "" : auth ? ", and the password travels in the clear: set metrics.tls" : ", in the clear");
  }
  return std::move(*server);
}

// The signals that stop the process reach the main thread through a pipe: the handler may run on
// any thread and may only do async-signal-safe work, and a second signal during the shutdown
// must not cut it short.
int g_signalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int sig) {
  const int saved = errno;
  const auto b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const auto n = write(g_signalPipe[1], &b, 1);
  errno = saved;
}

void WatchStopSignals() {
  if (pipe2(g_signalPipe, O_CLOEXEC) != 0) logger::Fatalf("signal pipe: %s", std::strerror(errno));
  fcntl(g_signalPipe[1], F_SETFL, fcntl(g_signalPipe[1], F_GETFL) | O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM}) {
    sigaction(sig, &sa, nullptr);  // also replaces an inherited "ignore"
    sigaddset(&set, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int WaitStopSignal() {
  unsigned char b = 0;
  for (;;) {
    const auto n = read(g_signalPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;  // the pipe broke, which cannot happen: stop rather than spin
  }
}

// The signal's name as the platform's runtime prints it.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

}  // namespace

app::app(std::shared_ptr<conn::mq::MQ> mq, std::function<void()> clean)
    : mq_(std::move(mq)), clean_(std::move(clean)), cli_(std::make_unique<Client>()) {
  if (!C.MQ.Rabbit.Exchange.empty()) pubCtx_ = ctx::WithValue(ctx::Background(), kExchangeKey, C.MQ.Rabbit.Exchange);
  auto& health = metrics::DefaultHealth();
  health_.push_back(health.Add("platform link", [this] { return cli_->Status().reason; }));
  health_.push_back(health.Add("message queue", [this] {
    return !mq_ || mq_->Connected() ? std::string() : std::string("not connected to the broker");
  }));
}

app::~app() = default;

std::string app::GetProjectId() { return C.Project; }

base::Error app::WriteEvent(const ctx::Context& c, const entity::Event& event) { return cli_->WriteEvent(c, event); }

base::Error app::RunLog(const ctx::Context& c, const entity::Log& log) { return cli_->RunLog(c, log); }

base::Error app::UpdateTableData(const ctx::Context& c, const std::string& table, const std::string& id,
                                 const base::AnyMap& data) {
  base::AnyMap answer;  // the platform's answer is read and dropped
  return cli_->UpdateTableData(c, table, id, data, answer);
}

void app::Start(Driver& driver) {
  // Before the link starts: from here on a signal is never lost, whatever thread it lands on.
  WatchStopSignals();
  metrics_ = ServeMetrics();
  cli_->Start(*this, driver);  // a dial failure is logged by the link, which keeps trying
  const int sig = WaitStopSignal();
  // Each step may hang on a PLC, the platform or the broker: each has its own deadline, and
  // together they end the process within kShutdownLimit whatever state those are in.
  RunBounded("the driver's stop", kDriverStopLimit, [this, &driver] {
    if (auto err = driver.Stop(*this)) logger::Warnf(kDriverStopFailed, err.Text());
  });
  RunBounded("the platform link's stop", kLinkStopLimit, [this] { cli_->Stop(); });
  if (clean_) RunBounded("the message queue's release", kQueueReleaseLimit, clean_);
  logger::Debugf(kShutdown, SignalName(sig));
  // Ending the process after a stop signal is required of Start. The link's, the driver's and the
  // message queue's tasks, and any step given up, may still run: end without running static
  // destructors under their feet.
  logger::Flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

std::unique_ptr<App> NewApp() {
  auto release = logger::NewLogger(C.Log);
  if (!release.ok()) Abort(base::Sprintf(kLogInitFailed, release.error().Text()));
  if (C.ServiceID.empty()) Abort(kServiceIdEmpty);
  if (C.Driver.ID.empty() || C.Driver.Name.empty()) Abort(kDriverIdEmpty);
  FallBack(C.DriverGrpc.Health.RequestTime, kDefaultRequestTime);
  FallBack(C.DriverGrpc.Health.Retry, kDefaultRetry);
  FallBack(C.DriverGrpc.WaitTime, kDefaultWaitTime);
  if (auto err = grpc::CheckTLS(C.DriverGrpc.TLS)) Abort(err.Text());
  if (!C.Metrics.Listen.empty()) {
    if (auto err = metrics::CheckOptions(MetricsOptions())) Abort(err.Text());
  }
  if (logger::Enabled(logger::kDebug)) {
    // Credentials stay out of the log: the passwords and the user names as well.
    Config shown = C;
    for (auto* credential : {&shown.MQ.MQTT.Username, &shown.MQ.MQTT.Password, &shown.MQ.Rabbit.Username,
                             &shown.MQ.Rabbit.Password, &shown.Metrics.Username, &shown.Metrics.Password}) {
      credential->clear();
    }
    logger::Debugf(kSettingsLine, shown);
  }
  auto mq = conn::mq::NewMQ(C.MQ);
  if (!mq.ok()) Abort(base::Sprintf(kMQInitFailed, mq.error().Text()));
  return std::make_unique<app>(std::move(mq->MQ), std::move(mq->Cleanup));
}

}  // namespace sdk::driver
