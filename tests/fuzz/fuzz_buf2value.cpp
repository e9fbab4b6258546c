// Arbitrary PLC bytes under every type name: a value or an error, never a read past the image.
// Layout: [type index] [bit index] [image...]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "utils/buf2value.h"

namespace {

constexpr const char* kTypes[] = {"BOOL",   "BYTE",  "USINT", "SINT",   "INT",     "UINT",      "WORD",
                                  "DINT",   "UDINT", "DWORD", "LINT",   "ULINT",   "LWORD",     "REAL",
                                  "STRING", "WSTRING", "TIME", "TIMEOFDAY", "DATE_AND_TIME", "Bool", ""};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char* type = kTypes[data[0] % kTypeCount];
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
