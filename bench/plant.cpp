/*
 * Sets up a load test on one machine: simulated PLCs, a simulated gateway that holds the driver's
 * configuration, the driver as a child process, and mosquitto_sub children that watch what it
 * publishes. Values written into the simulators travel through the driver and the MQTT broker into
 * pipes, where reader threads count them under the subscriber's mutex. Start must come before
 * value changes, which do nothing while no tags are laid out, and Finish stops the children and
 * joins the readers. The /proc helpers read a process's CPU time, memory, threads and descriptors
 * while it runs.
 */
#include "bench/plant.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/sprintf.h"
#include "bench/load_document.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Device d lives on PLC d % P, in DB1 from byte (d / P) * T * 4 on.
int DevicesOn(const PlantOptions& o, int plc) { return o.devices / o.plcs + (plc < o.devices % o.plcs ? 1 : 0); }

// Fields named "tagN" in one published point.
uint64_t CountTags(const std::string& line) {
  // A name counts only with at least one digit and a closing quote and colon: "tag12": adds one,
  // "tags": adds none.
  uint64_t n = 0;
  for (size_t at = line.find("\"tag"); at != std::string::npos; at = line.find("\"tag", at + 4)) {
    size_t i = at + 4;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i > at + 4 && line.compare(i, 2, "\":") == 0) ++n;
  }
  return n;
}

// A thousand PLCs hold two thousand sockets here and a thousand in the driver, which inherits the
// limit: more than the usual soft limit of 1024 descriptors.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

// Returns the child's pid, or -1 if fork failed. A failed exec shows only later, as exit status
// 127. The argument array is built before the fork and borrows the strings of args. dup2 clears
// close-on-exec on the copies, so stdout and stderr survive the exec while the O_CLOEXEC originals
// close.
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

