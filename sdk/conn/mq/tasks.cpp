/*
 * Runs posted functions on a fixed set of threads that drain one locked deque. Post appends and
 * wakes one worker; Shutdown sets the closed flag and wakes them all, and a worker ends only on
 * finding the deque empty, so tasks accepted earlier still run. Close waits on a count of running
 * workers, kept in the shared state, before it joins them.
 */
#include "sdk/conn/mq/tasks.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "base/thread_name.h"
#include "logger/logger.h"

namespace sdk::conn::mq {

// Shared with the workers, so that a worker that outlives Close (it closed its own queue) still
// has something valid to look at.
struct TaskQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool closed = false;
  std::size_t running = 0;  // workers not yet ended
};

namespace {

void RunWorker(const std::shared_ptr<TaskQueue::State>& s) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->closed || !s->tasks.empty(); });
      // The wait ends on an empty deque only when closed is set; closed with tasks left goes on to
      // run them.
      if (s->tasks.empty()) {
        --s->running;
        s->cv.notify_all();
        return;
      }
      task = std::move(s->tasks.front());
      s->tasks.pop_front();
    }
    // Runs without the lock, so a task may itself post. An exception leaving a thread's function
    // would end the process.
    try {
      task();
    } catch (const std::exception& e) {
      logger::Errorf("mq task failed: %s", e.what());
    } catch (...) {
      logger::Errorf("mq task failed");
    }
  }
}

}  // namespace

TaskQueue::TaskQueue(std::size_t workers) : state_(std::make_shared<State>()) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  state_->running = workers;
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([s = state_] {
      base::NameThisThread("mq-task");
      RunWorker(s);
    });
  }
}

TaskQueue::~TaskQueue() { Close(); }

bool TaskQueue::Post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
  return true;
}

void TaskQueue::Shutdown() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

bool TaskQueue::Close(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard closing(closeMu_);
  Shutdown();
  if (std::none_of(workers_.begin(), workers_.end(), [](const std::thread& w) { return w.joinable(); })) return true;
  // A worker closing its own queue is still running: it is not waited for.
  std::size_t self = 0;
  for (auto& w : workers_) self += w.joinable() && w.get_id() == std::this_thread::get_id();
  bool ended = true;
  {
    std::unique_lock lock(state_->mu);
    // With 4 workers and Close called from one of them, self is 1, so the wait ends once running
    // falls to 1.
    auto done = [&] { return state_->running <= self; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      state_->cv.wait(lock, done);
    } else {
      ended = state_->cv.wait_until(lock, deadline, done);
    }
  }
  for (auto& w : workers_) {
    if (!w.joinable()) continue;
    if (ended && w.get_id() != std::this_thread::get_id()) {
      w.join();
    } else {
      // A std::thread destroyed while joinable terminates the process, so one that is not joined
      // has to be detached.
      w.detach();
    }
  }
  return ended;
}

}  // namespace sdk::conn::mq
