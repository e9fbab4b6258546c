#pragma once
// The platform link client: keeps the driver connected to the platform's DriverService, checks
// the link's health and rebuilds it when the platform stops answering or forgets the driver,
// serves the platform's seven request streams by calling the driver, and carries the driver's
// reports (events, command run logs, record updates) to the platform.
//
// Every start of the link makes one generation (a channel, a cancellable context, one
// health-check task and seven stream tasks, each on its own thread). A restart closes the running
// generation - its open calls are cancelled, so its tasks end on their own, and its connection
// goes with its last call - and makes the next.
// Generations are swapped whole under a lock; tasks only use the generation they belong to.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "json/json.h"
#include "sdk/ctx/context.h"
#include "sdk/driver/device_tables.h"
#include "sdk/driver/entity/records.h"
#include "sdk/driver/interfaces.h"

namespace sdk::driver {

// Report texts.
inline constexpr std::string_view kEventIdsEmpty = "表、资产或事件ID为空";
inline constexpr std::string_view kSerialNoEmpty = "流水号为空";
inline constexpr std::string_view kTableOrRecordIdEmpty = "表或记录id为空";
// A report made while no link generation is running.
inline constexpr std::string_view kConnClosing = "grpc: the client connection is closing";

class linkGeneration;
struct linkTasks;

// Where the link stands, as its health check last found it.
enum class LinkState { kStopped, kConnecting, kUp, kDown };
struct LinkStatus {
  LinkState state = LinkState::kStopped;
  std::string reason;  // why it is not up; empty while up
};

class Client {
 public:
  Client();
  // Ends the running generation and waits for the tasks of every generation to end.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stores app and driver and starts the link; returns at once, nothing waits for the platform.
  // The error is a dial failure, which is also logged; the link keeps trying regardless.
  base::Error Start(App& app, Driver& driver);
  // Ends the current generation without waiting for its tasks.
  void Stop();
  // Ends the current generation and starts the next one (nothing when the link is stopped).
  void Restart();

  // The reports. Each checks its record, sends it as JSON under the caller's context and turns an
  // answer with status false into its info text.
  base::Error WriteEvent(const ctx::Context& c, const entity::Event& event);
  base::Error RunLog(const ctx::Context& c, const entity::Log& log);
  // On success the platform's result JSON is read into result (any JSON-readable type).
  template <class T>
  base::Error UpdateTableData(const ctx::Context& c, const std::string& table, const std::string& id,
                              const base::AnyMap& data, T& result) {
    auto answer = updateTableData(c, table, id, data);
    if (!answer.ok()) return answer.error();
    return json::Unmarshal(*answer, result);
  }

  // Which table lists which device, rebuilt from every start request whose document reads;
  // safe to read from any thread.
  DeviceTables cacheConfig;

  // Task threads running now, over every generation (8 while one generation lives).
  int LiveTasks() const { return live_.load(); }
  // Number of the current generation (0 before the first start).
  uint64_t Generation() const;
  LinkStatus Status() const;

 private:
  friend struct linkTasks;

  base::Error startLocked();
  void stopLocked();
  void reapLocked();
  // Restarts the link when gen is still the current generation: a task of an ended generation
  // must never tear down its successor.
  void restartFrom(const linkGeneration* gen);
  std::shared_ptr<linkGeneration> current() const;
  // What a health-check task of gen found; ignored once gen is no longer the current generation.
  void noteHealth(const linkGeneration* gen, LinkState state, std::string reason);
  void setStatusLocked(LinkState state, std::string reason);
  base::Result<std::string> updateTableData(const ctx::Context& c, const std::string& table, const std::string& id,
                                            const base::AnyMap& data);

  App* app_ = nullptr;
  Driver* driver_ = nullptr;
  mutable std::mutex mu_;
  std::shared_ptr<linkGeneration> current_;
  std::vector<std::shared_ptr<linkGeneration>> retired_;  // closed, tasks not yet joined
  uint64_t generations_ = 0;
  LinkStatus status_;
  std::set<std::string> reasonsSaid_;  // why the link is down, as logged since it was last up
  std::atomic<int> live_{0};
};

}  // namespace sdk::driver
