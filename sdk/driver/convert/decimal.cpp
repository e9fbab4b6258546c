/*
 * Decimal arithmetic on numbers held as coefficient × 10^exponent. A coefficient that fits int64
 * is kept as one, a larger one as a GMP integer; operations try machine integers first and fall
 * back to GMP when those would overflow, with the same numeric result. Sums, differences and
 * products are exact, while Div rounds to a fixed number of places; Div and Round both take halves
 * away from zero. Equal numbers may carry different exponents, so comparison aligns them first.
 */
#include "sdk/driver/convert/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/strconv.h"

namespace sdk::driver::convert {
namespace {

using int128 = __int128;
using uint128 = unsigned __int128;

constexpr int kMaxSmallPow = 18;  // 10^18 is the largest power of ten in an int64
constexpr int kMaxWidePow = 38;   // 10^38 is the largest power of ten in an int128
constexpr int64_t kMaxParseExponent = 100000;

// n must not exceed kMaxSmallPow, which callers check first: 10^19 no longer fits.
constexpr int64_t Pow10(int n) {
  int64_t p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

constexpr int128 WidePow10(int n) {
  int128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

constexpr int128 kInt128Max = static_cast<int128>(~uint128{0} >> 1);

mpz_class BigPow10(int64_t n) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(n));
  return p;
}

// GMP has no 128-bit constructor, so the number is put together from two 64-bit halves. Negating
// in unsigned arithmetic is defined even for the smallest int128.
mpz_class BigFrom128(int128 v) {
  const bool neg = v < 0;
  const uint128 mag = neg ? uint128{0} - static_cast<uint128>(v) : static_cast<uint128>(v);
  mpz_class r = static_cast<unsigned long>(mag >> 64);
  r <<= 64;
  r += static_cast<unsigned long>(mag & ~uint64_t{0});
  return neg ? mpz_class(-r) : r;
}

// Unsigned negation gives 2^63 for the smallest int64, where a signed one would overflow.
uint64_t Magnitude(int64_t v) { return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Digits of |coef| and the exponent, trailing zeros moved into the exponent.
void DigitsOf(const std::string& raw, bool& neg, std::string& digits, int64_t& exp) {
  // exp is both input and output, and the value is unchanged: "1200" with exponent -1 becomes "12"
  // with exponent 1. The last digit is always kept.
  neg = !raw.empty() && raw[0] == '-';
  digits = neg ? raw.substr(1) : raw;
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++exp;
  }
}

// Nearest double of digits × 10^exp (digits without sign, no leading zeros, not "0").
double SlowToDouble(const std::string& digits, int64_t exp, bool neg) {
  std::string text = digits;
  text += 'e';
  text += std::to_string(exp);
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports overflow and underflow with the same code and leaves v alone, so the
  // decimal magnitude tells them apart: 1e400 has 1 + 400 > 0 and becomes infinity, 5e-400 has 1 -
  // 400 < 0 and becomes zero.
  if (r.ec == std::errc::result_out_of_range) {
    const int64_t adjusted = static_cast<int64_t>(digits.size()) + exp;
    v = adjusted > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return neg ? -v : v;
}

}  // namespace

Decimal::Decimal(mpz_class coef, int64_t exp) : exp_(exp) {
  // Narrowing whenever possible brings GMP results back to the fast paths.
  if (coef.fits_slong_p()) coef_ = static_cast<int64_t>(coef.get_si());
  else coef_ = std::move(coef);
}

mpz_class Decimal::big() const {
  if (small()) return mpz_class(static_cast<long>(smallCoef()));
  return std::get<1>(coef_);
}

Decimal Decimal::FromUint(uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Decimal(static_cast<int64_t>(v), 0);
  return Decimal(mpz_class(static_cast<unsigned long>(v)), 0);
}

std::optional<Decimal> Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  // Whole numbers below 2^53 (most configured limits) need no digit generation: the shortest text
  // of such a double is the integer itself.
  constexpr double kExact = 9007199254740992.0;
  // The range test also keeps the cast to int64 defined. Negative zero becomes plain 0.
  if (v > -kExact && v < kExact) {
    const auto whole = static_cast<int64_t>(v);
    if (static_cast<double>(whole) == v) return Decimal(whole, 0);
  }
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as v, so 0.1 becomes
  // coefficient 1 with exponent -1 and not its long binary expansion.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return Parse(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

std::optional<Decimal> Decimal::FromFloat(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  // 2^24 is the float counterpart of the limit in FromDouble. The digits below must come from the
  // float itself: widened to double first, 0.1f would read 0.10000000149011612.
  if (v > -16777216.0f && v < 16777216.0f) {
    const auto whole = static_cast<int64_t>(v);
    if (static_cast<float>(whole) == v) return Decimal(whole, 0);
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return Parse(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

std::optional<Decimal> Decimal::Parse(std::string_view s) {
  const auto text = base::ScanDecimal(s);
  // The bound keeps a short text with a huge exponent from demanding an equally huge power of ten
  // later, in AlignBig or String.
  if (!text || text->exponent > kMaxParseExponent || text->exponent < -kMaxParseExponent) return std::nullopt;
  // The point is dropped from the mantissa and made up for in the exponent: 12.5e3 becomes 125
  // with exponent 3 - 1 = 2.
  const int64_t exp = text->exponent - text->fractionDigits;
  if (text->digits <= kMaxSmallPow) {
    int64_t c = 0;
    for (const char d : text->mantissa) {
      if (d != '.') c = c * 10 + (d - '0');
    }
    return Decimal(text->negative ? -c : c, exp);
  }
  std::string digits;
  digits.reserve(static_cast<size_t>(text->digits) + 1);
  if (text->negative) digits += '-';
  for (const char d : text->mantissa) {
    if (d != '.') digits += d;
  }
  return Decimal(mpz_class(digits, 10), exp);
}

// Brings both coefficients to the smaller exponent in int64 arithmetic; false when that overflows.
bool Decimal::Align(const Decimal& a, const Decimal& b, int64_t& ca, int64_t& cb, int64_t& exp) {
  // For 1.5 and 2, that is 15e-1 and 2e0, the second becomes 20e-1. On false the outputs may be
  // half changed, so callers start again from a and b with AlignBig.
  if (!a.small() || !b.small()) return false;
  ca = a.smallCoef();
  cb = b.smallCoef();
  exp = std::min(a.exp_, b.exp_);
  if (a.exp_ != b.exp_) {
    int64_t& hi = a.exp_ > b.exp_ ? ca : cb;
    const int64_t diff = a.exp_ > b.exp_ ? a.exp_ - b.exp_ : b.exp_ - a.exp_;
    // Zero is zero at any exponent, so even a large gap needs no scaling.
    if (hi != 0) {
      if (diff > kMaxSmallPow) return false;
      if (__builtin_mul_overflow(hi, Pow10(static_cast<int>(diff)), &hi)) return false;
    }
  }
  return true;
}

void Decimal::AlignBig(const Decimal& a, const Decimal& b, mpz_class& ca, mpz_class& cb, int64_t& exp) {
  ca = a.big();
  cb = b.big();
  exp = std::min(a.exp_, b.exp_);
  if (a.exp_ > b.exp_) ca *= BigPow10(a.exp_ - b.exp_);
  else if (b.exp_ > a.exp_) cb *= BigPow10(b.exp_ - a.exp_);
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  // Returning the other operand also avoids scaling it to the exponent of a zero.
  if (b.IsZero()) return a;
  if (a.IsZero()) return b;
  int64_t ca = 0, cb = 0, exp = 0, sum = 0;
  if (Decimal::Align(a, b, ca, cb, exp) && !__builtin_add_overflow(ca, cb, &sum)) return Decimal(sum, exp);
  mpz_class x, y;
  Decimal::AlignBig(a, b, x, y, exp);
  return Decimal(mpz_class(x + y), exp);
}

Decimal operator-(const Decimal& a, const Decimal& b) {
  // Only a zero b is a shortcut: a zero a still needs b negated, which overflows int64 for its
  // smallest value and then goes through GMP.
  if (b.IsZero()) return a;
  int64_t ca = 0, cb = 0, exp = 0, diff = 0;
  if (Decimal::Align(a, b, ca, cb, exp) && !__builtin_sub_overflow(ca, cb, &diff)) return Decimal(diff, exp);
  mpz_class x, y;
  Decimal::AlignBig(a, b, x, y, exp);
  return Decimal(mpz_class(x - y), exp);
}

Decimal operator*(const Decimal& a, const Decimal& b) {
  // A zero product gets a fresh exponent instead of the sum of both.
  if (a.IsZero() || b.IsZero()) return Decimal();
  int64_t product = 0;
  if (a.small() && b.small() && !__builtin_mul_overflow(a.smallCoef(), b.smallCoef(), &product))
    return Decimal(product, a.exp_ + b.exp_);
  return Decimal(mpz_class(a.big() * b.big()), a.exp_ + b.exp_);
}

Decimal Decimal::Div(const Decimal& d) const {
  // Division by zero yields zero, not an error; a caller that must tell the cases apart tests the
  // divisor first.
  if (d.IsZero() || IsZero()) return Decimal();
  // The quotient's coefficient at 10^-16 is N ÷ D rounded, with the exponent difference folded
  // into whichever of N and D it scales up: k = ea - eb + 16.
  const int64_t k = exp_ - d.exp_ + kDivisionPrecision;
  if (small() && d.small() && k >= -kMaxWidePow && k <= kMaxWidePow) {
    int128 n = smallCoef(), den = d.smallCoef();
    const int128 scale = WidePow10(static_cast<int>(k < 0 ? -k : k));
    int128& scaled = k >= 0 ? n : den;
    const int128 mag = scaled < 0 ? -scaled : scaled;
    // Checked by division beforehand, because overflow of a signed int128 is undefined.
    if (mag <= kInt128Max / scale) {
      scaled *= scale;
      // On magnitudes, with one division: the remainder comes from a multiplication.
      const bool negative = (n < 0) != (den < 0);
      const uint128 un = n < 0 ? uint128{0} - static_cast<uint128>(n) : static_cast<uint128>(n);
      const uint128 ud = den < 0 ? uint128{0} - static_cast<uint128>(den) : static_cast<uint128>(den);
      uint128 uq = un / ud;
      const uint128 ur = un - uq * ud;
      if (ur >= ud - ur) ++uq;
      const int128 q = negative ? -static_cast<int128>(uq) : static_cast<int128>(uq);
      // Sixteen decimals use up int64 early: 1000 ÷ 1 has the coefficient 10^19, so quotients
      // above about 922 need a GMP coefficient.
      if (q >= std::numeric_limits<int64_t>::min() && q <= std::numeric_limits<int64_t>::max())
        return Decimal(static_cast<int64_t>(q), -kDivisionPrecision);
      return Decimal(BigFrom128(q), -kDivisionPrecision);
    }
  }
  mpz_class n = big(), den = d.big();
  if (k >= 0) n *= BigPow10(k);
  else den *= BigPow10(-k);
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), den.get_mpz_t());
  mpz_class twice = abs(r) * 2;
  // The division truncates toward zero, so rounding moves away from it. The direction comes from
  // the operands, as q may be zero and have no sign.
  if (cmp(twice, abs(den)) >= 0) q += sgn(n) * sgn(den);
  return Decimal(std::move(q), -kDivisionPrecision);
}

Decimal Decimal::Round(int64_t places) const {
  // Callers pass 32-bit place counts; anything beyond keeps the arithmetic below overflow-free.
  places = std::clamp<int64_t>(places, -(int64_t{1} << 40), int64_t{1} << 40);
  // For 12.345 = 12345e-3 and one place, shift is -1 + 3 = 2: 12345 ÷ 100 is 123, remainder 45,
  // giving 12.3. Negative places round before the point: 1250 to -2 places is 1300.
  const int64_t shift = -places - exp_;  // digits to drop
  if (shift <= 0 || IsZero()) return *this;
  if (small()) {
    const int64_t c = smallCoef();
    const uint64_t mag = Magnitude(c);
    const int64_t sign = c < 0 ? -1 : 1;
    if (shift <= kMaxSmallPow) {
      const auto p = static_cast<uint64_t>(Pow10(static_cast<int>(shift)));
      uint64_t q = mag / p;
      const uint64_t r = mag % p;
      if (r >= p - r) ++q;
      return Decimal(sign * static_cast<int64_t>(q), -places);
    }
    // |c| < 2^63 < 10^19: at 19 dropped digits only the half can round up, beyond that nothing.
    if (shift == kMaxSmallPow + 1 && mag >= 5'000'000'000'000'000'000ULL) return Decimal(sign, -places);
    return Decimal();
  }
  const mpz_class& c = std::get<1>(coef_);
  const auto digits = static_cast<int64_t>(mpz_sizeinbase(c.get_mpz_t(), 10));  // exact or one more
  // The value is then below a tenth of a unit and rounds to zero, which also spares building a
  // very large power of ten.
  if (shift > digits + 1) return Decimal();
  const mpz_class p = BigPow10(shift);
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), c.get_mpz_t(), p.get_mpz_t());
  mpz_class twice = abs(r) * 2;
  if (cmp(twice, p) >= 0) q += sgn(c);
  return Decimal(std::move(q), -places);
}

int Decimal::Sign() const {
  if (small()) return (smallCoef() > 0) - (smallCoef() < 0);
  return sgn(std::get<1>(coef_));
}

int Decimal::Cmp(const Decimal& b) const {
  const int sa = Sign(), sb = b.Sign();
  // Settling signs first avoids most of the work for mixed signs and leaves two nonzero numbers to
  // align.
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int64_t ca = 0, cb = 0, exp = 0;
  if (Align(*this, b, ca, cb, exp)) return (ca > cb) - (ca < cb);
  mpz_class x, y;
  AlignBig(*this, b, x, y, exp);
  const int c = cmp(x, y);
  return (c > 0) - (c < 0);
}

double Decimal::ToDouble() const {
  if (IsZero()) return 0.0;
  if (small()) {
    int64_t c = smallCoef(), e = exp_;
    constexpr int64_t kExact = int64_t{1} << 53;
    if (c < -kExact || c > kExact || e < -22 || e > 22) {
      // Trailing zeros may bring the coefficient or the exponent into the exact range below.
      while (c % 10000 == 0) {
        c /= 10000;
        e += 4;
      }
      while (c % 10 == 0) {
        c /= 10;
        ++e;
      }
    }
    // Both operands exact in a double and one rounding: the correctly rounded result.
    static constexpr double kPow[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // 12345e-3 becomes 12345 ÷ 1000 in one operation. 10^22 is the largest power of ten a double
    // holds exactly, hence the exponent limits.
    if (c >= -kExact && c <= kExact && e >= -22 && e <= 22) {
      const auto d = static_cast<double>(c);
      return e >= 0 ? d * kPow[e] : d / kPow[-e];
    }
    bool neg = false;
    std::string digits;
    DigitsOf(std::to_string(c), neg, digits, e);
    return SlowToDouble(digits, e, neg);
  }
  bool neg = false;
  std::string digits;
  int64_t e = exp_;
  // The digits go to the parser in full, so rounding happens once, there.
  DigitsOf(std::get<1>(coef_).get_str(10), neg, digits, e);
  return SlowToDouble(digits, e, neg);
}

std::string Decimal::String() const {
  if (IsZero()) return "0";
  bool neg = false;
  std::string digits;
  int64_t e = exp_;
  DigitsOf(small() ? std::to_string(smallCoef()) : std::get<1>(coef_).get_str(10), neg, digits, e);
  std::string out = neg ? "-" : "";
  const auto n = static_cast<int64_t>(digits.size());
  // Three layouts by the place of the point: 12e2 gives 1200, 5e-3 gives 0.005 with two zeros
  // filled in, and 12345e-3 gives 12.345. Trailing zeros are already gone, so 1.50 prints as 1.5.
  if (e >= 0) {
    out += digits;
    out.append(static_cast<size_t>(e), '0');
  } else if (-e >= n) {
    out += "0.";
    out.append(static_cast<size_t>(-e - n), '0');
    out += digits;
  } else {
    out += digits.substr(0, static_cast<size_t>(n + e));
    out += '.';
    out += digits.substr(static_cast<size_t>(n + e));
  }
  return out;
}

}  // namespace sdk::driver::convert
