#include "utils/buf2value.h"

#include <bit>
#include <ctime>
#include <vector>

#include "base/local_time.h"
#include "base/sprintf.h"
#include "utils/calendar.h"
#include "utils/iec_types.h"
#include "utils/s7string.h"

namespace utils {
namespace {

uint64_t BigEndian(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// Reads a fixed-width big-endian number from the read position.
base::Error ReadFixed(Buffer& buf, size_t width, uint64_t& out) {
  std::span<const uint8_t> bytes;
  if (!buf.Next(width, bytes)) return base::Error(buf.Len() == 0 ? kErrEOF : kErrUnexpectedEOF);
  out = BigEndian(bytes);
  return {};
}

// Packed BCD as decimal digits: the high nibble, then the low one; 10 to 15 give two digits.
template <class Out>
void AppendBcd(Out& out, std::span<const uint8_t> b) {
  static constexpr const char* kNibble[16] = {"0", "1", "2",  "3",  "4",  "5",  "6",  "7",
                                              "8", "9", "10", "11", "12", "13", "14", "15"};
  for (uint8_t x : b) {
    out += kNibble[x >> 4];
    out += kNibble[x & 0x0f];
  }
}

// A short text on the stack for the date texts built from BCD (at most 33 characters).
class ShortText {
 public:
  void operator+=(char c) {
    if (size_ < sizeof data_) data_[size_++] = c;
  }
  void operator+=(const char* s) {
    for (; *s != '\0'; ++s) *this += *s;
  }
  std::string_view View() const { return {data_, size_}; }

 private:
  char data_[48];
  size_t size_ = 0;
};

// --- Date and time texts -------------------------------------------------------------------------
// The two texts built from BCD are read with fixed layouts, year-month-day and then, for
// DATE_AND_TIME, "hhmmss.fff" after a blank. Errors read like the platform's time parser's:
//   parsing time "20231315": month out of range
//   parsing time "2023011 5" as "20060102": extra text: " 5"

enum class Elem { kYear, kMonth, kDay, kBlank, kHour, kMinute, kSecond, kMillis };

struct TimeLayout {
  std::string_view text;
  std::span<const Elem> elems;
};

constexpr Elem kDateElems[] = {Elem::kYear, Elem::kMonth, Elem::kDay};
constexpr Elem kDateTimeElems[] = {Elem::kYear,   Elem::kMonth,  Elem::kDay,    Elem::kBlank,
                                   Elem::kHour,   Elem::kMinute, Elem::kSecond, Elem::kMillis};
constexpr TimeLayout kDateLayout{"20060102", kDateElems};
constexpr TimeLayout kDateTimeLayout{"20060102 150405.000", kDateTimeElems};

const char* ElemText(Elem e) {
  switch (e) {
    case Elem::kYear: return "2006";
    case Elem::kMonth: return "01";
    case Elem::kDay: return "02";
    case Elem::kBlank: return " ";
    case Elem::kHour: return "15";
    case Elem::kMinute: return "04";
    case Elem::kSecond: return "05";
    case Elem::kMillis: return ".000";
  }
  return "";
}

struct TimeFields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, millis = 0;
};

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Two digits, or (when not fixed) one digit not followed by another.
bool Number(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool Digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

base::Error ParseTime(std::string_view value, const TimeLayout& layout, TimeFields& f) {
  auto cannot = [&](Elem e, std::string_view rest) {
    return base::Errorf("parsing time %q as %q: cannot parse %q as %q", value, layout.text, rest, ElemText(e));
  };
  auto range = [&](const char* what) { return base::Errorf("parsing time %q: %s out of range", value, what); };
  std::string_view s = value;
  for (Elem e : layout.elems) {
    const std::string_view hold = s;
    bool ok = true;
    switch (e) {
      case Elem::kYear:
        ok = s.size() >= 4 && Digits(s.substr(0, 4), f.year);
        if (ok) s.remove_prefix(4);
        break;
      case Elem::kMonth:
        ok = Number(s, true, f.month);
        if (ok && (f.month < 1 || f.month > 12)) return range("month");
        break;
      case Elem::kDay: ok = Number(s, true, f.day); break;  // checked against the month at the end
      case Elem::kBlank:
        // A blank of the layout matches a run of blanks.
        if (!s.empty() && s[0] != ' ') return cannot(e, s);
        while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
        break;
      case Elem::kHour:
        ok = Number(s, false, f.hour);
        if (ok && f.hour > 23) return range("hour");
        break;
      case Elem::kMinute:
        ok = Number(s, true, f.minute);
        if (ok && f.minute > 59) return range("minute");
        break;
      case Elem::kSecond:
        ok = Number(s, true, f.second);
        if (ok && f.second > 59) return range("second");
        break;
      case Elem::kMillis:
        ok = s.size() >= 4 && s[0] == '.' && Digits(s.substr(1, 3), f.millis);
        if (ok) s.remove_prefix(4);
        break;
    }
    if (!ok) return cannot(e, hold);
  }
  if (!s.empty()) return base::Errorf("parsing time %q: extra text: %q", value, s);
  if (f.day < 1 || f.day > DaysIn(f.month, f.year)) return range("day");
  return {};
}

base::Result<base::Any> TimeOfDay(std::span<const uint8_t> b) {
  if (b.size() != 8) return base::Error(kErrTimeOfDayLength);
  auto date = byte2Bcd2Str(b.subspan(0, 4));
  if (!date.ok()) return date.error();
  TimeFields f;
  if (auto err = ParseTime(*date, kDateLayout, f)) return err;
  const auto count = static_cast<int64_t>(BigEndian(b.subspan(4, 4)));
  return base::Any(DaysFromCivil(f.year, f.month, f.day) * 86400 + count);
}

// The local time of wall-clock fields, resolved as the platform's time library does: take the
// zone offset in force at the fields read as UTC; if that offset is not in force at the instant it
// gives (a zone transition lies between), use the offset in force at that instant instead. A
// wall-clock time that exists comes back unchanged; one in a daylight-saving gap is moved.
bool LocalTime(const TimeFields& f, std::tm& out) {
  const int64_t wall = DaysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  std::time_t t = static_cast<std::time_t>(wall);
  if (localtime_r(&t, &out) == nullptr) return false;
  const long first = out.tm_gmtoff;
  t = static_cast<std::time_t>(wall - first);
  if (localtime_r(&t, &out) == nullptr) return false;
  if (out.tm_gmtoff == first) return true;
  t = static_cast<std::time_t>(wall - out.tm_gmtoff);
  return localtime_r(&t, &out) != nullptr;
}

base::Result<base::Any> DateAndTime(std::span<const uint8_t> b) {
  if (b.size() != 8) return base::Error(kErrDateAndTimeLength);
  ShortText text;
  text += "20";
  AppendBcd(text, b.subspan(0, 3));
  text += ' ';
  AppendBcd(text, b.subspan(3, 3));
  text += '.';
  AppendBcd(text, b.subspan(6, 1));
  // The third millisecond digit is the high nibble of byte 7, written as a BCD byte of its own
  // (0x0N) whose second character is that digit; the low nibble is the day of the week.
  ShortText third;
  const uint8_t high = b[7] >> 4;
  AppendBcd(third, std::span<const uint8_t>(&high, 1));
  text += third.View()[1];
  TimeFields f;
  if (auto err = ParseTime(text.View(), kDateTimeLayout, f)) return err;
  std::tm local{};
  if (!LocalTime(f, local)) {
    local.tm_year = f.year - 1900;
    local.tm_mon = f.month - 1;
    local.tm_mday = f.day;
    local.tm_hour = f.hour;
    local.tm_min = f.minute;
    local.tm_sec = f.second;
  }
  return base::Any(base::WallClockText(base::TimeLayout::kDateTime, local));
}

template <class T>
base::Result<base::Any> Fixed(Buffer& buf) {
  uint64_t raw = 0;
  if (auto err = ReadFixed(buf, sizeof(T), raw)) return err;
  if constexpr (std::is_same_v<T, float>) return base::Any(std::bit_cast<float>(static_cast<uint32_t>(raw)));
  else return base::Any(static_cast<T>(raw));
}

}  // namespace

base::Result<std::string> byte2Bcd2Str(std::span<const uint8_t> b) {
  if (b.empty()) return base::Error(kErrBcdEmpty);
  std::string out;
  out.reserve(b.size() * 2);
  AppendBcd(out, b);
  return out;
}

base::Result<int64_t> byte2STime(std::span<const uint8_t> b) {
  if (b.size() != 2) return base::Error(kErrTimeLength);
  static constexpr int64_t kBaseMillis[] = {10, 100, 1000, 10000};
  const unsigned word = static_cast<unsigned>(b[0]) << 8 | b[1];
  const int64_t base = kBaseMillis[(word >> 12) & 0x3];
  const int64_t count = ((word >> 8) & 0xf) * 100 + ((word >> 4) & 0xf) * 10 + (word & 0xf);
  return count * base;
}

base::Result<base::Any> Buf2TypeValue(const DataType* type, int64_t bitIndex, Buffer& buf) {
  if (type == nullptr) return base::Error(kErrNoReturnType);
  switch (type->layout) {
    case Layout::kBit:
      if (buf.Len() == 0) return base::Error(kErrBoolEmpty);
      if (bitIndex < 0 || bitIndex > 7) return base::Errorf(kErrBoolBitIndex, bitIndex);
      return base::Any(static_cast<int64_t>((buf.Unread()[0] >> bitIndex) & 1));
    case Layout::kInt8: return Fixed<int8_t>(buf);
    case Layout::kUint8: return Fixed<uint8_t>(buf);
    case Layout::kInt16: return Fixed<int16_t>(buf);
    case Layout::kUint16: return Fixed<uint16_t>(buf);
    case Layout::kInt32: return Fixed<int32_t>(buf);
    case Layout::kUint32: return Fixed<uint32_t>(buf);
    case Layout::kInt64: return Fixed<int64_t>(buf);
    case Layout::kUint64: return Fixed<uint64_t>(buf);
    case Layout::kReal: return Fixed<float>(buf);
    case Layout::kString:
    case Layout::kWString:
      if (buf.Len() == 0) return base::Error(kErrStringEmpty);
      return base::Any(type->layout == Layout::kString ? StringText(buf.Unread()) : WStringText(buf.Unread()));
    case Layout::kS5Time: {
      auto ms = byte2STime(buf.Unread());
      if (!ms.ok()) return ms.error();
      return base::Any(*ms);
    }
    case Layout::kTimeOfDay: return TimeOfDay(buf.Unread());
    case Layout::kDateAndTime: return DateAndTime(buf.Unread());
    default: return IecValue(*type, buf);
  }
  return base::Error(kErrNoReturnType);
}

base::Result<base::Any> Buf2TypeValue(std::string_view tagType, int64_t bitIndex, Buffer& buf) {
  return Buf2TypeValue(FindDataType(tagType), bitIndex, buf);
}

base::Result<base::Any> Buf2TypeValue(const DataType* type, int64_t bitIndex, std::span<const uint8_t> bytes) {
  Buffer buf(bytes);
  return Buf2TypeValue(type, bitIndex, buf);
}

base::Result<base::Any> Buf2TypeValue(std::string_view tagType, int64_t bitIndex, std::span<const uint8_t> bytes) {
  return Buf2TypeValue(FindDataType(tagType), bitIndex, bytes);
}

}  // namespace utils
