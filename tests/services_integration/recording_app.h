/*
 * Stands in for the host application, so that tests can see what the driver hands over. The four
 * log calls go through Add and the points through WritePoints. Both store under one mutex and wake
 * whoever waits on the shared condition variable, while tests read copies or block in WaitPoints
 * and WaitLog. The other callbacks drop their input and report success. Start ends the process, so
 * a test must run the driver without it.
 */
#pragma once
// A host application that records what the driver hands it.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/driver/interfaces.h"

namespace testing_support {

class RecordingApp : public sdk::driver::App {
 public:
  struct Entry {
    std::string level, table, id, text;
  };

  std::string GetProjectId() override { return "p1"; }
  void LogDebug(const std::string& t, const std::string& id, const base::Any& m) override { Add("debug", t, id, m); }
  void LogError(const std::string& t, const std::string& id, const base::Any& m) override { Add("error", t, id, m); }
  void LogInfo(const std::string& t, const std::string& id, const base::Any& m) override { Add("info", t, id, m); }
  void LogWarn(const std::string& t, const std::string& id, const base::Any& m) override { Add("warn", t, id, m); }
  base::Error RunLog(const sdk::ctx::Context&, const sdk::driver::entity::Log&) override { return {}; }
  [[noreturn]] void Start(sdk::driver::Driver&) override { std::terminate(); }
  base::Error UpdateTableData(const sdk::ctx::Context&, const std::string&, const std::string&,
                              const base::AnyMap&) override {
    return {};
  }
  base::Error WriteEvent(const sdk::ctx::Context&, const sdk::driver::entity::Event&) override { return {}; }
  base::Error WritePoints(const sdk::driver::entity::Point& point) override {
    // The throw comes before the lock and the push, so a refused point never shows in Points().
    // With throwOnPoints at 2, the first two calls throw and the third is stored.
    if (throwOnPoints > 0) {  // a fault of the host's, as the driver's loop sees it
      --throwOnPoints;
      throw std::runtime_error("point refused by a throw");
    }
    std::lock_guard lock(mu_);
    points_.push_back(point);
    changed_.notify_all();
    // A point without fields has already been recorded here, so a test finds it in Points()
    // although the caller gets an error.
    return point.Fields_.empty() ? base::Error("数据点为空值") : base::Error();
  }

  std::atomic<int> throwOnPoints{0};  // publications that throw before one is taken

  std::vector<sdk::driver::entity::Point> Points() {
    std::lock_guard lock(mu_);
    return points_;
  }
  std::vector<Entry> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  bool HasLog(const std::string& level, const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& e : logs_)
      if (e.level == level && e.text == text) return true;
    return false;
  }
  // Waits until at least n points arrived; false after the limit.
  bool WaitPoints(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // Counts all points held since the last Clear, so points that came before the call satisfy it
    // at once.
    return changed_.wait_for(lock, limit, [&] { return points_.size() >= n; });
  }
  // Waits for a log entry of that level whose text starts with prefix; false after the limit.
  bool WaitLog(const std::string& level, const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : logs_)
        if (e.level == level && e.text.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    points_.clear();
    logs_.clear();
  }

 private:
  void Add(const char* level, const std::string& table, const std::string& id, const base::Any& msg) {
    std::lock_guard lock(mu_);
    // A message that holds no string gives null here, and its entry is kept with empty text.
    const auto* text = msg.Get<std::string>();
    logs_.push_back({level, table, id, text ? *text : std::string()});
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<sdk::driver::entity::Point> points_;
  std::vector<Entry> logs_;
};

}  // namespace testing_support
