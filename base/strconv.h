#pragma once
// Number text parsing with the platform's number-parser error texts, e.g.
//   strconv.ParseInt: parsing "40x": invalid syntax
//   strconv.ParseUint: parsing "70000": value out of range
// Several error messages embed these texts verbatim, so they are kept exactly.
//
// Accepted syntax (no blanks, no digit separators):
//   ParseInt:   [+-]digits
//   ParseUint:  digits
//   ParseFloat: [+-](digits[.digits] | .digits)[(e|E)[+-]digits], or the words inf, infinity
//               (optionally signed) and nan, in any letter case.
//   ParseBool:  1 t T TRUE true True, 0 f F FALSE false False (or the YAML words alone).
// The integers are decimal unless their IntSyntax allows more.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace base {

// What an integer text may hold beyond the plain decimal form.
struct IntSyntax {
  // After the sign, 0x, 0o or 0b, or a bare leading 0 (octal), choose the base, as the settings
  // file and the command line write numbers.
  bool basePrefixes = false;
  // A '+' before an unsigned number.
  bool plusOnUnsigned = false;
};

// bits is 8, 16, 32 or 64: the result must fit a signed integer of that width.
Result<int64_t> ParseInt(std::string_view s, int bits, IntSyntax syntax = {});
// bits is 8, 16, 32 or 64: the result must fit an unsigned integer of that width.
Result<uint64_t> ParseUint(std::string_view s, int bits, IntSyntax syntax = {});
// bits 64 rounds to the nearest double, bits 32 to the nearest float (returned widened). A finite
// text beyond the range of the width fails with "value out of range"; one too small to represent
// becomes zero without error.
Result<double> ParseFloat(std::string_view s, int bits);

// Which words name the truth values.
enum class TruthWords {
  kPlatform,  // 1 t T TRUE true True, 0 f F FALSE false False
  kYaml,      // true True TRUE, false False FALSE: what an unquoted YAML scalar may say
};
// The truth value of s, or none when s is not one of the words.
std::optional<bool> ParseBool(std::string_view s, TruthWords words = TruthWords::kPlatform);

// A decimal number text, [+-](digits[.digits] | .digits)[(e|E)[+-]digits], taken apart.
struct DecimalText {
  bool negative = false;
  std::string_view mantissa;   // the digits and the point, without the sign
  int64_t digits = 0;          // in the mantissa
  int64_t fractionDigits = 0;  // after the point
  int64_t exponent = 0;        // as written; beyond a billion it stops growing
};
// None when s is not a decimal number text.
std::optional<DecimalText> ScanDecimal(std::string_view s);

}  // namespace base
