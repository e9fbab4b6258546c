#pragma once
// A host application that takes everything and keeps nothing, for the tests, fuzzers and
// benchmarks that only need something to hand the driver. A case that must see one kind of call
// overrides that one.

#include <cstdlib>
#include <string>
#include <utility>

#include "sdk/driver/interfaces.h"

namespace testing_support {

class NullApp : public sdk::driver::App {
 public:
  explicit NullApp(std::string project = "p1") : project_(std::move(project)) {}

  std::string GetProjectId() override { return project_; }
  void LogDebug(const std::string&, const std::string&, const base::Any&) override {}
  void LogError(const std::string&, const std::string&, const base::Any&) override {}
  void LogInfo(const std::string&, const std::string&, const base::Any&) override {}
  void LogWarn(const std::string&, const std::string&, const base::Any&) override {}
  base::Error RunLog(const sdk::ctx::Context&, const sdk::driver::entity::Log&) override { return {}; }
  [[noreturn]] void Start(sdk::driver::Driver&) override { std::abort(); }
  base::Error UpdateTableData(const sdk::ctx::Context&, const std::string&, const std::string&,
                              const base::AnyMap&) override {
    return {};
  }
  base::Error WriteEvent(const sdk::ctx::Context&, const sdk::driver::entity::Event&) override { return {}; }
  base::Error WritePoints(const sdk::driver::entity::Point&) override { return {}; }

 private:
  const std::string project_;
};

}  // namespace testing_support
