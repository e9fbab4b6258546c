#include "base/strconv.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "base/sprintf.h"

namespace base {
namespace {

constexpr char kInvalidSyntax[] = "invalid syntax";
constexpr char kOutOfRange[] = "value out of range";

Error NumError(const char* func, std::string_view s, const char* what) {
  return Errorf("strconv.%s: parsing %q: %s", func, s, what);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a digit of any base up to 16; 16 for a character that is none.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 16;
}

// Go semantics: syntax is checked character by character, and an overflow is reported as soon as
// it happens, so "99999999999999999999x" is a range error and "9x" a syntax error.
Result<uint64_t> ParseDigits(std::string_view digits, int base, std::string_view whole, const char* func, int bits) {
  if (digits.empty()) return NumError(func, whole, kInvalidSyntax);
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  const auto b = static_cast<uint64_t>(base);
  uint64_t n = 0;
  for (char c : digits) {
    const int value = DigitValue(c);
    if (value >= base) return NumError(func, whole, kInvalidSyntax);
    const auto d = static_cast<uint64_t>(value);
    if (n > (max - d) / b) return NumError(func, whole, kOutOfRange);
    n = n * b + d;
  }
  return n;
}

// The base of digits, whose prefix is taken off when the syntax allows one.
int TakeBase(std::string_view& digits, IntSyntax syntax) {
  if (!syntax.basePrefixes || digits.size() < 2 || digits[0] != '0') return 10;
  switch (digits[1]) {
    case 'x':
    case 'X': digits.remove_prefix(2); return 16;
    case 'o':
    case 'O': digits.remove_prefix(2); return 8;
    case 'b':
    case 'B': digits.remove_prefix(2); return 2;
    default: digits.remove_prefix(1); return 8;
  }
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// The words for infinity and not-a-number. A sign is allowed before the infinity words only.
bool Special(std::string_view s, double& out) {
  std::string_view body = s;
  double sign = 1;
  bool signed_ = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    signed_ = true;
    body.remove_prefix(1);
  }
  if (EqualFoldAscii(body, "inf") || EqualFoldAscii(body, "infinity")) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  if (!signed_ && EqualFoldAscii(body, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

// Where the value of a decimal text lies: the decimal exponent of its first non-zero digit
// (0.05 → -1, 12 → 2), saturated far beyond any floating-point range.
int64_t Magnitude(const DecimalText& t) {
  int64_t intDigits = 0;     // significant digits before the point
  int64_t leadingZeros = 0;  // zeros after the point before the first non-zero digit
  bool point = false, nonzero = false;
  for (char c : t.mantissa) {
    if (c == '.') {
      point = true;
    } else if (!point) {
      if (c != '0') nonzero = true;
      if (nonzero && intDigits < 1'000'000) ++intDigits;
    } else if (!nonzero) {
      if (c != '0') nonzero = true;
      else if (leadingZeros < 1'000'000) ++leadingZeros;
    }
  }
  return (intDigits > 0 ? intDigits : -leadingZeros) + t.exponent;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s, int bits, IntSyntax syntax) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const int base = TakeBase(digits, syntax);
  // As the platform's parser does, the digits are first read as an unsigned number of the width.
  auto mag = ParseDigits(digits, base, s, "ParseInt", bits);
  if (!mag.ok()) return mag.error();
  const uint64_t cutoff = uint64_t{1} << (bits - 1);  // |min| of the width
  if (!neg && *mag >= cutoff) return NumError("ParseInt", s, kOutOfRange);
  if (neg && *mag > cutoff) return NumError("ParseInt", s, kOutOfRange);
  // Two's complement negation in unsigned arithmetic, so -2^63 never overflows.
  return neg ? static_cast<int64_t>(0 - *mag) : static_cast<int64_t>(*mag);
}

Result<uint64_t> ParseUint(std::string_view s, int bits, IntSyntax syntax) {
  std::string_view digits = s;
  if (syntax.plusOnUnsigned && !digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  const int base = TakeBase(digits, syntax);
  return ParseDigits(digits, base, s, "ParseUint", bits);
}

Result<double> ParseFloat(std::string_view s, int bits) {
  double special = 0;
  if (Special(s, special)) return special;
  const auto text = ScanDecimal(s);
  if (!text) return NumError("ParseFloat", s, kInvalidSyntax);
  const int64_t magnitude = Magnitude(*text);
  const bool neg = s[0] == '-';
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);  // from_chars takes no '+'
  double value = 0;
  std::from_chars_result r;
  if (bits == 32) {
    float f = 0;
    r = std::from_chars(body.data(), body.data() + body.size(), f);
    value = f;
  } else {
    r = std::from_chars(body.data(), body.data() + body.size(), value);
  }
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is an error; too small to represent is zero.
    if (magnitude > 0) return NumError("ParseFloat", s, kOutOfRange);
    value = 0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return NumError("ParseFloat", s, kInvalidSyntax);
  }
  return neg ? -value : value;
}

std::optional<bool> ParseBool(std::string_view s, TruthWords words) {
  const bool platform = words == TruthWords::kPlatform;
  if (s == "true" || s == "True" || s == "TRUE" || (platform && (s == "1" || s == "t" || s == "T"))) return true;
  if (s == "false" || s == "False" || s == "FALSE" || (platform && (s == "0" || s == "f" || s == "F"))) return false;
  return std::nullopt;
}

std::optional<DecimalText> ScanDecimal(std::string_view s) {
  DecimalText t;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) t.negative = s[i++] == '-';
  const size_t mantissaStart = i;
  for (; i < s.size() && IsDigit(s[i]); ++i) ++t.digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && IsDigit(s[i]); ++i) ++t.fractionDigits;
  }
  t.digits += t.fractionDigits;
  if (t.digits == 0) return std::nullopt;
  t.mantissa = s.substr(mantissaStart, i - mantissaStart);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size()) return std::nullopt;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (t.exponent < 1'000'000'000) t.exponent = t.exponent * 10 + (s[i] - '0');
    }
    if (neg) t.exponent = -t.exponent;
  }
  if (i != s.size()) return std::nullopt;
  return t;
}

}  // namespace base
