// Arbitrary conversion settings with arbitrary values: a decision, never a crash or a hang.
// Layout: [flags] [raw: 8 bytes] [previous: 8 bytes] [tag JSON...]
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "json/json.h"
#include "sdk/driver/convert/convert_tag.h"

namespace convert = sdk::driver::convert;

namespace {

std::optional<convert::Decimal> DecimalOf(const uint8_t* p, uint8_t kind) {
  uint64_t bits = 0;
  std::memcpy(&bits, p, sizeof bits);
  switch (kind % 4) {
    case 0: {
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return convert::Decimal::FromDouble(d);
    }
    case 1: {
      float f;
      std::memcpy(&f, p, sizeof f);
      return convert::Decimal::FromFloat(f);
    }
    case 2: return convert::Decimal::FromInt(static_cast<int64_t>(bits));
    default: return convert::Decimal::FromUint(bits);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  const uint8_t flags = data[0];
  const auto raw = DecimalOf(data + 1, flags);
  auto prev = DecimalOf(data + 9, flags >> 2);
  if (flags & 0x10) prev.reset();
  sdk::driver::entity::Tag tag;
  if (json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data + 17), size - 17), tag)) return 0;
  std::optional<convert::Decimal> val;
  if (raw) val = convert::Value(tag, *raw);
  const auto out = convert::Range(tag.Range, prev, val);
  // Nothing published never comes with a saved value, and a value without a rule is never saved.
  if (!val && (out.newValue || out.rawValue || out.isSave)) std::abort();
  if (!tag.Range && val && (!out.newValue || out.isSave)) std::abort();
  return 0;
}
