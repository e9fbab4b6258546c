#pragma once
// What the telegrams can address. A DB number travels in 16 bits, an address in 24 bits (a bit
// address for byte areas, an element number for timers and counters) and rack and slot share one
// TSAP byte (3 + 5 bits). A value beyond its field would wrap and reach other memory or another
// CPU, so it is refused, naming the field, before anything is sent.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "s7/client.h"

namespace s7 {

inline constexpr int64_t kMaxDbNumber = 0xFFFF;
inline constexpr int64_t kMaxAddress = 0xFFFFFF;
inline constexpr int64_t kMaxByteAddress = kMaxAddress / 8;
inline constexpr int64_t kMaxItemAmount = 0xFFFF;
inline constexpr int64_t kMaxRack = 7;
inline constexpr int64_t kMaxSlot = 31;

// Whether the address of a transfer of this word length counts elements (bits, timers, counters)
// rather than bytes.
bool addressesElements(int64_t wordLen);

// A connection to this rack and slot.
base::Error CheckRackSlot(int64_t rack, int64_t slot);

// An area transfer of count units from start, checked whole (also when it is split over several
// telegrams). Units are bytes, or elements when elements is set.
base::Error CheckAreaAddress(int64_t area, int64_t dbNumber, int64_t start, int64_t count, bool elements);

// One item of a multi-variable telegram, whose Start is the address as sent.
base::Error CheckItemAddress(const S7DataItem& item);

// Multi-variable items that cannot be addressed get their own error and stay out of the telegram;
// send runs on the others (now all addressable) and their results are copied back. nullopt when
// every item can be addressed: the caller goes on with the items as they are.
template <class Result, class Send>
std::optional<Result> sendAddressable(std::span<S7DataItem> items, Send&& send) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto err = CheckItemAddress(items[i])) items[i].Error = err.Text();
    else kept.push_back(i);
  }
  if (kept.size() == items.size()) return std::nullopt;
  std::vector<S7DataItem> sendable;
  for (std::size_t i : kept) sendable.push_back(items[i]);
  if (sendable.empty()) return Result{};
  Result r = send(std::span<S7DataItem>(sendable), static_cast<int64_t>(sendable.size()));
  for (std::size_t k = 0; k < kept.size(); ++k) items[kept[k]] = std::move(sendable[k]);
  return r;
}

}  // namespace s7
