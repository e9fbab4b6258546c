#include "services/poll.h"

#include <cmath>

#include "base/local_time.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "s7/engine/batch_run.h"
#include "sdk/driver/config.h"
#include "services/areas.h"
#include "services/expansion.h"
#include "services/s7_driver.h"
#include "utils/buf2value.h"

namespace services {
namespace {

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

// The engine keeps a step's completion in a copyable function: the token goes along shared, and
// the run ends when the last copy of the step is gone, whether it ran or not.
std::shared_ptr<RunToken> Shared(RunToken run) { return std::make_shared<RunToken>(std::move(run)); }

}  // namespace

Poll::Poll(S7Driver& driver, std::shared_ptr<const models::Device> device, std::shared_ptr<const DeviceReads> reads,
           DriverMetrics::DeviceSeries series)
    : driver_(driver),
      generation_(driver.generation()),
      keptDevice_(std::move(device)),
      device_(*keptDevice_),
      key_(HandlerKey(device_.Device_.Settings_)),
      series_(series),
      explainRefusals_(sdk::driver::C.S7.ExplainRefusals),
      reads_(std::move(reads)),
      quality_(device_.Device_.Settings_.Quality.value_or(false)),
      filter_(FilterOptions(device_.Device_.Settings_)) {
  point_.Filter = &filter_;
  for (const TypedTag& typed : reads_->Tags()) {
    if (typed.tag->Deadband) filter_.SetDeadband(typed.doc.get(), *typed.tag->Deadband);
    if (quality_) badDocs_.push_back(BadDoc(typed.tag->ID));
  }
}

// Plan, read, decode, publish. Only the read happens outside a pass of the run's generation: it
// waits for the PLC, and a restart never waits for that. Nothing of the driver (its metrics
// included) is touched outside a pass.
void Poll::Run(RunToken run) {
  const std::string& uid = device_.ID;
  started_ = std::chrono::steady_clock::now();
  // The clock text costs a time-zone conversion: made only when the line is printed.
  if (logger::Enabled(logger::kInfo))
    logger::Infoln(base::LocalTimeText(base::TimeLayout::kMinuteSecondMillis), "开始采集数据,uid:", uid);
  std::shared_ptr<S7Handler> handler;
  {
    auto pass = generation_->Enter();
    if (!pass) return;
    handler = driver_.S7HandlerMap.Load(key_).value_or(nullptr);
    if (!handler) {
      // A run that found no connection is counted now; none of its tags gave a value.
      DriverMetrics::Poll(series_, started_).TagsFailed(reads_->Tags().size());
      if (quality_ && !offline_) publishAllBad(kBadConnection);
      offline_ = true;
    }
  }
  if (!handler) {
    logger::Errorf("缓存handlers无相应的handler:%+v", uid);
    driver_.reconnect(generation_, device_, std::move(run));
    return;
  }

  handler_ = std::move(handler);
  reads_->Refresh(poll_);
  readCount_ = 0;
  logger::Debugf("uid=%s,设备数据点读取开始,数据点数量:%d,读取item数量:%d", uid,
                 static_cast<int64_t>(reads_->Tags().size()), static_cast<int64_t>(reads_->ItemsToRead()));
  if (auto err = CheckAreas(poll_.toRead)) return readDone(err, std::move(run));
  if (device_.Device_.Settings_.ReadPlan == kPackedReadPlan && !handler_->MultiReadRefused)
    readPacked(std::move(run));
  else
    readItemByItem(std::move(run));
}

void Poll::readItemByItem(RunToken run) {
  const int64_t pdu = handler_->PduLength();
  if (items_.pdu != pdu || items_.order.empty()) items_ = MakeItemProgram(poll_.toRead, pdu);
  itemRead_.emplace(poll_.toRead, items_);
  s7::engine::RunBatch(handler_->Connection, *itemRead_, [self = shared_from_this(), run = Shared(std::move(run))] {
    self->readCount_ = self->itemRead_->ReadCount();
    self->readDone(self->itemRead_->Result(), std::move(*run));
  });
}

void Poll::readPacked(RunToken run) {
  // The items to read are the same on every poll: their requests are made at the first.
  if (requests_.empty() && readable_.empty()) {
    requests_.reserve(poll_.toRead.size());
    readable_.reserve(poll_.toRead.size());
    for (std::size_t i = 0; i < poll_.toRead.size(); ++i) {
      const s7::S7DataItem& item = *poll_.toRead[i];
      const AreaAccess* area = FindArea(item.Area);
      if (area->s7Area == 0) continue;  // accepted codes without a read stay unread
      requests_.push_back({area->s7Area, item.DBNumber, item.Start, item.Amount, 0});
      readable_.push_back(i);
    }
  }
  if (requests_.empty()) return readDone({}, std::move(run));

  packed_ = plans_.For(requests_, handler_->PduLength());
  packedRead_.emplace(requests_, *packed_);
  s7::engine::RunBatch(handler_->Connection, *packedRead_, [self = shared_from_this(), run = Shared(std::move(run))] {
    s7::PackedReadResult& result = self->packedRead_->Result();
    switch (result.status) {
      case s7::PackedReadStatus::kConnectionLost:
        return self->readDone(result.err, std::move(*run));
      case s7::PackedReadStatus::kMultiReadRefused:
        logger::Warnf("PLC(%s)拒绝多变量读取:%s,此连接改为逐项读取", self->handler_->Connection->Address(), result.err);
        self->handler_->MultiReadRefused = true;
        return self->readItemByItem(std::move(*run));
      case s7::PackedReadStatus::kOk:
        break;
    }
    for (std::size_t k = 0; k < self->readable_.size(); ++k) {
      s7::RequestOutcome& outcome = result.outcomes[k];
      s7::S7DataItem& item = *self->poll_.toRead[self->readable_[k]];
      item.Data = std::move(outcome.data);
      Settle(item, outcome.error, self->readCount_);
    }
    self->readDone({}, std::move(*run));
  });
}

void Poll::readDone(const base::Error& err, RunToken run) {
  const std::string& uid = device_.ID;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  logger::Debugf("uid:%s 应读取items数:%d,实际读取items:%d,用时:%dms", uid, static_cast<int64_t>(poll_.toRead.size()),
                 readCount_, static_cast<int64_t>(ms.count()));
  logger::Debugf("uid=%s,设备数据点读取结束", uid);
  const std::shared_ptr<S7Handler> handler = std::move(handler_);
  {
    auto pass = generation_->Enter();
    if (pass) conclude(err, handler);
  }
  itemRead_.reset();
  packedRead_.reset();
  run.End();
}

void Poll::conclude(const base::Error& err, const std::shared_ptr<S7Handler>& handler) {
  // Counted when the run ends, still inside the pass: a driver gone meanwhile is never touched.
  DriverMetrics::Poll counted(series_, started_);
  if (err) {
    counted.TagsFailed(reads_->Tags().size());
    driver_.readFailed(device_, handler, err);
    const bool lost = ConnectionLost(err);
    if (quality_ && !(lost && offline_)) publishAllBad(lost ? kBadConnection : kBadRead);
    offline_ = offline_ || lost;
  } else {
    if (offline_ || lastHandler_.lock() != handler) filter_.PublishAllNext();
    offline_ = false;
    lastHandler_ = handler;
    decode();
    counted.TagsFailed(reads_->Tags().size() - values_);
    publish();
  }
  if (explainRefusals_) driver_.explainRefusal(device_, *handler, err, poll_);
}

// A tag whose item was not read, or whose bytes do not decode, is reported and left out; a value
// that is not finite is only logged. With quality, each of them gets its quality field instead.
void Poll::decode() {
  const std::string& uid = device_.ID;
  point_.ID = uid;
  point_.Fields_.clear();
  bad_.clear();
  const auto& tags = reads_->Tags();
  point_.Fields_.reserve(tags.size());  // room for every tag's field from the first poll on, no more
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const TypedTag& typed = tags[i];
    const models::Tag& tag = *typed.tag;
    const s7::S7DataItem& item = poll_.items[typed.item];
    if (!item.ReadSuccess) {
      driver_.reportDeviceError(device_, item.Error.empty()
                                             ? base::Sprintf("设备(%s),Tag(%s)读取错误", uid, tag.ID)
                                             : base::Sprintf("设备(%s),Tag(%s)读取错误:%s", uid, tag.ID, item.Error));
      if (quality_) bad_.emplace_back(i, kBadRead);
      continue;
    }
    if (!item.Error.empty()) {
      driver_.reportDeviceError(device_, base::Sprintf("设备(%s),Tag(%s)读取错误:%s", uid, tag.ID, item.Error));
      if (quality_) bad_.emplace_back(i, kBadRead);
      continue;
    }
    auto value = utils::Buf2TypeValue(typed.type, tag.BitIndex, item.Data);
    if (!value.ok()) {
      driver_.reportDeviceError(device_, base::Sprintf("设备(%s),Tag(%+v)buf转value错误:%s", uid, tag, value.error()));
      if (quality_) bad_.emplace_back(i, kBadDecode);
      continue;
    }
    if (NotFinite(*value)) {
      logger::Errorf("设备(%s),Tag(%+v)value is NaN or Inf:%v", uid, tag, *value);
      if (quality_) bad_.emplace_back(i, kBadNotFinite);
      continue;
    }
    point_.Fields_.push_back({typed.doc, std::move(*value)});
  }
  values_ = point_.Fields_.size();
  for (const auto& [tag, why] : bad_) point_.Fields_.push_back({badDocs_[tag], base::Any(std::string(why))});
}

