#pragma once
// What one Start brought up, as far as its polling runs and connection attempts are concerned: live
// until the next Start, Reload or Stop ends it.
//
// A run or attempt touches the driver's shared state (the registry, the host) only while it holds
// a pass of its own generation, and a pass is granted only while that generation is live. Ending
// waits for the passes under way, so once a restart has ended the old generation no run of the old
// document stores a connection or publishes. PLC exchanges happen outside a pass: ending never
// waits for a PLC.

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace services {

class Generation {
 public:
  using Pass = std::shared_lock<std::shared_mutex>;

  // A pass that holds (owns_lock) only while the generation is live.
  [[nodiscard]] Pass Enter() {
    Pass pass(mu_);
    if (!live_) pass.unlock();
    return pass;
  }
  // Waits for the passes under way; no pass is granted once End has begun. The flag goes down
  // before the wait: the lock may let new readers in ahead of a waiting writer, and a stream of
  // them (the old document's queued runs and attempts) would otherwise keep the generation live.
  void End() {
    live_ = false;
    std::unique_lock lock(mu_);
  }

 private:
  std::shared_mutex mu_;
  std::atomic<bool> live_{true};
};

}  // namespace services
