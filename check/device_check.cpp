#include "check/device_check.h"

#include <map>
#include <memory>

#include "base/sprintf.h"
#include "check/telegrams.h"
#include "models/siemens_configs.h"
#include "s7/address.h"
#include "services/areas.h"
#include "services/device_reads.h"
#include "services/expansion.h"
#include "services/s7_handler.h"
#include "utils/buf2value.h"

namespace check {
namespace {

Refusal AreaRefusal(const models::Tag& tag, const services::AreaAccess* access) {
  if (access == nullptr)
    return {tag.ID, "area",
            base::Sprintf("area %d is none the driver knows: every read of the device fails", tag.Area)};
  return {tag.ID, "area", base::Sprintf("area %d is accepted but never read: the tag gives no value", tag.Area)};
}

// What a start refuses of one tag, read through its item.
std::vector<Refusal> TagRefusals(const services::TypedTag& typed, const s7::S7DataItem& item) {
  const models::Tag& tag = *typed.tag;
  std::vector<Refusal> out;
  if (typed.type == nullptr)
    out.push_back({tag.ID, "type",
                   base::Sprintf("data type %q is none the decoder knows (%s)", tag.DataType, utils::kErrNoReturnType)});
  else if (utils::NeedsAmount(typed.type) && tag.Amount == 0)
    out.push_back({tag.ID, "amount", base::Sprintf("%s without amount: only its length bytes are read", tag.DataType)});

  const services::AreaAccess* access = services::FindArea(tag.Area);
  if (access == nullptr || access->s7Area == 0) {
    out.push_back(AreaRefusal(tag, access));
  } else if (!item.Error.empty()) {
    out.push_back({tag.ID, "address", item.Error});
  } else if (auto err = s7::CheckAreaAddress(access->s7Area, item.DBNumber, item.Start, item.Amount,
                                             s7::IsCellArea(access->s7Area))) {
    out.push_back({tag.ID, "address", err.Text()});
  }
  return out;
}

std::vector<Refusal> ConnectionRefusals(const models::Settings& s) {
  std::vector<Refusal> out;
  if (s.Ip.empty()) out.push_back({"", "connection", "no ip: the connection cannot be opened"});
  // What the connection itself would refuse: an address with no usable port, a rack or slot no
  // TSAP carries (unless a remote TSAP is given whole).
  if (auto err = services::s7HandlerConfig::From(s).Options(nullptr).paramsErr)
    out.push_back({"", "connection", err.Text()});
  return out;
}

DeviceCheck CheckDevice(const models::Device& device, int64_t pdu, int64_t sharedBy) {
  const models::Settings& settings = device.Device_.Settings_;
  DeviceCheck out;
  out.id = device.ID;
  out.table = device.Table;
  out.key = services::HandlerKey(settings);
  out.sharedBy = sharedBy;
  out.readPlan = settings.ReadPlan;
  out.pdu = pdu;
  out.refusals = ConnectionRefusals(settings);

  // The reads a poll makes, exactly as its job makes them: one tag per id, BOOLs sharing items.
  // The device outlives the reads.
  auto tags = std::make_shared<services::TagMap>(services::TagMapOf(device.Device_.Tags));
  const services::DeviceReads reads(tags, {});
  services::PollItems poll;
  reads.Refresh(poll);

  for (const services::TypedTag& typed : reads.Tags()) {
    const models::Tag& tag = *typed.tag;
    const s7::S7DataItem& item = poll.items[typed.item];
    out.tags.push_back({tag.ID, tag.Area, tag.DBNumber, tag.Start, tag.DataType, item.Amount});
    for (auto& refusal : TagRefusals(typed, item)) out.refusals.push_back(std::move(refusal));
  }

  std::vector<s7::S7DataItem> toRead;
  for (const s7::S7DataItem* item : poll.toRead) {
    // One area the driver does not know fails the whole read before anything is sent.
    if (services::FindArea(item->Area) == nullptr) return out;
    toRead.push_back(*item);
  }
  out.telegrams = {ItemTelegrams(toRead, pdu), PackedTelegrams(toRead, pdu)};
  return out;
}

}  // namespace

base::Result<std::vector<DeviceCheck>> CheckDocument(std::string_view document) {
  auto parsed = models::ParseSiemensConfigs(document);
  if (!parsed.ok()) return parsed.error();
  auto devices = services::Models2Devices(std::move(*parsed));
  if (!devices.ok()) return devices.error();

  // The first device of a connection opens it and so asks for its PDU size.
  std::map<std::string, std::pair<int64_t, int64_t>> connections;  // key -> PDU, devices
  for (const auto& device : *devices) {
    const auto& s = device.Device_.Settings_;
    ++connections.try_emplace(services::HandlerKey(s), s.Pdu, 0).first->second.second;
  }
  std::vector<DeviceCheck> out;
  out.reserve(devices->size());
  for (const auto& device : *devices) {
    const auto& [pdu, sharedBy] = connections.at(services::HandlerKey(device.Device_.Settings_));
    out.push_back(CheckDevice(device, pdu, sharedBy));
  }
  return out;
}

}  // namespace check
