#include "services/scheduler.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace services {

// What the timers share with the scheduler: whether runs may start, and how many are under way.
struct Scheduler::State {
  std::atomic<bool> running{false};
  std::mutex mu;
  std::condition_variable idle;
  std::size_t busy = 0;  // runs under way
};

struct Scheduler::Job {
  Job(asio::io_context& loop, std::chrono::milliseconds p) : timer(loop), period(p) {}
  asio::steady_timer timer;  // touched on its loop only
  std::chrono::milliseconds period;
  Run run;
  std::function<void()> skipped;
  Clock::time_point due;
  bool armed = false;                // on its loop only
  std::atomic<bool> busy{false};     // a run is under way; cleared by its token, from any thread
  std::atomic<bool> removed{false};  // a run not yet started must not start
};

Scheduler::Scheduler(s7::engine::IoPool& loops) : loops_(loops), state_(std::make_shared<State>()) {}

Scheduler::~Scheduler() {
  Stop();
  RemoveAll();
}

void Scheduler::StartAsync() {
  std::lock_guard lock(mu_);
  if (state_->running.exchange(true)) return;
  for (const auto& [id, job] : jobs_) arm(job);
}

base::Error Scheduler::Every(std::chrono::milliseconds period, Run run, const std::string& lane,
                             std::function<void()> skipped) {
  if (period.count() <= 0) return base::Error(kInvalidInterval);
  std::lock_guard lock(mu_);
  asio::io_context& loop = lane.empty() ? loops_.Loop(nextLoop_++ % loops_.Size()) : loops_.LoopFor(lane);
  auto job = std::make_shared<Job>(loop, period);
  job->run = std::move(run);
  job->skipped = std::move(skipped);
  jobs_.emplace(nextId_++, job);
  if (state_->running) arm(job);
  return {};
}

// Puts the job's first run on its loop, due at once; from then on each run arms the next on the
// job's grid of due times.
void Scheduler::arm(const std::shared_ptr<Job>& job) {
  asio::post(job->timer.get_executor(), [job, state = state_] {
    if (job->armed || job->removed) return;
    job->armed = true;
    job->due = Clock::now();
    struct tick {
      std::shared_ptr<Job> job;
      std::shared_ptr<State> state;
      void operator()(const asio::error_code& ec) const {
        if (ec || job->removed || !state->running) {
          job->armed = false;
          return;
        }
        const auto now = Clock::now();
        // The next due time stays on the job's grid; runs missed while it was busy are skipped.
        job->due += job->period;
        if (job->due <= now) job->due += job->period * ((now - job->due) / job->period + 1);
        job->timer.expires_at(job->due);
        job->timer.async_wait(*this);
        // Starting a run and Stop exclude each other: once Stop has returned, every run either
        // started before it (and WaitIdle waits for it) or never starts.
        bool skip = false;
        {
          std::lock_guard lock(state->mu);
          if (!state->running) return;
          skip = job->busy.exchange(true);
          if (!skip) ++state->busy;
        }
        if (skip) {
          if (job->skipped) job->skipped();
          return;
        }
        // A run that throws has ended too: its token went with the throw, which the loop reports.
        // The token holds its job weakly: a run still waiting at shutdown holds its token, and the
        // job holds the run.
        job->run(RunToken([weak = std::weak_ptr(job), state = state] {
          if (auto job = weak.lock()) job->busy = false;
          std::lock_guard lock(state->mu);
          if (--state->busy == 0) state->idle.notify_all();
        }));
      }
    };
    job->timer.expires_at(job->due);
    job->timer.async_wait(tick{job, state});
  });
}

void Scheduler::Stop() {
  std::lock_guard lock(state_->mu);
  state_->running = false;
}

void Scheduler::RemoveAll() {
  std::lock_guard lock(mu_);
  for (const auto& [id, job] : jobs_) {
    job->removed = true;
    asio::post(job->timer.get_executor(), [job = job] { job->timer.cancel(); });
  }
  jobs_.clear();
}

void Scheduler::WaitIdle() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->busy == 0; });
}

size_t Scheduler::JobCount() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace services
