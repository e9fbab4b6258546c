/*
 * Checks the text produced by base::Sprintf, base::Sprintln and base::FormatFloat against the
 * forms Go prints. Scalars run through a table of finished strings, while records, lists and maps
 * are compared one by one, with Inner describing its members to the formatter through Fields. The
 * last test calls FormatFloat directly, where format letter, precision -1 and bit size choose the
 * digits.
 */
#include "base/sprintf.h"

#include <gtest/gtest.h>

#include "base/gofloat.h"

namespace {

struct Inner {
  std::string Name;
  int64_t Count = 0;
  // Self is deduced, so the same walk serves const and mutable records. The visitor gets
  // lower-case keys, yet %+v is expected to print Name and Count.
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("name", s.Name);
    v("count", s.Count);
  }
};

TEST(Sprintf, GoVerbsOnScalars) {
  struct Case {
    std::string got, want;
  };
  // 0xab is 171 in the %v list, and 1 and 3 show that hex pads each byte to two digits.
  const base::Bytes bytes{1, 0xab, 3};
  const Case cases[] = {
      {base::Sprintf("%s=%d", std::string("a"), int64_t{-5}), "a=-5"},
      {base::Sprintf("%v %v", true, uint16_t{7}), "true 7"},
      {base::Sprintf("%x %X", int64_t{255}, 255), "ff FF"},
      {base::Sprintf("% x", bytes), "01 ab 03"},
      {base::Sprintf("%x", bytes), "01ab03"},
      {base::Sprintf("%v", bytes), "[1 171 3]"},
      {base::Sprintf("%02x", 5), "05"},
      {base::Sprintf("%f", 1.5), "1.500000"},
      {base::Sprintf("%.2f", 2.345), "2.35"},
      {base::Sprintf("%v", 0.1f), "0.1"},
      {base::Sprintf("%v", 1e6), "1e+06"},
      {base::Sprintf("%v", 123456.0), "123456"},
      {base::Sprintf("%v", 1e-5), "1e-05"},
      {base::Sprintf("100%%"), "100%"},
      {base::Sprintf("%T %T %T", 1.0, std::string(), base::Any{}), "float64 string <nil>"},
      {base::Sprintf("%T", base::Any(uint16_t{1})), "uint16"},
      {base::Sprintf("%d"), "%!d(MISSING)"},
      {base::Sprintf("%d", std::string("x")), "%!d(string=x)"},
      {base::Sprintf("a", 1), "a%!(EXTRA int32=1)"},
      {base::Sprintf("%v", base::Error()), "<nil>"},
      {base::Sprintf("%v", base::Error("boom")), "boom"},
      {base::Sprintf("%5d|%-3s|", 42, std::string("a")), "   42|a  |"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, RecordsListsAndMaps) {
  Inner in{"x", 3};
  EXPECT_EQ(base::Sprintf("%v", in), "{x 3}");
  EXPECT_EQ(base::Sprintf("%+v", in), "{Name:x Count:3}");
  base::AnyMap m{{"b", base::Any(int64_t{2})}, {"a", base::Any(std::string("s"))}};
  EXPECT_EQ(base::Sprintf("%v", base::Any(m)), "map[a:s b:2]");
  EXPECT_EQ(base::Sprintf("%v", std::vector<Inner>{in, in}), "[{x 3} {x 3}]");
  // Unlike Go's Sprintln, the expected text has no newline at the end.
  EXPECT_EQ(base::Sprintln("a", int64_t{1}, true), "a 1 true");
}

TEST(FormatFloat, MatchesGoShortestForms) {
  EXPECT_EQ(base::FormatFloat(1e21, 'f', -1, 64), "1000000000000000000000");
  EXPECT_EQ(base::FormatFloat(0.000001, 'f', -1, 64), "0.000001");
  EXPECT_EQ(base::FormatFloat(1e21, 'e', -1, 64), "1e+21");
  EXPECT_EQ(base::FormatFloat(0.1f, 'f', -1, 32), "0.1");
  // Widening 0.1f keeps its binary value, so 64 bits need 17 digits where 32 bits need one.
  EXPECT_EQ(base::FormatFloat(static_cast<double>(0.1f), 'f', -1, 64), "0.10000000149011612");
  EXPECT_EQ(base::FormatFloat(-0.0, 'f', -1, 64), "-0");
  EXPECT_EQ(base::FormatFloat(123.456, 'e', -1, 64), "1.23456e+02");
}

}  // namespace
