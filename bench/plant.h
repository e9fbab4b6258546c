#pragma once
// The plant the load benchmarks run the real s7-driver process in: P simulated CPUs (all served by
// s7sim's one shared loop thread, however many there are) and a simulated gateway in this process, a mosquitto_sub on data/# counting what the driver publishes, and the
// driver itself, with its output in a scratch directory. Shared by load_harness and soak.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tools/gateway-sim/gateway_sim.h"
#include "tools/s7sim/s7sim.h"

namespace bench {

// Starts argv[0] (looked up on PATH) with stdout and stderr on the given descriptors.
pid_t Spawn(const std::vector<std::string>& args, int out, int err);
// Ends a child: SIGINT first (the driver stops in order), SIGKILL after the grace time.
void Reap(pid_t pid, std::chrono::seconds grace);

// The data points seen on data/#, read from mosquitto_sub -v ("topic payload" per line).
struct Subscriber {
  std::mutex mu;
  uint64_t points = 0, tags = 0, bytes = 0;  // data points: each line's topic and payload
  uint64_t records = 0, recordBytes = 0;     // the info records beside them, when counted (logs/+/info/#)
  std::set<std::string> devices;  // every device that has published

  void Run(int fd);
  uint64_t Points();
  int Devices();
};

struct ProcStat {
  double cpu = 0;   // seconds of utime + stime
  long threads = 0;
  long hwmKiB = 0;  // VmHWM
  long rssKiB = 0;  // VmRSS
};
// pid 0: this process.
ProcStat ReadProc(pid_t pid);
// Open file descriptors of the process (entries of /proc/<pid>/fd); -1 when it is gone.
long OpenFds(pid_t pid);

struct PlantOptions {
  int plcs = 20;
  int devices = 200;
  int tags = 50;
  double interval = 1;  // seconds
  std::string readPlan = "item";
  std::string driver;    // the s7-driver executable
  std::string mqttPort;  // of the broker the driver publishes to
  // Each simulated PLC answers a job this long after it came, with this many jobs granted in flight.
  std::chrono::milliseconds plcDelay{0};
  uint16_t plcMaxJobs = 1;
  bool countRecords = false;  // count the info records too (a subscriber of their own)
  std::string settings;  // more settings of every device (JSON members), e.g. "\"publish\":\"change\""
};

class Plant {
 public:
  // Everything up to the spawned driver; the error (or an empty one) says whether it got that far.
  base::Error Start(const PlantOptions& options);
  // Changes n tag values chosen at random in the simulated PLCs (each a step of its own, so that it
  // always differs from what was published).
  void ChangeValues(uint64_t n);
  // Whether the driver has exited (reaps it when it has).
  bool DriverExited();
  // Stops the driver (unless it exited) and the subscriber. Logs are kept when keepLogs is true.
  void Finish(bool keepLogs);
  ~Plant();

  std::vector<std::unique_ptr<s7sim::Server>> sims;
  gateway_sim::Server gateway;
  Subscriber seen;
  std::string document;
  std::string dir;  // config.yaml, the driver's stdout and stderr
  pid_t driver = 0, subscriber = 0;

 private:
  PlantOptions options_;
  std::vector<uint8_t> steps_;  // per tag, the value ChangeValues last wrote
  uint64_t random_ = 88172645463325252ull;
  std::thread reader_, recordReader_;
  pid_t recordSubscriber_ = 0;
  bool exited_ = false, finished_ = false;
};

}  // namespace bench
