#include "sdk/driver/link_client.h"

#include <utility>

#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/sprintf.h"
#include "logger/logger.h"
#include "sdk/driver/config.h"
#include "sdk/driver/grpc/status.h"
#include "sdk/driver/grpc/tls.h"
#include "sdk/driver/link_generation.h"
#include "sdk/driver/link_tasks.h"
#include "sdk/metrics/registry.h"

namespace sdk::driver {
namespace {

constexpr std::pair<LinkState, const char*> kStateNames[] = {
    {LinkState::kStopped, "stopped"}, {LinkState::kConnecting, "connecting"}, {LinkState::kUp, "up"}, {LinkState::kDown, "down"}};

metrics::Family<metrics::Gauge>& StateGauge() {
  static auto& family = metrics::Default().AddGauge("driver_link_state", "1 for the state the platform link is in.", {"state"});
  return family;
}

metrics::Counter& Restarts() {
  static auto& counter =
      metrics::Default().AddCounter("driver_link_restarts_total", "Restarts of the platform link.").With();
  return counter;
}

constexpr char kLinkDown[] = "platform link to %s is down: %s";
// The most reasons said in one outage, should the platform fail in ever new ways.
constexpr size_t kMaxReasonsSaid = 8;

// The health check's answer as a reason the link is not up.
std::string StatusReason(::driver::HealthCheckResponse::ServingStatus status) {
  if (status == ::driver::HealthCheckResponse::SERVICE_UNKNOWN) return "the platform does not know this service";
  return "the platform answers " + ::driver::HealthCheckResponse::ServingStatus_Name(status);
}

// gRPC writes its own ERROR lines to standard error on every failed connection attempt (a
// refused certificate, say) - with its reconnect back-off, again and again. What they say reaches
// the link as the failed calls' status, which the link logs itself (the reason once per outage),
// so gRPC's lines go to the process logger at debug level.
void LibraryLog(gpr_log_func_args* args) { logger::Debugf("grpc: %s", args->message != nullptr ? args->message : ""); }

}  // namespace

Client::Client() {
  static std::once_flag routed;
  std::call_once(routed, [] { gpr_set_log_function(LibraryLog); });
  setStatusLocked(LinkState::kStopped, "not started");
  Restarts();  // shown at zero from the start
}

Client::~Client() {
  std::vector<std::shared_ptr<linkGeneration>> all;
  {
    std::lock_guard lock(mu_);
    stopLocked();
    all.swap(retired_);
  }
  // Outside the lock: an ending health-check task may still try to restart (and is refused).
  for (auto& gen : all) gen->Join();
}

base::Error Client::Start(App& app, Driver& driver) {
  std::lock_guard lock(mu_);
  app_ = &app;
  driver_ = &driver;
  stopLocked();
  return startLocked();
}

void Client::Stop() {
  std::lock_guard lock(mu_);
  stopLocked();
}

void Client::Restart() {
  std::lock_guard lock(mu_);
  if (!current_) return;
  logger::Infof("重启驱动管理连接");
  Restarts().Inc();
  stopLocked();
  startLocked();
}

void Client::restartFrom(const linkGeneration* gen) {
  std::lock_guard lock(mu_);
  if (!current_ || current_.get() != gen) return;
  logger::Infof("重启驱动管理连接");
  Restarts().Inc();
  stopLocked();
  startLocked();
}

uint64_t Client::Generation() const {
  std::lock_guard lock(mu_);
  return current_ ? current_->id : 0;
}

LinkStatus Client::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Client::noteHealth(const linkGeneration* gen, LinkState state, std::string reason) {
  std::lock_guard lock(mu_);
  if (current_.get() != gen) return;
  // Which platform and why, once per reason until the link is up again: a refused certificate
  // fails every attempt of every generation the same way, and the operator needs it said once.
  if (state == LinkState::kUp) {
    reasonsSaid_.clear();
  } else if (state == LinkState::kDown && reasonsSaid_.size() < kMaxReasonsSaid && reasonsSaid_.insert(reason).second) {
    logger::Errorf(kLinkDown, grpc::PlatformName(C.DriverGrpc), reason);
  }
  setStatusLocked(state, std::move(reason));
}

void Client::setStatusLocked(LinkState state, std::string reason) {
  status_ = {state, std::move(reason)};
  for (const auto& [s, name] : kStateNames) StateGauge().With({name}).Set(s == state ? 1 : 0);
}

std::shared_ptr<linkGeneration> Client::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

base::Error Client::startLocked() {
  reapLocked();
  const auto& cfg = C.DriverGrpc;
  logger::Infof("连接driver: %+v", cfg);
  const std::string target = base::Sprintf("%s:%d", cfg.Host, cfg.Port);
  // Plain text or TLS, and otherwise the library's defaults. Each generation gets subchannels of
  // its own, so a restart really makes a new connection instead of inheriting the old one's back-off.
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The library's own size limit would end the stream on a large message, and the platform
  // pushes the same document again on the reopened stream, for ever. The stream tasks enforce
  // driverGrpc.maxMessageSize themselves and answer such a message instead.
  args.SetMaxReceiveMessageSize(-1);
  base::Error err;
  std::shared_ptr<::grpc::Channel> conn;
  // The certificate files are read anew for every generation: a renewed one is taken up at the
  // next restart, and one gone meanwhile is a dial failure like any other.
  auto creds = grpc::DialCredentials(cfg.TLS, args);
  if (!creds.ok()) err = base::Errorf("grpc.Dial error: %s", creds.error().Text());
  try {
    if (creds.ok()) conn = ::grpc::CreateCustomChannel(target, *creds, args);
  } catch (const std::exception& e) {
    err = base::Errorf("grpc.Dial error: %s", e.what());
  }
  if (!conn && !err) err = base::Errorf("grpc.Dial error: %s", target);
  if (err) logger::Errorf("%s", err.Text());

  auto gen = std::make_shared<linkGeneration>(++generations_, conn);
  current_ = gen;
  setStatusLocked(LinkState::kConnecting, "no health answer yet");
  logger::Infof("健康检查启动");
  linkGeneration* g = gen.get();
  g->Spawn("health", [this, g] { linkTasks::Health(*this, *g); }, live_);
  linkTasks::SpawnStreams(*this, *g);
  return err;
}

void Client::stopLocked() {
  if (!current_) return;
  setStatusLocked(LinkState::kStopped, "stopped");
  current_->Close();
  retired_.push_back(std::move(current_));
  current_.reset();
}

void Client::reapLocked() {
  std::erase_if(retired_, [](const std::shared_ptr<linkGeneration>& gen) {
    if (!gen->Finished()) return false;
    gen->Join();
    return true;
  });
}

// Health-check loop: up to retry+1 attempts per pass, each failure followed by a pause; the link
// is rebuilt when every attempt failed or the platform no longer knows this driver.
void linkTasks::Health(Client& client, linkGeneration& gen) {
  const auto& cfg = C.DriverGrpc;
  // At least one attempt per pass, whatever the setting says.
  const int64_t attempts = cfg.Health.Retry < 0 ? 1 : cfg.Health.Retry + 1;
  while (!gen.ctx.Done()) {
    logger::Infof("健康检查开始");
    bool restart = false;
    for (int64_t i = 0; i < attempts && !gen.ctx.Done(); ++i) {
      ::driver::HealthCheckRequest req;
      req.set_service(C.ServiceID);
      ::driver::HealthCheckResponse resp;
      ::grpc::ClientContext call;
      call.set_deadline(std::chrono::system_clock::now() + linkSeconds(cfg.Health.RequestTime));
      ::grpc::Status st;
      {
        linkCall reg(gen, call);
        if (!reg.ok() || !gen.cli()) {
          st = ::grpc::Status(::grpc::StatusCode::CANCELLED, std::string(kConnClosing));
        } else {
          st = gen.cli()->HealthCheck(&call, req, &resp);
        }
      }
      if (!st.ok()) {
        logger::Errorf("健康检查错误,%s", grpc::StatusText(st));
        client.noteHealth(&gen, LinkState::kDown, "health check failed: " + grpc::StatusText(st));
        linkPause(gen);
        restart = true;
        continue;
      }
      restart = false;
      if (resp.status() == ::driver::HealthCheckResponse::SERVING) {
        client.noteHealth(&gen, LinkState::kUp, "");
      } else {
        client.noteHealth(&gen, LinkState::kDown, StatusReason(resp.status()));
      }
      switch (resp.status()) {
        case ::driver::HealthCheckResponse::SERVING:
          logger::Infof("健康检查正常");
          for (const auto& e : resp.errors()) {
            const std::string& name = ::driver::Error::ErrorCode_Name(e.code());
            logger::Errorf("执行 %s, 错误为%s", name.empty() ? std::to_string(static_cast<int>(e.code())) : name, e.message());
          }
          break;
        case ::driver::HealthCheckResponse::SERVICE_UNKNOWN:
          logger::Errorf("健康检查异常,服务端未找到本驱动服务");
          restart = true;
          break;
        default:
          break;
      }
      break;
    }
    // A closed generation is being replaced by whoever closed it.
    if (restart && !gen.ctx.Done()) client.restartFrom(&gen);
    linkPause(gen);
  }
  logger::Infof("健康检查停止");
}

}  // namespace sdk::driver
