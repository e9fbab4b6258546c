#pragma once
// Turns the configuration document's models and their devices into one flat list of devices whose
// settings, tags, commands and byte counts are complete.

#include <string>
#include <vector>

#include "base/error.h"
#include "models/siemens_configs.h"
#include "s7/iso_session.h"
#include "utils/data_types.h"

namespace services {

inline constexpr char kNoModels[] = "模型数组长度为0";

// Read modes (`readPlan`): every item its own single-area read, or items packed into
// multi-variable telegrams.
inline constexpr char kItemReadPlan[] = "item";
inline constexpr char kPackedReadPlan[] = "packed";
// The PDU sizes a device may ask for (`pdu`); 480 unless the document or the settings file says.
inline constexpr int64_t kDefaultPdu = s7::kRequestedPduLength;
inline constexpr int64_t kMinPdu = s7::kMinRequestedPduLength;
inline constexpr int64_t kMaxPdu = s7::kMaxRequestedPduLength;
// The most telegrams one device may ask to have in flight; CPUs grant far fewer.
inline constexpr int64_t kMaxJobs = 64;
// What a poll publishes (`publish`): every field, or only those that changed since they were last
// published, with every field again each `heartbeat` seconds.
inline constexpr char kPublishAlways[] = "always";
inline constexpr char kPublishChange[] = "change";
inline constexpr double kDefaultHeartbeat = 60;

// The devices of all models, model by model and each model's devices in document order. A device
// whose read mode, PDU size, connection type, TSAP, publish mode (its own, inherited, or the
// settings file's) or tag deadband is not one of the accepted values fails the whole expansion
// with a text naming the device and the value. The document is taken whole: its tags move into the
// devices.
base::Result<std::vector<models::Device>> Models2Devices(models::SiemensConfigs document);

// The union of both tag lists by id; a device tag replaces the model tag of the same id.
std::vector<models::Tag> tagsMerge(std::vector<models::Tag> modelTags, std::vector<models::Tag> deviceTags);

// The byte count a tag or op without an amount takes: its type's size, exactly the bytes its
// decoder needs (TIME is the 2-byte S5TIME word), or 1 for an unknown type.
// A type that NeedsAmount has none to give and is never asked.
int64_t DefaultAmount(const utils::DataType* type);

}  // namespace services
