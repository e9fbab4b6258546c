#include "services/scheduler.h"

#include <deque>
#include <vector>

namespace services {

// Runs waiting for their turn in one lane; at most one worker drains it at a time.
struct Scheduler::Lane {
  std::mutex mu;
  std::deque<std::shared_ptr<Job>> waiting;
  bool draining = false;
};

Scheduler::Scheduler(std::string zone)
    : zone_(std::move(zone)),
      running_(std::make_shared<std::atomic<bool>>(false)),
      pool_(std::make_unique<WorkerPool>("s7-poll")) {}

Scheduler::~Scheduler() {
  Stop();
  RemoveAll();
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void Scheduler::StartAsync() {
  std::lock_guard lock(mu_);
  if (*running_ || quit_) return;
  *running_ = true;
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
  *running_ = false;
  wake_.notify_all();
}

void Scheduler::RemoveAll() {
  std::lock_guard lock(mu_);
  for (const auto& [id, job] : jobs_) job->removed = true;
  jobs_.clear();
  queue_.clear();
  lanes_.clear();
}

void Scheduler::WaitIdle() { pool_->WaitIdle(); }

size_t Scheduler::JobCount() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void Scheduler::TimerLoop() {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<Job>> due;
  while (!quit_) {
    if (!*running_ || queue_.empty()) {
      wake_.wait(lock, [&] { return quit_ || (*running_ && !queue_.empty()); });
      continue;
    }
    if (const auto next = queue_.begin()->first; Clock::now() < next) {
      wake_.wait_until(lock, next);
      continue;
    }
    const auto now = Clock::now();
    while (!queue_.empty() && queue_.begin()->first <= now) {
      const uint64_t id = queue_.begin()->second;
      queue_.erase(queue_.begin());
      auto it = jobs_.find(id);
      if (it == jobs_.end()) continue;
      const auto& job = it->second;
      // The next due time stays on the job's grid; runs missed while it was busy are skipped.
      job->due += job->period;
      if (job->due <= now) job->due += job->period * ((now - job->due) / job->period + 1);
      queue_.emplace(job->due, id);
      if (!job->busy) {
        job->busy = true;
        due.push_back(job);
      } else if (job->skipped) {
        job->skipped();
      }
    }
    // Handing runs to the pool may start threads, which can take long on a loaded machine: it
    // happens outside the lock, so Stop, RemoveAll and Every never wait for a round of dispatches.
    lock.unlock();
    for (const auto& job : due) Dispatch(job);
    due.clear();
    lock.lock();
  }
}

void Scheduler::Dispatch(const std::shared_ptr<Job>& job) {
  // The run holds the job record itself, so it may outlive its removal or the scheduler.
  const std::shared_ptr<Lane> lane = job->lane;
  std::lock_guard lock(lane->mu);
  lane->waiting.push_back(job);
  if (lane->draining) return;
  lane->draining = true;
  pool_->Submit([running = running_, lane] {
    std::unique_lock laneLock(lane->mu);
    while (!lane->waiting.empty()) {
      const auto next = std::move(lane->waiting.front());
      lane->waiting.pop_front();
      laneLock.unlock();
      // A run that has not started when the scheduler stops or drops its job is skipped.
      if (*running && !next->removed) RunGuarded(next->run);
      next->busy = false;
      laneLock.lock();
    }
    lane->draining = false;
  });
}

}  // namespace services
