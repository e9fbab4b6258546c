#pragma once
// How many PLC bytes a value of a data type covers, for the configured `amount`. Polling reads
// exactly these bytes and a write sends exactly these bytes, so a value written reads back whole.
//
//   STRING   maximum length, current length (1 byte each), then `amount` characters
//   WSTRING  maximum length, current length (2 bytes each), then `amount` UTF-16 characters
//   others   `amount` bytes (an unknown type too)
// A negative amount is returned as it is, so that the caller's range check refuses it.

#include <cstdint>
#include <limits>
#include <string_view>

#include "utils/data_types.h"

namespace utils {

inline constexpr int64_t kStringHeaderBytes = 2;
inline constexpr int64_t kWStringHeaderBytes = 4;

// type may be null (an unknown name).
inline int64_t CoveredBytes(const DataType* type, int64_t amount) {
  if (amount < 0 || type == nullptr) return amount;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  switch (type->layout) {
    case Layout::kString: return amount > kMax - kStringHeaderBytes ? kMax : amount + kStringHeaderBytes;
    case Layout::kWString: return amount > (kMax - kWStringHeaderBytes) / 2 ? kMax : kWStringHeaderBytes + 2 * amount;
    default: return amount;
  }
}

inline int64_t CoveredBytes(std::string_view dataType, int64_t amount) {
  return CoveredBytes(FindDataType(dataType), amount);
}

}  // namespace utils
