/*
 * Puts each address index into exactly one telegram or into the singles, in one pass, so that the
 * reader can store every result under its own index.
 */
#include "tools/s7/plan.h"

#include "s7/client.h"

namespace s7cli {
namespace {

constexpr int64_t kRequestHead = 19;
constexpr int64_t kRequestItem = 12;
constexpr int64_t kAnswerHead = 14;
constexpr int64_t kAnswerItemHead = 4;

int64_t answerItemBytes(const Address& a) {
  const int64_t data = a.bytes();
  // One data byte takes 4 + 1 + 1 = 6 bytes, and two take 4 + 2 = 6 as well.
  return kAnswerItemHead + data + (data % 2);
}

struct Telegram {
  std::vector<std::size_t> items;
  int64_t answerBytes = kAnswerHead;

  bool fits(int64_t itemAnswer, int64_t pdu) const {
    // Counts the candidate too: with a PDU of 240, 18 items need 235 request bytes and fit, 19
    // need 247 and do not.
    const auto count = static_cast<int64_t>(items.size()) + 1;
    return count <= s7::kMaxMultiItems && kRequestHead + kRequestItem * count <= pdu &&
           answerBytes + itemAnswer <= pdu;
  }
};

}  // namespace

ReadPlan PlanReads(std::span<const Address> addresses, int64_t pdu) {
  std::vector<Telegram> telegrams;
  ReadPlan plan;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const int64_t itemAnswer = answerItemBytes(addresses[i]);
    if (!Telegram{}.fits(itemAnswer, pdu)) {
      plan.singles.push_back(i);
      continue;
    }
    Telegram* home = nullptr;
    for (auto& t : telegrams) {
      if (t.fits(itemAnswer, pdu)) {
        home = &t;
        break;
      }
    }
    if (!home) home = &telegrams.emplace_back();
    home->items.push_back(i);
    home->answerBytes += itemAnswer;
  }
  for (auto& t : telegrams) plan.telegrams.push_back(std::move(t.items));
  return plan;
}

}  // namespace s7cli
