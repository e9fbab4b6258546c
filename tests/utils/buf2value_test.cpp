/*
 * Checks how raw PLC bytes become typed values: each table row names a type, a bit and the bytes,
 * and Check compares either the decoded value with its exact kind or the exact error text. Tests
 * that follow the read position use a utils::Buffer, since a row shows only the result of a single
 * decode. DATE_AND_TIME depends on the local zone, so its tests run in a fixture that fixes the
 * zone first. The last test covers the BCD-to-text helper by itself.
 */
#include "utils/buf2value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/sprintf.h"
#include "tests/support/zone.h"

namespace {

using base::Any;
using base::Bytes;

// An empty err means that decoding must succeed; otherwise want is not looked at and the failing
// rows leave it as {}. The bit matters for BOOL, and the rows of other types pass 0.
struct DecodeCase {
  const char* type;
  int64_t bit;
  Bytes bytes;
  Any want;              // the value, with its exact kind
  std::string err = "";  // or the error text
};

// The trace names the type, bit and bytes, so a failure inside a loop can be matched to its row. A
// failed ASSERT leaves only this function, and the loop goes on with the next row.
void Check(const DecodeCase& c) {
  SCOPED_TRACE(base::Sprintf("%s bit %d over % x", std::string(c.type), c.bit, c.bytes));
  auto got = utils::Buf2TypeValue(c.type, c.bit, c.bytes);
  if (!c.err.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.err);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The kind is compared by name before the value, so an INT that came back as a 64-bit -2 would
  // fail here with both type names in the message.
  EXPECT_EQ(std::string(base::TypeName(*got)), base::TypeName(c.want));
  EXPECT_EQ(*got, c.want) << base::Sprintf("%v", *got);
}

TEST(Buf2TypeValue, FixedWidthNumbersKeepTheirKind) {
  // Bytes are read high byte first: 00 01 11 70 is 65536 + 4464 = 70000. The same bytes give
  // different values by signedness, ff fe being -2 as INT and 65534 as UINT. Surplus bytes are no
  // error, as the two-byte USINT row shows.
  const DecodeCase cases[] = {
      {"BYTE", 0, {0xff}, Any(uint8_t{255})},
      {"USINT", 0, {0x80, 0x01}, Any(uint8_t{128})},
      {"SINT", 0, {0xff}, Any(int8_t{-1})},
      {"INT", 0, {0xff, 0xfe}, Any(int16_t{-2})},
      {"INT", 0, {0x80, 0x00}, Any(int16_t{-32768})},
      {"UINT", 0, {0xff, 0xfe}, Any(uint16_t{65534})},
      {"WORD", 0, {0x12, 0x34}, Any(uint16_t{0x1234})},
      {"DINT", 0, {0xff, 0xff, 0xff, 0xfe}, Any(int32_t{-2})},
      {"UDINT", 0, {0xff, 0xff, 0xff, 0xfe}, Any(uint32_t{4294967294u})},
      {"DWORD", 0, {0x00, 0x01, 0x11, 0x70}, Any(uint32_t{70000})},
      {"LINT", 0, {0x80, 0, 0, 0, 0, 0, 0, 0}, Any(INT64_MIN)},
      {"ULINT", 0, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, Any(UINT64_MAX)},
      {"LWORD", 0, {0, 0, 0, 0, 0x63, 0xc3, 0x50, 0x10}, Any(uint64_t{1673744400})},
      {"REAL", 0, {0x3f, 0x80, 0x00, 0x00}, Any(1.0f)},
      {"REAL", 0, {0x41, 0x20, 0x00, 0x00}, Any(10.0f)},
      {"REAL", 0, {0x3d, 0xcc, 0xcc, 0xcd}, Any(0.1f)},
      {"REAL", 0, {0xff, 0x80, 0x00, 0x00}, Any(-INFINITY)},
  };
  for (const auto& c : cases) Check(c);
}

TEST(Buf2TypeValue, RealNaNIsReturnedAsIs) {
  // NaN is not equal even to itself, so Check's comparison could not pass; the kind and isnan are
  // tested instead.
  auto got = utils::Buf2TypeValue("REAL", 0, Bytes{0x7f, 0xc0, 0x00, 0x00});
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->Is<float>());
  EXPECT_TRUE(std::isnan(*got->Get<float>()));
}