// Polls because waitpid has no timeout. The last waitpid may block, since SIGKILL cannot be
// ignored and the zombie still has to be collected.
void Reap(pid_t pid, std::chrono::seconds grace) {
  kill(pid, SIGINT);
  for (auto until = Clock::now() + grace; Clock::now() < until;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Takes ownership of fd and runs until end of file, which comes once every write end of the pipe
// is closed. Each line is a topic, a space and the payload.
void Subscriber::Run(int fd) {
  std::FILE* in = fdopen(fd, "r");
  char* buf = nullptr;
  size_t cap = 0;
  while (getline(&buf, &cap, in) > 0) {
    const std::string line(buf);
    const std::string topic = line.substr(0, line.find(' '));
    if (topic.rfind("logs/", 0) == 0) {
      std::lock_guard lock(mu);
      ++records;
      recordBytes += line.size();
      continue;
    }
    // Counted before taking the lock, so that scanning a long line does not hold up threads
    // reading the totals.
    const uint64_t n = CountTags(line);
    std::lock_guard lock(mu);
    ++points;
    bytes += line.size();
    tags += n;
    devices.insert(topic.substr(topic.rfind('/') + 1));
  }
  std::free(buf);
  std::fclose(in);
}

uint64_t Subscriber::Points() {
  std::lock_guard lock(mu);
  return points;
}

int Subscriber::Devices() {
  std::lock_guard lock(mu);
  return static_cast<int>(devices.size());
}

ProcStat ReadProc(pid_t pid) {
  ProcStat s;
  const std::string dir = pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or parentheses, so fields are counted
  // from the last closing one.
  if (auto paren = text.rfind(')'); paren != std::string::npos) {
    std::istringstream fields(text.substr(paren + 2));  // from field 3 (state) on
    std::string skip;
    // Skips fields 3 to 13, leaving utime (14) and stime (15), both in clock ticks.
    for (int i = 3; i < 14; ++i) fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    s.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
  }
  return s;
}

// Returns -1 when the directory cannot be read, for instance because the process is gone.
long OpenFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

void Plant::ChangeValues(uint64_t n) {
  const auto& o = options_;
  for (uint64_t i = 0; i < n && !steps_.empty(); ++i) {
    // A xorshift step: the sequence is repeatable for a given start, and a state of zero would
    // stay zero.
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    const size_t tag = random_ % steps_.size();
    const int d = static_cast<int>(tag / o.tags), t = static_cast<int>(tag % o.tags);
    const uint8_t step = ++steps_[tag];
    // The byte that moves the value: a BOOL's own bit, the lowest byte of the others (a REAL of
    // zero exponent stays a finite, tiny number).
    const std::string_view type = kTagTypes[t % 4];
    // With 4 PLCs, 20 tags and 4-byte slots, tag 3 of device 9 is on PLC 1 in slot 2 * 20 + 3 =
    // 43, at byte 172.
    const size_t slot = static_cast<size_t>(d / o.plcs * o.tags + t) * kSlotBytes;
    // S7 values are big-endian, so the lowest byte is the last: offset 1 in an INT, 3 in a
    // four-byte type.
    const size_t offset = type == "BOOL" ? 0 : type == "INT" ? 1 : 3;
    const uint8_t value = type == "BOOL" ? step & 1 : step;
    (void)sims[d % o.plcs]->Write(s7sim::Area::kDB, 1, slot + offset, std::span<const uint8_t>(&value, 1));
  }
}

base::Error Plant::Start(const PlantOptions& o) {
  RaiseOpenFileLimit();
  for (int p = 0; p < o.plcs; ++p) {
    s7sim::Options opt;
    opt.delay = o.plcDelay;
    opt.maxJobs = o.plcMaxJobs;
    // A PLC left without devices still gets a block sized for one.
    const size_t bytes = static_cast<size_t>(std::max(1, DevicesOn(o, p))) * o.tags * kSlotBytes;
    if (bytes > 65535) return base::Errorf("%d bytes of tags per PLC exceed one data block: add PLCs", bytes);
    opt.dbs = {{1, bytes}};
    sims.push_back(std::make_unique<s7sim::Server>(opt));
    if (auto err = sims.back()->Start()) return base::Errorf("s7sim: %s", err);
  }
  options_ = o;
  steps_.assign(static_cast<size_t>(o.devices) * o.tags, 0);
  // Needs the simulators running, as each device's entry takes its address from one.
  document = LoadDocument(
      o.devices, o.tags, o.plcs, o.interval, o.readPlan, [&](int d) { return sims[d % o.plcs]->Address(); },
      o.settings);
  gateway.SetStartConfig(document);
  if (auto err = gateway.Start()) return base::Errorf("gateway-sim: %s", err);

  char tmpl[] = "/tmp/load-harness-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Error("mkdtemp failed");
  dir = tmpl;
  std::ofstream(dir + "/config.yaml") << "serviceId: load\nproject: load\ndriver:\n  id: load\n  name: s7\n"
                                      << "driverGrpc:\n  host: 127.0.0.1\n  port: " << gateway.Port()
                                      << "\n  waitTime: 1\nlog:\n  level: 4\n  output: stdout\n"
                                      << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << o.mqttPort
                                      << "\n";

  // The subscribers first, so that no point goes unseen. The records go to one of their own: at
  // several MiB a second they would slow the count of the points.
  const auto subscribe = [&](const char* topic, std::thread& reader) -> pid_t {
    int pipeFds[2];
    // Close-on-exec keeps children started later from inheriting a write end, which would hold
    // back the reader's end of file.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", o.mqttPort, "-t", topic, "-v"}, pipeFds[1], devNull);
    // The parent's copy must go too, or the reader would never finish after mosquitto_sub exits.
    close(pipeFds[1]);
    close(devNull);
    reader = std::thread([this, fd = pipeFds[0]] { seen.Run(fd); });
    return pid;
  };
  subscriber = subscribe("data/#", reader_);
  if (o.countRecords) recordSubscriber_ = subscribe("logs/+/info/#", recordReader_);
  if (subscriber < 0 || recordSubscriber_ < 0) return base::Error("pipe failed");
  // Spawn returns before mosquitto_sub has connected; the pause gives the subscriptions time to be
  // in place before the driver starts.
  std::this_thread::sleep_for(500ms);

  const int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  driver = Spawn({o.driver, "--config=" + dir + "/"}, out, err);
  close(out);
  close(err);
  return {};
}

bool Plant::DriverExited() {
  // A successful waitpid also reaps the child, so the result is remembered: the pid must not be
  // waited for or signalled again.
  if (!exited_ && driver > 0 && waitpid(driver, nullptr, WNOHANG) == driver) exited_ = true;
  return exited_;
}

void Plant::Finish(bool keepLogs) {
  if (finished_) return;
  finished_ = true;
  // The driver stops first, while the subscribers still listen. Their exit then closes the pipes,
  // which lets the joins below return.
  if (driver > 0 && !DriverExited()) Reap(driver, 15s);
  for (const pid_t pid : {subscriber, recordSubscriber_}) {
    if (pid > 0) Reap(pid, 5s);
  }
  for (std::thread* reader : {&reader_, &recordReader_}) {
    if (reader->joinable()) reader->join();
  }
  if (!keepLogs && !dir.empty()) std::filesystem::remove_all(dir);
}

// Does nothing after an explicit Finish; otherwise it keeps the logs and joins the readers, since
// destroying a joinable std::thread ends the program.
Plant::~Plant() { Finish(true); }

}  // namespace bench
