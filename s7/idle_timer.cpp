#include "s7/idle_timer.h"

#include "base/thread_name.h"

namespace s7 {

idleTimerWheel& idleTimerWheel::Shared() {
  // Never destroyed: connections may still arm it while static objects are torn down at exit.
  static idleTimerWheel* wheel = new idleTimerWheel();
  return *wheel;
}

idleTimerWheel::idleTimerWheel() {
  thread_ = std::thread([this] {
    // Its own name, not that of whichever thread made the first connection.
    base::NameThisThread("s7-idle-timer");
    run();
  });
  thread_.detach();
}

void idleTimerWheel::Arm(tcpTransporter& t, std::chrono::steady_clock::time_point due) {
  std::lock_guard<std::mutex> lock(m_);
  t.closeTimer.due = due;
  if (t.closeTimer.queued) return;
  t.closeTimer.queued = true;
  const bool earliest = heap_.empty() || due < heap_.top().when;
  heap_.push(entry{due, t.self_});
  if (earliest) cv_.notify_one();
}

void idleTimerWheel::run() {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    if (heap_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (heap_.top().when > now) {
      const auto next = heap_.top().when;  // a copy: the heap may grow while we wait
      cv_.wait_until(lock, next);
      continue;
    }
    entry e = heap_.top();
    heap_.pop();
    std::shared_ptr<tcpTransporter> t = e.target.lock();
    if (!t) continue;
    if (t->closeTimer.due > e.when) {  // re-armed since this entry was pushed
      heap_.push(entry{t->closeTimer.due, std::move(e.target)});
      continue;
    }
    t->closeTimer.queued = false;
    lock.unlock();
    t->closeIdle();
    t.reset();  // may be the last reference: the connection is then destroyed here
    lock.lock();
  }
}

}  // namespace s7
