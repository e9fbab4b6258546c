// Arbitrary bytes as the platform's configuration document: a result or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/siemens_configs.h"
#include "services/expansion.h"
#include "services/s7_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = models::ParseSiemensConfigs(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.ok()) return 0;
  auto devices = services::Models2Devices(*doc);
  if (!devices.ok()) return 0;
  // Connection settings that passed the expansion make a key and the engine's options.
  for (const auto& device : *devices) {
    (void)services::HandlerKey(device.Device_.Settings_);
    (void)services::s7HandlerConfig::From(device.Device_.Settings_).Options(nullptr);
  }
  return 0;
}
