// Arbitrary write values under every type name: bytes or an error, never a crash. What encodes
// as a number or a time decodes back without error; a string image covers exactly the bytes a read
// of its amount covers.
// Layout: [type index into the data-type table] [value kind] [old byte] [bit index, also the string amount] [payload...]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "utils/buf2value.h"
#include "utils/layout.h"
#include "utils/value2Byte.h"

namespace {

// Every name of the codecs' table (in its order), then names it does not hold.
const std::vector<std::string_view> kTypes = [] {
  std::vector<std::string_view> names;
  for (const auto& type : utils::DataTypes()) names.push_back(type.name);
  names.insert(names.end(), {"int", ""});
  return names;
}();

template <class T>
T Load(std::string_view payload) {
  T v{};
  std::memcpy(&v, payload.data(), std::min(sizeof v, payload.size()));
  return v;
}

// The bytes every image of a fixed-size type covers; 0 for strings and unknown names.
size_t WidthOf(std::string_view type) {
  const utils::DataType* t = utils::FindDataType(type);
  return t == nullptr ? 0 : static_cast<size_t>(t->size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::string_view type = kTypes[data[0] % kTypes.size()];
  const uint8_t oldByte = data[2];
  const uint64_t bit = data[3];
  const std::string_view payload(reinterpret_cast<const char*>(data + 4), size - 4);
  base::Any value;
  switch (data[1] % 8) {
    case 0: value = std::string(payload); break;
    case 1: value = Load<float>(payload); break;
    case 2: value = Load<double>(payload); break;
    case 3: value = !payload.empty() && payload[0] & 1; break;
    case 4: value = Load<int64_t>(payload); break;
    case 5: value = Load<int32_t>(payload); break;
    case 6: break;  // nothing
    default: value = base::AnyList{base::Any(std::string(payload))}; break;
  }
  const auto amount = static_cast<int64_t>(bit);
  auto bytes = utils::WriteTypeConvert(type, value, oldByte, bit, amount, "fuzz");
  (void)utils::S5Time2Byte(Load<int64_t>(payload));
  if (!bytes.ok()) {
    if (bytes.error().Text().empty()) std::abort();
    return 0;
  }
  const size_t width = WidthOf(type);
  if (width != 0 && bytes->size() != width) std::abort();
  if ((type == "STRING" || type == "WSTRING") &&
      static_cast<int64_t>(bytes->size()) != utils::CoveredBytes(type, amount))
    std::abort();
  // S5TIME keeps whole units of its base only; every other image decodes back.
  if (width != 0 && utils::FindDataType(type)->layout != utils::Layout::kS5Time) {
    if (!utils::Buf2TypeValue(type, bit < 8 ? static_cast<int64_t>(bit) : 0, *bytes).ok()) std::abort();
  }
  return 0;
}
