/*
 * Runs one background thread that waits in epoll for file descriptors, a timer and a wake-up
 * signal, and calls the handlers and functions registered for them. Other threads get in through
 * Call, which queues work under calls_mu_, writes to the eventfd and blocks until the loop has run
 * it. The watch and timer maps have no lock, so once the thread runs, they must be touched on it,
 * from a handler, a timer function or Call. Each round handles ready descriptors first, then due
 * timers, then queued calls.
 */
#include "tools/s7sim/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.h"

namespace s7sim {
namespace {

constexpr int kMaxEvents = 256;
constexpr uint64_t kWakeToken = 0, kTimerToken = UINT64_MAX;

}  // namespace

base::Result<std::shared_ptr<EventLoop>> EventLoop::Shared() {
  // Held through creation, so that two simultaneous first callers cannot start two loops. The weak
  // pointer lets the loop end with its last user; a later call then starts a new one.
  static std::mutex mu;
  static std::weak_ptr<EventLoop> current;
  std::lock_guard lock(mu);
  if (std::shared_ptr<EventLoop> loop = current.lock()) return loop;
  std::shared_ptr<EventLoop> loop(new EventLoop);
  if (base::Error err = loop->Open()) return err;
  loop->thread_ = std::thread([raw = loop.get()] { raw->Run(); });
  current = loop;
  return loop;
}

base::Error EventLoop::Open() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0 || timer_fd_ < 0) {
    return base::Errorf("s7sim: cannot create the event loop: %s", std::strerror(errno));
  }
  epoll_event wake{EPOLLIN, {.u64 = kWakeToken}}, timer{EPOLLIN, {.u64 = kTimerToken}};
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0 ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &timer) != 0) {
    return base::Errorf("s7sim: cannot create the event loop: %s", std::strerror(errno));
  }
  return {};
}

EventLoop::~EventLoop() {
  if (thread_.joinable()) {
    {
      // Set before the wake-up, because epoll_wait has no timeout and the loop checks the flag
      // only after waking.
      std::lock_guard lock(calls_mu_);
      stopping_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {epoll_fd_, wake_fd_, timer_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void EventLoop::Call(const std::function<void()>& fn) {
  // Waiting here on the loop's own thread would deadlock, so the function runs in place.
  if (std::this_thread::get_id() == thread_.get_id()) {
    fn();
    return;
  }
  Work work{&fn};
  std::unique_lock lock(calls_mu_);
  calls_.push_back(&work);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
  calls_done_.wait(lock, [&] { return work.done; });
}

// Watching a known descriptor again changes its event mask; the token and the first handler stay.
void EventLoop::Watch(int fd, uint32_t events, Handler* handler) {
  auto it = watched_.find(fd);
  const bool known = it != watched_.end();
  if (!known) {
    it = watched_.emplace(fd, Watched{next_token_++, handler}).first;
    by_token_[it->second.token] = handler;
  }
  epoll_event ev{events, {.u64 = it->second.token}};
  ::epoll_ctl(epoll_fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
}

// Call this before closing the descriptor: a leftover entry would make Watch choose EPOLL_CTL_MOD
// for a reused number that epoll no longer holds.
void EventLoop::Unwatch(int fd) {
  auto it = watched_.find(fd);
  if (it == watched_.end()) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  by_token_.erase(it->second.token);
  watched_.erase(it);
}

EventLoop::TimerId EventLoop::At(Clock::time_point due, std::function<void()> fn) {
  // The counter keeps timers with equal due times distinct and runs them in the order they were
  // armed.
  const TimerId id{due, next_timer_++};
  timers_.emplace(id, std::move(fn));
  return id;
}

void EventLoop::Cancel(const TimerId& id) { timers_.erase(id); }

void EventLoop::Run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    ArmTimerFd();
    const int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, -1);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const uint64_t token = events[i].data.u64;
      if (token == kWakeToken) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
      } else if (token == kTimerToken) {
        uint64_t expirations;
        [[maybe_unused]] ssize_t r = ::read(timer_fd_, &expirations, sizeof expirations);
        // Without this reset, a new timer with the same due time would look already armed.
        armed_for_ = {};  // a one-shot timerfd that fired is disarmed
      } else if (auto it = by_token_.find(token); it != by_token_.end()) {
        it->second->OnReady(events[i].events);
      }
    }
    RunTimers();
    RunCalls();
    std::lock_guard lock(calls_mu_);
    if (stopping_) break;
  }
}

// Calls are taken one at a time, so that one may queue another (through a handler) safely.
void EventLoop::RunCalls() {
  for (;;) {
    Work* work;
    {
      std::lock_guard lock(calls_mu_);
      if (calls_.empty()) return;
      work = calls_.front();
      calls_.erase(calls_.begin());
    }
    (*work->fn)();
    std::lock_guard lock(calls_mu_);
    // The Work lives on the caller's stack and may vanish once the lock is released, so this is
    // its last use.
    work->done = true;
    calls_done_.notify_all();
  }
}

// A timer's function may arm and cancel timers, so each is taken out of the map before it runs.
void EventLoop::RunTimers() {
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    std::function<void()> fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    fn();
  }
}

void EventLoop::ArmTimerFd() {
  const Clock::time_point want = timers_.empty() ? Clock::time_point{} : timers_.begin()->first.first;
  if (want == armed_for_) return;
  armed_for_ = want;
  itimerspec spec{};
  if (want != Clock::time_point{}) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(want.time_since_epoch()).count();
    spec.it_value.tv_sec = ns / 1'000'000'000;
    // For example, 2,500,000,000 ns becomes 2 s and 500,000,000 ns.
    spec.it_value.tv_nsec = ns % 1'000'000'000;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // zero disarms
  }
  ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

}  // namespace s7sim
