// Polling: one job per device on the scheduler, each a Poll (services/poll.h) that reads the
// device's items over its shared connection on the engine, decodes them and hands the host one
// data point per run.

#include <chrono>
#include <memory>

#include "base/saturate.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "s7/iso_session.h"
#include "services/poll.h"
#include "services/s7_driver.h"

namespace services {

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
  auto reads = std::make_shared<const DeviceReads>(
      found == tapMap->end() ? nullptr : std::shared_ptr<const TagMap>(tapMap, &found->second), docs);
  // The device, where the expanded devices hold it: the job keeps them, so it needs no copy.
  const auto devices = Devices();
  const auto& list = devices->List;
  const std::less<const models::Device*> before;
  const bool listed = !before(&device, list.data()) && before(&device, list.data() + list.size());
  auto kept = listed ? std::shared_ptr<const models::Device>(devices, &device) : std::make_shared<const models::Device>(device);
  auto poll = std::make_shared<Poll>(*this, std::move(kept), std::move(reads), metrics_.Device(device.ID));

  // The devices of one PLC share its loop: their reads share one connection. An address no
  // connection can dial gets no job: it is told once, and the other devices run.
  auto split = s7::SplitIsoAddress(device.Device_.Settings_.Ip);
  auto err = !split.ok() ? split.error()
                         : C->Every(std::chrono::milliseconds(period), [poll](RunToken run) { poll->Run(std::move(run)); },
                                    poll->Key(), metrics_.SkipCounter(device.ID));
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

}  // namespace services
