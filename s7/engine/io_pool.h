#pragma once
// The event loops every PLC connection runs on: a fixed number of threads, each running a loop of
// its own. A connection and the polling timers of its devices live on one loop, picked by the
// connection's key, so that everything about one PLC happens on one thread, in order, without
// locks; the number of threads does not grow with the number of PLCs.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace s7::engine {

class IoPool {
 public:
  // Told what a handler threw (its what(), or "unknown exception"), on the loop's thread; the loop
  // goes on serving every other PLC.
  using ThrownReport = std::function<void(const std::string& what)>;

  // threads: 0 takes the number of cores. name (at most 15 characters) is what the threads are
  // called in ps, top and /proc.
  explicit IoPool(std::size_t threads = 0, const char* name = "s7-io", ThrownReport thrown = {});
  // Stops the loops and joins their threads; what is still queued on them is dropped with the loops.
  ~IoPool();
  // Stops the loops and joins their threads, keeping the loops (and what is queued on them) until
  // the pool goes: the sockets and timers of the loops may still be destroyed after this.
  void Stop();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  std::size_t Size() const { return loops_.size(); }
  // The loop of everything keyed so (the same key, the same loop).
  asio::io_context& LoopFor(std::string_view key);
  asio::io_context& Loop(std::size_t index) { return *loops_[index]; }

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace s7::engine
