#pragma once
// One thread that serves sockets and timers for every s7sim server of the process: epoll over
// non-blocking sockets, and timers on one timerfd armed for the earliest of them. A thousand
// simulated PLCs with a connection each cost this one thread, not two thousand.
//
// Everything except Shared() and Call() runs on the loop thread only; other threads hand work to it
// through Call(), which returns when the work has run.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace s7sim {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::pair<Clock::time_point, uint64_t>;  // due time, then order of arming

  // Told when its descriptor is ready (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR bits).
  class Handler {
   public:
    virtual void OnReady(uint32_t events) = 0;

   protected:
    ~Handler() = default;
  };

  // The loop of this process, started by the first user and ended when the last one lets go.
  static base::Result<std::shared_ptr<EventLoop>> Shared();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();  // ends and joins the thread; never called on it

  // Runs fn on the loop thread and returns once it has run (at once when called on the loop thread).
  void Call(const std::function<void()>& fn);

  // Loop thread only. Watch adds fd or changes its events; a handler is never told about a
  // descriptor after Unwatch, even for readiness reported in the same round.
  void Watch(int fd, uint32_t events, Handler* handler);
  void Unwatch(int fd);
  TimerId At(Clock::time_point due, std::function<void()> fn);
  void Cancel(const TimerId& id);  // harmless for a timer that has fired

 private:
  struct Watched {
    uint64_t token;
    Handler* handler;
  };
  struct Work {
    const std::function<void()>* fn;
    bool done = false;
  };

  EventLoop() = default;
  base::Error Open();
  void Run();
  void RunCalls();
  void RunTimers();
  void ArmTimerFd();

  int epoll_fd_ = -1, wake_fd_ = -1, timer_fd_ = -1;
  std::thread thread_;

  std::mutex calls_mu_;  // calls_, stopping_ and every Work::done
  std::condition_variable calls_done_;
  std::vector<Work*> calls_;
  bool stopping_ = false;

  // Loop thread only.
  std::unordered_map<int, Watched> watched_;            // by descriptor
  std::unordered_map<uint64_t, Handler*> by_token_;     // what epoll reports, so a reused fd is never mistaken
  uint64_t next_token_ = 1;
  std::map<TimerId, std::function<void()>> timers_;
  uint64_t next_timer_ = 0;
  Clock::time_point armed_for_{};  // what timer_fd_ is set to (epoch: disarmed)
};

}  // namespace s7sim
