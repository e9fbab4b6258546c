#pragma once
// Log lines for a file descriptor (standard output or error), gathered and written together: when
// 64 KiB are waiting, when a line of level warning or above is logged (the logger asks for a
// flush), and by a thread of the sink's own at most 100 ms after a line came (it sleeps while none
// comes). A busy driver logs a line for every poll; one system call per line was a quarter of its
// CPU.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace logger {

class BufferedSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit BufferedSink(int fd);
  ~BufferedSink() override;  // writes what is left
  BufferedSink(const BufferedSink&) = delete;
  BufferedSink& operator=(const BufferedSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void flushEvery();

  const int fd_;
  spdlog::memory_buf_t pending_;  // guarded by the base's mutex
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::atomic<bool> armed_{false};  // a line waits for the flusher
  std::thread flusher_;
};

}  // namespace logger
