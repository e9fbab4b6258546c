/*
 * Runs one event loop per thread and keeps every loop going, through handlers that throw, until
 * the pool is stopped. A work guard holds a loop open while it has nothing to do, and LoopFor
 * picks a key's loop by hash.
 */
#include "s7/engine/io_pool.h"

#include <exception>
#include <functional>
#include <string>

#include "base/thread_name.h"

namespace s7::engine {

IoPool::IoPool(std::size_t threads, const char* name, ThrownReport thrown) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(loops_.back()->get_executor());
  }
  for (auto& loop : loops_) {
    threads_.emplace_back([&loop = *loop, name = std::string(name), thrown] {
      base::NameThisThread(name);
      // A handler that throws is a fault of ours: told, and the loop goes on serving every other PLC.
      for (;;) {
        try {
          // After a handler has thrown, run() may be entered again without restart().
          loop.run();
          return;
        } catch (const std::exception& e) {
          if (thrown) thrown(e.what());
        } catch (...) {
          if (thrown) thrown("unknown exception");
        }
      }
    });
  }
}

IoPool::~IoPool() { Stop(); }

// Call it from outside the pool, as a loop's thread cannot join itself. A second call finds no
// joinable thread left.
void IoPool::Stop() {
  guards_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

asio::io_context& IoPool::LoopFor(std::string_view key) {
  return *loops_[std::hash<std::string_view>{}(key) % loops_.size()];
}

}  // namespace s7::engine
