// Process CPU per publication through the message-queue client, against the real brokers of
// scripts/brokers (MQTT_PORT, AMQP_PORT). "cpu_us_per_pub" counts the whole process, so the client
// libraries' own threads are included; it is the figure to compare with what a poll costs.
// "waits_per_pub" counts how often a thread of the process went to sleep per publication: each is
// a wake-up paid for, and unlike the CPU time it is not blurred by other load on the machine.
//
// BM_MQTTPublish/qos/bytes: one thread publishes 1000 points back to back and the iteration ends
// once the broker took them all: at most 1,000 are in flight, the rest pass through the outbox.
// 6144 bytes is about the "读取成功" record of a poll of 20 tags, which follows each point.
// BM_MQTTPublishPaced: the same at 5,000 points a second, one at a time as polls publish them;
// BM_Pacing is that loop publishing nothing, whose CPU is part of the paced figures.
// BM_MosquittoPublish: the MQTT library alone, with the same window of 1,000 in flight, back to back
// and paced: what our client adds to libmosquitto, which it is built on. (Paho, the other MQTT
// library in Debian, was measured beside it once; docs/deploy.md keeps those figures.)
// BM_RabbitPublish: the AMQP client, back to back.
//
// BM_MQTTDrainAfterOutage: the publisher goes through a relay that is cut; 5,000 points published
// meanwhile wait in the outbox; the time from the reconnect until a subscriber straight on the
// broker has all of them gives the drain rate (items_per_second), at QoS 0 and 1.
//
//   scripts/brokers start && source build-brokers/env && build/bench/mq_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>

#include <mosquitto.h>

#include "sdk/conn/mq/client.h"
#include "sdk/ctx/context.h"
#include "sdk/metrics/registry.h"
#include "tests/mq/support.h"

namespace {

using namespace sdk::conn::mq;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;                              // publications per iteration
constexpr auto kPacedPeriod = std::chrono::microseconds(200);  // 5,000 a second
constexpr int kWindow = 1000;                             // in flight at once, as our client allows
const std::string kTopic = "bench/publish";

int64_t Port(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoll(v) : 0;
}

Config Broker(const char* type, int64_t qos) {
  Config cfg;
  cfg.Type = type;
  cfg.MQTT.Host = cfg.Rabbit.Host = "127.0.0.1";
  cfg.MQTT.Port = Port("MQTT_PORT");
  cfg.MQTT.QoS = qos;
  cfg.Rabbit.Port = Port("AMQP_PORT");
  cfg.Rabbit.Username = cfg.Rabbit.Password = "guest";
  cfg.Rabbit.Exchange = "amq.topic";
  return cfg;
}

// One client per transport and QoS for the whole run.
MQ* Shared(const char* type, int64_t qos) {
  static std::mutex mu;
  static std::map<std::pair<std::string, int64_t>, Client> clients;
  std::lock_guard lock(mu);
  auto it = clients.find({type, qos});
  if (it != clients.end()) return it->second.MQ.get();
  auto r = NewMQ(Broker(type, qos));
  if (!r.ok()) return nullptr;
  return clients.emplace(std::make_pair(type, qos), *r).first->second.MQ.get();
}

std::chrono::nanoseconds ProcessCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The process's threads gave up the CPU to wait this often so far: each is a wake-up to pay for,
// a figure that other load on the machine does not blur as it does the CPU time.
int64_t Waits() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

// Publications the broker has taken (or refused) so far, as one client or library counts them.
using Taken = std::function<double()>;

double TakenByOurClient() {
  auto& registry = sdk::metrics::Default();
  return registry.AddCounter("driver_mq_publishes_total", "").With().Value() +
         registry.AddCounter("driver_mq_publish_failures_total", "").With().Value();
}

// Runs the iterations: each publishes kBatch (back to back, or one every kPacedPeriod) and ends once
// all are taken. Reports the process CPU per publication over the whole run.
void Measure(benchmark::State& state, const std::function<bool()>& publish, const Taken& taken, bool paced) {
  std::chrono::nanoseconds cpu{0};
  int64_t published = 0, waits = 0;
  for (auto _ : state) {
    const double target = taken() + kBatch;
    const auto cpuBefore = ProcessCPU();
    const int64_t waitsBefore = Waits();
    auto next = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!publish()) {
        state.SkipWithError("publish failed");
        return;
      }
      if (paced) std::this_thread::sleep_until(next += kPacedPeriod);
    }
    if (!mqtest::Eventually([&] { return taken() >= target; }, std::chrono::seconds(60), std::chrono::milliseconds(1))) {
      state.SkipWithError("the broker did not take every publication within 60 s");
      return;
    }
    cpu += ProcessCPU() - cpuBefore;
    waits += Waits() - waitsBefore;
    published += kBatch;
  }
  state.SetItemsProcessed(published);
  state.counters["cpu_us_per_pub"] = std::chrono::duration<double, std::micro>(cpu).count() / static_cast<double>(published);
  state.counters["waits_per_pub"] = static_cast<double>(waits) / static_cast<double>(published);
}