TEST(Buf2TypeValue, FixedWidthConsumesItsWidthOnly) {
  const Bytes bytes{0xff, 0xfe, 0x12};
  utils::Buffer buf(bytes);
  auto got = utils::Buf2TypeValue("INT", 0, buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Any(int16_t{-2}));
  // Two of the three bytes are used up, and 0x12 is left for the reads below.
  EXPECT_EQ(buf.Len(), 1u);
  // The next read continues at the position; a short read leaves it alone.
  EXPECT_EQ(utils::Buf2TypeValue("INT", 0, buf).error().Text(), utils::kErrUnexpectedEOF);
  EXPECT_EQ(buf.Len(), 1u);
  EXPECT_EQ(*utils::Buf2TypeValue("BYTE", 0, buf), Any(uint8_t{0x12}));
  // Nothing is left now, which is a different error from having some bytes but too few.
  EXPECT_EQ(utils::Buf2TypeValue("BYTE", 0, buf).error().Text(), utils::kErrEOF);
}

TEST(Buf2TypeValue, ShortImagesFailWithEndOfData) {
  // An empty image gives the plain end-of-data error, while one that stops partway, such as 7 of
  // the 8 bytes of a LINT, gives the unexpected one. BYTE can only fail the first way.
  const DecodeCase cases[] = {
      {"INT", 0, {0x01}, {}, utils::kErrUnexpectedEOF},
      {"INT", 0, {}, {}, utils::kErrEOF},
      {"REAL", 0, {0x3f, 0x80, 0x00}, {}, utils::kErrUnexpectedEOF},
      {"LINT", 0, {1, 2, 3, 4, 5, 6, 7}, {}, utils::kErrUnexpectedEOF},
      {"BYTE", 0, {}, {}, utils::kErrEOF},
  };
  for (const auto& c : cases) Check(c);
}

TEST(Buf2TypeValue, BoolReadsOneBitWithoutConsuming) {
  // Bit 0 is the lowest: 0x05 is binary 101, so bits 0 and 2 are set and bit 1 is clear. The
  // result is an int64 of 0 or 1, not a bool. Indexes outside 0 to 7 are refused even if a second
  // byte could hold them, and the error repeats the index in full.
  const DecodeCase cases[] = {
      {"BOOL", 0, {0x05}, Any(int64_t{1})},
      {"BOOL", 1, {0x05}, Any(int64_t{0})},
      {"BOOL", 2, {0x05}, Any(int64_t{1})},
      {"BOOL", 7, {0x80, 0x00}, Any(int64_t{1})},
      {"BOOL", 0, {}, {}, utils::kErrBoolEmpty},
      {"BOOL", 8, {0xff}, {}, base::Sprintf(utils::kErrBoolBitIndex, int64_t{8})},
      {"BOOL", -1, {0xff}, {}, base::Sprintf(utils::kErrBoolBitIndex, int64_t{-1})},
      {"BOOL", INT64_MAX, {0xff}, {}, base::Sprintf(utils::kErrBoolBitIndex, INT64_MAX)},
  };
  for (const auto& c : cases) Check(c);
  const Bytes bytes{0x02};
  utils::Buffer buf(bytes);
  ASSERT_TRUE(utils::Buf2TypeValue("BOOL", 1, buf).ok());
  // The byte stays in the buffer, so further bits can be taken from it; a byte-wide read that came
  // next would see the same byte again.
  EXPECT_EQ(buf.Len(), 1u);
}

