// The S7 client over loopback against s7sim:
//   - single-item 4-byte DB reads per second on one connection, beside a raw TCP ping-pong of the
//     same request and answer sizes (31 and 29 bytes) in the same run: their ratio is the client's
//     own cost per round trip;
//   - a 64 KiB data block read at granted PDU sizes 240, 480 and 960 (telegrams per read, bytes/s);
//   - memory of 500 idle connections, measured before the benchmarks run, against an s7sim in a
//     child process so that only the client's side is counted.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "s7/client.h"
#include "tools/s7sim/s7sim.h"

namespace {

constexpr size_t kReadRequestSize = 31;  // a single-item read job
constexpr size_t kReadAnswerSize = 29;   // its answer with 4 data bytes
constexpr size_t kBlockSize = 65535;     // the largest data block s7sim keeps

struct SimWithClient {
  std::unique_ptr<s7sim::Server> sim;
  std::shared_ptr<s7::TCPClientHandler> handler;
  std::shared_ptr<s7::Client> client;
};

SimWithClient StartSim(uint16_t pdu) {
  SimWithClient s;
  s7sim::Options o;
  o.pdu = pdu;
  o.dbs = {{1, kBlockSize}};
  s.sim = std::make_unique<s7sim::Server>(o);
  if (auto err = s.sim->Start()) std::fprintf(stderr, "s7sim: %s\n", err.Text().c_str());
  s.handler = s7::NewTCPClientHandler(s.sim->Address(), 0, 1);
  if (auto err = s.handler->Connect()) std::fprintf(stderr, "connect: %s\n", err.Text().c_str());
  s.client = s7::NewClient(s.handler);
  return s;
}

void BM_S7ReadDB4Bytes(benchmark::State& state) {
  SimWithClient s = StartSim(480);
  base::Bytes buf(4);
  for (auto _ : state) {
    if (auto err = s.client->AGReadDB(1, 0, 4, buf)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_S7ReadDB4Bytes)->UseRealTime()->MinTime(2.0);

// A loopback server that answers every 31-byte request with 29 bytes, one thread per connection
// as s7sim has, and a client doing the same exchange with plain blocking calls.
bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void BM_RawTcpPingPong(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t req[kReadRequestSize];
    uint8_t ans[kReadAnswerSize] = {0x03, 0x00, 0x00, kReadAnswerSize};
    while (ReadFull(fd, req, sizeof req)) {
      if (::write(fd, ans, sizeof ans) != static_cast<ssize_t>(sizeof ans)) break;
    }
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint8_t req[kReadRequestSize] = {0x03, 0x00, 0x00, kReadRequestSize};
  uint8_t ans[kReadAnswerSize];
  for (auto _ : state) {
    if (::write(fd, req, sizeof req) != static_cast<ssize_t>(sizeof req) || !ReadFull(fd, ans, sizeof ans)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  server.join();
  ::close(listener);
}
BENCHMARK(BM_RawTcpPingPong)->UseRealTime()->MinTime(2.0);

void BM_S7ReadDB64KiB(benchmark::State& state) {
  SimWithClient s = StartSim(static_cast<uint16_t>(state.range(0)));
  base::Bytes buf(kBlockSize);
  const uint64_t before = s.sim->GetStats().reads;
  for (auto _ : state) {
    if (auto err = s.client->AGReadDB(1, 0, static_cast<int64_t>(kBlockSize), buf)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  const uint64_t telegrams = s.sim->GetStats().reads - before;
  state.counters["telegrams_per_read"] =
      static_cast<double>(telegrams) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
}
BENCHMARK(BM_S7ReadDB64KiB)->Arg(240)->Arg(480)->Arg(960)->UseRealTime()->Unit(benchmark::kMillisecond);

// Fields of /proc/self/status in kB (VmRSS, VmHWM) or as a count (Threads).
long Status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Starts an s7sim in a child process (before this process has any thread) and returns its port.
pid_t StartChildSim(uint16_t& port) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    s7sim::Options o;
    o.dbs = {{1, 16}};
    s7sim::Server sim(o);
    if (sim.Start()) ::_exit(1);
    const uint16_t p = sim.Port();
    if (::write(fds[1], &p, sizeof p) != sizeof p) ::_exit(1);
    // Serve until the parent closes its end of the pipe.
    uint8_t byte;
    while (::read(fds[1], &byte, 1) > 0) {
    }
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  if (::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(fds[0]);
  return pid;
}

void MeasureIdleConnections(int count) {
  uint16_t port = 0;
  const pid_t child = StartChildSim(port);
  if (child <= 0 || port == 0) {
    std::fprintf(stderr, "idle connections: could not start s7sim\n");
    return;
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const long rssBefore = Status("VmRSS");
  const long threadsBefore = Status("Threads");
  std::vector<std::shared_ptr<s7::TCPClientHandler>> handlers;
  int connected = 0;
  for (int i = 0; i < count; ++i) {
    auto h = s7::NewTCPClientHandler(address, 0, 1);
    if (!h->Connect()) ++connected;
    handlers.push_back(std::move(h));
  }
  const long rssAfter = Status("VmRSS");
  const long hwm = Status("VmHWM");
  const long threadsAfter = Status("Threads");
  std::printf(
      "idle connections: %d connected; RSS %ld kB -> %ld kB (+%.1f kB per connection), peak RSS %ld kB; "
      "threads %ld -> %ld\n",
      connected, rssBefore, rssAfter, static_cast<double>(rssAfter - rssBefore) / count, hwm, threadsBefore,
      threadsAfter);
  handlers.clear();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  MeasureIdleConnections(500);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
