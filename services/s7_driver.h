#pragma once
// The S7 driver object: what one configuration document brought up, shared by polling, commands and
// the lifecycle operations the host calls.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <string>
#include <unordered_map>

#include "base/concurrent_map.h"
#include "models/siemens_configs.h"
#include "sdk/driver/interfaces.h"
#include "services/device_reads.h"
#include "services/driver_metrics.h"
#include "services/expansion.h"
#include "services/generation.h"
#include "services/s7_handler.h"
#include "services/scheduler.h"
#include "s7/engine/io_pool.h"

namespace services {

// Told once per change of a PLC's operating state: connection key, "RUN", "STOP", "STARTUP",
// "HOLD" or "unknown (0x0B)".
inline constexpr char kPlcStateChanged[] = "PLC(%s)运行状态:%s";

class S7Driver final : public sdk::driver::Driver {
 public:
  S7Driver();
  ~S7Driver() override;

  // Driver interface.
  sdk::driver::Reply BatchRun(sdk::driver::App& app, sdk::driver::entity::BatchCommand& cmd) override;
  sdk::driver::Reply Debug(sdk::driver::App& app, const base::Bytes& data) override;
  sdk::driver::Reply HttpProxy(sdk::driver::App& app, const std::string& type,
                               const std::map<std::string, std::vector<std::string>>& header,
                               const base::Bytes& body) override;
  sdk::driver::Reply Run(sdk::driver::App& app, sdk::driver::entity::Command& cmd) override;
  base::Result<std::string> Schema(sdk::driver::App& app) override;
  base::Error Start(sdk::driver::App& app, const base::Bytes& config) override;
  base::Error Stop(sdk::driver::App& app) override;
  sdk::driver::Reply WriteTag(sdk::driver::App& app, sdk::driver::entity::Command& cmd) override;

  // A full restart with a new document, outside the host's interface.
  base::Error Reload(sdk::driver::App& app, const base::Bytes& config);

  // Connection registry, on behalf of the current generation. Every attempt runs on the engine,
  // all at once; opening all connections at start waits for them only up to kStartConnectWait: an
  // attempt still under way then goes on in the background, its key marked in FailedDevices, so
  // that one stalled PLC cannot hold up the start of all others.
  static constexpr std::chrono::seconds kStartConnectWait{3};
  void InitHandlerAllClient(const std::vector<models::Device>& devices);

  // Polling: schedules the device's job.
  void Read(const models::Device& device);
  // Writes the device's command ops.
  base::Error Write(models::Device& device);

  // The fields the operations share.
  std::atomic<sdk::driver::App*> Dg{nullptr};  // the host application, set by Start while commands run
  // The event loops of every connection and polling timer (`s7.ioThreads` of them); they outlive
  // every connection and job, and stop first when the driver goes.
  std::unique_ptr<s7::engine::IoPool> Io;
  std::shared_ptr<Scheduler> C;     // null until the first Start
  base::ConcurrentMap<std::string, std::shared_ptr<S7Handler>> S7HandlerMap;  // handler key -> connection
  base::ConcurrentSet<std::string> FailedDevices;  // keys whose reconnection is under way

  // The expanded devices in document order, and by id (of two of one id, the first).
  struct ExpandedDevices {
    std::vector<models::Device> List;
    std::map<std::string, const models::Device*> ById;  // into List
  };
  // Each expanded device's tags, and the expanded devices; replaced whole by Start while runs and
  // commands may still read the previous ones, so they are handed out as immutable snapshots.
  std::shared_ptr<const std::map<std::string, TagMap>> TapMap() const;
  std::shared_ptr<const ExpandedDevices> Devices() const;

