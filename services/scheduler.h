#pragma once
// The polling job scheduler: jobs run every N milliseconds, the first run due at once, and a job
// never overlaps itself (a run that falls due while the previous one is still busy is dropped).
//
// One timer thread keeps the due times; runs go to an elastic pool of workers that grows when every
// worker is busy and shrinks when workers stay idle. Jobs may share a lane: runs of one lane take
// turns on a single worker. The devices of one PLC share its lane, since their reads queue on the
// PLC's one connection anyway; so the pool holds at most one thread per busy PLC, and a dead PLC
// blocks only its own lane, never the polls of other PLCs. An idle job holds no thread at all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"
#include "services/worker_pool.h"

namespace services {

inline constexpr char kInvalidInterval[] = "interval must be greater than 0";

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  // zone names the time zone the scheduler was created in; interval jobs do not depend on it.
  explicit Scheduler(std::string zone);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  const std::string& Zone() const { return zone_; }

  // Starts the timer in the background; jobs added before run from now on.
  void StartAsync();
  // Adds a job run every period, the first run due at once. Refuses a period of 0 ms or less.
  // Jobs with the same non-empty lane never run at the same time. skipped, when given, is called
  // (on the timer thread) for each run dropped because the previous one was still busy.
  base::Error Every(std::chrono::milliseconds period, std::function<void()> job, const std::string& lane = "",
                    std::function<void()> skipped = {});
  // No further run of any job starts after these return; runs already under way finish on their own.
  void Stop();
  void RemoveAll();
  // Blocks until no run is under way (for orderly teardown and tests).
  void WaitIdle();

  size_t JobCount() const;

 private:
  struct Lane;
  struct Job {
    std::chrono::milliseconds period;
    std::function<void()> run;
    std::function<void()> skipped;
    std::shared_ptr<Lane> lane;  // shared with the jobs of the same named lane
    Clock::time_point due;
    std::atomic<bool> busy{false};     // a run is due or under way; cleared by the worker, outside our lock
    std::atomic<bool> removed{false};  // a run still waiting in its lane must not start
  };

  void TimerLoop();
  void Dispatch(const std::shared_ptr<Job>& job);

  const std::string zone_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<uint64_t, std::shared_ptr<Job>> jobs_;
  std::map<std::string, std::shared_ptr<Lane>> lanes_;
  std::set<std::pair<Clock::time_point, uint64_t>> queue_;  // due time, job id
  uint64_t nextId_ = 0;
  bool quit_ = false;
  std::thread timer_;
  // Whether jobs run; shared with the runs queued in the pool, which may outlive the scheduler.
  std::shared_ptr<std::atomic<bool>> running_;
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace services
