// Soak: the load harness's plant (plant.h) run for a long time, with a fault every few minutes, to
// show what only time shows: memory that grows, threads or descriptors that pile up, a crash.
// The faults take turns, each on the next PLC:
//   - PLC power cycle: its connections drop and it refuses new ones for 20 s,
//   - PLC stall: it answers nothing (connections stay open) for 20 s,
//   - mosquitto restart: the broker stops for 5 s and comes back on the same port.
// The soak runs a mosquitto of its own through scripts/brokers, in BROKERS_DIR when that is set
// (never point it at the shared build-brokers) or else in a fresh directory under /tmp.
// Every minute it writes the driver's RSS, threads and open descriptors to a CSV, and at the end
// prints: RSS growth from minute 10 to the end, the most threads and descriptors, whether the
// driver exited before the end, and the points lost outside the fault windows (a window lasts from
// its fault to 30 s after it ended; outside them each device owes one point per interval).
//
//   build/bench/soak [--minutes 60] [--fault-every 3] [--plcs 4] [--devices 40] [--tags 20]
//                    [--interval 1] [--csv soak.csv]
//
// Not a test: it asserts nothing, is never registered in CTest and scripts/test does not run it.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/plant.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr auto kPlcFaultLength = 20s;
constexpr auto kBrokerDownLength = 5s;
constexpr auto kRecovery = 30s;  // after a fault ends, still inside its window
constexpr auto kWarmUpLimit = 120s;
constexpr double kRssReferenceMinute = 10;

struct Flags {
  double minutes = 60;
  double faultEvery = 3;  // minutes
  std::string csv = "soak.csv";
  bench::PlantOptions plant = [] {
    bench::PlantOptions o;
    o.plcs = 4;
    o.devices = 40;
    o.tags = 20;
    return o;
  }();
};

bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--minutes") f.minutes = std::atof(value.c_str());
    else if (arg == "--fault-every") f.faultEvery = std::atof(value.c_str());
    else if (arg == "--csv") f.csv = value;
    else if (arg == "--plcs") f.plant.plcs = std::atoi(value.c_str());
    else if (arg == "--devices") f.plant.devices = std::atoi(value.c_str());
    else if (arg == "--tags") f.plant.tags = std::atoi(value.c_str());
    else if (arg == "--interval") f.plant.interval = std::atof(value.c_str());
    else return false;
  }
  return f.minutes > 0 && f.faultEvery > 0 && f.plant.plcs > 0 && f.plant.devices > 0 && f.plant.tags > 0 &&
         f.plant.interval > 0;
}

