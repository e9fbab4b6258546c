/*
 * Checks the conversions that need no PLC: error numbers to texts, BCD digits, day counts, date
 * fields and big-endian values in a byte buffer. Each test feeds literal bytes or numbers and
 * compares with results worked out by hand. The tests share no state and may run in any order.
 * Dates are compared as UTC time points, which the Utc helper builds. Where a field does not fit
 * the buffer, the tests fix what is left behind: a zero time, an unchanged destination or an
 * unchanged buffer.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "s7/errors.h"
#include "s7/helper.h"

namespace {

using namespace std::chrono;

// Numbers without an entry still give a text that carries them in decimal, and negative codes are
// looked up too.
TEST(ErrorText, KnownCodesHaveTheirTextAndOthersSayUnknown) {
  EXPECT_EQ(s7::ErrorText(0), "OK");
  EXPECT_EQ(s7::ErrorText(5), "CLI : Unknown error (5)");
  EXPECT_EQ(s7::ErrorText(-5), "TCP : Error receiving Data");
  EXPECT_EQ(s7::ErrorText(0x400000), "CLI : too may items (>20) in multi read/write");
  EXPECT_EQ(s7::ErrorText(0x30000), "ISO : Invalid PDU received");
  EXPECT_EQ(s7::ErrorText(0x2700000), "CLI : Function not implemented");
}

// The argument is class * 256 + code, so class D2 with code 09 is 0xD209. A result of 0 is no
// proof of success: 0xD605 and 0x000A are errors that map to it as well.
TEST(CPUError, MapsReturnCodesAndClassCodePairs) {
  EXPECT_EQ(s7::CPUError(0xD209), 0xC00000);
  EXPECT_EQ(s7::CPUError(0xD605), 0);
  EXPECT_EQ(s7::CPUError(0x000A), 0);
  EXPECT_EQ(s7::CPUError(0x0005), 0x900000);
  EXPECT_EQ(s7::CPUError(0x0004), 0x2300000);
  EXPECT_EQ(s7::ErrorText(s7::CPUError(0x8500)), "CPU : total data exceeds the PDU size");
}

// A pair without a table text shows its combined number in decimal: 0x12 and 0x34 give 0x1234 =
// 4660.
TEST(S7Error, TextCarriesTableMessageOrCode) {
  EXPECT_EQ((s7::S7Error{0xD2, 0x09}.Error()), "S7: exception (block doesn’t exist)'");
  EXPECT_EQ((s7::S7Error{0x12, 0x34}.Error()), "S7: exception (UNKNOWN ERROR: 4660)'");
  EXPECT_EQ((s7::S7Error{0, 0}.Error()), "S7: exception (UNKNOWN ERROR: 0)'");
}

// Each half of the byte is one decimal digit: 0x59 is 5 * 10 + 9. One byte therefore covers 0 to
// 99, the range of the loop.
TEST(Bcd, EncodeAndDecodeAreInverseForTwoDigits) {
  EXPECT_EQ(s7::decodeBcd(0x59), 59);
  EXPECT_EQ(s7::decodeBcd(0x00), 0);
  EXPECT_EQ(s7::encodeBcd(59), 0x59);
  EXPECT_EQ(s7::encodeBcd(7), 0x07);
  for (int v = 0; v < 100; ++v) EXPECT_EQ(s7::decodeBcd(s7::encodeBcd(v)), v);
}

// Day 0 is the first day itself. 1984 is a leap year with 366 days, so day 365 is still its last
// one.
TEST(SiemensTimestamp, CountsDaysFromTheFirstOfJanuary1984) {
  EXPECT_EQ(s7::siemensTimestamp(0), "01.01.1984");
  EXPECT_EQ(s7::siemensTimestamp(1), "02.01.1984");
  EXPECT_EQ(s7::siemensTimestamp(365), "31.12.1984");
  EXPECT_EQ(s7::siemensTimestamp(366), "01.01.1985");
}

system_clock::time_point Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) + milliseconds(ms);
}

TEST(DateTime, GetDecodesBcdFieldAsUtc) {
  // AA and BB are guards around the field, which starts at 1. The milliseconds are three digits,
  // 12 and the upper half of 34, so 123; the last digit is the weekday, which does not enter the
  // result.
  const std::array<uint8_t, 10> b = {0xAA, 0x24, 0x03, 0x15, 0x13, 0x45, 0x30, 0x12, 0x34, 0xBB};
  EXPECT_EQ(s7::Helper{}.GetDateTimeAt(b, 1), Utc(2024, 3, 15, 13, 45, 30, 123));
  // The year has two digits: 95 is read as 1995, while 24 above is 2024.
  const std::array<uint8_t, 8> old = {0x95, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(s7::Helper{}.GetDateTimeAt(old, 0), Utc(1995, 1, 1, 0, 0, 0, 0));
  // A field that does not fit gives the zero time, and nothing is read past the end.
  EXPECT_EQ(s7::Helper{}.GetDateTimeAt(b, 3), system_clock::time_point{});
  EXPECT_EQ(s7::Helper{}.GetDateTimeAt(b, -1), system_clock::time_point{});
}

TEST(DateTime, SetWritesBcdFieldWithSundayZero) {
  std::array<uint8_t, 8> b{};
  s7::Helper{}.SetDateTimeAt(b, 0, Utc(2024, 3, 17, 8, 9, 10, 456), seconds(0));
  // 456 ms are stored as 45 and the upper half of 60; the lower half is the weekday, 0 for Sunday.
  EXPECT_EQ(b, (std::array<uint8_t, 8>{0x24, 0x03, 0x17, 0x08, 0x09, 0x10, 0x45, 0x60}));
  // The calendar fields are those of the given zone: 23:30 UTC on Saturday is Sunday at +02:00.
  s7::Helper{}.SetDateTimeAt(b, 0, Utc(2024, 3, 16, 23, 30, 0, 7), hours(2));
  EXPECT_EQ(b, (std::array<uint8_t, 8>{0x24, 0x03, 0x17, 0x01, 0x30, 0x00, 0x00, 0x70}));
  s7::Helper{}.SetDateTimeAt(b, 0, Utc(1999, 12, 31, 23, 59, 59, 999), seconds(0));
  // The last byte holds the third digit 9 and weekday 5, a Friday.
  EXPECT_EQ(b, (std::array<uint8_t, 8>{0x99, 0x12, 0x31, 0x23, 0x59, 0x59, 0x99, 0x95}));
  // Round trip through the reader.
  EXPECT_EQ(s7::Helper{}.GetDateTimeAt(b, 0), Utc(1999, 12, 31, 23, 59, 59, 999));
  // Seven bytes cannot hold the field, so nothing at all is written, not even the part that would
  // fit.
  std::array<uint8_t, 7> small{};
  s7::Helper{}.SetDateTimeAt(small, 0, Utc(2024, 1, 1, 0, 0, 0, 0), seconds(0));
  EXPECT_EQ(small, (std::array<uint8_t, 7>{}));
}

// Fields hands the members over in order, and the reader takes them from the buffer without gaps:
// A from bytes 0 and 1, B from 2 to 5. Changing that order changes the layout that is read.
struct Pair {
  uint16_t A = 0;
  int32_t B = 0;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("a", s.A);
    v("b", s.B);
  }
};

TEST(GetValueAt, ValuesArraysAndRecordsAreReadBigEndian) {
  const std::array<uint8_t, 10> b = {0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFE, 0x41, 0x20, 0x00, 0x00};
  s7::Helper h;
  uint16_t u16 = 0;
  h.GetValueAt(b, 0, u16);
  EXPECT_EQ(u16, 0x1234);
  int32_t i32 = 0;
  h.GetValueAt(b, 2, i32);
  EXPECT_EQ(i32, -2);
  float f = 0;
  h.GetValueAt(b, 6, f);
  EXPECT_EQ(f, 10.0f);
  std::array<uint8_t, 2> arr{};
  h.GetValueAt(b, 1, arr);
  EXPECT_EQ(arr, (std::array<uint8_t, 2>{0x34, 0xFF}));
  Pair p;
  h.GetValueAt(b, 0, p);
  EXPECT_EQ(p.A, 0x1234);
  EXPECT_EQ(p.B, -2);

  // Too few bytes: the destination keeps its value and the failure goes to standard output.
  testing::internal::CaptureStdout();
  uint64_t big = 7;
  // From 4 there are 6 of the 8 bytes needed, which gives "unexpected EOF"; from 10 there are
  // none, which gives "EOF".
  h.GetValueAt(b, 4, big);
  h.GetValueAt(b, 10, u16);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(big, 7u);
  EXPECT_EQ(out, "s7: GetValueAt failed: unexpected EOF\ns7: GetValueAt failed: EOF\n");
}

}  // namespace
