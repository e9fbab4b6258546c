#pragma once
// The tasks on which the client runs received messages and connection events, so that a slow
// handler never holds up the library's network thread and the library never calls user code while
// holding its own locks.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sdk::conn::mq {

class TaskQueue {
 public:
  // `workers` threads take tasks in order; with one worker the tasks run one after another.
  explicit TaskQueue(std::size_t workers);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Queues a task; false (and the task dropped) once the queue is closed.
  bool Post(std::function<void()> task);
  // Stops taking tasks; the workers finish what is queued and end. Does not wait for them.
  void Shutdown();
  // Shutdown, then waits for the workers (a worker that closes its own queue is not waited for).
  // Idempotent.
  bool Close() { return Close(std::chrono::steady_clock::time_point::max()); }
  // As Close, waiting until `deadline` at most: workers still busy then are let go (they finish
  // on their own, on state they share). False when any was let go.
  bool Close(std::chrono::steady_clock::time_point deadline);

  struct State;  // shared with the workers

 private:
  std::shared_ptr<State> state_;
  std::mutex closeMu_;  // one Close at a time joins the workers
  std::vector<std::thread> workers_;
};

}  // namespace sdk::conn::mq
