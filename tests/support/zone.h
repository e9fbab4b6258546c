#pragma once
// A fixture for tests that depend on the local time zone: each sets the zone it needs, and the
// machine's own comes back after the test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace testsupport {

class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
  }
  void TearDown() override {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace testsupport
