/*
 * Runs a step on a detached thread while the caller waits on a condition variable, and the two
 * share a reference-counted state block.
 */
#include "sdk/driver/bounded_step.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/thread_name.h"
#include "logger/logger.h"

namespace sdk::driver {

bool RunBounded(std::string_view what, std::chrono::milliseconds limit, std::function<void()> step) {
  // Shared with the step's thread, which may outlive this call.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto s = std::make_shared<state>();
  // The closure owns step and a copy of what, since the caller may return first.
  std::thread([s, step = std::move(step), name = std::string(what)] {
    base::NameThisThread("stop-" + name);
    // An exception leaving the thread would terminate the process. A failed step is logged and
    // still counts as done.
    try {
      step();
    } catch (const std::exception& e) {
      logger::Errorf("shutdown: %s failed: %s", name, e.what());
    } catch (...) {
      logger::Errorf("shutdown: %s failed", name);
    }
    std::lock_guard lock(s->mu);
    s->done = true;
    s->cv.notify_all();
  }).detach();
  std::unique_lock lock(s->mu);
  if (s->cv.wait_for(lock, limit, [&] { return s->done; })) return true;
  logger::Warnf("shutdown: gave up waiting for %s after %d ms", what, limit.count());
  return false;
}

}  // namespace sdk::driver
