#pragma once
// Captures what the process writes to standard error (where the logger writes by default) in a
// temporary file, so tests can wait for and count log lines while tasks keep running.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace linktest {

class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/link-log-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~LogCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    // A failed test shows what was logged, or LINK_TEST_LOG=1 always does.
    if (::testing::Test::HasFailure() || std::getenv("LINK_TEST_LOG")) std::fputs(Text().c_str(), stdout);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Occurrences of needle in what was written so far.
  static int CountIn(std::string_view text, std::string_view needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
      ++n;
    return n;
  }
  int Count(std::string_view needle) const { return CountIn(Text(), needle); }
  // Waits until needle was written at least n times.
  bool WaitFor(std::string_view needle, int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Count(needle) < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace linktest
