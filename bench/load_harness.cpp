// Load harness: the real s7-driver process against P simulated CPUs (in this process), a simulated
// gateway pushing D devices of T tags each at interval I, and a real mosquitto. It runs the driver
// for a fixed time and reports what it achieved:
//   - polls completed vs due (data points received on data/# against D * window / I),
//   - tags per second published (fields counted in the received points),
//   - S7 read telegrams per poll (all simulated CPUs' read jobs / points),
//   - driver CPU seconds per 1,000 tags (utime + stime from /proc/<pid>/stat),
//   - peak RSS (VmHWM), per device, and the most threads seen (Threads, sampled every 100 ms),
//   - CPU of this process (the simulated CPUs and the gateway), of the subscriber and, given its
//     pid, of the broker, to tell when they rather than the driver are the limit,
//   - the document's size, and the times from the start request to its answer and to every
//     device having published once.
// The measuring window opens once every device has published once, so start-up is not counted
// against the on-time ratio (the warm-up time is reported on its own).
//
//   scripts/brokers start && . build-brokers/env     # MQTT_PORT
//   build/bench/load_harness --plcs 20 --devices 200 --tags 50 --interval 1 --seconds 30
//       (add --broker-pid $(cat build-brokers/mosquitto.pid) to measure the broker too)
//
// Not a test: it asserts nothing and is never registered in CTest.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_document.h"
#include "tools/gateway-sim/gateway_sim.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::kSlotBytes;
constexpr auto kWarmUpLimit = 120s;

struct Flags {
  int plcs = 20;
  int devices = 200;
  int tags = 50;
  double interval = 1;  // seconds
  double seconds = 30;  // measuring window
  std::string driver = S7_DRIVER;
  std::string readPlan = "item";  // the devices' readPlan: item or packed
  pid_t broker = 0;  // 0: not measured
};

bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (arg == "--plcs") f.plcs = std::atoi(value.c_str());
    else if (arg == "--devices") f.devices = std::atoi(value.c_str());
    else if (arg == "--tags") f.tags = std::atoi(value.c_str());
    else if (arg == "--interval") f.interval = std::atof(value.c_str());
    else if (arg == "--seconds") f.seconds = std::atof(value.c_str());
    else if (arg == "--driver") f.driver = value;
    else if (arg == "--read-plan") f.readPlan = value;
    else if (arg == "--broker-pid") f.broker = std::atoi(value.c_str());
    else return false;
  }
  return f.plcs > 0 && f.devices > 0 && f.tags > 0 && f.interval > 0 && f.seconds > 0 && !f.driver.empty();
}

// Device d lives on PLC d % P, in DB1 from byte (d / P) * T * 4 on.
int DevicesOn(const Flags& f, int plc) { return f.devices / f.plcs + (plc < f.devices % f.plcs ? 1 : 0); }

