// Arbitrary bytes as the settings file: the settings or an error, never a crash, a hang or a stack
// overflow (deep nesting and self-referencing aliases included).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/driver/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sdk::driver::Config cfg;
  (void)sdk::driver::ReadSettingsText(std::string_view(reinterpret_cast<const char*>(data), size), cfg);
  return 0;
}
