/*
 * Pins down the exact decimal arithmetic that values pass through between entering as binary
 * numbers or text and leaving as text or doubles. Inputs come in through the From functions or
 * through Parse, which the D helper wraps; results are mostly compared as text, where a wrong
 * digit can't hide behind floating-point tolerance. Sums, differences and products must keep every
 * digit, while division and Round are where digits may be dropped, with halves going away from
 * zero. The last test closes the circle by sending doubles in and back out.
 */
#include "sdk/driver/convert/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

using sdk::driver::convert::Decimal;

// Parses text the test expects to be valid. A refusal is recorded with the text, and a default
// Decimal is returned so that the remaining checks still run.
Decimal D(const char* text) {
  auto d = Decimal::Parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

TEST(Decimal, EntersFromShortestRoundTripText) {
  EXPECT_EQ(Decimal::FromDouble(0.1)->String(), "0.1");
  EXPECT_EQ(Decimal::FromFloat(0.1f)->String(), "0.1");
  // The float widened to a double is a different number.
  EXPECT_EQ(Decimal::FromDouble(static_cast<double>(0.1f))->String(), "0.10000000149011612");
  EXPECT_EQ(Decimal::FromDouble(1e21)->String(), "1000000000000000000000");
  // The shortest text of the smallest subnormal is a single digit 5 at place 324, hence 323 zeros
  // before it.
  EXPECT_EQ(Decimal::FromDouble(-5e-324)->String(), "-0." + std::string(323, '0') + "5");
  EXPECT_EQ(Decimal::FromDouble(-0.0)->String(), "0");
  EXPECT_EQ(Decimal::FromUint(UINT64_MAX).String(), "18446744073709551615");
  EXPECT_EQ(Decimal::FromInt(INT64_MIN).String(), "-9223372036854775808");
  EXPECT_FALSE(Decimal::FromDouble(std::nan("")).has_value());
  EXPECT_FALSE(Decimal::FromDouble(-INFINITY).has_value());
  EXPECT_FALSE(Decimal::FromFloat(INFINITY).has_value());
}

TEST(Decimal, ParseAcceptsDecimalTextsOnly) {
  EXPECT_EQ(D("-12.50").String(), "-12.5");
  EXPECT_EQ(D("1.5e3").String(), "1500");
  EXPECT_EQ(D(".5").String(), "0.5");
  EXPECT_EQ(D("123456789012345678901234567890.5").String(), "123456789012345678901234567890.5");
  // The last entry is well formed but its exponent is refused as too large, whereas 1e400, beyond
  // the range of a double, must still parse.
  for (const char* bad : {"", "-", ".", "1e", "1e+", "1.2.3", "0x10", " 1", "1 ", "inf", "1e100001"}) {
    EXPECT_FALSE(Decimal::Parse(bad).has_value()) << bad;
  }
}

TEST(Decimal, AddSubtractMultiplyAreExact) {
  const auto a = *Decimal::FromDouble(0.1), b = *Decimal::FromDouble(0.2);
  EXPECT_EQ((a + b).String(), "0.3");
  // Adding the same values as doubles would give 0.30000000000000004.
  EXPECT_EQ((a + b).ToDouble(), 0.3);
  EXPECT_EQ((a - b).String(), "-0.1");
  EXPECT_EQ((a * b).String(), "0.02");
  EXPECT_EQ((*Decimal::FromDouble(3.0) * a).ToDouble(), 0.3);
  // Past int64, into big integers and back.
  const auto max = Decimal::FromInt(INT64_MAX);
  EXPECT_EQ((max + Decimal::FromInt(1)).String(), "9223372036854775808");
  EXPECT_EQ((Decimal::FromInt(INT64_MIN) - Decimal::FromInt(1)).String(), "-9223372036854775809");
  EXPECT_EQ((max * max).String(), "85070591730234615847396907784232501249");
  EXPECT_EQ(((max + Decimal::FromInt(1)) - Decimal::FromInt(1)).String(), "9223372036854775807");
  // The operands lie 600 places apart, so the sum needs 601 digits and none may be dropped.
  EXPECT_EQ((D("1e300") + D("1e-300")).String(), "1" + std::string(300, '0') + "." + std::string(299, '0') + "1");
  EXPECT_EQ((D("1e-20") * D("1e-30")).String(), "0." + std::string(49, '0') + "1");
}

// The limit counts places after the point, not significant digits: 2/3 ends in 7 at place 16, and
// 4e-17 is under half of the last place, so it becomes 0. Dividing by zero yields 0 rather than an
// error.
TEST(Decimal, DivisionRoundsTo16PlacesHalfAwayFromZero) {
  struct {
    const char *a, *b, *want;
  } const cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"30000", "27648", "1.0850694444444444"},
      {"13824", "27648", "0.5"},
      {"5e-17", "1", "0.0000000000000001"},    // exactly half: away from zero
      {"-5e-17", "1", "-0.0000000000000001"},
      {"4e-17", "1", "0"},
      {"123456789012345678901234567890", "7", "17636684144620811271604938270"},
      {"1", "0", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.a).Div(D(c.b)).String(), c.want) << c.a << " / " << c.b;
  }
  EXPECT_EQ(D("1").Div(D("1e-300")).String(), "1" + std::string(300, '0'));
  EXPECT_EQ(D("1e300").Div(D("3")).String(), std::string(300, '3') + "." + std::string(16, '3'));
}

