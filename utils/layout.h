#pragma once
// How many PLC bytes a value of a data type covers, for the configured `amount`. Polling reads
// exactly these bytes and a write sends exactly these bytes, so a value written reads back whole.
//
//   "STRING"   maximum length, current length (1 byte each), then `amount` characters
//   "WSTRING"  maximum length, current length (2 bytes each), then `amount` UTF-16 characters
//   others     `amount` bytes
// A negative amount is returned as it is, so that the caller's range check refuses it.

#include <cstdint>
#include <limits>
#include <string_view>

namespace utils {

inline constexpr int64_t kStringHeaderBytes = 2;
inline constexpr int64_t kWStringHeaderBytes = 4;

inline int64_t CoveredBytes(std::string_view dataType, int64_t amount) {
  if (amount < 0) return amount;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (dataType == "STRING") return amount > kMax - kStringHeaderBytes ? kMax : amount + kStringHeaderBytes;
  if (dataType == "WSTRING") return amount > (kMax - kWStringHeaderBytes) / 2 ? kMax : kWStringHeaderBytes + 2 * amount;
  return amount;
}

}  // namespace utils
