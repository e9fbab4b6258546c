#include "services/expansion.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/saturate.h"
#include "base/sprintf.h"
#include "logger/logger.h"
#include "s7/tsap.h"
#include "sdk/driver/config.h"
#include "utils/data_types.h"

namespace services {
namespace {

// Settings of a model with every unset field taken from the driver-level settings.
models::Settings EffectiveSettings(models::Settings model, const models::Settings& driver) {
  if (model.Ip.empty()) model.Ip = driver.Ip;
  if (model.Rack == 0) model.Rack = driver.Rack;
  if (model.Slot == 0) model.Slot = driver.Slot;
  if (model.Timeout == 0) model.Timeout = driver.Timeout;
  if (model.IdleTimeout == 0) model.IdleTimeout = driver.IdleTimeout;
  if (model.Interval == 0) model.Interval = driver.Interval;
  if (model.ReadPlan.empty()) model.ReadPlan = driver.ReadPlan;
  if (model.Pdu == 0) model.Pdu = driver.Pdu;
  if (model.MaxJobs == 0) model.MaxJobs = driver.MaxJobs;
  if (model.ConnectionType.empty()) model.ConnectionType = driver.ConnectionType;
  if (model.LocalTsap.empty()) model.LocalTsap = driver.LocalTsap;
  if (model.RemoteTsap.empty()) model.RemoteTsap = driver.RemoteTsap;
  if (!model.Quality) model.Quality = driver.Quality;
  if (model.Publish.empty()) model.Publish = driver.Publish;
  if (model.Heartbeat == 0) model.Heartbeat = driver.Heartbeat;
  if (model.Value.IsNull()) model.Value = driver.Value;
  if (model.Model.empty()) model.Model = driver.Model;
  if (model.ModelValue.IsNull()) model.ModelValue = driver.ModelValue;
  return model;
}

void InheritSettings(models::Settings& own, const models::Settings& model, const std::string& deviceId) {
  if (own.Ip.empty()) {
    own.Ip = model.Ip;
    logger::Infof("设备=%s配置从模型继承ip", deviceId);
  }
  if (own.Rack == 0) {
    own.Rack = model.Rack;
    logger::Infof("设备=%s配置从模型继承Rack", deviceId);
  }
  if (own.Slot == 0) {
    own.Slot = model.Slot;
    logger::Infof("设备=%s配置从模型继承Slot", deviceId);
  }
  if (own.Interval == 0) {
    own.Interval = model.Interval;
    logger::Infof("设备=%s配置从模型继承读取间隔", deviceId);
  }
  if (own.IdleTimeout == 0) {
    own.IdleTimeout = model.IdleTimeout;
    logger::Infof("设备=%s配置从模型继承空闲时间", deviceId);
  }
  if (own.Timeout == 0) {
    own.Timeout = model.Timeout;
    logger::Infof("设备=%s配置从模型继承超时时间", deviceId);
  }
  if (own.ReadPlan.empty()) own.ReadPlan = model.ReadPlan;
  if (own.Pdu == 0) own.Pdu = model.Pdu;
  if (own.MaxJobs == 0) own.MaxJobs = model.MaxJobs;
  if (own.ConnectionType.empty()) own.ConnectionType = model.ConnectionType;
  if (own.LocalTsap.empty()) own.LocalTsap = model.LocalTsap;
  if (own.RemoteTsap.empty()) own.RemoteTsap = model.RemoteTsap;
  if (!own.Quality) own.Quality = model.Quality;
  if (own.Publish.empty()) own.Publish = model.Publish;
  if (own.Heartbeat == 0) own.Heartbeat = model.Heartbeat;
}

// The read mode and PDU size of a device that still names none come from the settings file.
base::Error ApplyReadDefaults(models::Settings& s, const std::string& deviceId) {
  const auto& file = sdk::driver::C.S7;
  if (s.ReadPlan.empty()) s.ReadPlan = file.ReadPlan.empty() ? kItemReadPlan : file.ReadPlan;
  if (s.Pdu == 0) s.Pdu = file.Pdu == 0 ? kDefaultPdu : file.Pdu;
  if (s.ReadPlan != kItemReadPlan && s.ReadPlan != kPackedReadPlan)
    return base::Errorf("设备=%s,readPlan=%s无效,应为item或packed", deviceId, s.ReadPlan);
  if (s.Pdu < kMinPdu || s.Pdu > kMaxPdu)
    return base::Errorf("设备=%s,pdu=%d无效,应为%d到%d", deviceId, s.Pdu, kMinPdu, kMaxPdu);
  if (s.MaxJobs == 0) s.MaxJobs = file.MaxJobs == 0 ? 1 : file.MaxJobs;
  if (s.MaxJobs < 1 || s.MaxJobs > kMaxJobs)
    return base::Errorf("设备=%s,maxJobs=%d无效,应为1到%d", deviceId, s.MaxJobs, kMaxJobs);
  return {};
}

// The connection type of a device that names none comes from the settings file; TSAPs have no
// default there (they belong to one PLC's configuration).
base::Error ApplyConnectionDefaults(models::Settings& s, const std::string& deviceId) {
  if (s.ConnectionType.empty()) s.ConnectionType = sdk::driver::C.S7.ConnectionType.empty() ? "pg" : sdk::driver::C.S7.ConnectionType;
  if (!s7::ParseConnectionType(s.ConnectionType))
    return base::Errorf("设备=%s,connectionType=%s无效,应为pg、op或basic", deviceId, s.ConnectionType);
  for (const auto& [key, tsap] : {std::pair{"localTsap", &s.LocalTsap}, std::pair{"remoteTsap", &s.RemoteTsap}}) {
    if (!tsap->empty() && !s7::ParseTsap(*tsap))
      return base::Errorf("设备=%s,%s=%s无效,应为如10.01或0x1001的16位TSAP", deviceId, key, *tsap);
  }
  return {};
}

// What a device publishes: quality from the settings file unless the document says, every field
// unless it asks for changes only. A deadband is a least change, never negative.
base::Error ApplyPublishDefaults(models::Settings& s, const std::vector<models::Tag>& tags, const std::string& deviceId) {
  if (!s.Quality) s.Quality = sdk::driver::C.S7.Quality;
  if (s.Publish.empty()) s.Publish = kPublishAlways;
  if (s.Publish != kPublishAlways && s.Publish != kPublishChange)
    return base::Errorf("设备=%s,publish=%s无效,应为always或change", deviceId, s.Publish);
  if (s.Heartbeat == 0) s.Heartbeat = kDefaultHeartbeat;
  for (const auto& tag : tags) {
    if (tag.Deadband && !(*tag.Deadband >= 0))
      return base::Errorf("设备=%s,Tag=%s,deadband=%v无效,应不小于0", deviceId, tag.ID, *tag.Deadband);
  }
  return {};
}

void ApplyDefaults(models::Settings& s) {
  if (s.Interval == 0) s.Interval = 5;
  if (s.IdleTimeout == 0) s.IdleTimeout = s.Interval < 1 ? 60 : base::TruncToInt64(s.Interval * 20);
  // An exchange without a deadline could wait for a silent PLC for ever: an unset time-out is at
  // least one second, however short (or negative) the interval.
  if (s.Timeout == 0) s.Timeout = std::max<int64_t>(1, base::TruncToInt64(s.Interval * 3));
}

// Gives a tag or op without an amount its data type's byte count. Strings have no fixed size: the
// amount stays 0 and the operator is told on standard output, where the line is required rather
// than in the log. The line's text is fixed; it names TIME although TIME (the S5TIME word) has a
// default amount.
template <class Item>
void FillAmount(Item& item, const std::string& deviceId) {
  if (item.Amount != 0) return;
  const utils::DataType* type = utils::FindDataType(item.DataType);
  if (utils::NeedsAmount(type)) {
    std::fputs(base::Sprintf("uid=%s,STRING,WSTRING,TIME必须配置字长度\n", deviceId).c_str(), stdout);
    return;
  }
  item.Amount = DefaultAmount(type);
}

}  // namespace

int64_t DefaultAmount(const utils::DataType* type) { return type == nullptr || type->size == 0 ? 1 : type->size; }

std::vector<models::Tag> tagsMerge(std::vector<models::Tag> modelTags, std::vector<models::Tag> deviceTags) {
  // Model order first, then the device's own tags; an id seen again replaces the earlier entry.
  // Reserved whole: a device's tags are kept as long as its document runs, and a grown vector would
  // keep up to half its size again as slack.
  std::vector<models::Tag> merged;
  merged.reserve(modelTags.size() + deviceTags.size());
  std::map<std::string, size_t> position;
  auto put = [&](models::Tag&& tag) {
    auto [it, inserted] = position.try_emplace(tag.ID, merged.size());
    if (inserted) merged.push_back(std::move(tag));
    else merged[it->second] = std::move(tag);
  };
  for (auto& tag : modelTags) put(std::move(tag));
  for (auto& tag : deviceTags) put(std::move(tag));
  return merged;
}

base::Result<std::vector<models::Device>> Models2Devices(models::SiemensConfigs document) {
  if (document.Tables.empty()) return base::Error(kNoModels);
  std::vector<models::Device> result;
  std::size_t devices = 0;
  for (const auto& model : document.Tables) devices += model.Devices.size();
  result.reserve(devices);
  for (auto& model : document.Tables) {
    if (model.Devices.empty()) continue;
    const models::Settings effective = EffectiveSettings(model.Device.Settings_, document.Device.Settings_);
    for (std::size_t i = 0; i < model.Devices.size(); ++i) {
      // The model's last device takes its tags and commands instead of a copy: a plant of one
      // device per model then holds its tags once, not twice, while it loads.
      const bool last = i + 1 == model.Devices.size();
      models::Device device = std::move(model.Devices[i]);
      models::DeviceConfig& config = device.Device_;
      models::Settings& settings = config.Settings_;
      InheritSettings(settings, effective, device.ID);
      settings.Model = model.ID;
      settings.ModelValue = effective.Value;
      config.Tags = last ? tagsMerge(std::move(model.Device.Tags), std::move(config.Tags))
                         : tagsMerge(model.Device.Tags, std::move(config.Tags));
      if (config.Commands.empty()) config.Commands = last ? std::move(model.Device.Commands) : model.Device.Commands;
      ApplyDefaults(settings);
      if (auto err = ApplyReadDefaults(settings, device.ID)) return err;
      if (auto err = ApplyConnectionDefaults(settings, device.ID)) return err;
      if (auto err = ApplyPublishDefaults(settings, config.Tags, device.ID)) return err;
      for (auto& tag : config.Tags) FillAmount(tag, device.ID);
      for (auto& command : config.Commands) {
        for (auto& op : command.Ops) FillAmount(op, device.ID);
      }
      device.Table = model.ID;
      result.push_back(std::move(device));
    }
  }
  return result;
}

}  // namespace services