// Negative places round to the left of the point: 1235 at -1 gives 1240. When the rounding unit
// exceeds the number, half the unit decides: 987654321 is under half of 10^10 and gives 0, but
// INT64_MAX is over half of 10^19 and rounds up to a value that no longer fits int64.
TEST(Decimal, RoundsHalfAwayFromZeroToAnyPlace) {
  struct {
    const char* in;
    int64_t places;
    const char* want;
  } const cases[] = {
      {"1.005", 2, "1.01"},    {"-1.005", 2, "-1.01"},  {"1.0049", 2, "1"},   {"1234", -1, "1230"},
      {"1235", -1, "1240"},    {"-1235", -1, "-1240"},  {"0.5", 0, "1"},      {"-0.5", 0, "-1"},
      {"0.4999", 0, "0"},      {"123.456", 0, "123"},   {"123.456", 5, "123.456"},
      {"987654321", -9, "1000000000"},                  {"987654321", -10, "0"},
      {"9223372036854775807", -18, "9000000000000000000"},
      {"9223372036854775807", -19, "10000000000000000000"},
      {"4999999999999999999", -19, "0"},
      {"123456789012345678901234567.5", 0, "123456789012345678901234568"},
      {"-123456789012345678901234567.49", 0, "-123456789012345678901234567"},
      {"5", -2147483648LL, "0"},
      {"5", 2147483647, "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.in).Round(c.places).String(), c.want) << c.in << " @ " << c.places;
}

TEST(Decimal, ComparesExactly) {
  // Equal only because both enter as the text 0.1; the underlying binary values differ.
  EXPECT_EQ(*Decimal::FromDouble(0.1), *Decimal::FromFloat(0.1f));
  EXPECT_LT(*Decimal::FromDouble(1.0), *Decimal::FromDouble(1.0000000000000002));
  EXPECT_GT(D("1e300"), D("-1e300"));
  EXPECT_LT(D("-1e300"), D("-1e299"));
  EXPECT_EQ(D("1.50"), D("1.5"));
  EXPECT_EQ(Decimal::FromUint(UINT64_MAX), D("18446744073709551615"));
  EXPECT_LT(Decimal::FromInt(INT64_MAX), Decimal::FromUint(UINT64_MAX));
  EXPECT_EQ(D("0"), D("-0.000"));
}

TEST(Decimal, LeavesAsTheNearestDouble) {
  EXPECT_EQ(D("108.50694444444444").ToDouble(), 108.50694444444444);
  EXPECT_EQ(Decimal::FromUint(UINT64_MAX).ToDouble(), 18446744073709551616.0);
  EXPECT_EQ(D("1e400").ToDouble(), INFINITY);
  EXPECT_EQ(D("-1e400").ToDouble(), -INFINITY);
  EXPECT_EQ(D("1e-400").ToDouble(), 0.0);
  // Zero compares equal to negative zero, so only the sign bit shows that a negative value too
  // small for a double keeps its sign.
  EXPECT_TRUE(std::signbit(D("-1e-400").ToDouble()));
  EXPECT_EQ(D("9007199254740993").ToDouble(), 9007199254740992.0);  // ties to even
  EXPECT_EQ(D("123456789012345678901234567890").ToDouble(), 1.2345678901234568e29);
  // Every double comes back as itself.
  std::mt19937_64 rng(7);
  // Random bit patterns reach all magnitudes, subnormals included, and the fixed seed makes a
  // failure repeatable.
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const auto d = Decimal::FromDouble(v);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->ToDouble(), v == 0 ? 0.0 : v) << d->String();
  }
}

}  // namespace
