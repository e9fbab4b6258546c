// How the driver tells of a device's failures: the same text goes to its own log and to the
// platform, which shows it on the device; a refusal with a known cause is explained once.

#include "logger/logger.h"
#include "base/sprintf.h"
#include "services/refusal_cause.h"
#include "services/s7_driver.h"

namespace services {

void S7Driver::explainRefusal(const models::Device& device, S7Handler& handler, const base::Error& err,
                              const PollItems& poll) {
  std::string refusal;
  std::optional<std::string_view> cause;
  auto consider = [&](const std::string& text) {
    if (!cause && (cause = LikelyRefusalCause(text))) refusal = text;
  };
  if (err) consider(err.Text());
  for (const auto& item : poll.items) consider(item.Error);
  if (!cause || !handler.FirstRefusalOf(device.ID)) return;
  reportDeviceError(device, base::Sprintf(kRefusalExplained, device.ID, HandlerKey(device.Device_.Settings_), refusal, *cause));
}

void S7Driver::reportDeviceError(const models::Device& device, const std::string& text, std::string_view logPrefix) {
  logger::Errorf("%s%s", logPrefix, text);
  Dg.load()->LogError(device.Table, device.ID, text);
}

}  // namespace services