void OurClient(benchmark::State& state, const char* type, bool paced) {
  MQ* mq = Shared(type, state.range(0));
  if (mq == nullptr) {
    state.SkipWithError("broker not reachable: run scripts/brokers start and source build-brokers/env");
    return;
  }
  const std::string payload(static_cast<std::size_t>(state.range(1)), 'p');
  const std::vector<std::string> topic{"data", "bench", "t1", "d1"};
  Measure(
      state, [&] { return !mq->Publish(sdk::ctx::Background(), topic, payload); }, TakenByOurClient, paced);
}

void BM_MQTTPublish(benchmark::State& state) { OurClient(state, "mqtt", false); }
void BM_MQTTPublishPaced(benchmark::State& state) { OurClient(state, "mqtt", true); }
void BM_RabbitPublish(benchmark::State& state) { OurClient(state, "rabbit", false); }
BENCHMARK(BM_MQTTPublish)->ArgNames({"qos", "bytes"})->ArgsProduct({{0, 1}, {300, 1024, 6144}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MQTTPublishPaced)->ArgNames({"qos", "bytes"})->ArgsProduct({{0, 1}, {300, 1024}})->UseRealTime()->Unit(benchmark::kMillisecond);
// AMQP has no QoS: the first argument is 0.
BENCHMARK(BM_RabbitPublish)->ArgNames({"qos", "bytes"})->Args({0, 300})->Args({0, 1024})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Pacing(benchmark::State& state) {
  double calls = 0;
  Measure(
      state, [&] { return ++calls > 0; }, [&] { return calls; }, true);
}
BENCHMARK(BM_Pacing)->UseRealTime()->Unit(benchmark::kMillisecond);

// Bounds what a raw library has in flight, as our client does.
struct Window {
  std::counting_semaphore<kWindow> free{kWindow};
  std::atomic<double> done{0};
  void Completed() {
    done.fetch_add(1);
    free.release();
  }
};

// Runs a library on its own (P: constructed with the QoS; ok, Publish, Taken) under the load of
// the benchmarks of our client.
template <class P>
void Library(benchmark::State& state, bool paced) {
  P pub(static_cast<int>(state.range(0)));
  if (!pub.ok()) {
    state.SkipWithError("broker not reachable: run scripts/brokers start and source build-brokers/env");
    return;
  }
  const std::string payload(static_cast<std::size_t>(state.range(1)), 'p');
  Measure(
      state, [&] { return pub.Publish(payload); }, [&] { return pub.Taken(); }, paced);
}

// libmosquitto on its own: its network thread (loop_start), publish from the caller's thread, the
// publish callback once written (QoS 0) or acknowledged (QoS 1).
class mosquittoPublisher {
 public:
  explicit mosquittoPublisher(int qos) : qos_(qos) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, kWindow);  // QoS 1 in flight; 20 by default
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      if (rc == 0) static_cast<mosquittoPublisher*>(self)->connected_ = true;
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int) {
      static_cast<mosquittoPublisher*>(self)->window_.Completed();
    });
    ok_ = mosquitto_connect(mosq_, "127.0.0.1", static_cast<int>(Port("MQTT_PORT")), 60) == MOSQ_ERR_SUCCESS &&
          mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS &&
          mqtest::Eventually([&] { return connected_.load(); }, std::chrono::seconds(10));
  }
  ~mosquittoPublisher() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  bool ok() const { return ok_; }
  bool Publish(const std::string& payload) {
    window_.free.acquire();
    return mosquitto_publish(mosq_, nullptr, kTopic.c_str(), static_cast<int>(payload.size()), payload.data(), qos_,
                             false) == MOSQ_ERR_SUCCESS;
  }
  double Taken() const { return window_.done.load(); }

 private:
  const int qos_;
  Window window_;
  std::atomic<bool> connected_{false};
  bool ok_ = false;
  mosquitto* mosq_ = nullptr;
};

