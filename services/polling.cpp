// Polling: one job per device on the scheduler. A run takes fresh copies of the device's read items,
// reads them over the device's shared connection on the engine, decodes them and hands the host one
// data point.

#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "base/local_time.h"
#include "base/saturate.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "s7/engine/batch_run.h"
#include "s7/iso_session.h"
#include "sdk/driver/config.h"
#include "services/areas.h"
#include "services/device_reads.h"
#include "services/expansion.h"
#include "services/item_read.h"
#include "services/read_record.h"
#include "sdk/driver/publish_filter.h"
#include "services/s7_driver.h"
#include "utils/buf2value.h"

namespace services {
namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Why a tag gave no value, as a point with quality names it ("<id>__bad").
constexpr char kBadSuffix[] = "__bad";
constexpr char kBadRead[] = "read";
constexpr char kBadDecode[] = "decode";
constexpr char kBadNotFinite[] = "not finite";
constexpr char kBadConnection[] = "connection";

// The document of a tag's quality field: only its id, which names the field.
std::shared_ptr<const sdk::driver::entity::TagDocument> BadDoc(const std::string& tagId) {
  std::string text = "{\"id\":\"";
  json::AppendEscaped(text, tagId + kBadSuffix);
  text += "\"}";
  return sdk::driver::entity::TagDocOf(text);
}

sdk::driver::PublishFilter::Options FilterOptions(const models::Settings& s) {
  sdk::driver::PublishFilter::Options o;
  o.onChange = s.Publish == kPublishChange;
  o.heartbeat = s.Heartbeat <= 0 ? sdk::driver::PublishFilter::Clock::duration::zero()
                                 : std::chrono::duration_cast<sdk::driver::PublishFilter::Clock::duration>(
                                       std::chrono::duration<double>(s.Heartbeat));
  return o;
}

bool NotFinite(const base::Any& v) {
  if (const float* f = v.Get<float>()) return !std::isfinite(*f);
  if (const double* d = v.Get<double>()) return !std::isfinite(*d);
  return false;
}

}  // namespace

// What a device's job reads with, made once for the job, and the state of the run under way (a job
// never overlaps itself, so one run at a time uses it).
struct S7Driver::PollJob {
  std::shared_ptr<Generation> generation;
  // The device, where the expanded devices hold it: the job keeps them, so it needs no copy.
  std::shared_ptr<const ExpandedDevices> devices;
  const models::Device* device = nullptr;
  std::unique_ptr<const models::Device> own;  // a copy only when the device is not among them
  std::string key;
  std::optional<DriverMetrics::DeviceSeries> series;
  // `s7.explainRefusals` as the start found it: opt-in, a record the platform did not see before.
  bool explainRefusals = false;
  std::shared_ptr<const DeviceReads> reads;
  // Item by item: the telegrams of the device's items, for the PDU size they were made at.
  ItemProgram items;
  // Packed: the readable items' ranges and the plan for them.
  std::vector<s7::ReadRequest> requests;
  std::vector<std::size_t> readable;  // the items the requests read, by index into a poll's items to read
  PackedPlans plans;
  std::shared_ptr<const s7::PackedProgram> packed;

  // The run under way.
  Scheduler::Done done;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<S7Handler> handler;
  PollItems poll;
  std::optional<ItemRead> itemRead;
  std::optional<s7::PackedRead> packedRead;
  int64_t readCount = 0;
  // What a poll publishes, kept with their buffers for the next one: the point (its values, then
  // with quality a field for each tag that failed), and the record of its values.
  sdk::driver::entity::Point point;
  std::size_t values = 0;  // the point's fields that are values
  std::optional<ReadRecord> record;
  sdk::driver::entity::Point recorded;  // the values the record lists, where not all went out
  // `quality`: each tag's quality field document (by its index among the reads' tags), the
  // failures of the run under way, and whether the point saying the device is offline went out.
  bool quality = false;
  std::vector<std::shared_ptr<const sdk::driver::entity::TagDocument>> badDocs;
  std::vector<std::pair<std::size_t, const char*>> bad;
  bool offline = false;
  // `publish`: every field, or what changed. A read on another connection than the last sends
  // every field again.
  std::optional<sdk::driver::PublishFilter> filter;
  std::weak_ptr<S7Handler> lastHandler;
};

