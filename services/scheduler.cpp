#include "services/scheduler.h"

#include <deque>
#include <exception>

#include "logger/logger.h"

namespace services {
namespace {

void RunGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logger::Errorf("定时任务异常:%s", std::string(e.what()));
  } catch (...) {
    logger::Errorf("定时任务异常");
  }
}

}  // namespace

// Runs waiting for their turn in one lane; at most one worker drains it at a time.
struct Scheduler::Lane {
  std::mutex mu;
  std::deque<std::shared_ptr<Job>> waiting;
  bool draining = false;
};

// The workers. They share this state (not the scheduler) so that a worker still finishing a run
// when the scheduler goes away touches nothing that is gone.
struct Scheduler::Pool {
  static constexpr auto kIdleExit = std::chrono::seconds(30);

  std::mutex mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<std::function<void()>> tasks;
  size_t workers = 0;
  size_t waiting = 0;
  size_t active = 0;  // tasks queued or running
  bool quit = false;
  // Whether the scheduler runs jobs; written under its lock, read by workers too.
  std::atomic<bool> running{false};

  static void Submit(const std::shared_ptr<Pool>& pool, std::function<void()> task) {
    std::unique_lock lock(pool->mu);
    pool->tasks.push_back(std::move(task));
    ++pool->active;
    if (pool->waiting > 0) {
      pool->work.notify_one();
      return;
    }
    ++pool->workers;
    lock.unlock();
    std::thread([pool] { Work(pool); }).detach();
  }

  static void Work(const std::shared_ptr<Pool>& pool) {
    std::unique_lock lock(pool->mu);
    for (;;) {
      if (pool->tasks.empty()) {
        if (pool->quit) break;
        ++pool->waiting;
        const bool woken = pool->work.wait_for(lock, kIdleExit, [&] { return !pool->tasks.empty() || pool->quit; });
        --pool->waiting;
        if (!woken) break;
        continue;
      }
      auto task = std::move(pool->tasks.front());
      pool->tasks.pop_front();
      lock.unlock();
      RunGuarded(task);
      lock.lock();
      if (--pool->active == 0) pool->idle.notify_all();
    }
    --pool->workers;
  }
};

Scheduler::Scheduler(std::string zone) : zone_(std::move(zone)), pool_(std::make_shared<Pool>()) {}

Scheduler::~Scheduler() {
  Stop();
  RemoveAll();
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
  std::lock_guard lock(pool_->mu);
  pool_->quit = true;
  pool_->work.notify_all();
}

void Scheduler::StartAsync() {
  std::lock_guard lock(mu_);
  if (pool_->running || quit_) return;
  pool_->running = true;
  if (!timer_.joinable()) timer_ = std::thread([this] { TimerLoop(); });
  wake_.notify_all();
}

base::Error Scheduler::Every(std::chrono::milliseconds period, std::function<void()> run, const std::string& lane,
                             std::function<void()> skipped) {
  if (period.count() <= 0) return base::Error(kInvalidInterval);
  std::lock_guard lock(mu_);
  auto job = std::make_shared<Job>();
  job->period = period;
  job->run = std::move(run);
  job->skipped = std::move(skipped);
  if (lane.empty()) {
    job->lane = std::make_shared<Lane>();  // a lane of its own
  } else {
    auto& shared = lanes_[lane];
    if (!shared) shared = std::make_shared<Lane>();
    job->lane = shared;
  }
  job->due = Clock::now();
  const uint64_t id = nextId_++;
  jobs_.emplace(id, job);
  queue_.emplace(job->due, id);
  wake_.notify_all();
  return {};
}

void Scheduler::Stop() {
  std::lock_guard lock(mu_);
  pool_->running = false;
  wake_.notify_all();
}

void Scheduler::RemoveAll() {
  std::lock_guard lock(mu_);
  for (const auto& [id, job] : jobs_) job->removed = true;
  jobs_.clear();
  queue_.clear();
  lanes_.clear();
}

void Scheduler::WaitIdle() {
  std::unique_lock lock(pool_->mu);
  pool_->idle.wait(lock, [&] { return pool_->active == 0; });
}

size_t Scheduler::JobCount() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void Scheduler::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!pool_->running || queue_.empty()) {
      wake_.wait(lock, [&] { return quit_ || (pool_->running && !queue_.empty()); });
      continue;
    }
    const auto [due, id] = *queue_.begin();
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    queue_.erase(queue_.begin());
    auto it = jobs_.find(id);
    if (it == jobs_.end()) continue;
    const auto job = it->second;
    // The next due time stays on the job's grid; runs missed while it was busy are skipped.
    const auto now = Clock::now();
    job->due += job->period;
    if (job->due <= now) job->due += job->period * ((now - job->due) / job->period + 1);
    queue_.emplace(job->due, id);
    if (!job->busy) {
      Dispatch(job);
    } else if (job->skipped) {
      job->skipped();
    }
  }
}

void Scheduler::Dispatch(const std::shared_ptr<Job>& job) {
  job->busy = true;
  // The run holds the job record itself, so it may outlive its removal or the scheduler.
  const std::shared_ptr<Lane> lane = job->lane;
  std::lock_guard lock(lane->mu);
  lane->waiting.push_back(job);
  if (lane->draining) return;
  lane->draining = true;
  // The worker running this holds the pool.
  Pool::Submit(pool_, [pool = pool_.get(), lane] {
    std::unique_lock laneLock(lane->mu);
    while (!lane->waiting.empty()) {
      const auto next = std::move(lane->waiting.front());
      lane->waiting.pop_front();
      laneLock.unlock();
      // A run that has not started when the scheduler stops or drops its job is skipped.
      if (pool->running && !next->removed) RunGuarded(next->run);
      next->busy = false;
      laneLock.lock();
    }
    lane->draining = false;
  });
}

}  // namespace services