void BM_MosquittoPublish(benchmark::State& state) { Library<mosquittoPublisher>(state, false); }
void BM_MosquittoPublishPaced(benchmark::State& state) { Library<mosquittoPublisher>(state, true); }
BENCHMARK(BM_MosquittoPublish)->ArgNames({"qos", "bytes"})->ArgsProduct({{0, 1}, {300, 1024, 6144}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MosquittoPublishPaced)->ArgNames({"qos", "bytes"})->ArgsProduct({{0, 1}, {300, 1024}})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MQTTDrainAfterOutage(benchmark::State& state) {
  constexpr int kPoints = 5000;
  const int64_t brokerPort = Port("MQTT_PORT");
  if (brokerPort == 0) {
    state.SkipWithError("MQTT_PORT not set: run scripts/brokers start and source build-brokers/env");
    return;
  }
  mqtest::Relay relay(static_cast<int>(brokerPort));
  Config cfg = Broker("mqtt", state.range(0));
  cfg.MQTT.Port = relay.port();
  auto pub = NewMQ(cfg);
  auto sub = NewMQ(Broker("mqtt", 0));
  if (!pub.ok() || !sub.ok()) {
    state.SkipWithError("broker not reachable");
    return;
  }
  auto events = std::make_shared<mqtest::Events>();
  pub->MQ->Callback(events);
  const std::vector<std::string> topic{"bench", "drain", std::to_string(getpid())};
  auto received = std::make_shared<mqtest::Counter>();
  sub->MQ->Consume(sdk::ctx::Background(), topic, 0, [received](auto&, auto&, auto&) { received->Add(); });
  const std::string payload(1024, 'p');
  for (auto _ : state) {
    const int losts = events->losts.Value(), connects = events->connects.Value(), before = received->Value();
    relay.Cut();
    if (!events->losts.WaitAtLeast(losts + 1, std::chrono::seconds(10))) {
      state.SkipWithError("the cut was not noticed");
      break;
    }
    for (int i = 0; i < kPoints; ++i) pub->MQ->Publish(sdk::ctx::Background(), topic, payload);
    relay.Restore();
    if (!events->connects.WaitAtLeast(connects + 1, std::chrono::seconds(40))) {
      state.SkipWithError("no reconnect");
      break;
    }
    const auto from = Clock::now();  // the drainer was woken at the same moment
    if (!received->WaitAtLeast(before + kPoints, std::chrono::seconds(60))) {
      state.SkipWithError(("only " + std::to_string(received->Value() - before) + " arrived").c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - from).count());
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  pub->Cleanup();
  sub->Cleanup();
}
BENCHMARK(BM_MQTTDrainAfterOutage)->ArgName("qos")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The yardstick: the same bytes written to a loopback TCP connection whose reader only drains.
void BM_LoopbackWrite1KiB(benchmark::State& state) {
  const std::string payload(1024, 'p');
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 1);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int writer = socket(AF_INET, SOCK_STREAM, 0);
  connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int reader = accept(listener, nullptr, nullptr);
  std::thread drain([reader] {
    char buf[65536];
    while (read(reader, buf, sizeof buf) > 0) {
    }
  });
  for (auto _ : state) {
    if (write(writer, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  shutdown(writer, SHUT_WR);
  drain.join();
  close(writer);
  close(reader);
  close(listener);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackWrite1KiB)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