void Poll::publishAllBad(const char* why) {
  point_.ID = device_.ID;
  point_.Fields_.clear();
  values_ = 0;
  for (const auto& doc : badDocs_) point_.Fields_.push_back({doc, base::Any(std::string(why))});
  if (!point_.Fields_.empty()) publish();
}

// Hands the point to the host, then the record of the values that went out (every one, unless
// only changes are published); a poll that sent nothing sends no record.
void Poll::publish() {
  sdk::driver::App& app = *driver_.Dg.load();
  point_.UnixTime = base::NowMillis();
  filter_.Prepare(point_.Fields_.size());
  const base::Error werr = app.WritePoints(point_);
  if (werr) {
    driver_.reportDeviceError(device_, base::Sprintf("设备[%+v]数据发送消息队列失败:%s", point_, werr));
  } else {
    DriverMetrics::Published(series_, filter_.LastSent(), filter_.LastPublished(), filter_.LastSuppressed());
    if (!filter_.LastSent()) return;
  }
  if (!record_) record_.emplace(point_);
  if (!quality_ && !filter_.OnChange()) {
    app.LogInfoEscaped(device_.Table, device_.ID, record_->Message(point_));  // every field is a value
    return;
  }
  recorded_.Fields_.clear();
  for (std::size_t i = 0; i < values_; ++i) {
    if (werr || filter_.Published(i)) recorded_.Fields_.push_back(point_.Fields_[i]);
  }
  if (recorded_.Fields_.empty()) return;
  recorded_.UnixTime = point_.UnixTime;
  app.LogInfoEscaped(device_.Table, device_.ID, record_->Message(recorded_));
}

}  // namespace services
