// Arbitrary PLC bytes under every type name: a value or an error, never a read past the image.
// Layout: [type index into the data-type table] [bit index] [image...]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "utils/buf2value.h"

namespace {

// Every name of the codecs' table (in its order), then names it does not hold.
const std::vector<std::string_view> kTypes = [] {
  std::vector<std::string_view> names;
  for (const auto& type : utils::DataTypes()) names.push_back(type.name);
  names.insert(names.end(), {"Bool", ""});
  return names;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view type = kTypes[data[0] % kTypes.size()];
  const int64_t bit = static_cast<int8_t>(data[1]);
  // An exactly sized copy, so that any read past the image is caught.
  const std::vector<uint8_t> image(data + 2, data + size);
  utils::Buffer buf(image);
  // Decode the image as consecutive values of one type until it fails; every success of a
  // consuming type moves the position, so this ends.
  for (int i = 0; i < 64; ++i) {
    const size_t before = buf.Len();
    auto v = utils::Buf2TypeValue(type, bit, buf);
    if (!v.ok()) {
      if (v.error().Text().empty()) std::abort();  // a failure always says why
      break;
    }
    if (buf.Len() == before) break;  // a type that reads without consuming
  }
  (void)utils::byte2Bcd2Str(image);
  (void)utils::byte2STime(image);
  return 0;
}