// Starts argv[0] (looked up on PATH) with stdout and stderr on the given descriptors.
pid_t Spawn(const std::vector<std::string>& args, int out, int err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Ends a child: SIGINT first (the driver stops in order), SIGKILL after the grace time.
void Reap(pid_t pid, std::chrono::seconds grace) {
  kill(pid, SIGINT);
  for (auto until = Clock::now() + grace; Clock::now() < until;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Fields named "tagN" in one published point.
uint64_t CountTags(const std::string& line) {
  uint64_t n = 0;
  for (size_t at = line.find("\"tag"); at != std::string::npos; at = line.find("\"tag", at + 4)) {
    size_t i = at + 4;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i > at + 4 && line.compare(i, 2, "\":") == 0) ++n;
  }
  return n;
}

// The data points seen on data/#, read from mosquitto_sub -v ("topic payload" per line).
struct Subscriber {
  std::mutex mu;
  uint64_t points = 0, tags = 0;
  std::set<std::string> devices;  // every device that has published

  void Run(int fd) {
    std::FILE* in = fdopen(fd, "r");
    char* buf = nullptr;
    size_t cap = 0;
    while (getline(&buf, &cap, in) > 0) {
      const std::string line(buf);
      const std::string topic = line.substr(0, line.find(' '));
      const uint64_t n = CountTags(line);
      std::lock_guard lock(mu);
      ++points;
      tags += n;
      devices.insert(topic.substr(topic.rfind('/') + 1));
    }
    std::free(buf);
    std::fclose(in);
  }
};

struct ProcStat {
  double cpu = 0;      // seconds of utime + stime
  long threads = 0;
  long hwmKiB = 0;     // VmHWM
};

// pid 0: this process.
ProcStat ReadProc(pid_t pid) {
  ProcStat s;
  const std::string dir = pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (auto paren = text.rfind(')'); paren != std::string::npos) {
    std::istringstream fields(text.substr(paren + 2));  // from field 3 (state) on
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    s.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKiB = std::atol(line.c_str() + 6);
  }
  return s;
}

uint64_t SimReads(const std::vector<std::unique_ptr<s7sim::Server>>& sims) {
  uint64_t n = 0;
  for (const auto& s : sims) n += s->GetStats().reads;
  return n;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Lines of the driver's log at level error, and the first of them.
std::pair<int, std::string> ErrorLines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  std::string first;
  for (std::string line; std::getline(in, line);) {
    if (line.find("level=error") == std::string::npos) continue;
    if (n++ == 0) first = line.substr(0, 300);
  }
  return {n, first};
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!ParseFlags(argc, argv, f)) {
    std::fprintf(stderr, "usage: %s [--plcs N] [--devices N] [--tags N] [--interval S] [--seconds S] [--driver PATH]"
                 " [--read-plan item|packed] [--broker-pid PID]\n",
                 argv[0]);
    return 2;
  }
  const char* mqttPort = std::getenv("MQTT_PORT");
  if (!mqttPort) {
    std::fprintf(stderr, "MQTT_PORT is not set: scripts/brokers start; . build-brokers/env\n");
    return 2;
  }
  const std::string loadBefore = LoadAverage();

  std::vector<std::unique_ptr<s7sim::Server>> sims;
  for (int p = 0; p < f.plcs; ++p) {
    s7sim::Options opt;
    const size_t bytes = static_cast<size_t>(std::max(1, (DevicesOn(f, p)))) * f.tags * kSlotBytes;
    if (bytes > 65535) {
      std::fprintf(stderr, "%zu bytes of tags per PLC exceed one data block: add PLCs\n", bytes);
      return 2;
    }
    opt.dbs = {{1, bytes}};
    sims.push_back(std::make_unique<s7sim::Server>(opt));
    if (auto err = sims.back()->Start()) {
      std::fprintf(stderr, "s7sim: %s\n", err.Text().c_str());
      return 1;
    }
  }
  gateway_sim::Server gw;
  const std::string document =
      bench::LoadDocument(f.devices, f.tags, f.plcs, f.interval, f.readPlan, [&](int d) { return sims[d % f.plcs]->Address(); });
  gw.SetStartConfig(document);
  if (auto err = gw.Start()) {
    std::fprintf(stderr, "gateway-sim: %s\n", err.Text().c_str());
    return 1;
  }

  char tmpl[] = "/tmp/load-harness-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::ofstream(dir + "/config.yaml") << "serviceId: load\nproject: load\ndriver:\n  id: load\n  name: s7\n"
                                      << "driverGrpc:\n  host: 127.0.0.1\n  port: " << gw.Port()
                                      << "\n  waitTime: 1\nlog:\n  level: 4\n  output: stdout\n"
                                      << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << mqttPort
                                      << "\n";

  // The subscriber first, so that no point goes unseen.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t sub = Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", mqttPort, "-t", "data/#", "-v"}, pipeFds[1], devNull);
  close(pipeFds[1]);
  Subscriber seen;
  std::thread reader([&] { seen.Run(pipeFds[0]); });
  std::this_thread::sleep_for(500ms);

  const int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t driver = Spawn({f.driver, "--config=" + dir + "/"}, out, err);
  close(out);
  close(err);
  const auto started = Clock::now();

  long maxThreads = 0;
  bool died = false;
  auto sample = [&] {
    if (waitpid(driver, nullptr, WNOHANG) == driver) died = true;
    if (!died) maxThreads = std::max(maxThreads, ReadProc(driver).threads);
  };
  auto devicesSeen = [&] {
    std::lock_guard lock(seen.mu);
    return static_cast<int>(seen.devices.size());
  };
  // The gateway pushes the document as soon as the start stream opens.
  std::optional<Clock::time_point> pushed, answered;
  auto noteStart = [&] {
    const auto now = Clock::now();
    if (!pushed && gw.Opened(gateway_sim::Stream::Start) > 0) pushed = now;
    if (pushed && !answered) {
      for (const auto& a : gw.Answers()) {
        if (a.stream == gateway_sim::Stream::Start) answered = now;
      }
    }
  };
  while (!died && devicesSeen() < f.devices && Clock::now() - started < kWarmUpLimit) {
    sample();
    noteStart();
    std::this_thread::sleep_for(20ms);
  }
  noteStart();
  const double warmUp = std::chrono::duration<double>(Clock::now() - started).count();
  const auto sinceStart = [&](const std::optional<Clock::time_point>& t) {
    return pushed && t ? std::chrono::duration<double>(*t - *pushed).count() : -1.0;
  };
  const double toAnswer = sinceStart(answered);
  const double toAllPublished = devicesSeen() == f.devices ? sinceStart(Clock::now()) : -1.0;
  const int warmDevices = devicesSeen();

  uint64_t points0, tags0;
  {
    std::lock_guard lock(seen.mu);
    points0 = seen.points;
    tags0 = seen.tags;
  }
  const uint64_t reads0 = SimReads(sims);
  const ProcStat proc0 = ReadProc(driver), self0 = ReadProc(0), sub0 = ReadProc(sub),
                 broker0 = f.broker ? ReadProc(f.broker) : ProcStat{};
  const auto windowStart = Clock::now();
  const auto windowEnd = windowStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(f.seconds));
  while (!died && Clock::now() < windowEnd) {
    sample();
    std::this_thread::sleep_for(100ms);
  }
  const double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
  const ProcStat proc1 = died ? ProcStat{} : ReadProc(driver), self1 = ReadProc(0), sub1 = ReadProc(sub),
                 broker1 = f.broker ? ReadProc(f.broker) : ProcStat{};
  const uint64_t reads = SimReads(sims) - reads0;
  uint64_t points, tags;
  {
    std::lock_guard lock(seen.mu);
    points = seen.points - points0;
    tags = seen.tags - tags0;
  }
  const std::string loadAfter = LoadAverage();

  if (!died) Reap(driver, 15s);
  Reap(sub, 5s);
  reader.join();
  close(devNull);
  const auto [errors, firstError] = ErrorLines(dir + "/stdout");

  const double due = f.devices * window / f.interval;
  const double cpu = proc1.cpu - proc0.cpu;
  std::printf("load: P=%d D=%d T=%d I=%gs, window %.1fs after a warm-up of %.1fs (%d/%d devices published)\n",
              f.plcs, f.devices, f.tags, f.interval, window, warmUp, warmDevices, f.devices);
  std::printf("  polls completed/due:     %llu / %.0f  (on-time ratio %.3f)\n", static_cast<unsigned long long>(points),
              due, points / due);
  std::printf("  tags/s published:        %.0f  (of %.0f due; %.2f tags per point)\n", tags / window,
              f.devices * static_cast<double>(f.tags) / f.interval, points ? double(tags) / points : 0.0);
  std::printf("  S7 read telegrams/poll:  %.2f  (%llu reads)\n", points ? double(reads) / points : 0.0,
              static_cast<unsigned long long>(reads));
  std::printf("  driver CPU s/1000 tags:  %.4f  (%.2f CPU s over the window, %.0f%% of one core)\n",
              tags ? cpu / (tags / 1000.0) : 0.0, cpu, 100 * cpu / window);
  std::printf("  driver peak RSS:         %.1f MiB (VmHWM), %.1f KiB per device; threads at most %ld\n",
              proc1.hwmKiB / 1024.0, proc1.hwmKiB / static_cast<double>(f.devices), maxThreads);
  char brokerCpu[32] = "not measured";
  if (f.broker) std::snprintf(brokerCpu, sizeof brokerCpu, "%.0f%%", 100 * (broker1.cpu - broker0.cpu) / window);
  std::printf("  other CPU (%% of a core): harness+sims %.0f%%, subscriber %.0f%%, broker %s\n",
              100 * (self1.cpu - self0.cpu) / window, 100 * (sub1.cpu - sub0.cpu) / window, brokerCpu);
  std::printf("  document:                %.2f MiB; start request -> answered %.2fs, -> every device published %.2fs\n",
              document.size() / 1048576.0, toAnswer, toAllPublished);
  std::printf("  machine load (1/5/15):   before %s, after %s; %ld cores\n", loadBefore.c_str(), loadAfter.c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("  driver log:              %d error lines%s%s\n", errors, errors ? "; first: " : "", firstError.c_str());
  if (died) std::printf("  the driver exited during the run\n");
  if (died || errors) {
    std::printf("  logs kept in %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return died ? 1 : 0;
}
