/*
 * Checks how base turns text into integers, booleans and the parts of a decimal number, and what
 * it refuses. Signed integer texts are read twice, with the default syntax and with kPrefixed, so
 * each row shows what the optional syntax changes. Refusal appears in two shapes: ParseInt and
 * ParseUint return a result tested with ok(), while ParseBool and ScanDecimal return an empty
 * optional.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

using base::IntSyntax;

constexpr IntSyntax kPrefixed{.basePrefixes = true, .plusOnUnsigned = true};

TEST(ParseInt, BasePrefixesAreReadOnlyWhenTheSyntaxAllowsThem) {
  struct Case {
    const char* text;
    std::optional<int64_t> plain;     // none: refused
    std::optional<int64_t> prefixed;  // none: refused
  };
  // With prefixes on, a leading 0 means octal: 017 is 1*8 + 7 = 15, and 08 is refused because 8 is
  // no octal digit. A magnitude of 2^63 fits only with a minus sign.
  const Case cases[] = {
      {"0", 0, 0},
      {"017", 17, 15},
      {"0x1F", std::nullopt, 31},
      {"-0X10", std::nullopt, -16},
      {"+0o17", std::nullopt, 15},
      {"0b101", std::nullopt, 5},
      {"08", 8, std::nullopt},
      {"0x", std::nullopt, std::nullopt},
      {"0b2", std::nullopt, std::nullopt},
      {"-0x8000000000000000", std::nullopt, std::numeric_limits<int64_t>::min()},
      {"0x8000000000000000", std::nullopt, std::nullopt},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {"0x_1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto plain = base::ParseInt(c.text, 64);
    const auto prefixed = base::ParseInt(c.text, 64, kPrefixed);
    // The value is read only after ok(), and a refusal becomes nullopt so that it cannot be
    // mistaken for a parsed 0.
    EXPECT_EQ(plain.ok() ? std::optional(*plain) : std::nullopt, c.plain);
    EXPECT_EQ(prefixed.ok() ? std::optional(*prefixed) : std::nullopt, c.prefixed);
  }
  // The two errors keep overflow apart from bad syntax, and both quote the input as given, prefix
  // included.
  EXPECT_EQ(base::ParseInt("0x8000000000000000", 64, kPrefixed).error().Text(),
            "strconv.ParseInt: parsing \"0x8000000000000000\": value out of range");
  EXPECT_EQ(base::ParseInt("0b2", 64, kPrefixed).error().Text(), "strconv.ParseInt: parsing \"0b2\": invalid syntax");
}

TEST(ParseUint, APlusSignIsTakenOnlyWhenTheSyntaxAllowsIt) {
  EXPECT_FALSE(base::ParseUint("+5", 64).ok());
  EXPECT_EQ(*base::ParseUint("+5", 64, kPrefixed), 5u);
  EXPECT_EQ(*base::ParseUint("+0xff", 64, kPrefixed), 255u);
  // Allowing a plus admits exactly one; a minus is refused even before zero.
  for (const char* bad : {"+", "+-5", "-5", "++5", "-0"}) EXPECT_FALSE(base::ParseUint(bad, 64, kPrefixed).ok()) << bad;
  EXPECT_EQ(*base::ParseUint("18446744073709551615", 64, kPrefixed), std::numeric_limits<uint64_t>::max());
}

TEST(ParseBool, EachSetOfWordsAcceptsItsOwnOnly) {
  struct Case {
    const char* text;
    std::optional<bool> platform, yaml;
  };
  const Case cases[] = {
      {"1", true, std::nullopt},       {"t", true, std::nullopt},        {"T", true, std::nullopt},
      {"true", true, true},            {"True", true, true},             {"TRUE", true, true},
      {"0", false, std::nullopt},      {"f", false, std::nullopt},       {"F", false, std::nullopt},
      {"false", false, false},         {"False", false, false},          {"FALSE", false, false},
      {"tRUE", std::nullopt, std::nullopt}, {"yes", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::ParseBool(c.text), c.platform) << c.text;
    EXPECT_EQ(base::ParseBool(c.text, base::TruthWords::kYaml), c.yaml) << c.text;
  }
}

TEST(ScanDecimal, TakesANumberTextApartAndRefusesAnythingElse) {
  const auto t = base::ScanDecimal("-12.50e+3");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->negative);
  // The mantissa text keeps its point and trailing zero but not the sign, so 12.50 counts 4
  // digits, 2 of them after the point.
  EXPECT_EQ(t->mantissa, "12.50");
  EXPECT_EQ(t->digits, 4);
  EXPECT_EQ(t->fractionDigits, 2);
  EXPECT_EQ(t->exponent, 3);

  const auto point = base::ScanDecimal(".5E-2");
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->mantissa, ".5");
  EXPECT_EQ(point->exponent, -2);
  EXPECT_TRUE(base::ScanDecimal("5.").has_value());
  EXPECT_TRUE(base::ScanDecimal("+0").has_value());
  // Far beyond any floating-point range the exponent stops growing rather than overflow.
  EXPECT_GE(base::ScanDecimal("1e99999999999999999999")->exponent, 1'000'000'000);
  EXPECT_EQ(base::ScanDecimal("1e99999999999999999999")->exponent, base::ScanDecimal("1e9999999999")->exponent);

  // The whole text has to be a number: a blank at either end, a second sign or an exponent without
  // digits refuses it.
  for (const char* bad : {"", ".", "-", "1e", "1e+", "e5", "1.2.3", "1x", "+-1", " 1", "1 ", "inf", "0x1"})
    EXPECT_FALSE(base::ScanDecimal(bad).has_value()) << bad;
}

}  // namespace
