// Polling: one job per device on the scheduler. A run turns the device's tags into read items,
// reads them over the device's shared connection, decodes them and hands the host one data point.

#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <optional>

#include "base/saturate.h"
#include "logger/logger.h"
#include "services/expansion.h"
#include "services/items.h"
#include "services/s7_driver.h"
#include "utils/buf2value.h"
#include "utils/layout.h"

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

// One run's read items: tag id -> item, and the distinct items to read in the order they were made.
struct DeviceItems {
  std::deque<s7::S7DataItem> storage;  // stable addresses for the two below
  std::map<std::string, s7::S7DataItem*> byTag;
  std::vector<s7::S7DataItem*> toRead;
};

// BOOL tags on the same bytes share one item; every other tag reads the bytes its type covers.
DeviceItems ItemsOf(const TagMap& tagMap) {
  DeviceItems plan;
  std::map<std::string, s7::S7DataItem*> boolItems;
  for (const auto& [id, tag] : tagMap) {
    if (tag.DataType == "BOOL") {
      const std::string boolKey = base::Sprintf("%x#%d#%d#%d", tag.Area, tag.DBNumber, tag.Start, tag.Amount);
      if (auto shared = boolItems.find(boolKey); shared != boolItems.end()) {
        plan.byTag[id] = shared->second;
        continue;
      }
      boolItems[boolKey] = &plan.storage.emplace_back(ItemOf(tag, tag.Amount));
    } else {
      plan.storage.push_back(ItemOf(tag, utils::CoveredBytes(tag.DataType, tag.Amount)));
    }
    plan.byTag[id] = &plan.storage.back();
    if (plan.storage.back().Error.empty()) plan.toRead.push_back(&plan.storage.back());
  }
  return plan;
}

}  // namespace

void S7Driver::Read(const models::Device& device) {
  const double interval = device.Device_.Settings_.Interval;
  logger::Infof("配置读取间隔为%f秒\n", interval);
  const int64_t period = base::TruncToInt64(interval * 1000);
  logger::Infof("读取间隔为%d毫秒\n", period);

  // The conversion settings travel with every field as the tag's JSON form; it is made once here.
  auto docs = std::make_shared<TagDocs>();
  for (const auto& tag : device.Device_.Tags) (*docs)[tag.ID] = sdk::driver::entity::TagDoc(tag);
  std::shared_ptr<const TagDocs> tagDocs = std::move(docs);

  // The devices of one PLC take turns: their reads share one connection. A packed read plan is made
  // at the device's first run and kept by its job.
  auto err = C->Every(std::chrono::milliseconds(period),
                      [this, current = generation(), device, tagDocs, plans = std::make_shared<PackedPlans>()] {
                        pollOnce(*current, device, *tagDocs, *plans);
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
void S7Driver::pollOnce(Generation& generation, const models::Device& device, const TagDocs& tagDocs,
                        PackedPlans& plans) {
  const std::string& uid = device.ID;
  const auto started = std::chrono::steady_clock::now();
  logger::Infoln(ClockText(), "开始采集数据,uid:", uid);
  const std::string key = HandlerKey(device.Device_.Settings_);
  std::shared_ptr<const std::map<std::string, TagMap>> tapMap;
  std::optional<std::shared_ptr<S7Handler>> handler;
  {
    auto pass = generation.Enter();
    if (!pass) return;
    tapMap = TapMap();
    handler = S7HandlerMap.Load(key);
    if (!handler) DriverMetrics::Poll{metrics_, uid, started};  // a run that found no connection: counted now
  }
  if (!handler) {
    logger::Errorf("缓存handlers无相应的handler:%+v", uid);
    reconnect(generation, device);
    return;
  }

  static const TagMap kNoTags;
  auto found = tapMap->find(uid);
  const TagMap& tagMap = found == tapMap->end() ? kNoTags : found->second;
  DeviceItems plan = ItemsOf(tagMap);
  logger::Debugf("uid=%s,设备数据点读取开始,数据点数量:%d,读取item数量:%d", uid, static_cast<int64_t>(plan.byTag.size()),
                 static_cast<int64_t>(plan.toRead.size()));
  const auto err = device.Device_.Settings_.ReadPlan == kPackedReadPlan ? (*handler)->ReadPacked(plan.toRead, uid, plans)
                                                                        : (*handler)->Read(plan.toRead, uid);
  logger::Debugf("uid=%s,设备数据点读取结束", uid);

  auto pass = generation.Enter();
  if (!pass) return;
  // Counted when the run ends, still inside the pass: a driver gone meanwhile is never touched.
  DriverMetrics::Poll poll(metrics_, uid, started);
  if (err) poll.TagsFailed(plan.byTag.size());
  if (err && ConnectionLost(err)) {
    logger::Errorf("uid=%s,key=%s,设备数据点读失败:%s,删除对应handler...", uid, key, err);
    // Only this handler goes: a device sharing the key may already have stored a fresh one.
    S7HandlerMap.CompareAndDelete(key, *handler);
    return;
  }
  if (err) {
    // A tag no read can serve fails its own device's run; the connection its PLC's other devices
    // share stays.
    reportDeviceError(device, base::Sprintf("uid=%s,key=%s,设备数据点读失败:%s", uid, key, err));
    return;
  }

  sdk::driver::entity::Point point;
  point.ID = uid;
  for (const auto& [id, item] : plan.byTag) {
    if (!item->ReadSuccess) {
      reportDeviceError(device, item->Error.empty() ? base::Sprintf("设备(%s),Tag(%s)读取错误", uid, id)
                                                    : base::Sprintf("设备(%s),Tag(%s)读取错误:%s", uid, id, item->Error));
      continue;
    }
    const auto& tag = tagMap.at(id);
    if (!item->Error.empty()) {
      reportDeviceError(device, base::Sprintf("设备(%s),Tag(%s)读取错误:%s", uid, tag.ID, item->Error));
      continue;
    }
    auto value = utils::Buf2TypeValue(tag.DataType, tag.BitIndex, item->Data);
    if (!value.ok()) {
      reportDeviceError(device, base::Sprintf("设备(%s),Tag(%+v)buf转value错误:%s", uid, tag, value.error()));
      continue;
    }
    if (NotFinite(*value)) {
      logger::Errorf("设备(%s),Tag(%+v)value is NaN or Inf:%v", uid, tag, *value);
      continue;
    }
    auto doc = tagDocs.find(id);
    point.Fields_.push_back({doc == tagDocs.end() ? sdk::driver::entity::TagDoc(tag) : doc->second, std::move(*value)});
  }

  poll.TagsFailed(plan.byTag.size() - point.Fields_.size());
  point.UnixTime = NowMillis();
  if (auto werr = Dg.load()->WritePoints(point)) {
    reportDeviceError(device, base::Sprintf("设备[%+v]数据发送消息队列失败:%s", point, werr));
  }
  Dg.load()->LogInfo(device.Table, uid, base::Sprintf("读取成功:%+v", point));
}

}  // namespace services