// scripts/brokers on the soak's own broker directory; its output, trimmed, or "" on failure.
std::string Brokers(const std::string& command) {
  std::string out;
  if (std::FILE* p = popen((std::string(S7_SOURCE_DIR "/scripts/brokers ") + command).c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) != 0) return "";
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct Window {
  Clock::time_point from, to;
};

// Runs the faults in turn on a thread of its own and keeps their windows.
class Faults {
 public:
  Faults(bench::Plant& plant, Clock::time_point start, std::chrono::seconds every)
      : plant_(plant), thread_([this, start, every] { run(start, every); }) {}
  ~Faults() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  std::vector<Window> Windows() {
    std::lock_guard lock(mu_);
    return windows_;
  }
  std::string Active() {
    std::lock_guard lock(mu_);
    return active_;
  }
  int Count() {
    std::lock_guard lock(mu_);
    return static_cast<int>(windows_.size());
  }

 private:
  // Sleeps until t or the end; false at the end.
  bool sleepUntil(Clock::time_point t) {
    std::unique_lock lock(mu_);
    return !wake_.wait_until(lock, t, [&] { return stop_; });
  }
  void begin(std::string name) {
    std::lock_guard lock(mu_);
    active_ = std::move(name);
    windows_.push_back({Clock::now(), Clock::time_point::max()});
  }
  void end() {
    std::lock_guard lock(mu_);
    active_.clear();
    windows_.back().to = Clock::now() + kRecovery;
  }

  void run(Clock::time_point start, std::chrono::seconds every) {
    for (int n = 0; sleepUntil(start + every * (n + 1)); ++n) {
      auto& sim = *plant_.sims[n % plant_.sims.size()];
      switch (n % 3) {
        case 0:
          begin("plc-power-cycle");
          sim.SetAcceptFault(s7sim::AcceptFault::kRefuse);
          sim.DropConnections();
          sleepUntil(Clock::now() + kPlcFaultLength);
          sim.SetAcceptFault(s7sim::AcceptFault::kNone);
          break;
        case 1: {
          begin("plc-stall");
          const int id = sim.AddFault({.on = s7sim::Exchange::kAny, .answer = s7sim::Answer::kSilence});
          sleepUntil(Clock::now() + kPlcFaultLength);
          sim.RemoveFault(id);
          break;
        }
        default:
          begin("mosquitto-restart");
          Brokers("stop-mosquitto");
          sleepUntil(Clock::now() + kBrokerDownLength);
          if (Brokers("start-mosquitto").empty()) std::fprintf(stderr, "soak: mosquitto did not come back\n");
          break;
      }
      end();
    }
  }

  bench::Plant& plant_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::string active_;
  std::vector<Window> windows_;
  std::thread thread_;  // last: it uses the members above
};

struct Sample {
  double minute;
  long rssKiB, threads, fds;
  uint64_t points;
};

// Points the devices owed in the stretches outside every window, and how many of them never came: each
// device owes floor(length / interval) points in a stretch, whatever its phase.
std::pair<uint64_t, uint64_t> OwedAndLost(const std::vector<std::pair<Clock::time_point, uint64_t>>& counts,
                                          std::vector<Window> windows, Clock::time_point from, Clock::time_point to,
                                          const bench::PlantOptions& o) {
  auto pointsAt = [&](Clock::time_point t) {
    auto it = std::upper_bound(counts.begin(), counts.end(), t, [](auto a, const auto& b) { return a < b.first; });
    return it == counts.begin() ? uint64_t{0} : std::prev(it)->second;
  };
  uint64_t owed = 0, lost = 0;
  auto stretch = [&](Clock::time_point a, Clock::time_point b) {
    if (b <= a) return;
    const auto due = static_cast<uint64_t>(o.devices) * static_cast<uint64_t>(Seconds(b - a).count() / o.interval);
    const uint64_t got = pointsAt(b) - pointsAt(a);
    owed += due;
    lost += got < due ? due - got : 0;
  };
  windows.push_back({to, to});
  for (const auto& w : windows) {
    stretch(from, std::min(w.from, to));
    from = std::max(from, w.to);
  }
  return {owed, lost};
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!ParseFlags(argc, argv, f)) {
    std::fprintf(stderr, "usage: %s [--minutes N] [--fault-every MINUTES] [--plcs N] [--devices N] [--tags N]"
                 " [--interval S] [--csv FILE]\n", argv[0]);
    return 2;
  }
  if (!std::getenv("BROKERS_DIR")) {
    char tmpl[] = "/tmp/soak-brokers-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("BROKERS_DIR", tmpl, 1);
  }
  f.plant.driver = S7_DRIVER;
  f.plant.mqttPort = Brokers("start-mosquitto");
  if (f.plant.mqttPort.empty()) {
    std::fprintf(stderr, "soak: mosquitto did not start in %s\n", std::getenv("BROKERS_DIR"));
    return 1;
  }

  bench::Plant plant;
  if (auto err = plant.Start(f.plant)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    Brokers("stop-mosquitto");
    return 1;
  }
  const auto start = Clock::now();
  while (!plant.DriverExited() && plant.seen.Devices() < f.plant.devices && Clock::now() - start < kWarmUpLimit)
    std::this_thread::sleep_for(100ms);
  const auto warm = Clock::now();

  std::ofstream csv(f.csv);
  csv << "minute,rss_kib,threads,fds,points,fault\n";
  std::vector<Sample> samples;
  std::vector<std::pair<Clock::time_point, uint64_t>> counts;  // points seen, every 100 ms
  const auto end = start + std::chrono::duration_cast<Clock::duration>(Seconds(f.minutes * 60));
  std::optional<double> diedAt;
  {
    Faults faults(plant, start, std::chrono::seconds(static_cast<long>(f.faultEvery * 60)));
    auto sample = [&](Clock::time_point now) {
      const auto s = bench::ReadProc(plant.driver);
      samples.push_back({Seconds(now - start).count() / 60, s.rssKiB, s.threads, bench::OpenFds(plant.driver),
                         counts.back().second});
      const auto& x = samples.back();
      csv << x.minute << ',' << x.rssKiB << ',' << x.threads << ',' << x.fds << ',' << x.points << ','
          << faults.Active() << std::endl;
    };
    for (int minute = 0;; std::this_thread::sleep_for(100ms)) {
      const auto now = Clock::now();
      counts.emplace_back(now, plant.seen.Points());
      if (plant.DriverExited()) {
        diedAt = Seconds(now - start).count() / 60;
        break;
      }
      if (now >= end) {
        sample(now);  // the last one, at the end
        break;
      }
      if (now >= start + std::chrono::minutes(minute)) {
        sample(now);
        ++minute;
      }
    }
    const auto [owed, lost] = OwedAndLost(counts, faults.Windows(), warm, counts.back().first, f.plant);

    long maxThreads = 0, maxFds = 0;
    const Sample* reference = nullptr;
    for (const auto& s : samples) {
      maxThreads = std::max(maxThreads, s.threads);
      maxFds = std::max(maxFds, s.fds);
      if (!reference && s.minute >= kRssReferenceMinute) reference = &s;
    }
    std::printf("soak: P=%d D=%d T=%d I=%gs for %.1f min, %d faults (one every %g min), warm-up %.1fs\n",
                f.plant.plcs, f.plant.devices, f.plant.tags, f.plant.interval,
                Seconds(Clock::now() - start).count() / 60, faults.Count(), f.faultEvery, Seconds(warm - start).count());
    if (reference && !samples.empty()) {
      const double growth = 100.0 * (samples.back().rssKiB - reference->rssKiB) / reference->rssKiB;
      std::printf("  RSS growth after minute %.0f: %+.1f%% (%.1f -> %.1f MiB)\n", reference->minute, growth,
                  reference->rssKiB / 1024.0, samples.back().rssKiB / 1024.0);
    } else {
      std::printf("  RSS growth: no sample after minute %.0f\n", kRssReferenceMinute);
    }
    std::printf("  threads at most %ld, open descriptors at most %ld\n", maxThreads, maxFds);
    if (diedAt) std::printf("  crashes: the driver exited at minute %.1f\n", *diedAt);
    else std::printf("  crashes: none\n");
    std::printf("  points lost outside fault windows: %llu of %llu owed\n", static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(owed));
    std::printf("  samples: %s; driver logs: %s\n", f.csv.c_str(), plant.dir.c_str());
  }
  plant.Finish(true);
  Brokers("stop-mosquitto");
  return diedAt ? 1 : 0;
}
