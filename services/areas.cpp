#include "services/areas.h"

#include <map>

#include "services/s7_driver.h"

namespace services {
namespace {

using Item = s7::S7DataItem;
using ReadCall = base::Error (s7::Client::*)(int64_t start, int64_t size, std::span<uint8_t>);
using WriteCall = base::Error (s7::Client::*)(int64_t start, int64_t size, std::span<const uint8_t>);

// An area addressed by start and size alone.
template <ReadCall Read, WriteCall Write>
AreaAccess Plain(const char* block, int64_t s7Area) {
  return {block, s7Area, [](s7::Client& c, const Item& i, std::span<uint8_t> b) { return (c.*Read)(i.Start, i.Amount, b); },
          [](s7::Client& c, const Item& i, std::span<const uint8_t> b) { return (c.*Write)(i.Start, i.Amount, b); }};
}

const std::map<int64_t, AreaAccess>& Areas() {
  using C = s7::Client;
  static const std::map<int64_t, AreaAccess> kAreas = {
      {4, {"", 0, nullptr, nullptr}},
      {5, {"", 0, nullptr, nullptr}},
      {6, Plain<&C::AGReadEB, &C::AGWriteEB>("EB", s7::s7areape)},
      {7, Plain<&C::AGReadAB, &C::AGWriteAB>("AB", s7::s7areapa)},
      {30, Plain<&C::AGReadCT, &C::AGWriteCT>("CT", s7::s7areact)},
      {31, Plain<&C::AGReadTM, &C::AGWriteTM>("TM", s7::s7areatm)},
      {129, {"", 0, nullptr, nullptr}},
      {130, {"", 0, nullptr, nullptr}},
      {131, Plain<&C::AGReadMB, &C::AGWriteMB>("MB", s7::s7areamk)},
      {132,
       {"DB", s7::s7areadb, [](C& c, const Item& i, std::span<uint8_t> b) { return c.AGReadDB(i.DBNumber, i.Start, i.Amount, b); },
        [](C& c, const Item& i, std::span<const uint8_t> b) { return c.AGWriteDB(i.DBNumber, i.Start, i.Amount, b); }}},
  };
  return kAreas;
}

}  // namespace

const AreaAccess* FindArea(int64_t code) {
  auto it = Areas().find(code);
  return it == Areas().end() ? nullptr : &it->second;
}

const std::set<int64_t>& allAreaMap() {
  static const std::set<int64_t> kCodes = [] {
    std::set<int64_t> codes;
    for (const auto& [code, access] : Areas()) codes.insert(code);
    return codes;
  }();
  return kCodes;
}

}  // namespace services
