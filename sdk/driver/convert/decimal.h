#pragma once
// An exact decimal number: coefficient × 10^exponent. Tag values and the configured limits they are
// compared with enter from the shortest text that reads back as the same double (so 0.1 is exactly
// one tenth and a limit of 0.1 compares equal to a float reading of 0.1), and the arithmetic is:
//   + − ×        exact
//   Div          rounded to 16 decimal places, half away from zero
//   Round(n)     to n decimal places, half away from zero; negative n rounds to tens, hundreds, ...
//   comparison   exact
//   ToDouble     the nearest double
//
// The coefficient lives in an int64 while it fits and moves to a GMP big integer only when it does
// not, so the common values (PLC integers, float readings) never touch the heap.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <gmpxx.h>

namespace sdk::driver::convert {

class Decimal {
 public:
  // Places kept by Div.
  static constexpr int kDivisionPrecision = 16;

  Decimal() = default;  // zero

  static Decimal FromInt(int64_t v) { return Decimal(v, 0); }
  static Decimal FromUint(uint64_t v);
  // From the shortest text that reads back as the same value; absent for NaN and infinities,
  // which have no decimal form.
  static std::optional<Decimal> FromDouble(double v);
  static std::optional<Decimal> FromFloat(float v);
  // A decimal text: [+-]digits[.digits][(e|E)[+-]digits], or absent. Exponents beyond ±100000 are
  // refused, as no value of this system comes anywhere near them.
  static std::optional<Decimal> Parse(std::string_view text);

  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  // Rounded to kDivisionPrecision places, half away from zero. Division by zero gives zero; callers
  // test the divisor first (the conversion rules never divide by zero).
  Decimal Div(const Decimal& d) const;
  // Rounded to `places` decimal places, half away from zero (1.005 → 1.01, -1.005 → -1.01; places -1:
  // 1234 → 1230, 1235 → 1240).
  Decimal Round(int64_t places) const;

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) { return a.Cmp(b) <=> 0; }
  int Cmp(const Decimal& b) const;
  int Sign() const;
  bool IsZero() const { return Sign() == 0; }

  // The nearest double; beyond the double range ±infinity, below it a zero of the value's sign.
  double ToDouble() const;
  // The exact value in positional notation without trailing zeros ("108.50694444444444", "-0.5").
  std::string String() const;

 private:
  Decimal(int64_t coef, int64_t exp) : coef_(coef), exp_(exp) {}
  Decimal(mpz_class coef, int64_t exp);  // demotes to int64 when it fits

  bool small() const { return coef_.index() == 0; }
  int64_t smallCoef() const { return std::get<0>(coef_); }
  mpz_class big() const;  // the coefficient as a big integer, whatever its storage
  static bool Align(const Decimal& a, const Decimal& b, int64_t& ca, int64_t& cb, int64_t& exp);
  static void AlignBig(const Decimal& a, const Decimal& b, mpz_class& ca, mpz_class& cb, int64_t& exp);

  std::variant<int64_t, mpz_class> coef_{int64_t{0}};
  int64_t exp_ = 0;  // value = coef_ × 10^exp_
};

}  // namespace sdk::driver::convert
