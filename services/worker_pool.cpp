#include "services/worker_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "logger/logger.h"

namespace services {

void RunGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logger::Errorf("定时任务异常:%s", std::string(e.what()));
  } catch (...) {
    logger::Errorf("定时任务异常");
  }
}

struct WorkerPool::State {
  State(std::string n, size_t max, std::chrono::milliseconds idle)
      : name(std::move(n)), maxWorkers(max), idleExit(idle) {}

  const std::string name;
  const size_t maxWorkers;
  const std::chrono::milliseconds idleExit;
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<std::function<void()>> tasks;
  size_t workers = 0;
  size_t waiting = 0;
  size_t active = 0;  // tasks queued or running
  bool quit = false;

  static void Work(const std::shared_ptr<State>& s) {
    pthread_setname_np(pthread_self(), s->name.c_str());
    std::unique_lock lock(s->mu);
    for (;;) {
      if (s->tasks.empty()) {
        if (s->quit) break;
        ++s->waiting;
        const bool woken = s->work.wait_for(lock, s->idleExit, [&] { return !s->tasks.empty() || s->quit; });
        --s->waiting;
        if (!woken) break;
        continue;
      }
      auto task = std::move(s->tasks.front());
      s->tasks.pop_front();
      lock.unlock();
      RunGuarded(task);
      task = nullptr;  // what the task holds goes before the pool counts it done
      lock.lock();
      if (--s->active == 0) s->idle.notify_all();
    }
    --s->workers;
  }
};

WorkerPool::WorkerPool(std::string name, size_t maxWorkers, std::chrono::milliseconds idleExit)
    : state_(std::make_shared<State>(std::move(name), maxWorkers == 0 ? 1 : maxWorkers, idleExit)) {}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->quit = true;
  state_->work.notify_all();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  ++state_->active;
  if (state_->waiting > 0) state_->work.notify_one();
  // Idle workers woken but not yet running count as waiting: a new worker comes only for the
  // tasks they cannot take, and not beyond the bound (a busy worker takes the rest when it is done).
  if (state_->tasks.size() <= state_->waiting || state_->workers >= state_->maxWorkers) return;
  ++state_->workers;
  lock.unlock();
  std::thread([s = state_] { State::Work(s); }).detach();
}

void WorkerPool::WaitIdle() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->active == 0; });
}

}  // namespace services
