/*
 * Looks up how an S7 area is named, read and written from its numeric code, using one constant
 * table. A code can be found and still have a null write, so callers must check both.
 */
#include "services/areas.h"

#include <map>

namespace services {
namespace {

using Item = s7::S7DataItem;
using WriteCall = base::Error (s7::Client::*)(int64_t start, int64_t size, std::span<const uint8_t>);

// An area addressed by start and size alone.
template <WriteCall Write>
AreaAccess Plain(const char* block, int64_t s7Area) {
  // Write is a template argument because a lambda that captured it could not convert to the plain
  // function pointer in AreaAccess.
  return {block, s7Area, [](s7::Client& c, const Item& i, std::span<const uint8_t> b) { return (c.*Write)(i.Start, i.Amount, b); }};
}

const std::map<int64_t, AreaAccess>& Areas() {
  using C = s7::Client;
  // Built once on first use and never changed, so pointers from FindArea stay valid.
  static const std::map<int64_t, AreaAccess> kAreas = {
      {4, {"", 0, nullptr}},
      {5, {"", 0, nullptr}},
      {6, Plain<&C::AGWriteEB>("EB", s7::s7areape)},
      {7, Plain<&C::AGWriteAB>("AB", s7::s7areapa)},
      {30, Plain<&C::AGWriteCT>("CT", s7::s7areact)},
      {31, Plain<&C::AGWriteTM>("TM", s7::s7areatm)},
      {129, {"", 0, nullptr}},
      {130, {"", 0, nullptr}},
      {131, Plain<&C::AGWriteMB>("MB", s7::s7areamk)},
      {132,
       {"DB", s7::s7areadb,
        [](C& c, const Item& i, std::span<const uint8_t> b) { return c.AGWriteDB(i.DBNumber, i.Start, i.Amount, b); }}},
  };
  return kAreas;
}

}  // namespace

const AreaAccess* FindArea(int64_t code) {
  auto it = Areas().find(code);
  return it == Areas().end() ? nullptr : &it->second;
}

}  // namespace services
