/*
 * Converts S7-1200/1500 values between big-endian images and typed values or texts. Reading starts
 * at IecValue, which takes exactly type.size bytes from the buffer, and goes on to ValueOf, which
 * chooses by layout and leaves the 12-byte DTL to DtlValue. Writing starts at IecImage, which
 * parses the complete text, checks its range and emits the bytes. Dates and clock times pass
 * through as days since 1970-01-01 and nanoseconds since midnight in both directions. No state is
 * kept between calls, and input that does not fit comes back as an error.
 */
#include "utils/iec_types.h"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "utils/calendar.h"
#include "utils/s7string.h"

namespace utils {
namespace {

constexpr int64_t kMillisPerDay = 86'400'000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerDay = 86'400 * kNanosPerSecond;
constexpr int64_t kDateEpochDays = 7305;  // 1990-01-01, the zero of DATE, in days since 1970-01-01
// These years bound writes only; a DTL that is read may carry any year ValidDate accepts, 0 to
// 9999.
constexpr int64_t kDtlMinYear = 1970, kDtlMaxYear = 2262;
constexpr uint32_t kReplacementChar = 0xfffd;

// What a write of each type must look like, for its error.
constexpr char kFormLReal[] = "有限的数";
constexpr char kFormChar[] = "一个Latin-1字符(U+0000到U+00FF)";
constexpr char kFormWChar[] = "一个U+0000到U+FFFF的字符";
constexpr char kFormDate[] = "日期YYYY-MM-DD,1990-01-01到2169-06-06";
constexpr char kFormTod[] = "时刻hh:mm:ss[.fff]";
constexpr char kFormLTod[] = "时刻hh:mm:ss[.fffffffff]";
constexpr char kFormDtl[] = "时间YYYY-MM-DDThh:mm:ss[.fffffffff],1970年到2262年";
constexpr char kFormLdt[] = "时间YYYY-MM-DDThh:mm:ss[.fffffffff],1970-01-01到2262-04-11";
constexpr char kFormIecTime[] = "32位有符号整数(毫秒)";
constexpr char kFormLTime[] = "64位有符号整数(纳秒)";

uint64_t BigEndian(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

void PutBigEndian(base::Bytes& out, uint64_t v, size_t width) {
  // The highest of the kept bytes goes first: 0x1234 with width 2 shifts by 8, then by 0, and
  // gives 12 34. Bits above the width are dropped by the cast, which negative numbers widened to
  // 64 bits rely on.
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (width - 1 - i))));
}

