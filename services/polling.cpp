// Polling: one job per device on the scheduler. A run takes fresh copies of the device's read items,
// reads them over the device's shared connection, decodes them and hands the host one data point.

#include <chrono>
#include <cmath>
#include <ctime>

#include "base/saturate.h"
#include "logger/logger.h"
#include "services/device_reads.h"
#include "services/expansion.h"
#include "services/s7_driver.h"
#include "utils/buf2value.h"

namespace services {
namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "mm:ss.mmm" of the local time.
std::string ClockText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return base::Sprintf("%02d:%02d.%03d", tm.tm_min, tm.tm_sec, static_cast<int64_t>(ms));
}

bool NotFinite(const base::Any& v) {
  if (const float* f = v.Get<float>()) return !std::isfinite(*f);
  if (const double* d = v.Get<double>()) return !std::isfinite(*d);
  return false;
}

}  // namespace

void S7Driver::Read(const models::Device& device) {
  const double interval = device.Device_.Settings_.Interval;
  logger::Infof("配置读取间隔为%f秒\n", interval);
  const int64_t period = base::TruncToInt64(interval * 1000);
  logger::Infof("读取间隔为%d毫秒\n", period);

  // The device's reads are made once for its job: from the tags of the document this job belongs
  // to, each published field carrying the tag's JSON form. A packed read plan is made at the
  // device's first run and kept by the job as well.
  TagDocs docs;
  for (const auto& tag : device.Device_.Tags) docs[tag.ID] = sdk::driver::entity::TagDoc(tag);
  const auto tapMap = TapMap();
  const auto found = tapMap->find(device.ID);
  auto reads = std::make_shared<const DeviceReads>(
      found == tapMap->end() ? nullptr : std::shared_ptr<const TagMap>(tapMap, &found->second), docs);

  // The devices of one PLC take turns: their reads share one connection.
  auto err = C->Every(std::chrono::milliseconds(period),
                      [this, current = generation(), device, reads, plans = std::make_shared<PackedPlans>()] {
                        pollOnce(*current, device, *reads, *plans);
                      },
                      HandlerKey(device.Device_.Settings_), metrics_.SkipCounter(device.ID));
  if (err) {
    logger::Errorf("设备%s 定时任务启动失败:%s", device.ID, err);
    Dg.load()->LogError(device.Table, device.ID, base::Sprintf("设备[%s]定时任务启动失败:%s", device.ID, err));
  }
}

// Plan, read, decode, publish. Only the read happens outside a pass of the run's generation: it
// may wait for the PLC, and a restart never waits for that. Nothing of the driver (its metrics
// included) is touched outside a pass.
void S7Driver::pollOnce(Generation& generation, const models::Device& device, const DeviceReads& reads,
                        PackedPlans& plans) {
  const std::string& uid = device.ID;
  const auto started = std::chrono::steady_clock::now();
  logger::Infoln(ClockText(), "开始采集数据,uid:", uid);
  std::shared_ptr<S7Handler> handler;
  {
    auto pass = generation.Enter();
    if (!pass) return;
    handler = S7HandlerMap.Load(HandlerKey(device.Device_.Settings_)).value_or(nullptr);
    if (!handler) DriverMetrics::Poll{metrics_, uid, started};  // a run that found no connection: counted now
  }
  if (!handler) {
    logger::Errorf("缓存handlers无相应的handler:%+v", uid);
    reconnect(generation, device);
    return;
  }

  PollItems items = reads.Fresh();
  const base::Error err = readItems(*handler, device, reads, items, plans);

  auto pass = generation.Enter();
  if (!pass) return;
  // Counted when the run ends, still inside the pass: a driver gone meanwhile is never touched.
  DriverMetrics::Poll poll(metrics_, uid, started);
  if (err) {
    poll.TagsFailed(reads.Tags().size());
    readFailed(device, handler, err);
    return;
  }
  sdk::driver::entity::Point point = decode(device, reads, items);
  poll.TagsFailed(reads.Tags().size() - point.Fields_.size());
  publish(device, point);
}

base::Error S7Driver::readItems(S7Handler& handler, const models::Device& device, const DeviceReads& reads,
                                PollItems& items, PackedPlans& plans) {
  const std::string& uid = device.ID;
  logger::Debugf("uid=%s,设备数据点读取开始,数据点数量:%d,读取item数量:%d", uid, static_cast<int64_t>(reads.Tags().size()),
                 static_cast<int64_t>(reads.ItemsToRead()));
  const auto err = device.Device_.Settings_.ReadPlan == kPackedReadPlan ? handler.ReadPacked(items.toRead, uid, plans)
                                                                        : handler.Read(items.toRead, uid);
  logger::Debugf("uid=%s,设备数据点读取结束", uid);
  return err;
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
// that is not finite is only logged.
sdk::driver::entity::Point S7Driver::decode(const models::Device& device, const DeviceReads& reads,
                                            const PollItems& items) {
  const std::string& uid = device.ID;
  sdk::driver::entity::Point point;
  point.ID = uid;
  for (const TypedTag& typed : reads.Tags()) {
    const models::Tag& tag = *typed.tag;
    const s7::S7DataItem& item = items.items[typed.item];
    if (!item.ReadSuccess) {
      reportDeviceError(device, item.Error.empty() ? base::Sprintf("设备(%s),Tag(%s)读取错误", uid, tag.ID)
                                                   : base::Sprintf("设备(%s),Tag(%s)读取错误:%s", uid, tag.ID, item.Error));
      continue;
    }
    if (!item.Error.empty()) {
      reportDeviceError(device, base::Sprintf("设备(%s),Tag(%s)读取错误:%s", uid, tag.ID, item.Error));
      continue;
    }
    auto value = utils::Buf2TypeValue(typed.type, tag.BitIndex, item.Data);
    if (!value.ok()) {
      reportDeviceError(device, base::Sprintf("设备(%s),Tag(%+v)buf转value错误:%s", uid, tag, value.error()));
      continue;
    }
    if (NotFinite(*value)) {
      logger::Errorf("设备(%s),Tag(%+v)value is NaN or Inf:%v", uid, tag, *value);
      continue;
    }
    point.Fields_.push_back({typed.doc, std::move(*value)});
  }
  return point;
}

void S7Driver::publish(const models::Device& device, sdk::driver::entity::Point& point) {
  point.UnixTime = NowMillis();
  if (auto werr = Dg.load()->WritePoints(point)) {
    reportDeviceError(device, base::Sprintf("设备[%+v]数据发送消息队列失败:%s", point, werr));
  }
  Dg.load()->LogInfo(device.Table, device.ID, base::Sprintf("读取成功:%+v", point));
}

}  // namespace services