 private:
  // A device's polling job reads through the registry, reconnects and reports through the driver.
  friend class Poll;
  // A read that failed as a whole: a lost connection leaves the registry, any other failure is reported.
  void readFailed(const models::Device& device, const std::shared_ptr<S7Handler>& handler, const base::Error& err);
  // Opens the device's connection again unless an attempt for its key is under way; the run ends
  // when the attempt has ended (at once when none was made).
  void reconnect(const std::shared_ptr<Generation>& generation, const models::Device& device, RunToken run);
  // One attempt to open a key; opened runs on the connection's loop with the handler or the error.
  void open(const std::string& key, const s7HandlerConfig& config, std::shared_ptr<s7::ExchangeStats> stats,
            std::function<void(base::Result<std::shared_ptr<S7Handler>>)> opened);
  // The document of the tag's JSON form: one per distinct form while a document loads, so that the
  // devices of one model share their tags' documents (and what the host reads from them).
  std::shared_ptr<const sdk::driver::entity::TagDocument> sharedTagDoc(const models::Tag& tag);
  // Start's own work after the scheduler is made: parse, expand, connect, schedule.
  base::Error loadDocument(std::string_view document);
  // Ends the current generation and puts a fresh one in its place. Runs of the ended one may still
  // be blocked in a PLC exchange, but none of them acts on the driver any more.
  void endGeneration();
  std::shared_ptr<Generation> generation() const;
  void tearDown();
  base::Result<models::Device> commandDevice(const std::string& id);
  // The steps of Write: every op's value must encode; each op is written; each outcome is reported.
  base::Error checkCommandsEncode(const models::Device& device);
  base::Error writeOps(S7Handler& handler, models::Device& device);
  void reportWrites(const models::Device& device);
  base::Error writeOp(S7Handler& handler, const models::Device& device, models::Op& op);
  // Whether the op's value encodes for its data type; a value that does not is reported.
  base::Error checkEncodes(const models::Device& device, const models::Op& op);
  // The operating state of every PLC of the devices, when `s7.stateInterval` asks for it: one job
  // per connection key, on the lane of its devices' polls.
  struct StateWatch;
  void watchPlcStates(const std::vector<models::Device>& devices);
  void readPlcState(const std::shared_ptr<StateWatch>& watch, RunToken run);
  void plcStateRead(StateWatch& watch);
  // Once per device and connection (where `s7.explainRefusals` is on): one record naming the likely cause
  // of the first read error (of the whole read, else of an item) that is a refusal with a known cause.
  void explainRefusal(const models::Device& device, S7Handler& handler, const base::Error& err, const PollItems& poll);
  // Tells the log and the platform of one failure of a device; the log line may carry a prefix.
  void reportDeviceError(const models::Device& device, const std::string& text, std::string_view logPrefix = "");

  std::unordered_map<std::string, std::shared_ptr<const sdk::driver::entity::TagDocument>> tagDocs_;  // while loading
  // Every connection still alive, in the registry or not (one a restart dropped may still serve a
  // poll): the driver abandons them all once the loops have stopped.
  std::mutex connectionsMu_;
  std::vector<std::weak_ptr<s7::engine::Connection>> connections_;

  mutable std::mutex stateMu_;
  // Why the last parsed document gave no devices, or none: a command answers it. Before any start
  // the document is the empty one, which has no models.
  base::Error expansionError_ = base::Error(kNoModels);
  std::shared_ptr<const std::map<std::string, TagMap>> tapMap_ = std::make_shared<std::map<std::string, TagMap>>();
  std::shared_ptr<const ExpandedDevices> devices_ = std::make_shared<ExpandedDevices>();
  std::shared_ptr<Generation> generation_ = std::make_shared<Generation>();
  std::atomic<bool> reload_{false};
  // The document of the running start, kept only where a start with the same one keeps it running.
  base::Bytes runningDocument_;
  std::mutex lifecycleMu_;  // one Start, Reload or Stop at a time
  // Near the end: a scrape reads the handler map, so the metrics go before it.
  DriverMetrics metrics_{[this](const std::string& key) { return S7HandlerMap.Load(key).has_value(); }};
};

}  // namespace services
