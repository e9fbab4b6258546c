/*
 * Checks the bytes WriteTypeConvert produces for a value and a type name, and the exact error text
 * when it refuses. Most tests are tables of EncodeCase rows handed to Check, which makes one call
 * per row and compares either the error or the image. Small helpers build the expected error texts
 * from the same templates the encoder's header offers. The last test sends the encoder's output
 * through Buf2TypeValue, so a change to one side that the other does not follow shows up there.
 */
#include "utils/value2Byte.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/sprintf.h"
#include "utils/buf2value.h"
#include "utils/layout.h"
#include "utils/s7string.h"

namespace {

using base::Any;
using base::Bytes;

// Check passes it to the encoder and the error helpers put it into the expected texts, so both
// must use this one constant.
constexpr char kDev[] = "dev1";

// A row with an empty err expects success and the bytes in want. With err set, want is not looked
// at and is left as {}. The defaults let a row stop after the third or fourth entry when old byte,
// bit and amount do not matter.
struct EncodeCase {
  const char* type;
  Any value;
  Bytes want;
  std::string err = "";
  // The byte a BOOL write starts from; its other bits must survive the write.
  uint8_t oldByte = 0;
  uint64_t bit = 0;
  // For STRING and WSTRING the maximum length in characters or 16-bit units, not the size of the
  // image in bytes.
  int64_t amount = 0;
};

// The ASSERTs in here leave only Check, not the calling test, so a failing row does not stop the
// rows after it. The trace names type, value and options, since the line of a failure is the same
// for each row.
void Check(const EncodeCase& c) {
  SCOPED_TRACE(base::Sprintf("%s %T %v old %x bit %d amount %d", std::string(c.type), c.value, c.value, c.oldByte,
                             c.bit, c.amount));
  auto got = utils::WriteTypeConvert(c.type, c.value, c.oldByte, c.bit, c.amount, kDev);
  if (!c.err.empty()) {
    ASSERT_FALSE(got.ok()) << base::Sprintf("% x", *got);
    EXPECT_EQ(got.error().Text(), c.err);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(base::Sprintf("% x", *got), base::Sprintf("% x", c.want));
}

// value is the text form the encoder derives, not the literal in the row: the double 1e21 appears
// as "1e+21" and 2.0 as "2".
std::string ConvErr(const std::string& value, const char* type) {
  return base::Sprintf(utils::kErrConvert, kDev, value, type);
}

// Numbers go through their text: 300.0 becomes "300" and then 01 2c, while 12.5 stays "12.5" and
// is no integer. Signed types take a leading plus, unsigned ones do not. The error may name
// another type than the one asked for: WORD reports UINT, DWORD reports UDINT, and the BYTE and
// LWORD rows name both types of their pair.
TEST(WriteTypeConvert, IntegersFromTheirTextForm) {
  const EncodeCase cases[] = {
      {"INT", 300.0, {0x01, 0x2c}},
      {"INT", "-2", {0xff, 0xfe}},
      {"INT", "+5", {0x00, 0x05}},
      {"INT", int64_t{-32768}, {0x80, 0x00}},
      {"INT", int64_t{40000}, {}, ConvErr("40000", "INT")},
      {"INT", 12.5, {}, ConvErr("12.5", "INT")},
      {"INT", " 5", {}, ConvErr(" 5", "INT")},
      {"INT", "0x10", {}, ConvErr("0x10", "INT")},
      {"INT", "1_000", {}, ConvErr("1_000", "INT")},
      {"INT", "", {}, ConvErr("", "INT")},
      {"SINT", int64_t{-1}, {0xff}},
      {"SINT", "-128", {0x80}},
      {"SINT", "128", {}, ConvErr("128", "SINT")},
      {"USINT", int64_t{255}, {0xff}},
      {"BYTE", "0", {0x00}},
      {"USINT", int64_t{256}, {}, base::Sprintf(utils::kErrConvertEither, kDev, "256", "USINT", "BYTE")},
      {"BYTE", "+1", {}, base::Sprintf(utils::kErrConvertEither, kDev, "+1", "USINT", "BYTE")},
      {"UINT", "65535", {0xff, 0xff}},
      {"WORD", int64_t{0x1234}, {0x12, 0x34}},
      {"UINT", "-1", {}, "设备资产编号:dev1,写入类型转换失败:-1到UINT:strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"WORD", "65536", {}, "设备资产编号:dev1,写入类型转换失败:65536到UINT:strconv.ParseUint: parsing \"65536\": value out of range"},
      {"DINT", "-2147483648", {0x80, 0x00, 0x00, 0x00}},
      {"DINT", "2147483648", {}, ConvErr("2147483648", "DINT")},
      {"UDINT", int64_t{70000}, {0x00, 0x01, 0x11, 0x70}},
      {"DWORD", "4294967296", {}, ConvErr("4294967296", "UDINT")},
      {"LINT", "-9223372036854775808", {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"LINT", 1e21, {}, ConvErr("1e+21", "LINT")},
      {"ULINT", "18446744073709551615", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"LWORD", "18446744073709551616", {},
       base::Sprintf(utils::kErrConvertEither, kDev, "18446744073709551616", "ULINT", "LWORD")},
  };
  for (const auto& c : cases) Check(c);
}

// The image the decoder reads: the UTC date in BCD, then the seconds of that day.
TEST(WriteTypeConvert, TimeOfDayIsDateAndSecondsOfTheDay) {
  // 1673744400 is 2023-01-15 01:00:00 UTC, so the date digits are 20 23 01 15 and the rest is
  // 3600, or 0e 10. Times before 1970 must round down to the day: -1 is 1969-12-31 with 86399
  // seconds (01 51 7f), not 1970-01-01 with a negative rest. The limits are the years 0000 and
  // 9999, because the date has four year digits.
  const EncodeCase cases[] = {
      {"TIMEOFDAY", int64_t{1673744400}, {0x20, 0x23, 0x01, 0x15, 0x00, 0x00, 0x0e, 0x10}},
      {"TIMEOFDAY", "0", {0x19, 0x70, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"TIMEOFDAY", int64_t{-1}, {0x19, 0x69, 0x12, 0x31, 0x00, 0x01, 0x51, 0x7f}},
      {"TIMEOFDAY", int64_t{253402300799}, {0x99, 0x99, 0x12, 0x31, 0x00, 0x01, 0x51, 0x7f}},  // last second of 9999
      {"TIMEOFDAY", int64_t{-62167219200}, {0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}},  // 0000-01-01
      {"TIMEOFDAY", int64_t{253402300800}, {}, ConvErr("253402300800", "TIMEOFDAY")},  // no 5-digit year
      {"TIMEOFDAY", int64_t{-62167219201}, {}, ConvErr("-62167219201", "TIMEOFDAY")},
      {"TIMEOFDAY", int64_t{INT64_MIN}, {}, ConvErr("-9223372036854775808", "TIMEOFDAY")},
      {"TIMEOFDAY", "x", {}, ConvErr("x", "TIMEOFDAY")},
  };
  for (const auto& c : cases) Check(c);
}

// The two ends of the range differ: a value too small for a single becomes zero without an error,
// while one too large, such as 1e39, is refused rather than written as infinity. 0.1 as a float
// and as a double must give the same image.
TEST(WriteTypeConvert, RealIsNearestSingle) {
  const EncodeCase cases[] = {
      {"REAL", 1.5, {0x3f, 0xc0, 0x00, 0x00}},
      {"REAL", 0.1f, {0x3d, 0xcc, 0xcc, 0xcd}},
      {"REAL", 0.1, {0x3d, 0xcc, 0xcc, 0xcd}},
      {"REAL", "-2.5e1", {0xc1, 0xc8, 0x00, 0x00}},
      {"REAL", int64_t{10}, {0x41, 0x20, 0x00, 0x00}},
      {"REAL", "1e-50", {0x00, 0x00, 0x00, 0x00}},  // too small: zero
      {"REAL", "1e39", {}, ConvErr("1e39", "REAL")},
      {"REAL", 1e300, {}, ConvErr("1e+300", "REAL")},
      {"REAL", "NaN", {}, ConvErr("NaN", "REAL")},
      {"REAL", "inf", {}, ConvErr("inf", "REAL")},
      {"REAL", "1,5", {}, ConvErr("1,5", "REAL")},
  };
  for (const auto& c : cases) Check(c);
}

// The old byte 05 is 0000 0101. Setting bit 1 gives 07, setting bit 7 gives 85, and clearing bit 0
// gives 04. A bit index past 7 returns the old byte without an error. Of the numbers, 1 is
// accepted as a truth value and 2 is not.
TEST(WriteTypeConvert, BoolSetsOrClearsOneBitOfTheOldByte) {
  const EncodeCase cases[] = {
      {"BOOL", true, {0x07}, "", 0x05, 1},
      {"BOOL", "0", {0x04}, "", 0x05, 0},
      {"BOOL", "True", {0x85}, "", 0x05, 7},
      {"BOOL", int64_t{1}, {0x0d}, "", 0x05, 3},
      {"BOOL", "F", {0x01}, "", 0x05, 2},
      {"BOOL", true, {0x05}, "", 0x05, 9},  // no bit 9 in a byte: unchanged
      {"BOOL", false, {0x05}, "", 0x05, 64},
      {"BOOL", 2.0, {}, ConvErr("2", "BOOL"), 0x05, 0},
      {"BOOL", "yes", {}, ConvErr("yes", "BOOL"), 0x05, 0},
  };
  for (const auto& c : cases) Check(c);
}

// length is what the text needs and amount what the string holds, both in the string's own units:
// one emoji in a WSTRING counts as 2.
std::string TooLong(const char* type, const std::string& value, int64_t length, int64_t amount) {
  return base::Sprintf(utils::kErrConvertCause, kDev, value, type, base::Sprintf(utils::kErrStringTooLong, length, amount));
}

// max is the largest amount the type allows: 254 for STRING and 16382 for WSTRING.
std::string BadAmount(const char* type, const std::string& value, int64_t amount, int64_t max) {
  return base::Sprintf(utils::kErrConvertCause, kDev, value, type, base::Sprintf(utils::kErrStringAmount, amount, max));
}

// A string write covers the bytes a read covers: maximum length (the amount), current length,
// the characters, zero padding. A text the string cannot hold is refused whole.
TEST(WriteTypeConvert, StringsAreWrittenInTheS7Layout) {
  // "HI" with amount 5 gives 05 02, the two letters and three zeros. WSTRING uses two bytes for
  // each length and each unit. The amount is checked even for an empty text, so -1 fails with "".
  // The bytes ed a0 80 would spell a lone surrogate, which is not valid UTF-8.
  const EncodeCase cases[] = {
      {"STRING", "WORLD", {0x05, 0x05, 'W', 'O', 'R', 'L', 'D'}, "", 0, 0, 5},
      {"STRING", "HI", {0x05, 0x02, 'H', 'I', 0, 0, 0}, "", 0, 0, 5},
      {"STRING", "", {0x00, 0x00}, "", 0, 0, 0},
      {"STRING", true, {0x04, 0x04, 't', 'r', 'u', 'e'}, "", 0, 0, 4},
      {"STRING", "ABCDEFG", {}, TooLong("STRING", "ABCDEFG", 7, 3), 0, 0, 3},
      {"STRING", "A", {}, TooLong("STRING", "A", 1, 0), 0, 0, 0},
      {"STRING", "A", {}, BadAmount("STRING", "A", 255, 254), 0, 0, 255},
      {"STRING", "", {}, BadAmount("STRING", "", -1, 254), 0, 0, -1},
      {"WSTRING", int64_t{12}, {0x00, 0x02, 0x00, 0x02, 0x00, '1', 0x00, '2'}, "", 0, 0, 2},
      {"WSTRING", "中文", {0x00, 0x03, 0x00, 0x02, 0x4e, 0x2d, 0x65, 0x87, 0x00, 0x00}, "", 0, 0, 3},
      // Beyond the basic plane a character takes two 16-bit units, and the lengths count units.
      {"WSTRING", "\xf0\x9f\x98\x80", {0x00, 0x02, 0x00, 0x02, 0xd8, 0x3d, 0xde, 0x00}, "", 0, 0, 2},
      {"WSTRING", "\xf0\x9f\x98\x80", {}, TooLong("WSTRING", "\xf0\x9f\x98\x80", 2, 1), 0, 0, 1},
      {"WSTRING", "中文", {}, BadAmount("WSTRING", "中文", 16383, 16382), 0, 0, 16383},
      {"WSTRING", "a\xff", {}, base::Sprintf(utils::kErrConvertCause, kDev, "a\xff", "WSTRING", utils::kErrNotUtf8), 0, 0, 5},
      {"WSTRING", "\xed\xa0\x80", {}, base::Sprintf(utils::kErrConvertCause, kDev, "\xed\xa0\x80", "WSTRING", utils::kErrNotUtf8), 0, 0, 5},
  };
  for (const auto& c : cases) {
    Check(c);
    // Ties the image to the layout used for reading: STRING with amount 5 covers 2 + 5 = 7 bytes,
    // WSTRING with amount 3 covers 4 + 2 * 3 = 10. Refused rows have no image to measure.
    if (c.err.empty()) {
      EXPECT_EQ(static_cast<int64_t>(c.want.size()), utils::CoveredBytes(c.type, c.amount)) << c.type;
    }
  }
}

// The first hex digit is the unit and the other three are a BCD count, cut off and not rounded.
// 999 ms is 99 units of 10 ms (00 99), 1500 ms is one unit of 1 s (20 01), and 9989999 ms is 998
// units of 10 s (39 98). 9990000 ms would need count 999 and is refused. -5 cuts to a count of 0
// and passes, -50 does not.
TEST(WriteTypeConvert, TimeIsS5Time) {
  struct {
    int64_t ms;
    Bytes want;
    std::string err;
  } const cases[] = {
      {500, {0x00, 0x50}, ""},       {999, {0x00, 0x99}, ""},       {1000, {0x20, 0x01}, ""},
      {1500, {0x20, 0x01}, ""},      {9999, {0x20, 0x09}, ""},      {10000, {0x30, 0x01}, ""},
      {123000, {0x30, 0x12}, ""},    {9989999, {0x39, 0x98}, ""},   {9990000, {}, utils::kErrS5TimeRange},
      {INT64_MAX, {}, utils::kErrS5TimeRange},
      {-5, {0x00, 0x00}, ""},        {-50, {}, utils::kErrS5TimeDigit},
      {-10000, {}, utils::kErrS5TimeLength}, {INT64_MIN, {}, utils::kErrS5TimeLength},
  };
  for (const auto& c : cases) {
    Check({"TIME", Any(c.ms), c.want, c.err});
    // Calls the S5TIME encoder without the text step, to show that both ways accept and refuse the
    // same values.
    auto direct = utils::S5Time2Byte(c.ms);
    EXPECT_EQ(direct.ok(), c.err.empty()) << c.ms;
  }
  // Fails when the text is read as an integer, before any S5TIME rule applies, hence the general
  // conversion error.
  Check({"TIME", "1.5", {}, ConvErr("1.5", "TIME")});
}

// The kind is judged before the value: 5 would fit an INT, yet as int32 or uint64 it is refused,
// and a list or raw bytes are refused even for STRING. The error gives the kind under its Go-style
// name, such as []uint8.
TEST(WriteTypeConvert, RefusesMissingValuesKindsAndTypes) {
  const EncodeCase cases[] = {
      {"INT", Any(), {}, utils::kErrNoValue},
      {"INT", Any(int32_t{5}), {}, base::Sprintf(utils::kErrValueKind, kDev, "int32")},
      {"INT", Any(uint64_t{5}), {}, base::Sprintf(utils::kErrValueKind, kDev, "uint64")},
      {"STRING", Any(base::AnyList{}), {}, base::Sprintf(utils::kErrValueKind, kDev, "[]interface {}")},
      {"STRING", Any(Bytes{1}), {}, base::Sprintf(utils::kErrValueKind, kDev, "[]uint8")},
      {"DATE_AND_TIME", int64_t{1}, {}, "设备资产编号:dev1,writeTypeConvertFromString无相应类型:DATE_AND_TIME"},
      {"int", int64_t{1}, {}, "设备资产编号:dev1,writeTypeConvertFromString无相应类型:int"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(WriteTypeConvert, ReadsTheBitIndexAndAmountOfAnOp) {
  // A type local to this test, so the overload can rely only on the member names BitIndex and
  // Amount. The two defaults differ, so mixing them up would change the results below.
  struct Op {
    uint64_t BitIndex = 1;
    int64_t Amount = 2;
  };
  auto bit = utils::WriteTypeConvert("BOOL", Any(true), 0x00, Op{}, kDev);
  ASSERT_TRUE(bit.ok());
  // Bit 1 of an empty byte is 02; using the amount as the bit index would give 04.
  EXPECT_EQ(*bit, Bytes{0x02});
  auto text = utils::WriteTypeConvert("STRING", Any("A"), 0x00, Op{}, kDev);
  ASSERT_TRUE(text.ok());
  // Amount 2 gives maximum length 2, current length 1, the letter and one padding byte.
  EXPECT_EQ(*text, (Bytes{0x02, 0x01, 'A', 0x00}));
}

// Every type the encoder writes, the decoder reads back as the value written.
TEST(WriteTypeConvert, RoundTripsThroughTheDecoder) {
  // in and out are separate because the decoder publishes the kind of the type, not the kind that
  // was written: a double -3.25 comes back as a float. They may also differ in value where the
  // image is coarser, as with 123000 ms, which returns as 120000.
  struct {
    const char* type;
    Any in;
    Any out;
    int64_t amount = 0;
  } const cases[] = {
      {"BYTE", int64_t{200}, uint8_t{200}},
      {"USINT", "7", uint8_t{7}},
      {"SINT", int64_t{-100}, int8_t{-100}},
      {"INT", int64_t{-12345}, int16_t{-12345}},
      {"UINT", int64_t{54321}, uint16_t{54321}},
      {"WORD", "65535", uint16_t{65535}},
      {"DINT", int64_t{-2000000000}, int32_t{-2000000000}},
      {"UDINT", "4000000000", uint32_t{4000000000u}},
      {"DWORD", int64_t{0x12345678}, uint32_t{0x12345678}},
      {"LINT", int64_t{INT64_MIN}, int64_t{INT64_MIN}},
      {"ULINT", "18446744073709551615", UINT64_MAX},
      {"LWORD", "81985529216486895", uint64_t{0x0123456789abcdef}},
      {"REAL", 0.1f, 0.1f},
      {"REAL", -3.25, -3.25f},
      {"TIME", int64_t{500}, int64_t{500}},
      {"TIME", int64_t{9000}, int64_t{9000}},
      {"TIME", int64_t{123000}, int64_t{120000}},  // whole units of 10 s only
      {"TIMEOFDAY", int64_t{1673744400}, int64_t{1673744400}},
      {"TIMEOFDAY", int64_t{-86401}, int64_t{-86401}},
      {"TIMEOFDAY", 253402300799.0, int64_t{253402300799}},
      {"STRING", "WORLD", Any("WORLD"), 10},
      {"STRING", "", Any(""), 3},
      {"WSTRING", "中文 ok", Any("中文 ok"), 8},
      {"WSTRING", "\xf0\x9f\x98\x80", Any("\xf0\x9f\x98\x80"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s %v", std::string(c.type), c.in));
    auto bytes = utils::WriteTypeConvert(c.type, c.in, 0, 0, c.amount, kDev);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    // Only the image is passed on, without the amount, so a string has to carry its own lengths.
    // "WORLD" written with amount 10 must come back without the padding.
    auto back = utils::Buf2TypeValue(c.type, 0, *bytes);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, c.out) << base::Sprintf("%v", *back);
  }
  // BOOL needs a loop of its own, because the bit index has to be given to the reader as well.
  for (uint64_t bit = 0; bit < 8; ++bit) {
    auto set = utils::WriteTypeConvert("BOOL", Any(true), 0x00, bit, 0, kDev);
    ASSERT_TRUE(set.ok());
    for (int64_t probe = 0; probe < 8; ++probe) {
      // Reading back each of the eight positions shows that the write set its own bit and no
      // neighbour. The decoder publishes a BOOL as an int64 0 or 1.
      EXPECT_EQ(*utils::Buf2TypeValue("BOOL", probe, *set), Any(int64_t{probe == static_cast<int64_t>(bit)}));
    }
  }
}

}  // namespace
