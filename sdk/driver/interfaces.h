#pragma once
// The two interfaces where a driver and the host meet: `App` is what the host offers the driver,
// `Driver` is what a driver offers the host. Every operation may be called from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "sdk/driver/entity/records.h"

namespace sdk::ctx {
class Context;
}

namespace sdk::driver {

// What a driver operation answers: its result value and its error; both reach the platform.
struct Reply {
  base::Any Result;
  base::Error Err;
};

class Driver;

class App {
 public:
  virtual ~App() = default;
  virtual std::string GetProjectId() = 0;
  virtual void LogDebug(const std::string& table, const std::string& id, const base::Any& msg) = 0;
  virtual void LogError(const std::string& table, const std::string& id, const base::Any& msg) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id, const base::Any& msg) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id, const base::Any& msg) = 0;
  // LogInfo of a text already escaped for a JSON string (without its quotes): a driver that logs
  // the same parts on every poll escapes them once. A host that does not write JSON itself gets
  // the text back as it was.
  virtual void LogInfoEscaped(const std::string& table, const std::string& id, std::string_view escaped) {
    std::string quoted;
    quoted.reserve(escaped.size() + 2);
    quoted.append("\"").append(escaped).append("\"");
    auto text = json::Parse(quoted);
    if (text.ok() && text->is_string()) LogInfo(table, id, text->get<std::string>());
  }
  virtual base::Error RunLog(const ctx::Context& ctx, const entity::Log& log) = 0;
  // Runs the process until it is told to stop; never returns.
  [[noreturn]] virtual void Start(Driver& driver) = 0;
  virtual base::Error UpdateTableData(const ctx::Context& ctx, const std::string& table, const std::string& id,
                                      const base::AnyMap& data) = 0;
  virtual base::Error WriteEvent(const ctx::Context& ctx, const entity::Event& event) = 0;
  virtual base::Error WritePoints(const entity::Point& point) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Reply BatchRun(App& app, entity::BatchCommand& cmd) = 0;
  virtual Reply Debug(App& app, const base::Bytes& data) = 0;
  virtual Reply HttpProxy(App& app, const std::string& type, const std::map<std::string, std::vector<std::string>>& header,
                          const base::Bytes& body) = 0;
  virtual Reply Run(App& app, entity::Command& cmd) = 0;
  virtual base::Result<std::string> Schema(App& app) = 0;
  // The configuration document (JSON); may come again while running.
  virtual base::Error Start(App& app, const base::Bytes& config) = 0;
  virtual base::Error Stop(App& app) = 0;
  virtual Reply WriteTag(App& app, entity::Command& cmd) = 0;
};

}  // namespace sdk::driver