void S7Driver::Read(const models::Device& device) {
  const double interval = device.Device_.Settings_.Interval;
  logger::Infof("配置读取间隔为%f秒\n", interval);
  const int64_t period = base::TruncToInt64(interval * 1000);
  logger::Infof("读取间隔为%d毫秒\n", period);

  // The device's reads are made once for its job: from the tags of the document this job belongs
  // to, each published field carrying the tag's JSON form. The telegrams are made at the device's
  // first run and kept by the job as well.
  TagDocs docs;
  for (const auto& tag : device.Device_.Tags) docs[tag.ID] = sharedTagDoc(tag);
  const auto tapMap = TapMap();
  const auto found = tapMap->find(device.ID);
  auto job = std::make_shared<PollJob>();
  job->generation = generation();
  job->devices = Devices();
  const auto& list = job->devices->List;
  const std::less<const models::Device*> before;
  if (!before(&device, list.data()) && before(&device, list.data() + list.size())) {
    job->device = &device;
  } else {
    job->own = std::make_unique<const models::Device>(device);
    job->device = job->own.get();
  }
  job->key = HandlerKey(device.Device_.Settings_);
  job->series.emplace(metrics_.Device(device.ID));
  job->explainRefusals = sdk::driver::C.S7.ExplainRefusals;
  job->reads = std::make_shared<const DeviceReads>(
      found == tapMap->end() ? nullptr : std::shared_ptr<const TagMap>(tapMap, &found->second), docs);
  const models::Settings& settings = device.Device_.Settings_;
  job->filter.emplace(FilterOptions(settings));
  job->point.Filter = &*job->filter;
  job->quality = settings.Quality.value_or(false);
  for (const TypedTag& typed : job->reads->Tags()) {
    if (typed.tag->Deadband) job->filter->SetDeadband(typed.doc.get(), *typed.tag->Deadband);
    if (job->quality) job->badDocs.push_back(BadDoc(typed.tag->ID));
  }

  // The devices of one PLC share its loop: their reads share one connection. An address no
  // connection can dial gets no job: it is told once, and the other devices run.
  auto split = s7::SplitIsoAddress(settings.Ip);
  auto err = !split.ok() ? split.error()
                         : C->Every(std::chrono::milliseconds(period),
                                    [this, job](Scheduler::Done done) { pollOnce(job, std::move(done)); }, job->key,
                                    metrics_.SkipCounter(device.ID));
  if (err) {
    logger::Errorf("设备%s 定时任务启动失败:%s", device.ID, err);
    Dg.load()->LogError(device.Table, device.ID, base::Sprintf("设备[%s]定时任务启动失败:%s", device.ID, err));
  }
}

std::shared_ptr<const sdk::driver::entity::TagDocument> S7Driver::sharedTagDoc(const models::Tag& tag) {
  auto text = json::Marshal(tag);
  if (!text.ok()) return nullptr;
  auto& doc = tagDocs_[*text];
  if (!doc) doc = sdk::driver::entity::TagDocOf(*text);
  return doc;
}

// Plan, read, decode, publish. Only the read happens outside a pass of the run's generation: it
// waits for the PLC, and a restart never waits for that. Nothing of the driver (its metrics
// included) is touched outside a pass.
void S7Driver::pollOnce(const std::shared_ptr<PollJob>& job, Scheduler::Done done) {
  const std::string& uid = job->device->ID;
  job->started = std::chrono::steady_clock::now();
  // The clock text costs a time-zone conversion: made only when the line is printed.
  if (logger::Enabled(logger::kInfo))
    logger::Infoln(base::LocalTimeText(base::TimeLayout::kMinuteSecondMillis), "开始采集数据,uid:", uid);
  std::shared_ptr<S7Handler> handler;
  {
    auto pass = job->generation->Enter();
    if (!pass) return done();
    handler = S7HandlerMap.Load(job->key).value_or(nullptr);
    if (!handler) {
      // A run that found no connection is counted now; none of its tags gave a value.
      DriverMetrics::Poll(*job->series, job->started).TagsFailed(job->reads->Tags().size());
      if (job->quality && !job->offline) publishAllBad(*job, kBadConnection);
      job->offline = true;
    }
  }
  if (!handler) {
    logger::Errorf("缓存handlers无相应的handler:%+v", uid);
    reconnect(job->generation, *job->device, std::move(done));
    return;
  }

  job->done = std::move(done);
  job->handler = std::move(handler);
  job->reads->Refresh(job->poll);
  job->readCount = 0;
  logger::Debugf("uid=%s,设备数据点读取开始,数据点数量:%d,读取item数量:%d", uid,
                 static_cast<int64_t>(job->reads->Tags().size()), static_cast<int64_t>(job->reads->ItemsToRead()));
  if (auto err = CheckAreas(job->poll.toRead)) return readDone(job, err);
  if (job->device->Device_.Settings_.ReadPlan == kPackedReadPlan && !job->handler->MultiReadRefused) readPacked(job);
  else readItemByItem(job);
}

