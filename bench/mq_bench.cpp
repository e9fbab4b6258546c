// Publishing throughput of the message-queue client against the real brokers of scripts/brokers
// (MQTT_PORT, AMQP_PORT), 1 KiB payloads, from one and from eight threads; a raw 1 KiB write to a
// loopback TCP socket is the yardstick. The publish benchmarks count the whole process's CPU time,
// so the client libraries' own network threads are included: CPU ns per publish x 1000 is the CPU
// time per 1,000 publishes.
//
//   scripts/brokers start && source build-brokers/env && build/bench/mq_bench

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/conn/mq/client.h"
#include "sdk/ctx/context.h"

namespace {

using namespace sdk::conn::mq;

const std::string kPayload(1024, 'p');

int64_t Port(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoll(v) : 0;
}

// One client per transport for the whole run, shared by all benchmark threads as the host
// shares it among its polling jobs.
MQ* Shared(const char* type) {
  static std::mutex mu;
  static std::map<std::string, Client> clients;
  std::lock_guard lock(mu);
  auto it = clients.find(type);
  if (it != clients.end()) return it->second.MQ.get();
  Config cfg;
  cfg.Type = type;
  cfg.MQTT.Host = cfg.Rabbit.Host = "127.0.0.1";
  cfg.MQTT.Port = Port("MQTT_PORT");
  cfg.Rabbit.Port = Port("AMQP_PORT");
  cfg.Rabbit.Username = cfg.Rabbit.Password = "guest";
  cfg.Rabbit.Exchange = "amq.topic";
  auto r = NewMQ(cfg);
  if (!r.ok()) return nullptr;
  return clients.emplace(type, *r).first->second.MQ.get();
}

void Publish(benchmark::State& state, const char* type) {
  MQ* mq = Shared(type);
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
BENCHMARK(BM_MQTTPublish1KiB)->Threads(1)->Threads(8)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RabbitPublish1KiB)->Threads(1)->Threads(8)->UseRealTime()->MeasureProcessCPUTime();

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
