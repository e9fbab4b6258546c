#pragma once
// What the link tests share: a driver that records every call with its arguments, answers as told
// and can hold a call or throw from it; an application of the configured project; the link
// settings of a fast test.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/driver/config.h"
#include "sdk/driver/interfaces.h"
#include "tests/null_app.h"

namespace linktest {

using Headers = std::map<std::string, std::vector<std::string>>;
using sdk::driver::Reply;

inline constexpr std::chrono::seconds kWait{10};

inline std::string Text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// One call of the driver, with the arguments it got.
struct Call {
  std::string op;
  std::string table, id, serialNo, data, type;
  std::vector<std::string> ids;
  Headers headers;
};

class RecordingDriver : public sdk::driver::Driver {
 public:
  // What an operation answers ("Schema" answers the text of its result, or its error).
  void Answer(const std::string& op, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[op] = std::move(reply);
  }
  void Throw(const std::string& op) {
    std::lock_guard lock(mu_);
    throws_[op] = true;
  }
  // Calls of op block (after counting as entered) until Release(op).
  void Hold(const std::string& op) {
    std::lock_guard lock(mu_);
    held_[op] = true;
  }
  void Release(const std::string& op) {
    std::lock_guard lock(mu_);
    held_[op] = false;
    cv_.notify_all();
  }
  bool WaitEntered(const std::string& op, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_[op] > 0; });
  }
  std::vector<Call> Calls(const std::string& op) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  bool WaitCalls(const std::string& op, size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t k = 0;
      for (const auto& c : calls_) k += c.op == op;
      return k >= n;
    });
  }

  Reply BatchRun(sdk::driver::App&, sdk::driver::entity::BatchCommand& cmd) override {
    return Record({"BatchRun", cmd.Table, "", cmd.SerialNo, Text(cmd.Command_), "", cmd.Ids, {}});
  }
  Reply Debug(sdk::driver::App&, const base::Bytes& data) override {
    return Record({"Debug", "", "", "", Text(data), "", {}, {}});
  }
  Reply HttpProxy(sdk::driver::App&, const std::string& type, const Headers& header, const base::Bytes& body) override {
    return Record({"HttpProxy", "", "", "", Text(body), type, {}, header});
  }
  Reply Run(sdk::driver::App&, sdk::driver::entity::Command& cmd) override {
    return Record({"Run", cmd.Table, cmd.Id, cmd.SerialNo, Text(cmd.Command_), "", {}, {}});
  }
  base::Result<std::string> Schema(sdk::driver::App&) override {
    Reply r = Record({"Schema", "", "", "", "", "", {}, {}});
    if (r.Err) return r.Err;
    const std::string* s = r.Result.Get<std::string>();
    return s ? *s : std::string();
  }
  base::Error Start(sdk::driver::App&, const base::Bytes& config) override {
    return Record({"Start", "", "", "", Text(config), "", {}, {}}).Err;
  }
  base::Error Stop(sdk::driver::App&) override { return {}; }
  Reply WriteTag(sdk::driver::App&, sdk::driver::entity::Command& cmd) override {
    return Record({"WriteTag", cmd.Table, cmd.Id, cmd.SerialNo, Text(cmd.Command_), "", {}, {}});
  }

 private:
  Reply Record(Call call) {
    std::unique_lock lock(mu_);
    const std::string op = call.op;
    entered_[op]++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_[op]; });
    calls_.push_back(std::move(call));
    cv_.notify_all();
    if (throws_[op]) throw std::runtime_error("driver blew up");
    auto it = replies_.find(op);
    return it == replies_.end() ? Reply{} : it->second;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, bool> throws_;
  std::map<std::string, bool> held_;
  std::map<std::string, int> entered_;
};

// The host application as far as the link needs it: something to hand the driver, of the
// configured project.
class NullApp : public testing_support::NullApp {
 public:
  std::string GetProjectId() override { return sdk::driver::C.Project; }
};

inline void Settings(int port, int64_t retry = 1) {
  auto& c = sdk::driver::C;
  c.ServiceID = "svc-1";
  c.Project = "proj";
  c.Driver.ID = "drv";
  c.Driver.Name = "驱动";
  c.DriverGrpc.Host = "127.0.0.1";
  c.DriverGrpc.Port = port;
  c.DriverGrpc.Health.RequestTime = 1;
  c.DriverGrpc.Health.Retry = retry;
  c.DriverGrpc.WaitTime = 1;
  c.DriverGrpc.TLS = {};
}

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace linktest
