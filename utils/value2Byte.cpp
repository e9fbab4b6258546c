/*
 * Encodes a write value for the PLC in two steps: TextOf brings the value to text, then
 * WriteTypeConvert parses that text by the layout FindDataType reports. Number layouts end in
 * BigEndian, while S5TIME, TIMEOFDAY, strings and the remaining types each have an image builder
 * of their own. A builder's failure is mostly wrapped in a message naming the device, value and
 * type. Nothing is kept between calls; the old byte that BOOL needs comes in as an argument.
 */
#include "utils/value2Byte.h"

#include <bit>
#include <cmath>
#include <optional>
#include <string>

#include "base/gofloat.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "logger/logger.h"
#include "utils/calendar.h"
#include "utils/data_types.h"
#include "utils/iec_types.h"
#include "utils/s7string.h"

namespace utils {
namespace {

// The text form every type parses; other kinds have none.
base::Result<std::string> TextOf(const base::Any& value, std::string_view deviceUid) {
  if (const auto* s = value.Get<std::string>()) return *s;
  // Formatting with 32 bits keeps a float's own shortest digits: 0.1f becomes "0.1", not the
  // longer digits of its double value. The positional form has no exponent, so a whole number such
  // as 1e6 can still be parsed for an integer type.
  if (const auto* f = value.Get<float>()) return base::FormatFloat(*f, 'f', -1, 32);
  if (const auto* d = value.Get<double>()) return base::FormatFloat(*d, 'f', -1, 64);
  if (const auto* b = value.Get<bool>()) return std::string(*b ? "true" : "false");
  if (const auto* i = value.Get<int64_t>()) return std::to_string(*i);
  return base::Errorf(kErrValueKind, deviceUid, base::TypeName(value));
}

base::Bytes BigEndian(uint64_t v, size_t width) {
  base::Bytes out(width);
  // Takes the low width bytes, highest first; width must not exceed 8. A negative number arrives
  // in two's complement, so -2 with width 2 gives FF FE.
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  return out;
}

// Unix seconds as the TIMEOFDAY image the decoder reads: the UTC date as packed BCD (YYYYMMDD),
// then the seconds since that midnight as a big-endian uint32. Only the years 0 to 9999 have one.
std::optional<base::Bytes> TimeOfDayImage(int64_t seconds) {
  constexpr int64_t kDay = 86400;
  int64_t days = seconds / kDay, rest = seconds % kDay;
  // Division truncates toward zero, so a time before 1970 needs moving to the day before. For -1,
  // rest becomes 86399 and days -1, which is 1969-12-31, 23:59:59.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  const CivilDate date = CivilFromDays(days);
  // Must precede the packing below, as bcd holds just two decimal digits per byte.
  if (date.year < 0 || date.year > 9999) return std::nullopt;
  auto bcd = [](int64_t v) { return static_cast<uint8_t>((v / 10) << 4 | v % 10); };
  base::Bytes out{bcd(date.year / 100), bcd(date.year % 100), bcd(date.month), bcd(date.day)};
  const base::Bytes count = BigEndian(static_cast<uint64_t>(rest), 4);
  out.insert(out.end(), count.begin(), count.end());
  return out;
}

}  // namespace

base::Result<base::Bytes> S5Time2Byte(int64_t v) {
  int base = 0;
  int64_t count = 0;
  // Negative values land here as well and are refused further down by the length or digit check.
  if (v < 1000) {
    base = 0;  // 10 ms
    count = v / 10;
  } else if (v <= 9999) {
    base = 2;  // 1 s
    count = v / 1000;
  } else if (v <= 9989999) {
    base = 3;  // 10 s
    count = v / 10000;
  } else {
    return base::Error(kErrS5TimeRange);
  }
  std::string digits = std::to_string(count);
  // Counts from zero up have at most three digits (99, 9 or 998 by base), so this catches large
  // negative ones. It also keeps the subtraction in the next line from wrapping around.
  if (digits.size() > 3) return base::Error(kErrS5TimeLength);
  digits.insert(0, 4 - digits.size(), '0');
  uint8_t nibbles[4];
  for (size_t i = 0; i < 4; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return base::Error(kErrS5TimeDigit);  // a minus sign
    nibbles[i] = static_cast<uint8_t>(digits[i] - '0');
  }
  // The padded first digit is 0, which leaves the top nibble free for the base. 1250000 ms has
  // base 3 and count 125, giving 31 25.
  const auto first = static_cast<uint8_t>((nibbles[0] << 4 | nibbles[1]) | base << 4);
  const auto second = static_cast<uint8_t>(nibbles[2] << 4 | nibbles[3]);
  return base::Bytes{first, second};
}

base::Result<base::Bytes> WriteTypeConvert(std::string_view dateType, const base::Any& value, uint8_t oldByte,
                                           uint64_t bitIndex, int64_t amount, std::string_view deviceUid) {
  // A missing value or one of an unsupported kind is reported before the type name is looked up.
  if (value.IsNull()) return base::Error(kErrNoValue);
  auto textOf = TextOf(value, deviceUid);
  if (!textOf.ok()) return textOf.error();
  const std::string& text = *textOf;
  // The message shows the type name passed in here, which may differ from dateType where several
  // names share a layout.
  auto fail = [&](const char* type) { return base::Errorf(kErrConvert, deviceUid, value, type); };
  auto signedOf = [&](int bits, const char* type, size_t width) -> base::Result<base::Bytes> {
    auto n = base::ParseInt(text, bits);
    // ParseInt enforces the range of the given bits, so cutting to width below loses nothing.
    if (!n.ok()) return fail(type);
    return BigEndian(static_cast<uint64_t>(*n), width);
  };

  const DataType* type = FindDataType(dateType);
  if (type == nullptr) return base::Errorf(kErrNoSuchType, deviceUid, dateType);
  switch (type->layout) {
    case Layout::kBit: {
      const std::optional<bool> truth = base::ParseBool(text);
      if (!truth) return fail("BOOL");
      const bool set = *truth;
      // Bit 8 and above address nothing in the byte: the mask is empty and the byte stays as it is.
      const uint8_t mask = bitIndex < 8 ? static_cast<uint8_t>(1u << bitIndex) : 0;
      // Only the addressed bit changes, so the neighbours in the PLC byte survive the write. With
      // oldByte 05 and bitIndex 1, true gives 07 and false leaves 05.
      base::Bytes out{static_cast<uint8_t>(set ? oldByte | mask : oldByte & ~mask)};
      logger::Debugf(kLogBoolConverted, deviceUid, out);
      return out;
    }
    case Layout::kInt8: return signedOf(8, "SINT", 1);
    case Layout::kInt16: return signedOf(16, "INT", 2);
    case Layout::kInt32: return signedOf(32, "DINT", 4);
    case Layout::kInt64: return signedOf(64, "LINT", 8);
    case Layout::kUint8: {
      auto n = base::ParseUint(text, 8);
      if (!n.ok()) return base::Errorf(kErrConvertEither, deviceUid, value, "USINT", "BYTE");
      return BigEndian(*n, 1);
    }
    case Layout::kUint16: {
      auto n = base::ParseUint(text, 16);
      if (!n.ok()) return base::Errorf(kErrConvertCause, deviceUid, value, "UINT", n.error().Text());
      return BigEndian(*n, 2);
    }
    case Layout::kUint32: {
      auto n = base::ParseUint(text, 32);
      if (!n.ok()) return fail("UDINT");
      return BigEndian(*n, 4);
    }
    case Layout::kUint64: {
      auto n = base::ParseUint(text, 64);
      if (!n.ok()) return base::Errorf(kErrConvertEither, deviceUid, value, "ULINT", "LWORD");
      return BigEndian(*n, 8);
    }
    case Layout::kReal: {
      auto f = base::ParseFloat(text, 32);
      // NaN and infinities are no measurement to write to a PLC.
      if (!f.ok() || !std::isfinite(*f)) return fail("REAL");
      // The bit pattern is sent, not the number converted to an integer: 1.5 becomes 3F C0 00 00.
      return BigEndian(std::bit_cast<uint32_t>(static_cast<float>(*f)), 4);
    }
    case Layout::kS5Time: {
      auto ms = base::ParseInt(text, 64);
      if (!ms.ok()) return base::Errorf(kErrConvert, deviceUid, value, dateType);
      // Range and digit errors from S5Time2Byte go back as they are, without the device or value.
      return S5Time2Byte(*ms);
    }
    case Layout::kTimeOfDay: {
      auto seconds = base::ParseInt(text, 64);
      std::optional<base::Bytes> image;
      // Text that is no integer and a date outside the years 0 to 9999 both leave image empty and
      // give the same error.
      if (seconds.ok()) image = TimeOfDayImage(*seconds);
      if (!image) return fail("TIMEOFDAY");
      return std::move(*image);
    }
    case Layout::kString:
    case Layout::kWString: {
      // Both builders check amount themselves; their reason is appended to the message below.
      auto image = type->layout == Layout::kString ? StringImage(text, amount) : WStringImage(text, amount);
      if (!image.ok()) return base::Errorf(kErrConvertCause, deviceUid, value, dateType, image.error().Text());
      return image;
    }
    case Layout::kDateAndTime: break;  // read-only: refused like an unknown name
    default: {
      // Layouts without a case above end up here, so a new one must be known to IecImage or get
      // its own case.
      auto image = IecImage(*type, text);
      if (!image.ok()) return base::Errorf(kErrConvertCause, deviceUid, value, dateType, image.error().Text());
      return image;
    }
  }
  // Reached only through the break for DATE_AND_TIME; the other cases return.
  return base::Errorf(kErrNoSuchType, deviceUid, dateType);
}

}  // namespace utils
