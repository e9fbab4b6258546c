#pragma once
// What every read plan must satisfy, whatever the layout: each telegram fits the PDU both ways,
// each item is one the PLC can be asked for, and every unit of every request is read by exactly
// one item (or the request is read on its own). Shared by the unit tests, the tests against s7sim
// and the fuzzer; an empty text means the plan is sound.

#include <cstdint>
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "s7/read_plan.h"

namespace s7test {

inline std::string CheckPlan(std::span<const s7::ReadRequest> requests, const s7::ReadPlan& plan) {
  const int64_t pdu = plan.pdu;
  std::vector<bool> single(requests.size(), false);
  for (const std::size_t i : plan.singles) {
    if (i >= requests.size() || single[i]) return base::Sprintf("single %d listed twice or unknown", i);
    single[i] = true;
  }
  // Times each unit of a planned request is read; singles must not be read by any item.
  std::vector<std::vector<uint8_t>> seen(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (!single[i] && requests[i].size > 0 && requests[i].size <= (int64_t{1} << 24))
      seen[i].assign(static_cast<std::size_t>(requests[i].size), 0);
  for (std::size_t t = 0; t < plan.telegrams.size(); ++t) {
    const auto& items = plan.telegrams[t].items;
    const auto n = static_cast<int64_t>(items.size());
    if (n == 0 || n > s7::MaxReadItems(pdu)) return base::Sprintf("telegram %d has %d items", t, n);
    if (s7::kMultiReadRequestHead + s7::kMultiReadRequestItem * n > pdu)
      return base::Sprintf("telegram %d: request larger than the PDU", t);
    int64_t answer = s7::kMultiReadAnswerHead;
    for (const auto& item : items) {
      answer += s7::AnswerItemBytes(item.area, item.count);
      const int64_t unitsPerAddress = s7::IsCellArea(item.area) ? 1 : 8;
      if (item.count < 1 || item.start < 0 || (item.start + item.count) * unitsPerAddress > (int64_t{1} << 24))
        return base::Sprintf("telegram %d: item at %d of %d units", t, item.start, item.count);
      for (const auto& s : item.slices) {
        if (s.request >= requests.size()) return base::Sprintf("telegram %d: slice of request %d", t, s.request);
        const auto& r = requests[s.request];
        const bool sameBlock = r.area == item.area && (r.area != 0x84 || r.dbNumber == item.dbNumber);
        if (!sameBlock || s.length < 1 || s.itemOffset < 0 || s.itemOffset + s.length > item.count ||
            s.requestOffset < 0 || s.requestOffset + s.length > r.size ||
            item.start + s.itemOffset != r.start + s.requestOffset)
          return base::Sprintf("telegram %d: slice of request %d out of place", t, s.request);
        if (single[s.request]) return base::Sprintf("telegram %d reads single %d", t, s.request);
        for (int64_t u = 0; u < s.length; ++u) ++seen[s.request][static_cast<std::size_t>(s.requestOffset + u)];
      }
    }
    if (answer > pdu) return base::Sprintf("telegram %d: answer of %d bytes at PDU %d", t, answer, pdu);
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const bool once = !seen[i].empty() && std::all_of(seen[i].begin(), seen[i].end(), [](uint8_t c) { return c == 1; });
    if (!single[i] && !once) return base::Sprintf("request %d is not read exactly once", i);
  }
  return {};
}

}  // namespace s7test
