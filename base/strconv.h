#pragma once
// Number text parsing with the platform's number-parser error texts, e.g.
//   strconv.ParseInt: parsing "40x": invalid syntax
//   strconv.ParseUint: parsing "70000": value out of range
// Several error messages embed these texts verbatim, so they are kept exactly.
//
// Accepted syntax (base 10 only; no blanks, no digit separators, no other bases):
//   ParseInt:   [+-]digits
//   ParseUint:  digits
//   ParseFloat: [+-](digits[.digits] | .digits)[(e|E)[+-]digits], or the words inf, infinity
//               (optionally signed) and nan, in any letter case.

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace base {

// bits is 8, 16, 32 or 64: the result must fit a signed integer of that width.
Result<int64_t> ParseInt(std::string_view s, int bits);
// bits is 8, 16, 32 or 64: the result must fit an unsigned integer of that width.
Result<uint64_t> ParseUint(std::string_view s, int bits);
// bits 64 rounds to the nearest double, bits 32 to the nearest float (returned widened). A finite
// text beyond the range of the width fails with "value out of range"; one too small to represent
// becomes zero without error.
Result<double> ParseFloat(std::string_view s, int bits);

}  // namespace base
