// How the driver tells of a device's failures: the same text goes to its own log and to the
// platform, which shows it on the device.

#include "logger/logger.h"
#include "services/s7_driver.h"

namespace services {

void S7Driver::reportDeviceError(const models::Device& device, const std::string& text, std::string_view logPrefix) {
  logger::Errorf("%s%s", logPrefix, text);
  Dg.load()->LogError(device.Table, device.ID, text);
}

}  // namespace services
