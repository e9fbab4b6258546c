#include "services/scheduler.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace services {

// What the timers share with the scheduler: whether runs may start, and how many are under way.
// Every loop's runs count here, so nothing of it takes a lock: a run counts itself, then looks
// whether runs may start (Stop clears that first, so once Stop has returned a run either counted
// itself before, and WaitIdle waits for it, or never starts).
struct Scheduler::State {
  std::atomic<bool> running{false};
  std::atomic<std::size_t> busy{0};  // runs under way

  void Ended() {
    if (busy.fetch_sub(1) == 1) busy.notify_all();
  }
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
        if (job->busy.exchange(true)) {
          if (job->skipped) job->skipped();
          return;
        }
        state->busy.fetch_add(1);
        if (!state->running) {
          job->busy = false;
          state->Ended();
          return;
        }
        // A run that throws has ended too: its token went with the throw, which the loop reports.
        // The token holds its job weakly: a run still waiting at shutdown holds its token, and the
        // job holds the run.
        job->run(RunToken([weak = std::weak_ptr(job), state = state] {
          if (auto job = weak.lock()) job->busy = false;
          state->Ended();
        }));
      }
    };
    job->timer.expires_at(job->due);
    job->timer.async_wait(tick{job, state});
  });
}

void Scheduler::Stop() { state_->running = false; }

void Scheduler::RemoveAll() {
  std::lock_guard lock(mu_);
  for (const auto& [id, job] : jobs_) {
    job->removed = true;
    asio::post(job->timer.get_executor(), [job = job] { job->timer.cancel(); });
  }
  jobs_.clear();
}

void Scheduler::WaitIdle() {
  for (std::size_t busy = state_->busy.load(); busy != 0; busy = state_->busy.load()) state_->busy.wait(busy);
}

size_t Scheduler::JobCount() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace services
