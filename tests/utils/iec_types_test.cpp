// The S7-1200/1500 types through the decoder and the encoder: each image reads as its published
// value, that value writes back as the same image, and bad images, lengths and write values fail
// with a text that says what the type takes.

#include "utils/iec_types.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/sprintf.h"
#include "utils/buf2value.h"
#include "utils/value2Byte.h"

namespace {

using base::Any;
using base::Bytes;

// Handed to each write as the device number. The refused writes expect it back inside the error
// text, so the call and the expected text must use the same constant.
constexpr char kDev[] = "dev1";

// One row drives both directions: the decoder must turn image into value, and the encoder must
// turn value back into image. An image whose value cannot restore it, such as a lone surrogate in
// a WCHAR, does not belong in this table.
struct RoundTripCase {
  const char* type;
  Bytes image;
  Any value;  // published with this exact kind, and written back as this value
};

// One image per type, read and written the same way (default amounts: the type's size).
const RoundTripCase kRoundTrips[] = {
    {"LREAL", {0x3f, 0xf8, 0, 0, 0, 0, 0, 0}, Any(1.5)},
    {"LREAL", {0xc0, 0x5e, 0xdd, 0x2f, 0x1a, 0x9f, 0xbe, 0x77}, Any(-123.456)},
    {"CHAR", {0x41}, Any(std::string("A"))},
    {"CHAR", {0xe4}, Any(std::string("\xc3\xa4"))},  // Latin-1 a-umlaut, published as UTF-8
    {"CHAR", {0x00}, Any(std::string(1, '\0'))},
    {"WCHAR", {0x20, 0xac}, Any(std::string("\xe2\x82\xac"))},  // the euro sign
    {"WCHAR", {0x00, 0x41}, Any(std::string("A"))},
    {"DATE", {0x00, 0x00}, Any(std::string("1990-01-01"))},
    {"DATE", {0x2f, 0x23}, Any(std::string("2023-01-15"))},
    {"DATE", {0xff, 0xff}, Any(std::string("2169-06-06"))},
    {"TOD", {0x02, 0xf3, 0xc5, 0x8a}, Any(std::string("13:45:30.250"))},
    {"TIME_OF_DAY", {0x05, 0x26, 0x5b, 0xff}, Any(std::string("23:59:59.999"))},
    {"LTOD", {0x00, 0x00, 0x2d, 0x0c, 0x28, 0xf4, 0xf6, 0x80}, Any(std::string("13:45:30.250000000"))},
    {"DTL", {0x07, 0xe7, 0x01, 0x0f, 0x01, 0x0d, 0x2d, 0x1e, 0x0e, 0xe6, 0xb2, 0x80},  // a Sunday: weekday 1
     Any(std::string("2023-01-15T13:45:30.250000000"))},
    {"DTL", {0x07, 0xb2, 0x01, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0}, Any(std::string("1970-01-01T00:00:00.000000000"))},
    {"LDT", {0x17, 0x3a, 0x7f, 0x6f, 0xef, 0x08, 0xf6, 0x80}, Any(std::string("2023-01-15T13:45:30.250000000"))},
    {"LDT", {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, Any(std::string("2262-04-11T23:47:16.854775807"))},
    {"IEC_TIME", {0xff, 0xff, 0xfa, 0x24}, Any(int32_t{-1500})},
    {"IEC_TIME", {0x7f, 0xff, 0xff, 0xff}, Any(int32_t{2147483647})},
    {"LTIME", {0xff, 0xff, 0xff, 0xff, 0xa6, 0x97, 0xd1, 0x00}, Any(int64_t{-1500000000})},
    {"S5TIME", {0x30, 0x12}, Any(int64_t{120000})},  // the base the encoder chooses: 10 s
};

// Reads first, then writes what was read. For example DATE 2f 23 is 12067 days after 1990-01-01,
// which is 2023-01-15, and TOD 02 f3 c5 8a is 49530250 ms, which is 13:45:30.250. S5TIME 30 12 has
// base digit 3 (10 s) and count 012, so 120000 ms.
TEST(IecTypes, EachImageReadsAsItsValueAndWritesBackTheSameBytes) {
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(base::Sprintf("%s % x", std::string(c.type), c.image));
    auto value = utils::Buf2TypeValue(c.type, 0, c.image);
    // An ASSERT leaves the whole test function, so the rows after a failing one are not run. It
    // has to come before *value, which needs a good result.
    ASSERT_TRUE(value.ok()) << value.error().Text();
    // The kind is compared by name apart from the value, so an int64 published where an int32 is
    // due shows up as two readable type names.
    EXPECT_EQ(std::string(base::TypeName(*value)), base::TypeName(c.value));
    EXPECT_EQ(*value, c.value) << base::Sprintf("%v", *value);
    // The entry supplies the amount for the write below and is used without a check, so a type
    // added to the table must be one that FindDataType knows.
    const auto* type = utils::FindDataType(c.type);
    // A write value arrives as JSON: a number as a double or an int64, never an int32.
    const Any written = c.value.Is<int32_t>() ? Any(int64_t{*c.value.Get<int32_t>()}) : c.value;
    // Passes the type's own size as the amount, where the other tests here pass 0. Together they
    // show that these fixed-size types take both. Old byte and bit index are 0 because no BOOL is
    // in the table.
    auto image = utils::WriteTypeConvert(c.type, written, 0, 0, type->size, kDev);
    ASSERT_TRUE(image.ok()) << image.error().Text();
    // Both images are turned into hex text, so that a mismatch prints the bytes in the notation of
    // the table.
    EXPECT_EQ(base::Sprintf("% x", *image), base::Sprintf("% x", c.image));
  }
}

// Inputs that are accepted but are not the form a read publishes, hence one direction only. A
// fraction is filled up on the right: "13:45:30.25" means 250 ms and gives 02 f3 c5 8a, while
// "13:45:30" gives 02 f3 c4 90, which is 250 less.
TEST(IecTypes, WritesAcceptTheOtherForms) {
  const struct {
    const char* type;
    Any value;
    Bytes want;
  } cases[] = {
      {"LREAL", Any(int64_t{3}), {0x40, 0x08, 0, 0, 0, 0, 0, 0}},
      {"LREAL", Any(std::string("1e300")), {0x7e, 0x37, 0xe4, 0x3c, 0x88, 0x00, 0x75, 0x9c}},
      {"TOD", Any(std::string("13:45:30")), {0x02, 0xf3, 0xc4, 0x90}},
      {"TOD", Any(std::string("13:45:30.25")), {0x02, 0xf3, 0xc5, 0x8a}},
      {"LTOD", Any(std::string("00:00:00.000000001")), {0, 0, 0, 0, 0, 0, 0, 1}},
      {"DTL", Any(std::string("2023-01-15 13:45:30")),  // a blank for the T, no fraction
       {0x07, 0xe7, 0x01, 0x0f, 0x01, 0x0d, 0x2d, 0x1e, 0, 0, 0, 0}},
      {"DTL", Any(std::string("2024-02-29T00:00:00")), {0x07, 0xe8, 0x02, 0x1d, 0x05, 0, 0, 0, 0, 0, 0, 0}},
      {"IEC_TIME", Any(2000.0), {0x00, 0x00, 0x07, 0xd0}},
      {"LTIME", Any(std::string("+1")), {0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s %v", std::string(c.type), c.value));
    // Amount 0 still yields the full image, for instance twelve bytes for a DTL.
    auto image = utils::WriteTypeConvert(c.type, c.value, 0, 0, 0, kDev);
    ASSERT_TRUE(image.ok()) << image.error().Text();
    EXPECT_EQ(base::Sprintf("% x", *image), base::Sprintf("% x", c.want));
  }
}

// Most rows sit just past a limit. 2169-06-06 is day 65535, the last that two bytes hold, so
// 2169-06-07 must fail. The LDT row ending in 808 is 2^63 ns, one more than a signed 64-bit number
// holds. A TOD with four fraction digits is finer than its millisecond unit.
TEST(IecTypes, ValuesOutsideTheTypeAreRefusedNamingTheForm) {
  const struct {
    const char* type;
    Any value;
    // The description of the accepted form, compared word for word as part of the error text.
    // Rewording it in the encoder means changing it here too.
    const char* form;
  } cases[] = {
      {"LREAL", Any(std::string("inf")), "有限的数"},
      {"LREAL", Any(std::string("1e400")), "有限的数"},
      {"CHAR", Any(std::string("AB")), "一个Latin-1字符(U+0000到U+00FF)"},
      {"CHAR", Any(std::string("")), "一个Latin-1字符(U+0000到U+00FF)"},
      {"CHAR", Any(std::string("\xe2\x82\xac")), "一个Latin-1字符(U+0000到U+00FF)"},
      {"WCHAR", Any(std::string("\xf0\x9f\x98\x80")), "一个U+0000到U+FFFF的字符"},  // needs two UTF-16 units
      {"WCHAR", Any(std::string("\xff")), "一个U+0000到U+FFFF的字符"},              // not UTF-8
      {"DATE", Any(std::string("1989-12-31")), "日期YYYY-MM-DD,1990-01-01到2169-06-06"},
      {"DATE", Any(std::string("2169-06-07")), "日期YYYY-MM-DD,1990-01-01到2169-06-06"},
      {"DATE", Any(std::string("2023-02-29")), "日期YYYY-MM-DD,1990-01-01到2169-06-06"},
      {"DATE", Any(std::string("2023-1-15")), "日期YYYY-MM-DD,1990-01-01到2169-06-06"},
      {"DATE", Any(int64_t{12067}), "日期YYYY-MM-DD,1990-01-01到2169-06-06"},
      {"TOD", Any(std::string("24:00:00")), "时刻hh:mm:ss[.fff]"},
      {"TOD", Any(std::string("12:00:00.0001")), "时刻hh:mm:ss[.fff]"},
      {"TOD", Any(std::string("12:00:00.")), "时刻hh:mm:ss[.fff]"},
      {"LTOD", Any(std::string("12:60:00")), "时刻hh:mm:ss[.fffffffff]"},
      {"DTL", Any(std::string("1969-12-31T23:59:59")), "时间YYYY-MM-DDThh:mm:ss[.fffffffff],1970年到2262年"},
      {"DTL", Any(std::string("2023-01-15T13:45:30Z")), "时间YYYY-MM-DDThh:mm:ss[.fffffffff],1970年到2262年"},
      {"LDT", Any(std::string("2262-04-11T23:47:16.854775808")), "时间YYYY-MM-DDThh:mm:ss[.fffffffff],1970-01-01到2262-04-11"},
      {"IEC_TIME", Any(std::string("2147483648")), "32位有符号整数(毫秒)"},
      {"IEC_TIME", Any(1.5), "32位有符号整数(毫秒)"},
      {"LTIME", Any(std::string("1s")), "64位有符号整数(纳秒)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s %v", std::string(c.type), c.value));
    auto image = utils::WriteTypeConvert(c.type, c.value, 0, 0, 0, kDev);
    ASSERT_FALSE(image.ok()) << base::Sprintf("% x", *image);
    // The expected text is nested: the form goes into kErrIecText, and that becomes the cause
    // inside kErrConvertCause, after the device, the value and the type.
    EXPECT_EQ(image.error().Text(), base::Sprintf(utils::kErrConvertCause, kDev, c.value, std::string(c.type),
                                                  base::Sprintf(utils::kErrIecText, c.form)));
  }
}

// Two kinds of failure: an image shorter than the type, reported with the needed and the present
// byte count, and a full image that stands for no real value, reported with its bytes in hex. The
// DTL rows try month 13 (0d) and 29 February 2023 (02 1d), so the day is checked against the month
// and the year.
TEST(IecTypes, ShortImagesAndImpossibleValuesFailToRead) {
  const struct {
    const char* type;
    Bytes image;
    std::string err;
  } cases[] = {
      {"LREAL", {0x3f, 0xf8, 0, 0}, "LREAL读取字节长度错误:需要8字节,只有4字节"},
      {"DTL", {0x07, 0xe7, 0x01, 0x0f, 0x01, 0x0d, 0x2d, 0x1e}, "DTL读取字节长度错误:需要12字节,只有8字节"},
      {"CHAR", {}, "CHAR读取字节长度错误:需要1字节,只有0字节"},
      {"TOD", {0x05, 0x26, 0x5c, 0x00}, "TOD值无效:05 26 5c 00"},  // 24:00:00.000
      {"LTOD", {0x00, 0x00, 0x4e, 0x94, 0x91, 0x4f, 0x00, 0x00}, "LTOD值无效:00 00 4e 94 91 4f 00 00"},
      {"DTL", {0x07, 0xe7, 0x0d, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0}, "DTL值无效:07 e7 0d 01 01 00 00 00 00 00 00 00"},
      {"DTL", {0x07, 0xe7, 0x02, 0x1d, 0x01, 0, 0, 0, 0, 0, 0, 0}, "DTL值无效:07 e7 02 1d 01 00 00 00 00 00 00 00"},
      {"DTL", {0x07, 0xe7, 0x01, 0x01, 0x01, 0, 0, 0, 0x3b, 0x9a, 0xca, 0x00},
       "DTL值无效:07 e7 01 01 01 00 00 00 3b 9a ca 00"},  // a whole second of nanoseconds
      {"LDT", {0x80, 0, 0, 0, 0, 0, 0, 0}, "LDT值无效:80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s % x", std::string(c.type), c.image));
    auto value = utils::Buf2TypeValue(c.type, 0, c.image);
    ASSERT_FALSE(value.ok()) << base::Sprintf("%v", *value);
    EXPECT_EQ(value.error().Text(), c.err);
  }
}

TEST(IecTypes, ReadConsumesTheTypesSizeAndLeavesTheRest) {
  const Bytes bytes{0x2f, 0x23, 0x00, 0x41};
  // A Buffer keeps its read position between calls, so two reads in a row can take neighbouring
  // values from it.
  utils::Buffer buf(bytes);
  EXPECT_EQ(*utils::Buf2TypeValue("DATE", 0, buf), Any(std::string("2023-01-15")));
  EXPECT_EQ(*utils::Buf2TypeValue("WCHAR", 0, buf), Any(std::string("A")));
  // Two bytes for the DATE and two for the WCHAR use up all four. A read that took too many or too
  // few would already have spoiled the second value.
  EXPECT_EQ(buf.Len(), 0u);
}

// d8 00 is the first half of a UTF-16 pair with no second half, so it has no UTF-8 form. The
// result ef bf bd is U+FFFD, which keeps the published text valid UTF-8.
TEST(IecTypes, LoneSurrogateReadsAsReplacementCharacter) {
  EXPECT_EQ(*utils::Buf2TypeValue("WCHAR", 0, Bytes{0xd8, 0x00}), Any(std::string("\xef\xbf\xbd")));
}

TEST(IecTypes, SpecifiedTimeStaysTheS5TimeWordAndNamesAreCaseSensitive) {
  // Base digit 2 is 1 s and the BCD count is 123, so 123 s.
  EXPECT_EQ(*utils::Buf2TypeValue("TIME", 0, Bytes{0x21, 0x23}), Any(int64_t{123000}));
  // These four bytes would be 2000 ms as an IEC_TIME. Under the name TIME the length alone makes
  // them fail.
  EXPECT_EQ(utils::Buf2TypeValue("TIME", 0, Bytes{0, 0, 0x07, 0xd0}).error().Text(), utils::kErrTimeLength);
  // Eight bytes are enough for an LREAL, so it is the spelling of the name that fails here, not
  // the length.
  EXPECT_EQ(utils::Buf2TypeValue("lreal", 0, Bytes(8)).error().Text(), utils::kErrNoReturnType);
  EXPECT_EQ(utils::Buf2TypeValue("DT", 0, Bytes(8)).error().Text(), utils::kErrNoReturnType);
  // An S5TIME refusal uses the plain conversion text without a cause, and it names the type as the
  // caller wrote it, not TIME.
  EXPECT_EQ(utils::WriteTypeConvert("S5TIME", Any(std::string("x")), 0, 0, 0, kDev).error().Text(),
            base::Sprintf(utils::kErrConvert, kDev, Any(std::string("x")), "S5TIME"));
}

}  // namespace