TEST(Buf2TypeValue, StringEndsAtItsCurrentLengthAndDropsControlBytes) {
  // The first byte is the maximum length, the second the current one, and text starts at the
  // third. The current length counts raw bytes before control bytes are dropped: with length 3,
  // 'A' 0x0d 'B' gives "AB" and nothing further is pulled in. A header cut to one byte is an empty
  // text, but no bytes at all is an error.
  const DecodeCase cases[] = {
      {"STRING", 0, {0x0a, 0x03, 'A', 'B', 'C', 0, 0, 0}, Any("ABC")},
      {"STRING", 0, {0x0a, 0x00}, Any("")},
      {"STRING", 0, {0x0a}, Any("")},
      {"STRING", 0, {0x0a, 0x03, 'A', 0x0d, 'B'}, Any("AB")},
      // The left-overs of an earlier, longer value behind the current length are not text.
      {"STRING", 0, {0x0a, 0x02, 'H', 'I', 'L', 'L', 'O'}, Any("HI")},
      {"STRING", 0, {0x0a, 0x00, 'A', 'B'}, Any("")},
      // A current length beyond the bytes read ends with them.
      {"STRING", 0, {0x0a, 0x09, 'A', 'B'}, Any("AB")},
      // DEL goes, bytes from 0x80 stay untouched (no character-set conversion).
      {"STRING", 0, {0x0a, 0x04, 'a', 0x7f, 0xc3, 0xa4}, Any("a\xc3\xa4")},
      {"STRING", 0, {}, {}, utils::kErrStringEmpty},
      {"WSTRING", 0, {}, {}, utils::kErrStringEmpty},
  };
  for (const auto& c : cases) Check(c);
}

// 16-bit maximum and current lengths, UTF-16BE characters, published as UTF-8.
TEST(Buf2TypeValue, WStringIsUtf16UpToItsCurrentLength) {
  // Lengths count 16-bit units, so the pair D83D DE00 needs a current length of 2 for its one
  // character; with 1 it is cut and becomes U+FFFD, written EF BF BD. A current length above the
  // maximum is no error, the bytes present end the text, and an odd last byte is dropped. The
  // split literal before "A" is needed because A is a hex digit and would join the escape.
  const DecodeCase cases[] = {
      {"WSTRING", 0, {0x00, 0x0a, 0x00, 0x02, 0x4e, 0x2d, 0x65, 0x87, 0x00, 'A'}, Any("中文")},
      {"WSTRING", 0, {0x00, 0x02, 0x00, 0x02, 0x00, 'A', 0x00, 'B'}, Any("AB")},
      {"WSTRING", 0, {0x00, 0x02, 0x00, 0x00, 0x00, 'A', 0x00, 'B'}, Any("")},
      {"WSTRING", 0, {0x00, 0x0a, 0x00, 0x09, 0x00, 'A', 0x00}, Any("A")},  // ends with the bytes read
      {"WSTRING", 0, {0x00, 0x0a, 0x00, 0x03, 0x00, 'A', 0x00, 0x0d, 0x00, 0x7f}, Any("A")},  // controls dropped
      {"WSTRING", 0, {0x00, 0x02, 0x01, 0x00, 0x00, 0xe4}, Any("\xc3\xa4")},  // 16-bit current length
      {"WSTRING", 0, {0x00, 0x02, 0x00, 0x02, 0xd8, 0x3d, 0xde, 0x00}, Any("\xf0\x9f\x98\x80")},
      // A surrogate without its partner (or cut off by the current length) is no character.
      {"WSTRING", 0, {0x00, 0x02, 0x00, 0x01, 0xd8, 0x3d, 0xde, 0x00}, Any("\xef\xbf\xbd")},
      {"WSTRING", 0, {0x00, 0x02, 0x00, 0x02, 0xde, 0x00, 0x00, 'A'}, Any("\xef\xbf\xbd" "A")},
      {"WSTRING", 0, {0x00, 0x0a, 0x00}, Any("")},  // header cut short
  };
  for (const auto& c : cases) Check(c);
}