void S7Driver::readItemByItem(const std::shared_ptr<PollJob>& job) {
  const int64_t pdu = job->handler->PduLength();
  if (job->items.pdu != pdu || job->items.order.empty()) job->items = MakeItemProgram(job->poll.toRead, pdu);
  job->itemRead.emplace(job->poll.toRead, job->items);
  s7::engine::RunBatch(job->handler->Connection, *job->itemRead, [this, job] {
    job->readCount = job->itemRead->ReadCount();
    readDone(job, job->itemRead->Result());
  });
}

void S7Driver::readPacked(const std::shared_ptr<PollJob>& job) {
  // The items to read are the same on every poll: their requests are made at the first.
  if (job->requests.empty() && job->readable.empty()) {
    job->requests.reserve(job->poll.toRead.size());
    job->readable.reserve(job->poll.toRead.size());
    for (std::size_t i = 0; i < job->poll.toRead.size(); ++i) {
      const s7::S7DataItem& item = *job->poll.toRead[i];
      const AreaAccess* area = FindArea(item.Area);
      if (area->s7Area == 0) continue;  // accepted codes without a read stay unread
      job->requests.push_back({area->s7Area, item.DBNumber, item.Start, item.Amount, 0});
      job->readable.push_back(i);
    }
  }
  if (job->requests.empty()) return readDone(job, {});

  job->packed = job->plans.For(job->requests, job->handler->PduLength());
  job->packedRead.emplace(job->requests, *job->packed);
  s7::engine::RunBatch(job->handler->Connection, *job->packedRead, [this, job] {
    s7::PackedReadResult& result = job->packedRead->Result();
    switch (result.status) {
      case s7::PackedReadStatus::kConnectionLost:
        return readDone(job, result.err);
      case s7::PackedReadStatus::kMultiReadRefused:
        logger::Warnf("PLC(%s)拒绝多变量读取:%s,此连接改为逐项读取", job->handler->Connection->Address(), result.err);
        job->handler->MultiReadRefused = true;
        return readItemByItem(job);
      case s7::PackedReadStatus::kOk:
        break;
    }
    for (std::size_t k = 0; k < job->readable.size(); ++k) {
      s7::RequestOutcome& outcome = result.outcomes[k];
      s7::S7DataItem& item = *job->poll.toRead[job->readable[k]];
      item.Data = std::move(outcome.data);
      Settle(item, outcome.error, job->readCount);
    }
    readDone(job, {});
  });
}

void S7Driver::readDone(const std::shared_ptr<PollJob>& job, const base::Error& err) {
  const std::string& uid = job->device->ID;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - job->started);
  logger::Debugf("uid:%s 应读取items数:%d,实际读取items:%d,用时:%dms", uid, static_cast<int64_t>(job->poll.toRead.size()),
                 job->readCount, static_cast<int64_t>(ms.count()));
  logger::Debugf("uid=%s,设备数据点读取结束", uid);
  const Scheduler::Done done = std::move(job->done);
  const std::shared_ptr<S7Handler> handler = std::move(job->handler);
  {
    auto pass = job->generation->Enter();
    if (pass) {
      // Counted when the run ends, still inside the pass: a driver gone meanwhile is never touched.
      DriverMetrics::Poll poll(*job->series, job->started);
      if (err) {
        poll.TagsFailed(job->reads->Tags().size());
        readFailed(*job->device, handler, err);
        const bool lost = ConnectionLost(err);
        if (job->quality && !(lost && job->offline)) publishAllBad(*job, lost ? kBadConnection : kBadRead);
        job->offline = job->offline || lost;
      } else {
        if (job->offline || job->lastHandler.lock() != handler) job->filter->PublishAllNext();
        job->offline = false;
        job->lastHandler = handler;
        decode(*job);
        poll.TagsFailed(job->reads->Tags().size() - job->values);
        publish(*job);
      }
      if (job->explainRefusals) explainRefusal(*job->device, *handler, err, job->poll);
    }
  }
  job->itemRead.reset();
  job->packedRead.reset();
  done();
}

