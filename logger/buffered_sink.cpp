#include "logger/buffered_sink.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/thread_name.h"

namespace logger {
namespace {

constexpr std::size_t kWriteAt = 64 * 1024;
constexpr std::chrono::milliseconds kFlushEvery{100};

}  // namespace

BufferedSink::BufferedSink(int fd)
    : fd_(fd),
      flusher_([this] {
        base::NameThisThread("log-flush");
        flushEvery();
      }) {}

BufferedSink::~BufferedSink() {
  {
    std::lock_guard lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  flusher_.join();
  flush();
}

void BufferedSink::sink_it_(const spdlog::details::log_msg& msg) {
  formatter_->format(msg, pending_);
  if (pending_.size() >= kWriteAt) flush_();
  if (!armed_.exchange(true)) {
    std::lock_guard lock(stopMu_);  // the flusher cannot miss it between its test and its wait
    stopCv_.notify_all();
  }
}

// A line that cannot be written (a closed pipe, a full disk) is dropped: logging never stops the driver.
void BufferedSink::flush_() {
  const char* data = pending_.data();
  std::size_t left = pending_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // A huge line (the configuration document at info level) leaves no huge buffer behind.
  if (pending_.capacity() > 2 * kWriteAt) {
    pending_ = spdlog::memory_buf_t();
  } else {
    pending_.clear();
  }
}

// Sleeps until a line comes, then gathers for kFlushEvery: an idle driver wakes nobody.
void BufferedSink::flushEvery() {
  std::unique_lock lock(stopMu_);
  for (;;) {
    stopCv_.wait(lock, [this] { return stop_ || armed_.load(); });
    if (stopCv_.wait_for(lock, kFlushEvery, [this] { return stop_; })) return;
    armed_.store(false);  // a line from now on arms it again; those before are in this flush
    lock.unlock();
    flush();
    lock.lock();
  }
}

}  // namespace logger