TEST(Buf2TypeValue, TimeIsS5Time) {
  // Bits 12 and 13 choose the unit of 10 ms, 100 ms, 1 s or 10 s, and the three low nibbles are
  // decimal digits. 0x2123 is 123 * 1 s = 123000 ms; 0x0fff is (1500 + 150 + 15) * 10 ms = 16650.
  // Unlike the fixed-width numbers, the image must be exactly two bytes, so a longer one is
  // refused as well.
  const DecodeCase cases[] = {
      {"TIME", 0, {0x21, 0x23}, Any(int64_t{123000})},
      {"TIME", 0, {0x00, 0x50}, Any(int64_t{500})},
      {"TIME", 0, {0x10, 0x01}, Any(int64_t{100})},     // base 100 ms
      {"TIME", 0, {0x39, 0x99}, Any(int64_t{9990000})},  // largest valid
      {"TIME", 0, {0xc0, 0x50}, Any(int64_t{500})},      // bits 14 and 15 ignored
      {"TIME", 0, {0x0f, 0xff}, Any(int64_t{16650})},    // nibbles above 9 count their value
      {"TIME", 0, {0x00, 0x50, 0x00, 0x00}, {}, utils::kErrTimeLength},
      {"TIME", 0, {0x00}, {}, utils::kErrTimeLength},
  };
  for (const auto& c : cases) Check(c);
}

TEST(Buf2TypeValue, TimeOfDayIsUtcDatePlusSeconds) {
  // Four BCD bytes give the date and four more an unsigned count of seconds; the result is Unix
  // time. 2023-01-15 is 1673740800, and 0x0e10 adds 3600. The count may exceed one day. In the
  // last row the nibble a is written as "10", so the month and day become "11015": the parser
  // takes 11 and 01 and is left with "5".
  const DecodeCase cases[] = {
      {"TIMEOFDAY", 0, {0x20, 0x23, 0x01, 0x15, 0x00, 0x00, 0x0e, 0x10}, Any(int64_t{1673744400})},
      {"TIMEOFDAY", 0, {0x19, 0x70, 0x01, 0x01, 0xff, 0xff, 0xff, 0xff}, Any(int64_t{4294967295})},
      {"TIMEOFDAY", 0, {0x24, 0x00, 0x02, 0x29, 0, 0, 0, 0}, Any(int64_t{13574563200})},  // leap day
      {"TIMEOFDAY", 0, {0x20, 0x23, 0x01, 0x15, 0, 0, 0}, {}, utils::kErrTimeOfDayLength},
      {"TIMEOFDAY", 0, {0x20, 0x23, 0x13, 0x15, 0, 0, 0, 0}, {}, "parsing time \"20231315\": month out of range"},
      {"TIMEOFDAY", 0, {0x20, 0x23, 0x02, 0x29, 0, 0, 0, 0}, {}, "parsing time \"20230229\": day out of range"},
      {"TIMEOFDAY", 0, {0x20, 0x23, 0x01, 0x00, 0, 0, 0, 0}, {}, "parsing time \"20230100\": day out of range"},
      {"TIMEOFDAY", 0, {0x20, 0x23, 0x1a, 0x15, 0, 0, 0, 0}, {}, "parsing time \"202311015\": extra text: \"5\""},
  };
  for (const auto& c : cases) Check(c);
}

// DATE_AND_TIME is read and printed in the local zone; these run in a fixed zone.
class DateAndTime : public testsupport::ZoneTest {
 protected:
  void SetUp() override {
    ZoneTest::SetUp();
    // UTC has no clock changes, so the expected texts hold on a machine in any zone. A test may
    // call SetZone again for another one.
    SetZone("UTC");
  }
};