void S7Driver::readFailed(const models::Device& device, const std::shared_ptr<S7Handler>& handler, const base::Error& err) {
  const std::string& uid = device.ID;
  const std::string key = HandlerKey(device.Device_.Settings_);
  if (ConnectionLost(err)) {
    logger::Errorf("uid=%s,key=%s,设备数据点读失败:%s,删除对应handler...", uid, key, err);
    // Only this handler goes: a device sharing the key may already have stored a fresh one.
    S7HandlerMap.CompareAndDelete(key, handler);
    return;
  }
  // A tag no read can serve fails its own device's run; the connection its PLC's other devices
  // share stays.
  reportDeviceError(device, base::Sprintf("uid=%s,key=%s,设备数据点读失败:%s", uid, key, err));
}

// A tag whose item was not read, or whose bytes do not decode, is reported and left out; a value
// that is not finite is only logged. With quality, each of them gets its quality field instead.
void S7Driver::decode(PollJob& job) {
  const models::Device& device = *job.device;
  const std::string& uid = device.ID;
  sdk::driver::entity::Point& point = job.point;
  point.ID = uid;
  point.Fields_.clear();
  job.bad.clear();
  const auto& tags = job.reads->Tags();
  point.Fields_.reserve(tags.size());  // room for every tag's field from the first poll on, no more
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const TypedTag& typed = tags[i];
    const models::Tag& tag = *typed.tag;
    const s7::S7DataItem& item = job.poll.items[typed.item];
    if (!item.ReadSuccess) {
      reportDeviceError(device, item.Error.empty() ? base::Sprintf("设备(%s),Tag(%s)读取错误", uid, tag.ID)
                                                   : base::Sprintf("设备(%s),Tag(%s)读取错误:%s", uid, tag.ID, item.Error));
      if (job.quality) job.bad.emplace_back(i, kBadRead);
      continue;
    }
    if (!item.Error.empty()) {
      reportDeviceError(device, base::Sprintf("设备(%s),Tag(%s)读取错误:%s", uid, tag.ID, item.Error));
      if (job.quality) job.bad.emplace_back(i, kBadRead);
      continue;
    }
    auto value = utils::Buf2TypeValue(typed.type, tag.BitIndex, item.Data);
    if (!value.ok()) {
      reportDeviceError(device, base::Sprintf("设备(%s),Tag(%+v)buf转value错误:%s", uid, tag, value.error()));
      if (job.quality) job.bad.emplace_back(i, kBadDecode);
      continue;
    }
    if (NotFinite(*value)) {
      logger::Errorf("设备(%s),Tag(%+v)value is NaN or Inf:%v", uid, tag, *value);
      if (job.quality) job.bad.emplace_back(i, kBadNotFinite);
      continue;
    }
    point.Fields_.push_back({typed.doc, std::move(*value)});
  }
  job.values = point.Fields_.size();
  for (const auto& [tag, why] : job.bad) point.Fields_.push_back({job.badDocs[tag], base::Any(std::string(why))});
}

void S7Driver::publishAllBad(PollJob& job, const char* why) {
  job.point.ID = job.device->ID;
  job.point.Fields_.clear();
  job.values = 0;
  for (const auto& doc : job.badDocs) job.point.Fields_.push_back({doc, base::Any(std::string(why))});
  if (!job.point.Fields_.empty()) publish(job);
}

// Hands the point to the host, then the record of the values that went out (every one, unless
// only changes are published); a poll that sent nothing sends no record.
void S7Driver::publish(PollJob& job) {
  const models::Device& device = *job.device;
  sdk::driver::entity::Point& point = job.point;
  sdk::driver::PublishFilter& filter = *job.filter;
  point.UnixTime = NowMillis();
  filter.Prepare(point.Fields_.size());
  const base::Error werr = Dg.load()->WritePoints(point);
  if (werr) {
    reportDeviceError(device, base::Sprintf("设备[%+v]数据发送消息队列失败:%s", point, werr));
  } else {
    DriverMetrics::Published(*job.series, filter.LastSent(), filter.LastPublished(), filter.LastSuppressed());
    if (!filter.LastSent()) return;
  }
  if (!job.record) job.record.emplace(point);
  if (!job.quality && !filter.OnChange()) {
    Dg.load()->LogInfoEscaped(device.Table, device.ID, job.record->Message(point));  // every field is a value
    return;
  }
  sdk::driver::entity::Point& recorded = job.recorded;
  recorded.Fields_.clear();
  for (std::size_t i = 0; i < job.values; ++i) {
    if (werr || filter.Published(i)) recorded.Fields_.push_back(point.Fields_[i]);
  }
  if (recorded.Fields_.empty()) return;
  recorded.UnixTime = point.UnixTime;
  Dg.load()->LogInfoEscaped(device.Table, device.ID, job.record->Message(recorded));
}

}  // namespace services
