/*
 * Turns a double into text along two paths. With a negative precision, the value is broken into
 * its shortest round-trip digits and a decimal point position, and that pair is laid out in
 * exponent or positional form. With an explicit precision, snprintf does the rounding and the
 * layout. NaN and the infinities are answered before either path, so the digit code sees finite
 * values only.
 */
#include "base/gofloat.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

// The shortest decimal digits of |v| and the position of the decimal point: |v| = 0.digits × 10^point.
struct Digits {
  std::string digits;
  int point = 0;
};

// The value goes to to_chars in its own width, because the shortest digits depend on it: a float
// 0.1 read as a double would give 0.10000000149011612.
Digits ShortestDigits(double v, int bits) {
  char buf[64];
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(std::fabs(v)),
                                                      std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string text(buf, r.ptr);
  Digits d;
  const size_t e = text.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') d.digits += text[i];
  }
  // Scientific text has one digit before the point while Digits has none, hence the + 1: 0.05
  // arrives as 5e-02 and becomes digits 5, point -1.
  d.point = std::atoi(text.c_str() + e + 1) + 1;
  if (d.digits == "0") d.point = 1;
  return d;
}

std::string ExponentForm(const Digits& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) out += '.' + d.digits.substr(1);
  const int exp = d.digits == "0" ? 0 : d.point - 1;
  out += exp < 0 ? "e-" : "e+";
  const int a = std::abs(exp);
  // The exponent has at least two digits, so 1.5e-7 ends in e-07.
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

// The point may fall before, after or inside the digits: 5 with point -1 gives 0.05, 12 with point
// 4 gives 1200, 12345 with point 4 gives 1234.5.
std::string PositionalForm(const Digits& d) {
  const int nd = static_cast<int>(d.digits.size());
  if (d.point <= 0) return "0." + std::string(-d.point, '0') + d.digits;
  if (d.point >= nd) return d.digits + std::string(d.point - nd, '0');
  return d.digits.substr(0, d.point) + '.' + d.digits.substr(d.point);
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (bits == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const std::string sign = std::signbit(v) ? "-" : "";
  if (prec < 0) {
    const Digits d = ShortestDigits(v, bits);
    switch (fmt) {
      case 'e': return sign + ExponentForm(d);
      case 'f': return sign + PositionalForm(d);
      default: {
        // 1000000 has point 7, so exp is 6 and the text is 1e+06; 123456 has exp 5 and stays
        // positional.
        const int exp = d.point - 1;
        // Shortest %g switches to the exponent form as Go does: below 1e-4 or from 1e6 on.
        const bool expo = d.digits != "0" && (exp < -4 || exp >= 6);
        return sign + (expo ? ExponentForm(d) : PositionalForm(d));
      }
    }
  }
  char buf[512];
  const char spec[] = {'%', '.', '*', fmt == 'e' || fmt == 'f' ? fmt : 'g', '\0'};
  const int n = std::snprintf(buf, sizeof buf, spec, prec, v);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) return buf;
  // Very long fixed texts (1e300 with many places) do not fit the buffer.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec, prec, v);
  // Drops the byte that was reserved for snprintf's terminator.
  big.pop_back();
  return big;
}

}  // namespace base
