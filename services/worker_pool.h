#pragma once
// An elastic pool of worker threads: a task goes to an idle worker, else to a new one while fewer
// than the pool's bound are running, else it waits in the queue. A worker idle for idleExit ends.
//
// The workers share the pool's state, not the pool object, so a worker still finishing a task when
// the pool goes away touches nothing that is gone. Destroying the pool lets the queued tasks run and
// then ends the workers; it never waits for them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace services {

// Runs task; what it throws is logged and goes no further, so no task ends its worker.
void RunGuarded(const std::function<void()>& task);

class WorkerPool {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  // name (at most 15 characters) is what the workers are called in ps, top and /proc.
  explicit WorkerPool(std::string name, size_t maxWorkers = kUnbounded,
                      std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Blocks until no task is queued or running.
  void WaitIdle();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace services
