#pragma once
// The polling job scheduler: jobs run every N milliseconds, the first run due at once, and a job
// never overlaps itself (a run that falls due while the previous one is still busy is dropped and
// counted).
//
// Each job is a timer on one of the engine's event loops: jobs of one lane (the devices of one
// PLC) share the loop of that PLC's connection, so a run and the exchanges it starts happen on one
// thread. A run does not block its loop: it starts its work and hands its token along to whatever
// ends it, so a slow or dead PLC holds up nobody, and an idle job costs a timer, no thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "s7/engine/io_pool.h"

namespace services {

inline constexpr char kInvalidInterval[] = "interval must be greater than 0";

// A run of a job, under way until End is called or the token is dropped, whichever comes first:
// a run whose step throws, or whose step the engine drops unrun, has ended all the same.
class RunToken {
 public:
  RunToken() = default;
  explicit RunToken(std::function<void()> end) : end_(std::move(end)) {}
  RunToken(RunToken&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
  RunToken& operator=(RunToken&& other) noexcept {
    if (this != &other) {
      End();
      end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
  }
  RunToken(const RunToken&) = delete;
  RunToken& operator=(const RunToken&) = delete;
  ~RunToken() { End(); }

  void End() {
    if (auto end = std::exchange(end_, nullptr)) end();
  }

 private:
  std::function<void()> end_;
};

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  // A run gets its token; ending it, from any thread, ends the run.
  using Run = std::function<void(RunToken)>;

  explicit Scheduler(s7::engine::IoPool& loops);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the timers; jobs added before run from now on.
  void StartAsync();
  // Adds a job run every period, the first run due at once. Refuses a period of 0 ms or less. A
  // job's runs start on the loop of its lane (any loop for none). skipped, when given, is called
  // (on that loop) for each run dropped because the previous one was still busy.
  base::Error Every(std::chrono::milliseconds period, Run run, const std::string& lane = "",
                    std::function<void()> skipped = {});
  // No further run of any job starts after these return; runs already under way finish on their own.
  void Stop();
  void RemoveAll();
  // Blocks until no run is under way (for orderly teardown and tests).
  void WaitIdle();

  size_t JobCount() const;

 private:
  struct Job;
  struct State;

  void arm(const std::shared_ptr<Job>& job);

  s7::engine::IoPool& loops_;
  std::shared_ptr<State> state_;  // shared with the timers, which may outlive the scheduler
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Job>> jobs_;
  uint64_t nextId_ = 0;
  std::size_t nextLoop_ = 0;
};

}  // namespace services
