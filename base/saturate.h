#pragma once
// Float-to-integer conversion that truncates toward zero and saturates instead of overflowing
// (a plain cast of an out-of-range double is undefined behaviour). NaN gives 0.

#include <cmath>
#include <cstdint>
#include <limits>

namespace base {

inline int64_t TruncToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace base
