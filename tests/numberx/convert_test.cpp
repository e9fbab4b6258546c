/*
 * Pins down how loosely typed values turn into strings, floats, integers and booleans, down to the
 * exact error text. Each conversion has a table of inputs with the value or error expected, and
 * one shared checker walks the table. Small adapters give the typed converters and the conversion
 * by declared type the same shape, so that one checker serves them all. The tests share no mutable
 * state and can run in any order.
 */
#include "sdk/utils/numberx/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/sprintf.h"

namespace {

using base::Any;
namespace numberx = sdk::utils::numberx;

// Compared as a whole, so a kind added to or dropped from the message has to be changed here too.
constexpr char kKindError[] =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";

struct Case {
  Any in;
  Any want;
  // Empty means the conversion must succeed and give `want`; otherwise `want` is ignored, which is
  // why the error rows leave it as {}.
  std::string err = "";
};

// A failed ASSERT leaves only this function: the remaining rows of the table are skipped, but the
// calling test goes on to its next table.
template <class Fn>
void CheckAll(const char* what, Fn fn, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s(%T %v)", std::string(what), c.in, c.in));
    base::Result<Any> got = fn(c.in);
    if (!c.err.empty()) {
      // The message is built only when the assertion fails, that is when `got` holds a value, so
      // *got is there to print.
      ASSERT_FALSE(got.ok()) << base::Sprintf("%T %v", *got, *got);
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Checked apart from the value, so that a double 3 where an int64_t 3 is wanted is reported as
    // a wrong type.
    EXPECT_EQ(std::string(base::TypeName(*got)), base::TypeName(c.want));
    EXPECT_EQ(*got, c.want) << base::Sprintf("%v", *got);
  }
}

// T is deduced from the converter passed in. Errors pass through unchanged, and a value is boxed
// in its own type, which lets the checker see what the converter really returned.
template <class T>
auto Wrap(base::Result<T> (*fn)(const Any&)) {
  return [fn](const Any& v) -> base::Result<Any> {
    auto r = fn(v);
    if (!r.ok()) return r.error();
    return Any(*r);
  };
}

// The lambda keeps the pointer, not a copy of the text, so `type` must outlive it; the string
// literals used below do.
auto ByType(const char* type) {
  return [type](const Any& v) { return numberx::GetValueByType(type, v); };
}

// Names match by exact case: "float" is known, "Float" is not.
TEST(FieldType, StringNamesKnownTypesOnly) {
  EXPECT_EQ((numberx::FieldType{"string"}.String()), "string");
  EXPECT_EQ((numberx::FieldType{"boolean"}.String()), "boolean");
  EXPECT_EQ((numberx::FieldType{"integer"}.String()), "integer");
  EXPECT_EQ((numberx::FieldType{"float"}.String()), "float");
  EXPECT_EQ((numberx::FieldType{"Float"}.String()), "UNKNOWN");
  EXPECT_EQ((numberx::FieldType{""}.String()), "UNKNOWN");
}

// Floats come out in plain decimals without an exponent, so 1e21 is written with all its zeros. A
// float keeps its own short form: 0.1f gives "0.1", not the digits of the widened double.
TEST(GetString, EveryKnownKindConvertsAndOthersAreRefused) {
  CheckAll("GetString", Wrap(numberx::GetString),
           {
               {Any("abc"), Any("abc")},
               {Any(int8_t{-5}), Any("-5")},
               {Any(INT64_MIN), Any("-9223372036854775808")},
               {Any(uint64_t{UINT64_MAX}), Any("18446744073709551615")},
               {Any(0.1f), Any("0.1")},
               {Any(1e21), Any("1000000000000000000000")},
               {Any(1e-7), Any("0.0000001")},
               {Any(-2.5), Any("-2.5")},
               {Any(true), Any("1")},
               {Any(false), Any("0")},
               {Any(), {}, "不能转字符串,数据类型未知或错误"},
               {Any(base::Bytes{1}), {}, "不能转字符串,数据类型未知或错误"},
           });
}

// Text that overflows is an error, while "+Inf" spelled out is accepted. UINT64_MAX has no exact
// double and rounds up to 2^64.
TEST(GetFloat, EveryKnownKindConvertsAndOthersAreRefused) {
  CheckAll("GetFloat", Wrap(numberx::GetFloat),
           {
               {Any("1.5e3"), Any(1500.0)},
               {Any("-.5"), Any(-0.5)},
               {Any("+Inf"), Any(std::numeric_limits<double>::infinity())},
               {Any("abc"), {}, "转换值 abc 到 float 错误,strconv.ParseFloat: parsing \"abc\": invalid syntax"},
               {Any("1e400"), {}, "转换值 1e400 到 float 错误,strconv.ParseFloat: parsing \"1e400\": value out of range"},
               {Any(""), {}, "转换值  到 float 错误,strconv.ParseFloat: parsing \"\": invalid syntax"},
               {Any(uint64_t{UINT64_MAX}), Any(18446744073709551616.0)},
               {Any(int16_t{-7}), Any(-7.0)},
               {Any(0.1f), Any(static_cast<double>(0.1f))},
               {Any(true), Any(1.0)},
               {Any(base::AnyMap{}), {}, "不能转浮点数,数据类型未知或错误"},
           });
  // NaN differs from itself, so an equality row in the table could not pass.
  auto nan = numberx::GetFloat(Any("NaN"));
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

// Text must be a whole number, so "4.2" is refused, while the number 3.99 is cut toward zero to 3.
// Out of range, numbers give no error: UINT64_MAX wraps to -1, and NaN and 1e19 become INT64_MIN.
TEST(GetInt, EveryKnownKindConvertsAndOthersAreRefused) {
  CheckAll("GetInt", Wrap(numberx::GetInt),
           {
               {Any("42"), Any(int64_t{42})},
               {Any("-9223372036854775808"), Any(INT64_MIN)},
               {Any("4.2"), {}, "转换值 4.2 到 integer 错误,strconv.ParseInt: parsing \"4.2\": invalid syntax"},
               {Any("9223372036854775808"), {},
                "转换值 9223372036854775808 到 integer 错误,strconv.ParseInt: parsing \"9223372036854775808\": value out "
                "of range"},
               {Any(uint32_t{4294967295u}), Any(int64_t{4294967295})},
               {Any(uint64_t{UINT64_MAX}), Any(int64_t{-1})},
               {Any(3.99), Any(int64_t{3})},
               {Any(-3.99f), Any(int64_t{-3})},
               {Any(NAN), Any(INT64_MIN)},
               {Any(1e19), Any(INT64_MIN)},
               {Any(-9223372036854775808.0), Any(INT64_MIN)},
               {Any(true), Any(int64_t{1})},
               {Any(base::AnyList{}), {}, "不能转整型,数据类型未知或错误"},
           });
}

// The result is an int64_t 1 or 0, not a bool. Text other than "true" and "false" is read as a
// float and compared with zero, so "0.0" gives 0, NaN gives 1 and "TRUE" fails to parse.
TEST(GetBool, EveryKnownKindConvertsAndOthersAreRefused) {
  CheckAll("GetBool", Wrap(numberx::GetBool),
           {
               {Any("true"), Any(int64_t{1})},
               {Any("false"), Any(int64_t{0})},
               {Any("1"), Any(int64_t{1})},
               {Any("0.0"), Any(int64_t{0})},
               {Any("NaN"), Any(int64_t{1})},
               {Any("TRUE"), {}, "转换值 TRUE 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"TRUE\": invalid syntax"},
               {Any(int32_t{-3}), Any(int64_t{1})},
               {Any(uint8_t{0}), Any(int64_t{0})},
               {Any(-0.0), Any(int64_t{0})},
               {Any(NAN), Any(int64_t{1})},
               {Any(0.5f), Any(int64_t{1})},
               {Any(false), Any(int64_t{0})},
               {Any(), {}, "不能转布尔类型,数据类型未知或错误"},
           });
}

TEST(GetValueByType, TheDeclaredTypeChoosesTheConversion) {
  CheckAll("integer", ByType("integer"),
           {
               {Any(3.99), Any(int64_t{3})},
               {Any(-3.99), Any(int64_t{-3})},
               {Any("42"), Any(int64_t{42})},
               {Any("4.2"), {}, "转换值 4.2 到 integer 错误,strconv.ParseInt: parsing \"4.2\": invalid syntax"},
           });
  CheckAll("boolean", ByType("boolean"),
           {
               {Any("1"), Any(int64_t{1})},
               {Any(0.0), Any(int64_t{0})},
           });
  CheckAll("float", ByType("float"), {{Any(int64_t{2}), Any(2.0)}, {Any("x"), {}, "转换值 x 到 float 错误,strconv.ParseFloat: parsing \"x\": invalid syntax"}});
  CheckAll("string", ByType("string"), {{Any(0.1f), Any("0.1")}, {Any(true), Any("1")}});
  // Without a declared type, numbers and booleans become doubles but text stays as it is, where
  // "float" would reject "abc".
  CheckAll("undeclared", ByType(""),
           {
               {Any(int16_t{7}), Any(7.0)},
               {Any(uint64_t{UINT64_MAX}), Any(18446744073709551616.0)},
               {Any(0.1f), Any(static_cast<double>(0.1f))},
               {Any(true), Any(1.0)},
               {Any("abc"), Any("abc")},
               {Any(base::AnyList{Any(1.0)}), {}, kKindError},
               {Any(base::Bytes{1}), {}, kKindError},
               {Any(), {}, kKindError},
           });
  // An unrecognised name acts like no declared type: the integer 5 becomes 5.0 and the text "5" is
  // not parsed.
  CheckAll("unknown", ByType("Integer"), {{Any(int64_t{5}), Any(5.0)}, {Any("5"), Any("5")}});
}

}  // namespace
