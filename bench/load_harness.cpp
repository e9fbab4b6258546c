// Load harness: the real s7-driver process against P simulated CPUs (in this process), a simulated
// gateway pushing D devices of T tags each at interval I, and a real mosquitto. It runs the driver
// for a fixed time and reports what it achieved:
//   - polls completed vs due (data points received on data/# against D * window / I),
//   - tags per second published (fields counted in the received points), and the points and info
//     records per second with their bytes,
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
//       (add --broker-pid $(cat build-brokers/mosquitto.pid) to measure the broker too;
//        --publish change --change-rate 0.01 publishes changes only while 1 % of the values change
//        per second: then compare the driver's share of a core, as fewer tags are published)
//
// Not a test: it asserts nothing and is never registered in CTest.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/plant.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::ProcStat;
using bench::ReadProc;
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
  std::string publish;    // the devices' publish setting (always or change); empty: none
  double changeRate = 0;  // the share of all tag values changed per second while measuring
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
    else if (arg == "--publish") f.publish = value;
    else if (arg == "--change-rate") f.changeRate = std::atof(value.c_str());
    else return false;
  }
  return f.plcs > 0 && f.devices > 0 && f.tags > 0 && f.interval > 0 && f.seconds > 0 && !f.driver.empty();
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
                 " [--read-plan item|packed] [--broker-pid PID] [--publish always|change] [--change-rate SHARE]\n",
                 argv[0]);
    return 2;
  }
  const char* mqttPort = std::getenv("MQTT_PORT");
  if (!mqttPort) {
    std::fprintf(stderr, "MQTT_PORT is not set: scripts/brokers start; . build-brokers/env\n");
    return 2;
  }
  const std::string loadBefore = LoadAverage();

  bench::Plant plant;
  bench::PlantOptions options;
  options.plcs = f.plcs;
  options.devices = f.devices;
  options.tags = f.tags;
  options.interval = f.interval;
  options.readPlan = f.readPlan;
  options.driver = f.driver;
  options.mqttPort = mqttPort;
  if (!f.publish.empty()) options.settings = "\"publish\":\"" + f.publish + "\"";
  options.countRecords = !f.publish.empty();
  if (auto err = plant.Start(options)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  const auto& sims = plant.sims;
  auto& gw = plant.gateway;
  auto& seen = plant.seen;
  const pid_t driver = plant.driver, sub = plant.subscriber;
  const auto started = Clock::now();

  long maxThreads = 0;
  bool died = false;
  auto sample = [&] {
    if (plant.DriverExited()) died = true;
    if (!died) maxThreads = std::max(maxThreads, ReadProc(driver).threads);
  };
  auto devicesSeen = [&] { return seen.Devices(); };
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

  uint64_t points0, tags0, bytes0, records0, recordBytes0;
  {
    std::lock_guard lock(seen.mu);
    points0 = seen.points;
    tags0 = seen.tags;
    bytes0 = seen.bytes;
    records0 = seen.records;
    recordBytes0 = seen.recordBytes;
  }
  const uint64_t reads0 = SimReads(sims);
  const ProcStat proc0 = ReadProc(driver), self0 = ReadProc(0), sub0 = ReadProc(sub),
                 broker0 = f.broker ? ReadProc(f.broker) : ProcStat{};
  const auto windowStart = Clock::now();
  const auto windowEnd = windowStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(f.seconds));
  // Values change every 100 ms, a tenth of the share per second each time (carried over when less
  // than one).
  const double changesPerTick = f.changeRate * f.devices * f.tags / 10;
  double changesDue = 0;
  while (!died && Clock::now() < windowEnd) {
    sample();
    changesDue += changesPerTick;
    plant.ChangeValues(static_cast<uint64_t>(changesDue));
    changesDue -= static_cast<uint64_t>(changesDue);
    std::this_thread::sleep_for(100ms);
  }
  const double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
  const ProcStat proc1 = died ? ProcStat{} : ReadProc(driver), self1 = ReadProc(0), sub1 = ReadProc(sub),
                 broker1 = f.broker ? ReadProc(f.broker) : ProcStat{};
  const uint64_t reads = SimReads(sims) - reads0;
  uint64_t points, tags, bytes, records, recordBytes;
  {
    std::lock_guard lock(seen.mu);
    points = seen.points - points0;
    tags = seen.tags - tags0;
    bytes = seen.bytes - bytes0;
    records = seen.records - records0;
    recordBytes = seen.recordBytes - recordBytes0;
  }
  const std::string loadAfter = LoadAverage();

  plant.Finish(true);
  const auto [errors, firstError] = ErrorLines(plant.dir + "/stdout");

  const double due = f.devices * window / f.interval;
  const double cpu = proc1.cpu - proc0.cpu;
  std::printf("load: P=%d D=%d T=%d I=%gs, window %.1fs after a warm-up of %.1fs (%d/%d devices published)\n",
              f.plcs, f.devices, f.tags, f.interval, window, warmUp, warmDevices, f.devices);
  std::printf("  polls completed/due:     %llu / %.0f  (on-time ratio %.3f)\n", static_cast<unsigned long long>(points),
              due, points / due);
  std::printf("  tags/s published:        %.0f  (of %.0f due; %.2f tags per point)\n", tags / window,
              f.devices * static_cast<double>(f.tags) / f.interval, points ? double(tags) / points : 0.0);
  std::printf("  published per second:    %.0f points (%.1f KiB)", points / window, bytes / window / 1024);
  if (options.countRecords) std::printf(", %.0f info records (%.1f KiB)", records / window, recordBytes / window / 1024);
  std::printf("\n");
  std::printf("  S7 read telegrams/poll:  %.2f  (%llu reads)\n", points ? double(reads) / points : 0.0,
              static_cast<unsigned long long>(reads));
  std::printf("  driver CPU s/1000 tags:  %.4f  (%.2f CPU s over the window, %.0f%% of one core)\n",
              tags ? cpu / (tags / 1000.0) : 0.0, cpu, 100 * cpu / window);
  std::printf("  driver peak RSS:         %.1f MiB (VmHWM), %.1f KiB per device, %.1f MiB at the end; threads at most %ld\n",
              proc1.hwmKiB / 1024.0, proc1.hwmKiB / static_cast<double>(f.devices), proc1.rssKiB / 1024.0, maxThreads);
  char brokerCpu[32] = "not measured";
  if (f.broker) std::snprintf(brokerCpu, sizeof brokerCpu, "%.0f%%", 100 * (broker1.cpu - broker0.cpu) / window);
  std::printf("  other CPU (%% of a core): harness+sims %.0f%%, subscriber %.0f%%, broker %s\n",
              100 * (self1.cpu - self0.cpu) / window, 100 * (sub1.cpu - sub0.cpu) / window, brokerCpu);
  std::printf("  document:                %.2f MiB; start request -> answered %.2fs, -> every device published %.2fs\n",
              plant.document.size() / 1048576.0, toAnswer, toAllPublished);
  std::printf("  machine load (1/5/15):   before %s, after %s; %ld cores\n", loadBefore.c_str(), loadAfter.c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("  driver log:              %d error lines%s%s\n", errors, errors ? "; first: " : "", firstError.c_str());
  if (died) std::printf("  the driver exited during the run\n");
  if (died || errors) {
    std::printf("  logs kept in %s\n", plant.dir.c_str());
  } else {
    std::filesystem::remove_all(plant.dir);
  }
  return died ? 1 : 0;
}
