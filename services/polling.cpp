// Polling: one job per device on the scheduler. A run turns the device's tags into read items,
// reads them over the device's shared connection, decodes them and hands the host one data point.

#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>

#include "base/saturate.h"
#include "logger/logger.h"
#include "services/items.h"
#include "services/s7_driver.h"
#include "utils/buf2value.h"

namespace services {
namespace {

using TagDocs = std::map<std::string, std::shared_ptr<const json::Doc>>;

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

  // The conversion settings travel with every field as the tag's JSON form; it is made once here.
  auto docs = std::make_shared<TagDocs>();
  for (const auto& tag : device.Device_.Tags) (*docs)[tag.ID] = sdk::driver::entity::TagDoc(tag);
  std::shared_ptr<const TagDocs> tagDocs = std::move(docs);

  // The devices of one PLC take turns: their reads share one connection.
  auto err = C->Every(std::chrono::milliseconds(period), [this, device, tagDocs] { pollOnce(device, tagDocs); },
                      HandlerKey(device.Device_.Settings_));
  if (err) {
    logger::Errorf("设备%s 定时任务启动失败:%s", device.ID, err);
    Dg.load()->LogError(device.Table, device.ID, base::Sprintf("设备[%s]定时任务启动失败:%s", device.ID, err));
  }
}

void S7Driver::pollOnce(const models::Device& device, const std::shared_ptr<const TagDocs>& tagDocs) {
  const std::string& uid = device.ID;
  logger::Infoln(ClockText(), "开始采集数据,uid:", uid);
  const auto tapMap = TapMap();
  static const TagMap kNoTags;
  auto found = tapMap->find(uid);
  const TagMap& tagMap = found == tapMap->end() ? kNoTags : found->second;
  const std::string key = HandlerKey(device.Device_.Settings_);

  auto handler = S7HandlerMap.Load(key);
  if (!handler) {
    logger::Errorf("缓存handlers无相应的handler:%+v", uid);
    InitOneHandlerClient(device);
    return;
  }

  std::deque<s7::S7DataItem> storage;  // stable addresses for the maps below
  std::map<std::string, s7::S7DataItem*> dataItemsMap;
  std::map<std::string, s7::S7DataItem*> boolItemsMap;
  std::vector<s7::S7DataItem*> readItems;
  for (const auto& [id, tag] : tagMap) {
    if (tag.DataType == "BOOL") {
      const std::string boolKey = base::Sprintf("%x#%d#%d#%d", tag.Area, tag.DBNumber, tag.Start, tag.Amount);
      if (auto shared = boolItemsMap.find(boolKey); shared != boolItemsMap.end()) {
        dataItemsMap[id] = shared->second;
        continue;
      }
      boolItemsMap[boolKey] = &storage.emplace_back(ItemOf(tag, tag.Amount));
    } else if (tag.DataType == "STRING" || tag.DataType == "WSTRING") {
      // Two header bytes (maximum and current length) precede the characters.
      storage.push_back(ItemOf(tag, tag.Amount > kMaxItemBytes ? tag.Amount : tag.Amount + 2));
    } else {
      storage.push_back(ItemOf(tag, tag.Amount));
    }
    dataItemsMap[id] = &storage.back();
    if (storage.back().Error.empty()) readItems.push_back(&storage.back());
  }

  logger::Debugf("uid=%s,设备数据点读取开始,数据点数量:%d,读取item数量:%d", uid, static_cast<int64_t>(dataItemsMap.size()),
                 static_cast<int64_t>(readItems.size()));
  auto err = (*handler)->Read(readItems, uid);
  logger::Debugf("uid=%s,设备数据点读取结束", uid);
  if (err) {
    logger::Errorf("uid=%s,key=%s,设备数据点读失败:%s,删除对应handler...", uid, key, err);
    // Only this handler goes: a device sharing the key may already have stored a fresh one.
    S7HandlerMap.CompareAndDelete(key, *handler);
    return;
  }

  sdk::driver::entity::Point point;
  point.ID = uid;
  auto reportError = [&](const std::string& text) {
    logger::Errorf("%s", text);
    Dg.load()->LogError(device.Table, uid, text);
  };
  for (const auto& [id, item] : dataItemsMap) {
    if (item->ReadSuccess) {
      auto tag = tagMap.find(id);
      if (tag == tagMap.end()) {
        Dg.load()->LogError(device.Table, uid, base::Sprintf("设备(%s),Tag(%s)读取错误:无此tagId", uid, id));
        continue;
      }
      if (!item->Error.empty()) {
        reportError(base::Sprintf("设备(%s),Tag(%s)读取错误:%s", uid, tag->second.ID, item->Error));
        continue;
      }
      auto value = utils::Buf2TypeValue(tag->second.DataType, tag->second.BitIndex, item->Data);
      if (!value.ok()) {
        reportError(base::Sprintf("设备(%s),Tag(%+v)buf转value错误:%s", uid, tag->second, value.error()));
        continue;
      }
      if (NotFinite(*value)) {
        logger::Errorf("设备(%s),Tag(%+v)value is NaN or Inf:%v", uid, tag->second, *value);
        continue;
      }
      auto doc = tagDocs->find(id);
      point.Fields_.push_back({doc == tagDocs->end() ? sdk::driver::entity::TagDoc(tag->second) : doc->second,
                               std::move(*value)});
    } else if (!item->Error.empty()) {
      reportError(base::Sprintf("设备(%s),Tag(%s)读取错误:%s", uid, id, item->Error));
    } else {
      reportError(base::Sprintf("设备(%s),Tag(%s)读取错误", uid, id));
    }
  }

  point.UnixTime = NowMillis();
  if (auto werr = Dg.load()->WritePoints(point)) {
    reportError(base::Sprintf("设备[%+v]数据发送消息队列失败:%s", point, werr));
  }
  Dg.load()->LogInfo(device.Table, uid, base::Sprintf("读取成功:%+v", point));
}

}  // namespace services