TEST_F(DateAndTime, PrintsWallClockWithoutMilliseconds) {
  // The two-digit year is put into the 2000s, so 99 is 2099. Milliseconds are cut, not rounded:
  // the second row has 999 ms and still prints 23:59:59 instead of moving into the next year.
  const DecodeCase cases[] = {
      {"DATE_AND_TIME", 0, {0x23, 0x01, 0x15, 0x13, 0x45, 0x30, 0x12, 0x34}, Any("2023-01-15 13:45:30")},
      {"DATE_AND_TIME", 0, {0x99, 0x12, 0x31, 0x23, 0x59, 0x59, 0x99, 0x97}, Any("2099-12-31 23:59:59")},
      {"DATE_AND_TIME", 0, {0x23, 0x01, 0x15, 0x13, 0x45, 0x30, 0x12}, {}, utils::kErrDateAndTimeLength},
      {"DATE_AND_TIME", 0, {0x23, 0x02, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00}, {},
       "parsing time \"20230230 000000.000\": day out of range"},
      {"DATE_AND_TIME", 0, {0x23, 0x01, 0x15, 0x24, 0x00, 0x00, 0x00, 0x00}, {},
       "parsing time \"20230115 240000.000\": hour out of range"},
      {"DATE_AND_TIME", 0, {0x23, 0x01, 0x15, 0x12, 0x60, 0x00, 0x00, 0x00}, {},
       "parsing time \"20230115 126000.000\": minute out of range"},
      // A nibble above 9 lengthens its group, and the fields no longer line up.
      {"DATE_AND_TIME", 0, {0x23, 0x01, 0x1a, 0x12, 0x00, 0x00, 0x00, 0x00}, {},
       "parsing time \"202301110 120000.000\" as \"20060102 150405.000\": cannot parse \"0 120000.000\" as \" \""},
      // A third millisecond digit above 9 is written as two digits; the second of them ("1") is kept.
      {"DATE_AND_TIME", 0, {0x23, 0x01, 0x15, 0x13, 0x45, 0x30, 0x12, 0xf4}, Any("2023-01-15 13:45:30")},
  };
  for (const auto& c : cases) Check(c);
}

TEST_F(DateAndTime, DaylightSavingGapIsMovedByTheParser) {
  // Without the zone file Berlin's rules would not be applied and the second check could not hold,
  // so the test is skipped.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no time zone data";
  SetZone("Europe/Berlin");
  Check({"DATE_AND_TIME", 0, {0x23, 0x07, 0x01, 0x12, 0x00, 0x00, 0x00, 0x00}, Any("2023-07-01 12:00:00")});
  // On this date Berlin's clocks jump from 02:00 to 03:00, so 02:30 does not exist and comes out
  // one hour later. The July value above shows that an ordinary summer time passes unchanged.
  Check({"DATE_AND_TIME", 0, {0x23, 0x03, 0x26, 0x02, 0x30, 0x00, 0x00, 0x00}, Any("2023-03-26 03:30:00")});
}

TEST(Buf2TypeValue, TypeNamesAreExact) {
  // CHAR, DATE and TOD are names of the S7-1200/1500 types now (iec_types_test.cpp); their letter
  // case matters as much.
  for (const char* type : {"Bool", "int", "Int", "char", "Date", "tod", "DT", " INT", "INT ", ""}) {
    // Eight bytes are enough for the fixed-size types tested above, so a short image cannot be the
    // cause: the name alone is refused. Case and surrounding spaces count, and an empty name is no
    // type either.
    Check({type, 0, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, {}, utils::kErrNoReturnType});
  }
}

TEST(Byte2Bcd2Str, NibblesAsDecimalDigits) {
  // Each nibble is written as a decimal number, so valid BCD gives two characters per byte, but a
  // nibble above 9 gives two of its own: 0x1a is "1" and "10". A longer text than expected is
  // therefore the sign of bad BCD, as in the date errors above.
  EXPECT_EQ(*utils::byte2Bcd2Str(Bytes{0x12, 0x34}), "1234");
  EXPECT_EQ(*utils::byte2Bcd2Str(Bytes{0x1a}), "110");
  EXPECT_EQ(*utils::byte2Bcd2Str(Bytes{0xff}), "1515");
  EXPECT_EQ(utils::byte2Bcd2Str(Bytes{}).error().Text(), utils::kErrBcdEmpty);
}

}  // namespace
