// The S7 client over loopback:
//   - single-item 4-byte DB reads per second on one connection, beside a raw TCP ping-pong of the
//     same request and answer sizes (31 and 29 bytes) in the same run. The client is measured twice:
//     against a canned-answer server with the ping-pong server's thread model and work (it answers
//     every read job with the same fixed 29 bytes), so that client versus raw is the client's own
//     cost per round trip; and against s7sim, whose parsing, locks and request log add the server's
//     cost. Both ratios are printed at the end (real time per round trip, the median when repeated);
//   - the same read, and a multi-variable read of 20 items, against a PLC played in memory: the
//     client's own work per read, request building included, with no socket in the way;
//   - a 64 KiB data block read at granted PDU sizes 240, 480 and 960 (telegrams per read, bytes/s).
//     960 splits like 480: the client asks for 480 and keeps its requests within what it asked for,
//     whatever a CPU grants, so that every answer fits what its transport accepts;
//   - memory of 500 idle connections, measured before the benchmarks run, against an s7sim in a
//     child process so that only the client's side is counted.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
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

// Reads 4 bytes of DB1 once per iteration.
void ReadLoop(benchmark::State& state, s7::Client& client) {
  base::Bytes buf(4);
  for (auto _ : state) {
    if (auto err = client.AGReadDB(1, 0, 4, buf)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_S7ReadDB4Bytes(benchmark::State& state) {
  SimWithClient s = StartSim(480);
  ReadLoop(state, *s.client);
}
BENCHMARK(BM_S7ReadDB4Bytes)->UseRealTime()->MinTime(2.0);

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

template <size_t N>
bool WriteAll(int fd, const std::array<uint8_t, N>& data) {
  return ::write(fd, data.data(), N) == static_cast<ssize_t>(N);
}

// A loopback listener with one thread that accepts one connection and runs serve on it, the
// thread model of s7sim (one thread per connection). The client must close its side before the
// server is destroyed; a connection that never came is given up at destruction.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(std::function<void(int)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(fd);
      ::close(fd);
    });
  }
  ~OneConnectionServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes an accept still waiting
    thread_.join();
    ::close(listener_);
  }
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The canned answers: connection confirm (rack 0, slot 1), setup acknowledgement granting 480, and
// a successful read of 4 bytes.
constexpr std::array<uint8_t, 22> kCannedConfirm = {0x03, 0x00, 0x00, 0x16, 0x11, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00,
                                                    0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x01};
constexpr std::array<uint8_t, 27> kCannedSetupAck = {0x03, 0x00, 0x00, 0x1B, 0x02, 0xF0, 0x80, 0x32, 0x03,
                                                     0x00, 0x00, 0x04, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
                                                     0x00, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0xE0};
constexpr std::array<uint8_t, kReadAnswerSize> kCannedReadAnswer = {
    0x03, 0x00, 0x00, 0x1D, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02,
    0x00, 0x08, 0x00, 0x00, 0x04, 0x01, 0xFF, 0x04, 0x00, 0x20, 0x01, 0x02, 0x03, 0x04};
constexpr size_t kConnectRequestSize = 22;
constexpr size_t kSetupRequestSize = 25;

constexpr size_t kPduReferenceAt = 11;

// Answers the connect and the setup, then every 31-byte request with the fixed read answer under
// the request's PDU reference, which the client checks: per round trip the same reads and writes as
// the raw ping-pong server, and nothing else.
void ServeCanned(int fd) {
  uint8_t req[kReadRequestSize];
  if (!ReadFull(fd, req, kConnectRequestSize) || !WriteAll(fd, kCannedConfirm)) return;
  if (!ReadFull(fd, req, kSetupRequestSize) || !WriteAll(fd, kCannedSetupAck)) return;
  std::array<uint8_t, kReadAnswerSize> answer = kCannedReadAnswer;
  while (ReadFull(fd, req, sizeof req)) {
    answer[kPduReferenceAt] = req[kPduReferenceAt];
    answer[kPduReferenceAt + 1] = req[kPduReferenceAt + 1];
    if (!WriteAll(fd, answer)) return;
  }
}

void BM_S7ReadDB4BytesCanned(benchmark::State& state) {
  OneConnectionServer server(ServeCanned);
  auto handler = s7::NewTCPClientHandler("127.0.0.1:" + std::to_string(server.Port()), 0, 1);
  if (auto err = handler->Connect()) {
    state.SkipWithError(("connect: " + err.Text()).c_str());
    return;
  }
  auto client = s7::NewClient(handler);
  ReadLoop(state, *client);
  (void)handler->Close();
}
BENCHMARK(BM_S7ReadDB4BytesCanned)->UseRealTime()->MinTime(2.0);

// The client's own work per read, without sockets: building the request, checking and copying the
// answer, against a PLC played in memory that returns one fixed answer.
class CannedInMemory : public s7::ClientHandler {
 public:
  explicit CannedInMemory(base::Bytes answer) : answer_(std::move(answer)) {}
  base::Result<base::Bytes> Send(const base::Bytes& request) override {
    benchmark::DoNotOptimize(request.data());
    return answer_;
  }
  base::Error Verify(const base::Bytes&, const base::Bytes&) override { return {}; }
  int64_t PduLength() const override { return 480; }

 private:
  base::Bytes answer_;
};

void BM_S7ReadDB4BytesInMemory(benchmark::State& state) {
  auto handler = std::make_shared<CannedInMemory>(base::Bytes(kCannedReadAnswer.begin(), kCannedReadAnswer.end()));
  s7::client client(handler, handler);
  ReadLoop(state, client);
}
BENCHMARK(BM_S7ReadDB4BytesInMemory)->MinTime(1.0);

