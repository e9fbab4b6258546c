// Arbitrary bytes as the platform's configuration document: a result or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/siemens_configs.h"
#include "services/expansion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = models::ParseSiemensConfigs(std::string_view(reinterpret_cast<const char*>(data), size));
  if (doc.ok()) (void)services::Models2Devices(*doc);
  return 0;
}
