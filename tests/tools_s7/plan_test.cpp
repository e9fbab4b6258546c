// Packing addresses into multi-variable reads: by item count, by request size, by answer size with
// odd lengths filled, and the fall-back to single-area reads for what no telegram can carry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/s7/plan.h"

namespace {

std::vector<s7cli::Address> Parse(const std::vector<std::string>& texts) {
  std::vector<s7cli::Address> out;
  for (const auto& t : texts) {
    auto a = s7cli::ParseAddress(t);
    EXPECT_TRUE(a.ok()) << t;
    if (a.ok()) out.push_back(*a);
  }
  return out;
}

std::vector<std::string> Bytes(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("MB" + std::to_string(i));
  return out;
}

std::vector<std::size_t> Sizes(const s7cli::ReadPlan& plan) {
  std::vector<std::size_t> out;
  for (const auto& t : plan.telegrams) out.push_back(t.size());
  return out;
}

TEST(Plan, AddressesArePackedByCountRequestAndAnswerSize) {
  struct Case {
    const char* why;
    std::vector<std::string> addresses;
    int64_t pdu;
    std::vector<std::size_t> telegrams;
    std::vector<std::size_t> singles;
  };
  const Case cases[] = {
      {"twenty items fill one telegram", Bytes(20), 480, {20}, {}},
      {"the twenty-first starts the next", Bytes(25), 480, {20, 5}, {}},
      // 19 + 12 * 18 = 235 fits 240, a nineteenth item (247) does not.
      {"the request, headers included, must fit the PDU", Bytes(20), 240, {18, 2}, {}},
      // STRING[227] covers 229 bytes: 14 + 2 * (4 + 229) = 480 would fit, but each odd length is
      // filled to 230, so the second one needs a telegram of its own.
      {"odd answer lengths count their fill byte",
       {"DB1.DBB0:STRING[227]", "DB1.DBB300:STRING[227]"}, 480, {1, 1}, {}},
      {"even lengths that fit share a telegram",
       {"DB1.DBB0:STRING[226]", "DB1.DBB300:STRING[226]"}, 480, {2}, {}},
      // First fit: a small item goes back into the first telegram that still has room.
      {"small items fill gaps left by large ones",
       {"DB1.DBB0:STRING[226]", "DB1.DBB300:STRING[240]", "MW0"}, 480, {2, 1}, {}},
      {"an answer larger than the PDU is read on its own",
       {"MW0", "DB1.DBB0:WSTRING[300]", "MW2"}, 480, {2}, {1}},
      {"a larger PDU carries it in a multi-read", {"DB1.DBB0:WSTRING[300]"}, 960, {1}, {}},
      {"timer and counter cells are packed like the rest", {"T1", "C2", "MW0"}, 480, {3}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto addresses = Parse(c.addresses);
    const auto plan = s7cli::PlanReads(addresses, c.pdu);
    EXPECT_EQ(Sizes(plan), c.telegrams);
    EXPECT_EQ(plan.singles, c.singles);
  }
}

TEST(Plan, EveryAddressIsReadExactlyOnceInItsPlace) {
  const auto addresses = Parse({"DB1.DBB0:WSTRING[300]", "MW0", "DB1.DBB0:STRING[240]", "T3", "DB1.DBB0:STRING[240]"});
  const auto plan = s7cli::PlanReads(addresses, 480);
  std::vector<int> seen(addresses.size());
  for (const auto& t : plan.telegrams)
    for (const auto i : t) ++seen[i];
  for (const auto i : plan.singles) ++seen[i];
  EXPECT_EQ(seen, std::vector<int>(addresses.size(), 1));
}

}  // namespace