// A multi-variable read of 20 items of 4 bytes each (DB1.DBD0, DBD4, ...), as a packed poll sends.
constexpr size_t kMultiItems = 20;

base::Bytes MultiReadAnswer() {
  base::Bytes a = {0x03, 0x00, 0x00, 0x00, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00, 0x00, 0x00,
                   0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x04, static_cast<uint8_t>(kMultiItems)};
  for (size_t i = 0; i < kMultiItems; ++i) a.insert(a.end(), {0xFF, 0x04, 0x00, 0x20, 0x01, 0x02, 0x03, 0x04});
  const size_t data = a.size() - 21;
  a[15] = static_cast<uint8_t>(data >> 8);
  a[16] = static_cast<uint8_t>(data);
  a[2] = static_cast<uint8_t>(a.size() >> 8);
  a[3] = static_cast<uint8_t>(a.size());
  return a;
}

void BM_S7ReadMulti20InMemory(benchmark::State& state) {
  auto handler = std::make_shared<CannedInMemory>(MultiReadAnswer());
  s7::client client(handler, handler);
  std::vector<s7::S7DataItem> items(kMultiItems);
  for (size_t i = 0; i < kMultiItems; ++i) {
    items[i].Area = s7::s7areadb;
    items[i].WordLen = s7::s7wlbyte;
    items[i].DBNumber = 1;
    items[i].Start = static_cast<int64_t>(i * 4 * 8);
    items[i].Amount = 4;
    items[i].Data.resize(4);
  }
  for (auto _ : state) {
    auto r = client.readVariables(items);
    if (r.Err) {
      state.SkipWithError(r.Err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(items.data());
  }
}
BENCHMARK(BM_S7ReadMulti20InMemory)->MinTime(1.0);

// The same exchange with plain blocking calls on both sides.
void BM_RawTcpPingPong(benchmark::State& state) {
  OneConnectionServer server([](int fd) {
    uint8_t req[kReadRequestSize];
    const std::array<uint8_t, kReadAnswerSize> ans = {0x03, 0x00, 0x00, kReadAnswerSize};
    while (ReadFull(fd, req, sizeof req) && WriteAll(fd, ans)) {
    }
  });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.Port());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::array<uint8_t, kReadRequestSize> req = {0x03, 0x00, 0x00, kReadRequestSize};
  uint8_t ans[kReadAnswerSize];
  for (auto _ : state) {
    if (!WriteAll(fd, req) || !ReadFull(fd, ans, sizeof ans)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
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

// An s7sim in a child process, forked before this process has any thread. The child serves until
// the parent closes its end of the life pipe (or ends, which closes it too).
struct ChildSim {
  pid_t pid = -1;
  int life = -1;  // the parent's end of the life pipe
  uint16_t port = 0;
};

ChildSim StartChildSim() {
  int ready[2], life[2];
  if (::pipe(ready) != 0) return {};
  if (::pipe(life) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(life[1]);  // only the parent may hold the life pipe open
    s7sim::Options o;
    o.dbs = {{1, 16}};
    s7sim::Server sim(o);
    if (sim.Start()) ::_exit(1);
    const uint16_t p = sim.Port();
    if (::write(ready[1], &p, sizeof p) != sizeof p) ::_exit(1);
    ::close(ready[1]);
    // Serve until the parent closes its end of the life pipe: the read then sees end of file.
    uint8_t byte;
    ssize_t n;
    do {
      n = ::read(life[0], &byte, 1);
    } while (n > 0 || (n < 0 && errno == EINTR));
    sim.Stop();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(life[0]);
  ChildSim child{pid, life[1], 0};
  if (pid < 0 || ::read(ready[0], &child.port, sizeof child.port) != sizeof child.port) child.port = 0;
  ::close(ready[0]);
  return child;
}

void StopChildSim(const ChildSim& child) {
  ::close(child.life);
  if (child.pid > 0) ::waitpid(child.pid, nullptr, 0);
}

void MeasureIdleConnections(int count) {
  const ChildSim child = StartChildSim();
  if (child.pid <= 0 || child.port == 0) {
    std::fprintf(stderr, "idle connections: could not start s7sim\n");
    StopChildSim(child);
    return;
  }
  const std::string address = "127.0.0.1:" + std::to_string(child.port);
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
  StopChildSim(child);
}

// Prints as the console reporter does (so --benchmark_format has no effect here; --benchmark_out
// still writes any format) and keeps each benchmark's real time per iteration, the median when
// repeated, for the ratios printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")) continue;
      seconds_[r.run_name.function_name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
  // The ratio of two benchmarks' time per round trip, when both ran.
  void PrintRatio(const std::string& label, const std::string& name, const std::string& raw) const {
    const auto a = seconds_.find(name), b = seconds_.find(raw);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
    const double ratio = a->second / b->second;
    std::printf("%s: %.3f x the raw ping-pong's time per round trip (%+.1f %%)\n", label.c_str(), ratio,
                (ratio - 1) * 100);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  MeasureIdleConnections(500);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("client against the canned-answer server (the client's own cost)", "BM_S7ReadDB4BytesCanned",
                      "BM_RawTcpPingPong");
  reporter.PrintRatio("client against s7sim (client and simulated CPU)", "BM_S7ReadDB4Bytes", "BM_RawTcpPingPong");
  benchmark::Shutdown();
  return 0;
}
