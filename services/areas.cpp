#include "services/areas.h"

#include <map>

#include "services/s7_driver.h"

namespace services {
namespace {

using Item = s7::S7DataItem;

const std::map<int64_t, AreaAccess>& Areas() {
  static const std::map<int64_t, AreaAccess> kAreas = {
      {4, {"", nullptr, nullptr}},
      {5, {"", nullptr, nullptr}},
      {6,
       {"EB", [](s7::Client& c, const Item& i, std::span<uint8_t> b) { return c.AGReadEB(i.Start, i.Amount, b); },
        [](s7::Client& c, const Item& i, std::span<const uint8_t> b) { return c.AGWriteEB(i.Start, i.Amount, b); }}},
      {7,
       {"AB", [](s7::Client& c, const Item& i, std::span<uint8_t> b) { return c.AGReadAB(i.Start, i.Amount, b); },
        [](s7::Client& c, const Item& i, std::span<const uint8_t> b) { return c.AGWriteAB(i.Start, i.Amount, b); }}},
      {30,
       {"CT", [](s7::Client& c, const Item& i, std::span<uint8_t> b) { return c.AGReadCT(i.Start, i.Amount, b); },
        [](s7::Client& c, const Item& i, std::span<const uint8_t> b) { return c.AGWriteCT(i.Start, i.Amount, b); }}},
      {31,
       {"TM", [](s7::Client& c, const Item& i, std::span<uint8_t> b) { return c.AGReadTM(i.Start, i.Amount, b); },
        [](s7::Client& c, const Item& i, std::span<const uint8_t> b) { return c.AGWriteTM(i.Start, i.Amount, b); }}},
      {129, {"", nullptr, nullptr}},
      {130, {"", nullptr, nullptr}},
      {131,
       {"MB", [](s7::Client& c, const Item& i, std::span<uint8_t> b) { return c.AGReadMB(i.Start, i.Amount, b); },
        [](s7::Client& c, const Item& i, std::span<const uint8_t> b) { return c.AGWriteMB(i.Start, i.Amount, b); }}},
      {132,
       {"DB",
        [](s7::Client& c, const Item& i, std::span<uint8_t> b) { return c.AGReadDB(i.DBNumber, i.Start, i.Amount, b); },
        [](s7::Client& c, const Item& i, std::span<const uint8_t> b) {
          return c.AGWriteDB(i.DBNumber, i.Start, i.Amount, b);
        }}},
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
