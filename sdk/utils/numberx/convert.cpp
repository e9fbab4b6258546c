/*
 * Coerces a dynamically typed value by visiting the type it holds and picking one conversion for
 * that type at compile time. GetValueByType chooses the getter from the declared type name and
 * wraps its result again; the getters can also be called directly. Failures come back as errors
 * carrying the fixed texts below, and a getter's error passes through GetValueByType unchanged.
 */
#include "sdk/utils/numberx/convert.h"

#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "base/gofloat.h"
#include "base/sprintf.h"
#include "base/strconv.h"

namespace sdk::utils::numberx {
namespace {

constexpr char kErrKind[] =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";
constexpr char kErrString[] = "不能转字符串,数据类型未知或错误";
constexpr char kErrFloat[] = "不能转浮点数,数据类型未知或错误";
constexpr char kErrInt[] = "不能转整型,数据类型未知或错误";
constexpr char kErrBool[] = "不能转布尔类型,数据类型未知或错误";
// The placeholders take the source text, the target type name and the parser's reason, in that
// order.
constexpr char kErrParse[] = "转换值 %s 到 %s 错误,%s";
constexpr char kErrParseBool[] = "转换值 %s 解析浮点到 %s 错误,%s";

// The standard trait counts bool as integral; it is excluded because booleans have branches of
// their own.
template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Truncation toward zero; NaN and values beyond the int64 range give the smallest int64, as the
// platform's float-to-integer conversion does.
int64_t Truncate(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // Written as a negation so that NaN, which fails every comparison, lands here too. The upper
  // bound is exclusive since 2^63 is one more than the largest int64; casting a value outside the
  // range would be undefined behaviour.
  if (!(v >= -kTwo63 && v < kTwo63)) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace

// Returns the matching constant, not a view of name, so the result outlives this object.
std::string_view FieldType::String() const {
  for (std::string_view known : {kFieldString, kFieldBoolean, kFieldInteger, kFieldFloat}) {
    if (name == known) return known;
  }
  return "UNKNOWN";
}

base::Result<base::Any> GetValueByType(std::string_view valueType, const base::Any& v) {
  if (valueType == kFieldString) {
    auto s = GetString(v);
    if (!s.ok()) return s.error();
    return base::Any(std::move(*s));
  }
  if (valueType == kFieldBoolean || valueType == kFieldInteger) {
    // Both getters return int64, which lets them share this branch: a double 2.5 becomes 1 as
    // "boolean" and 2 as "integer".
    auto i = valueType == kFieldBoolean ? GetBool(v) : GetInt(v);
    if (!i.ok()) return i.error();
    return base::Any(*i);
  }
  if (valueType == kFieldFloat) {
    auto f = GetFloat(v);
    if (!f.ok()) return f.error();
    return base::Any(*f);
  }
  // Undeclared type: a text stays a text, every number or boolean becomes a double.
  if (v.Is<std::string>()) return v;
  // Tests the held type, not the value. bool counts as arithmetic, so true passes and ends up as
  // 1.0; other kinds get the error that lists the accepted types instead of GetFloat's.
  const bool numeric = std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return std::is_arithmetic_v<T>;
      },
      v.Value());
  if (!numeric) return base::Error(kErrKind);
  auto f = GetFloat(v);
  if (!f.ok()) return f.error();
  return base::Any(*f);
}

base::Result<std::string> GetString(const base::Any& v) {
  return std::visit(
      [](const auto& x) -> base::Result<std::string> {
        using T = std::decay_t<decltype(x)>;
        // Small integers are promoted to int by to_string, so an int8 of 65 gives "65" and not
        // "A". The bit size given to FormatFloat matters: a float 0.1 prints as "0.1" with 32, but
        // would show its widened digits with 64.
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return std::string(x ? "1" : "0");
        else if constexpr (kIsInteger<T>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, float>) return base::FormatFloat(x, 'f', -1, 32);
        else if constexpr (std::is_same_v<T, double>) return base::FormatFloat(x, 'f', -1, 64);
        else return base::Error(kErrString);
      },
      v.Value());
}

base::Result<double> GetFloat(const base::Any& v) {
  return std::visit(
      [](const auto& x) -> base::Result<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          auto f = base::ParseFloat(x, 64);
          if (!f.ok()) return base::Errorf(kErrParse, x, kFieldFloat, f.error().Text());
          return *f;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0 : 0.0;
        } else if constexpr (std::is_arithmetic_v<T>) {
          // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
          return static_cast<double>(x);
        } else {
          return base::Error(kErrFloat);
        }
      },
      v.Value());
}

base::Result<int64_t> GetInt(const base::Any& v) {
  return std::visit(
      [](const auto& x) -> base::Result<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Parsed straight to an integer, not by way of a double, so a long text number keeps all
          // its digits.
          auto i = base::ParseInt(x, 64);
          if (!i.ok()) return base::Errorf(kErrParse, x, kFieldInteger, i.error().Text());
          return *i;
        } else if constexpr (std::is_same_v<T, bool>) {
          return int64_t{x ? 1 : 0};
        } else if constexpr (kIsInteger<T>) {
          return static_cast<int64_t>(x);  // a uint64 of 2^63 and more wraps to negative
        } else if constexpr (std::is_floating_point_v<T>) {
          // Widening a float to double is exact, so one range check serves both types.
          return Truncate(static_cast<double>(x));
        } else {
          return base::Error(kErrInt);
        }
      },
      v.Value());
}

base::Result<int64_t> GetBool(const base::Any& v) {
  return std::visit(
      [](const auto& x) -> base::Result<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Only these exact lower-case words are matched; other spellings go to the number
          // parser. There "0.0" gives 0 and "2" gives 1.
          if (x == "true") return int64_t{1};
          if (x == "false") return int64_t{0};
          auto f = base::ParseFloat(x, 64);
          if (!f.ok()) return base::Errorf(kErrParseBool, x, kFieldBoolean, f.error().Text());
          return int64_t{*f != 0};  // NaN is not zero
        } else if constexpr (std::is_same_v<T, bool>) {
          return int64_t{x ? 1 : 0};
        } else if constexpr (std::is_arithmetic_v<T>) {
          return int64_t{x != 0};
        } else {
          return base::Error(kErrBool);
        }
      },
      v.Value());
}

}  // namespace sdk::utils::numberx
