#pragma once
// A bound on the publications in flight at once. A caller waits for a free slot until its
// deadline, asleep until a slot is given back: std::counting_semaphore's timed wait (libstdc++ 12)
// instead polls with sleeps of up to 64 ms, so with a thousand polling threads publishing at once
// its wake-ups cost more than the publications, and a freed slot waits for a sleeper to look.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sdk::conn::mq {

class PublishSlots {
 public:
  explicit PublishSlots(int slots) : free_(slots) {}

  // Takes a slot; false when none came free before the deadline.
  bool AcquireUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!freed_.wait_until(lock, deadline, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int free_;
};

}  // namespace sdk::conn::mq