base::Bytes BigEndianImage(uint64_t v, size_t width) {
  base::Bytes out;
  PutBigEndian(out, v, width);
  return out;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t DaysIn(int64_t month, int64_t year) {
  static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// The month is tested before DaysIn runs, because DaysIn indexes its table with month - 1 and
// would read outside it for 0 or 13.
bool ValidDate(int64_t y, int64_t m, int64_t d) { return y >= 0 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysIn(m, y); }

// --- Texts --------------------------------------------------------------------------------------

std::string DateText(int64_t daysSince1970) {
  const CivilDate d = CivilFromDays(daysSince1970);
  return base::Sprintf("%04d-%02d-%02d", d.year, d.month, d.day);
}

// hh:mm:ss and `digits` fraction digits (3 for milliseconds, 9 for nanoseconds) of a time of day.
std::string ClockText(int64_t nanosOfDay, int digits) {
  const int64_t seconds = nanosOfDay / kNanosPerSecond;
  int64_t fraction = nanosOfDay % kNanosPerSecond;
  // Cuts the nanoseconds down to the wanted digits without rounding, so the seconds already split
  // off stay right. For 3,723,004 ms and 3 digits, 4,000,000 ns becomes 4, is padded to 004, and
  // the text is 01:02:03.004.
  for (int i = digits; i < 9; ++i) fraction /= 10;
  std::string text = base::Sprintf("%02d:%02d:%02d.", seconds / 3600, seconds / 60 % 60, seconds % 60);
  std::string frac = std::to_string(fraction);
  text.append(static_cast<size_t>(digits) - frac.size(), '0');
  return text + frac;
}

std::string DateTimeText(int64_t days, int64_t nanosOfDay) { return DateText(days) + "T" + ClockText(nanosOfDay, 9); }

// A reader of the fixed-width digit groups of the write texts.
struct TextCursor {
  std::string_view s;

  // Consumes exactly n digits or nothing: on failure the text stays where it was, though out may
  // already have been overwritten.
  bool Digits(size_t n, int64_t& out) {
    if (s.size() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
  }
  bool Eat(char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  }
};

// YYYY-MM-DD as days since 1970-01-01.
std::optional<int64_t> ReadDate(TextCursor& c) {
  int64_t y = 0, m = 0, d = 0;
  if (!c.Digits(4, y) || !c.Eat('-') || !c.Digits(2, m) || !c.Eat('-') || !c.Digits(2, d)) return std::nullopt;
  if (!ValidDate(y, m, d)) return std::nullopt;
  return DaysFromCivil(y, m, d);
}

// hh:mm:ss with 0 to maxDigits fraction digits after a point, as nanoseconds since midnight.
std::optional<int64_t> ReadClock(TextCursor& c, int maxDigits) {
  int64_t h = 0, m = 0, s = 0;
  if (!c.Digits(2, h) || !c.Eat(':') || !c.Digits(2, m) || !c.Eat(':') || !c.Digits(2, s)) return std::nullopt;
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  int64_t fraction = 0;
  if (c.Eat('.')) {
    int digits = 0;
    // Stops at the first non-digit or after nine digits. A tenth digit stays in the cursor, and
    // the callers then refuse the text because it was not used up.
    for (int64_t digit = 0; digits < 9 && c.Digits(1, digit); ++digits) fraction = fraction * 10 + digit;
    if (digits == 0 || digits > maxDigits) return std::nullopt;
    // Scales the fraction to nanoseconds, so its digits count from the point: ".5" reads 5 with
    // one digit and becomes 500,000,000.
    for (; digits < 9; ++digits) fraction *= 10;
  }
  return (h * 3600 + m * 60 + s) * kNanosPerSecond + fraction;
}

struct DateTime {
  int64_t days = 0, nanosOfDay = 0;
};

std::optional<int64_t> WholeDate(std::string_view text) {
  TextCursor c{text};
  auto days = ReadDate(c);
  // ReadDate stops after the day, so leftover text such as the "x" in "2024-01-01x" has to be
  // refused here.
  return c.s.empty() ? days : std::nullopt;
}

std::optional<int64_t> WholeClock(std::string_view text, int maxDigits) {
  TextCursor c{text};
  auto nanos = ReadClock(c, maxDigits);
  return c.s.empty() ? nanos : std::nullopt;
}

std::optional<DateTime> WholeDateTime(std::string_view text) {
  TextCursor c{text};
  auto days = ReadDate(c);
  if (!days || !(c.Eat('T') || c.Eat(' '))) return std::nullopt;
  auto nanos = ReadClock(c, 9);
  if (!nanos || !c.s.empty()) return std::nullopt;
  return DateTime{*days, *nanos};
}

// --- Decoding -----------------------------------------------------------------------------------

base::Result<base::Any> DtlValue(std::span<const uint8_t> b) {
  const auto year = static_cast<int64_t>(BigEndian(b.subspan(0, 2)));
  const int64_t month = b[2], day = b[3], hour = b[5], minute = b[6], second = b[7];  // b[4]: weekday
  const auto nanos = static_cast<int64_t>(BigEndian(b.subspan(8, 4)));
  // The nanoseconds fill a uint32, which can hold values above a full second, hence their own
  // limit. The weekday byte is skipped, so a wrong one does not make the value fail.
  if (!ValidDate(year, month, day) || hour > 23 || minute > 59 || second > 59 || nanos >= kNanosPerSecond)
    return base::Errorf(kErrIecValue, "DTL", base::Bytes(b.begin(), b.end()));
  return base::Any(DateTimeText(DaysFromCivil(year, month, day), (hour * 3600 + minute * 60 + second) * kNanosPerSecond + nanos));
}

base::Result<base::Any> ValueOf(const DataType& type, std::span<const uint8_t> b) {
  // A DTL has 12 bytes and would not fit in 64 bits; its raw stays 0 and DtlValue reads the fields
  // from the bytes instead.
  const uint64_t raw = type.size <= 8 ? BigEndian(b) : 0;
  auto bad = [&] { return base::Errorf(kErrIecValue, type.name, base::Bytes(b.begin(), b.end())); };
  switch (type.layout) {
    case Layout::kLReal: return base::Any(std::bit_cast<double>(raw));
    case Layout::kChar: {
      std::string text;
      // Latin-1 codes equal the first 256 Unicode code points, so the byte serves as the code
      // point: 0xE9 becomes é, two bytes in UTF-8.
      AppendUtf8(text, static_cast<uint32_t>(raw));
      return base::Any(std::move(text));
    }
    case Layout::kWChar: {
      std::string text;
      // A surrogate is half of a UTF-16 pair and no character by itself, so it has no valid UTF-8
      // form; U+FFFD takes its place.
      const bool surrogate = raw >= 0xd800 && raw <= 0xdfff;
      AppendUtf8(text, surrogate ? kReplacementChar : static_cast<uint32_t>(raw));
      return base::Any(std::move(text));
    }
    case Layout::kDate: return base::Any(DateText(kDateEpochDays + static_cast<int64_t>(raw)));
    case Layout::kTimeOfDayMs:
      if (raw >= static_cast<uint64_t>(kMillisPerDay)) return bad();
      return base::Any(ClockText(static_cast<int64_t>(raw) * 1'000'000, 3));
    case Layout::kLTimeOfDay:
      if (raw >= static_cast<uint64_t>(kNanosPerDay)) return bad();
      return base::Any(ClockText(static_cast<int64_t>(raw), 9));
    case Layout::kDtl: return DtlValue(b);
    case Layout::kLDateAndTime: {
      const auto nanos = static_cast<int64_t>(raw);
      // Negative counts are refused before the split below, where division and remainder would
      // round toward zero and give a negative time of day.
      if (nanos < 0) return bad();
      return base::Any(DateTimeText(nanos / kNanosPerDay, nanos % kNanosPerDay));
    }
    // The cast to 32 bits brings the sign back: FF FF FF FF arrives as 4294967295 and becomes -1.
    case Layout::kIecTime: return base::Any(static_cast<int32_t>(raw));
    case Layout::kLTime: return base::Any(static_cast<int64_t>(raw));
    default: break;
  }
  return bad();
}

// --- Encoding -----------------------------------------------------------------------------------

base::Result<base::Bytes> DtlImage(std::string_view text) {
  auto t = WholeDateTime(text);
  if (!t) return base::Errorf(kErrIecText, kFormDtl);
  // The parser returns a day count, so the year is worked out again for the range check. That
  // check also keeps days from being negative, which the weekday remainder needs.
  const CivilDate d = CivilFromDays(t->days);
  if (d.year < kDtlMinYear || d.year > kDtlMaxYear) return base::Errorf(kErrIecText, kFormDtl);
  const int64_t seconds = t->nanosOfDay / kNanosPerSecond;
  // Sunday counts as 1: 1970-01-04 is day 3, and (3 + 4) % 7 + 1 gives 1.
  const auto weekday = static_cast<uint8_t>((t->days + 4) % 7 + 1);  // 1970-01-01 was a Thursday (5)
  base::Bytes out;
  PutBigEndian(out, static_cast<uint64_t>(d.year), 2);
  out.insert(out.end(), {static_cast<uint8_t>(d.month), static_cast<uint8_t>(d.day), weekday,
                         static_cast<uint8_t>(seconds / 3600), static_cast<uint8_t>(seconds / 60 % 60),
                         static_cast<uint8_t>(seconds % 60)});
  PutBigEndian(out, static_cast<uint64_t>(t->nanosOfDay % kNanosPerSecond), 4);
  return out;
}

// One UTF-16 code unit of a text that must hold exactly one character, at most `max`.
std::optional<uint16_t> SingleUnit(std::string_view text, uint16_t max) {
  std::vector<uint16_t> units;
  // A character above U+FFFF takes two UTF-16 units, so the size test refuses it along with empty
  // and longer texts.
  if (!Utf16Of(text, units) || units.size() != 1 || units[0] > max) return std::nullopt;
  return units[0];
}

}  // namespace

base::Result<base::Any> IecValue(const DataType& type, Buffer& buf) {
  std::span<const uint8_t> bytes;
  const size_t have = buf.Len();
  // When too few bytes remain, the read position does not move. Once they are taken it stays
  // advanced, even if ValueOf then rejects the value.
  if (!buf.Next(static_cast<size_t>(type.size), bytes)) return base::Errorf(kErrIecLength, type.name, type.size, have);
  return ValueOf(type, bytes);
}

base::Result<base::Bytes> IecImage(const DataType& type, std::string_view text) {
  auto form = [](const char* f) { return base::Errorf(kErrIecText, f); };
  switch (type.layout) {
    case Layout::kLReal: {
      auto f = base::ParseFloat(text, 64);
      // Infinities and NaN are refused on writing, although ValueOf passes them through on
      // reading.
      if (!f.ok() || !std::isfinite(*f)) return form(kFormLReal);
      return BigEndianImage(std::bit_cast<uint64_t>(*f), 8);
    }
    case Layout::kChar: {
      auto unit = SingleUnit(text, 0xff);
      if (!unit) return form(kFormChar);
      return BigEndianImage(*unit, 1);
    }
    case Layout::kWChar: {
      auto unit = SingleUnit(text, 0xffff);
      if (!unit) return form(kFormWChar);
      return BigEndianImage(*unit, 2);
    }
    case Layout::kDate: {
      auto days = WholeDate(text);
      // The day offset has to fit in a uint16: 1990-01-01 gives 0, and 65535 is the last day
      // accepted.
      if (!days || *days < kDateEpochDays || *days - kDateEpochDays > 0xffff) return form(kFormDate);
      return BigEndianImage(static_cast<uint64_t>(*days - kDateEpochDays), 2);
    }
    case Layout::kTimeOfDayMs: {
      auto nanos = WholeClock(text, 3);
      if (!nanos) return form(kFormTod);
      // At most three fraction digits were allowed in, so this division is exact and loses
      // nothing.
      return BigEndianImage(static_cast<uint64_t>(*nanos / 1'000'000), 4);
    }
    case Layout::kLTimeOfDay: {
      auto nanos = WholeClock(text, 9);
      if (!nanos) return form(kFormLTod);
      return BigEndianImage(static_cast<uint64_t>(*nanos), 8);
    }
    case Layout::kDtl: return DtlImage(text);
    case Layout::kLDateAndTime: {
      auto t = WholeDateTime(text);
      constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
      // Tests the limit by division, since the multiplication below could overflow. The last day,
      // 106751, passes up to 23:47:16.854775807; for a later time the quotient drops to 106750 and
      // the text is refused.
      if (!t || t->days < 0 || t->days > (kMax - t->nanosOfDay) / kNanosPerDay) return form(kFormLdt);
      return BigEndianImage(static_cast<uint64_t>(t->days * kNanosPerDay + t->nanosOfDay), 8);
    }
    case Layout::kIecTime: {
      auto ms = base::ParseInt(text, 32);
      if (!ms.ok()) return form(kFormIecTime);
      // A negative number is widened to 64 bits and its low four bytes are kept, which is its
      // 32-bit two's complement: -1 gives FF FF FF FF.
      return BigEndianImage(static_cast<uint64_t>(*ms), 4);
    }
    case Layout::kLTime: {
      auto ns = base::ParseInt(text, 64);
      if (!ns.ok()) return form(kFormLTime);
      return BigEndianImage(static_cast<uint64_t>(*ns), 8);
    }
    default: break;
  }
  // Layouts without a case above, such as kBit or kString, end here with an error that names the
  // type.
  return base::Errorf(kErrIecText, type.name);
}

}  // namespace utils
