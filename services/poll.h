#pragma once
// One device's polling job: what its runs read with, made once when the job is scheduled, and the
// state of the run under way (a job never overlaps itself, so one run at a time uses it).
//
// A run finds the device's connection, reads (item by item or packed), then decodes and publishes
// one data point. Every step after the first runs when the engine has the answers, and the run's
// token travels with the step: a step that throws, or one the engine drops, still ends the run.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/siemens_configs.h"
#include "s7/packed_read.h"
#include "sdk/driver/entity/records.h"
#include "sdk/driver/publish_filter.h"
#include "services/device_reads.h"
#include "services/driver_metrics.h"
#include "services/generation.h"
#include "services/item_read.h"
#include "services/read_record.h"
#include "services/s7_handler.h"
#include "services/scheduler.h"

namespace services {

class S7Driver;

class Poll : public std::enable_shared_from_this<Poll> {
 public:
  Poll(S7Driver& driver, std::shared_ptr<const models::Device> device, std::shared_ptr<const DeviceReads> reads,
       DriverMetrics::DeviceSeries series);

  // One run; the token ends it.
  void Run(RunToken run);
  // The key of the connection the device reads over: its lane on the scheduler.
  const std::string& Key() const { return key_; }

 private:
  void readItemByItem(RunToken run);
  void readPacked(RunToken run);
  void readDone(const base::Error& err, RunToken run);
  // What the run's read gave, counted and published (or reported), inside a pass of its generation.
  void conclude(const base::Error& err, const std::shared_ptr<S7Handler>& handler);
  // Decodes the run's items into the point, whose buffers it keeps from poll to poll.
  void decode();
  // With quality: a point in which every tag failed for the same reason (the connection, or a read
  // that failed as a whole).
  void publishAllBad(const char* why);
  // Hands the point to the host, then the record of the values that went out.
  void publish();

  S7Driver& driver_;
  const std::shared_ptr<Generation> generation_;
  const std::shared_ptr<const models::Device> keptDevice_;  // where the expanded devices hold it, they are kept
  const models::Device& device_;
  const std::string key_;
  DriverMetrics::DeviceSeries series_;
  // `s7.explainRefusals` as the start found it: opt-in, a record the platform did not see before.
  const bool explainRefusals_;
  const std::shared_ptr<const DeviceReads> reads_;
  // Item by item: the telegrams of the device's items, for the PDU size they were made at.
  ItemProgram items_;
  // Packed: the readable items' ranges and the plan for them.
  std::vector<s7::ReadRequest> requests_;
  std::vector<std::size_t> readable_;  // the items the requests read, by index into a poll's items to read
  PackedPlans plans_;
  std::shared_ptr<const s7::PackedProgram> packed_;

  // The run under way.
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<S7Handler> handler_;
  PollItems poll_;
  std::optional<ItemRead> itemRead_;
  std::optional<s7::PackedRead> packedRead_;
  int64_t readCount_ = 0;
  // What a poll publishes, kept with their buffers for the next one: the point (its values, then
  // with quality a field for each tag that failed), and the record of its values.
  sdk::driver::entity::Point point_;
  std::size_t values_ = 0;  // the point's fields that are values
  std::optional<ReadRecord> record_;
  sdk::driver::entity::Point recorded_;  // the values the record lists, where not all went out
  // `quality`: each tag's quality field document (by its index among the reads' tags), the
  // failures of the run under way, and whether the point saying the device is offline went out.
  const bool quality_;
  std::vector<std::shared_ptr<const sdk::driver::entity::TagDocument>> badDocs_;
  std::vector<std::pair<std::size_t, const char*>> bad_;
  bool offline_ = false;
  // `publish`: every field, or what changed. A read on another connection than the last sends
  // every field again.
  sdk::driver::PublishFilter filter_;
  std::weak_ptr<S7Handler> lastHandler_;
};

}  // namespace services
