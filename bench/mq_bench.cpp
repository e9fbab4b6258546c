// Publishing through the message-queue client against the real brokers of scripts/brokers
// (MQTT_PORT, AMQP_PORT), 1 KiB payloads, from one and from eight threads, with the outbox on
// (outbox:1, the default) and off (outbox:0); a raw 1 KiB write to a loopback TCP socket is the
// yardstick. The publish benchmarks count the whole process's CPU time, so the client libraries'
// own network threads are included: CPU ns per publish x 1000 is the CPU time per 1,000 publishes.
//
// BM_MQTTDrainAfterOutage: the publisher goes through a relay that is cut; 5,000 points published
// meanwhile wait in the outbox; the time from the reconnect until a subscriber straight on the
// broker has all of them gives the drain rate (items_per_second), at QoS 0 and 1.
//
//   scripts/brokers start && source build-brokers/env && build/bench/mq_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "sdk/conn/mq/client.h"
#include "sdk/ctx/context.h"
#include "tests/mq/support.h"

namespace {

using namespace sdk::conn::mq;

const std::string kPayload(1024, 'p');

int64_t Port(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoll(v) : 0;
}

Config Broker(const char* type, bool outbox) {
  Config cfg;
  cfg.Type = type;
  cfg.MQTT.Host = cfg.Rabbit.Host = "127.0.0.1";
  cfg.MQTT.Port = Port("MQTT_PORT");
  cfg.Rabbit.Port = Port("AMQP_PORT");
  cfg.Rabbit.Username = cfg.Rabbit.Password = "guest";
  cfg.Rabbit.Exchange = "amq.topic";
  if (!outbox) cfg.Outbox.Points = 0;
  return cfg;
}

// One client per transport and outbox setting for the whole run, shared by all benchmark threads
// as the host shares it among its polling jobs.
MQ* Shared(const char* type, bool outbox) {
  static std::mutex mu;
  static std::map<std::pair<std::string, bool>, Client> clients;
  std::lock_guard lock(mu);
  auto it = clients.find({type, outbox});
  if (it != clients.end()) return it->second.MQ.get();
  auto r = NewMQ(Broker(type, outbox));
  if (!r.ok()) return nullptr;
  return clients.emplace(std::make_pair(type, outbox), *r).first->second.MQ.get();
}

void Publish(benchmark::State& state, const char* type) {
  MQ* mq = Shared(type, state.range(0) != 0);
  if (mq == nullptr) {
    state.SkipWithError("broker not reachable: run scripts/brokers start and source build-brokers/env");
    return;
  }
  std::vector<std::string> topic{"data", "bench", "t1", "d" + std::to_string(state.thread_index())};
  for (auto _ : state) {
    if (mq->Publish(sdk::ctx::Background(), topic, kPayload)) {
      state.SkipWithError("publish failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload.size()));
}

void BM_MQTTPublish1KiB(benchmark::State& state) { Publish(state, "mqtt"); }
void BM_RabbitPublish1KiB(benchmark::State& state) { Publish(state, "rabbit"); }
BENCHMARK(BM_MQTTPublish1KiB)->ArgName("outbox")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RabbitPublish1KiB)->ArgName("outbox")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()->MeasureProcessCPUTime();

void BM_MQTTDrainAfterOutage(benchmark::State& state) {
  constexpr int kPoints = 5000;
  const int64_t brokerPort = Port("MQTT_PORT");
  if (brokerPort == 0) {
    state.SkipWithError("MQTT_PORT not set: run scripts/brokers start and source build-brokers/env");
    return;
  }
  mqtest::Relay relay(static_cast<int>(brokerPort));
  Config cfg = Broker("mqtt", true);
  cfg.MQTT.Port = relay.port();
  cfg.MQTT.QoS = state.range(0);
  auto pub = NewMQ(cfg);
  auto sub = NewMQ(Broker("mqtt", true));
  if (!pub.ok() || !sub.ok()) {
    state.SkipWithError("broker not reachable");
    return;
  }
  auto events = std::make_shared<mqtest::Events>();
  pub->MQ->Callback(events);
  const std::vector<std::string> topic{"bench", "drain", std::to_string(getpid())};
  auto received = std::make_shared<mqtest::Counter>();
  sub->MQ->Consume(sdk::ctx::Background(), topic, 0, [received](auto&, auto&, auto&) { received->Add(); });
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const int losts = events->losts.Value(), connects = events->connects.Value(), before = received->Value();
    relay.Cut();
    if (!events->losts.WaitAtLeast(losts + 1, std::chrono::seconds(10))) {
      state.SkipWithError("the cut was not noticed");
      break;
    }
    for (int i = 0; i < kPoints; ++i) pub->MQ->Publish(sdk::ctx::Background(), topic, kPayload);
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
    if (write(writer, kPayload.data(), kPayload.size()) != static_cast<ssize_t>(kPayload.size())) {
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
BENCHMARK(BM_LoopbackWrite1KiB)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
