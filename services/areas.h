#pragma once
// The PLC memory areas a tag or op may name, by S7 area code, with the client calls that read and
// write them. Some codes are accepted in a configuration but have no call: such tags are never
// read and such ops never written.

#include <cstdint>
#include <span>

#include "base/error.h"
#include "s7/client.h"

namespace services {

struct AreaAccess {
  const char* block;  // how the write log names the area: "EB", "AB", "CT", "TM", "MB", "DB"
  // The area's code in S7 telegrams, read with the single-area read of that area (AGReadDB, ...);
  // 0 where the area is not read.
  int64_t s7Area;
  // Amount units from Start (and DBNumber for data blocks) of the item; null: the area cannot be written.
  base::Error (*write)(s7::Client&, const s7::S7DataItem&, std::span<const uint8_t>);
};

// The access of an area code, or null when the code names no area the driver knows.
const AreaAccess* FindArea(int64_t code);

}  // namespace services
