#pragma once
// The rotating log file. Entries go to "<OutputFile>.<YYYYMMDDhhmm>", named after the start of the
// current period (local time rounded down to RotationTime minutes; 0 starts a new file every
// minute). A file that has reached RotationSize bytes is continued in the same name followed by
// ".1", ".2", ...; a new period starts again without a suffix. A symbolic link named OutputFile always
// points at the current file. Whenever the file changes, older files of the same name pattern are
// removed: those older than MaxAge minutes, or all but the newest RotationCount (files older than
// seven days when both are 0).
//
// RotatingFile does the file work; RotatingFileSink puts it behind spdlog's base_sink, which owns
// the locking, as every spdlog sink does.

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "base/error.h"

namespace logger {

inline constexpr char kErrMaxAgeAndCount[] = "options MaxAge and RotationCount cannot be both set";

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct RotationOptions {
  std::string OutputFile;     // base name of the files and name of the link
  int64_t MaxAge = 0;         // minutes; files older are removed
  int64_t RotationTime = 0;   // minutes per period; 0 or less: every minute
  int64_t RotationSize = 0;   // bytes; 0 or less: no limit
  uint64_t RotationCount = 0; // newest files kept
  Clock clock;                // the time periods and ages are measured by; empty: the system clock
};

// Not thread-safe: its sink serialises the calls.
class RotatingFile {
 public:
  // Checks the options, creates the directory and opens the current file with its link.
  static base::Result<std::unique_ptr<RotatingFile>> Open(RotationOptions opts);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one entry, switching files first when the period has changed or the size is reached.
  base::Error Write(std::string_view data);
  // The path of the file being written; empty when none could be opened.
  const std::string& CurrentName() const { return name_; }

 private:
  explicit RotatingFile(RotationOptions opts);
  base::Error Switch(const std::string& period, int64_t firstGeneration);
  base::Error Link();
  void RemoveOld(std::chrono::system_clock::time_point now);

  RotationOptions opts_;
  std::string dir_;   // directory of OutputFile
  std::string base_;  // file name part of OutputFile
  int fd_ = -1;
  std::string period_;  // YYYYMMDDhhmm of the open file
  int64_t generation_ = 0;
  std::string name_;
  int64_t size_ = 0;
};

// One formatted entry per call, into the rotating file. When the file cannot be written the entry
// goes to standard error instead, so that nothing is lost.
template <class Mutex>
class RotatingFileSink final : public spdlog::sinks::base_sink<Mutex> {
 public:
  explicit RotatingFileSink(std::unique_ptr<RotatingFile> file) : file_(std::move(file)) {}
  std::string CurrentName() {
    std::lock_guard<Mutex> lock(this->mutex_);
    return file_->CurrentName();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    this->formatter_->format(msg, line);
    if (auto err = file_->Write(std::string_view(line.data(), line.size()))) Fallback(err, line);
  }
  void flush_() override {}  // every entry is written through at once

 private:
  static void Fallback(const base::Error& err, const spdlog::memory_buf_t& line) {
    std::fprintf(stderr, "log file: %s\n", err.Text().c_str());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  std::unique_ptr<RotatingFile> file_;
};

using RotatingFileSinkMt = RotatingFileSink<std::mutex>;

base::Result<std::shared_ptr<RotatingFileSinkMt>> NewRotatingFileSink(RotationOptions opts);

}  // namespace logger
