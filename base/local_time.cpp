/*
 * Renders clock times as text in a fixed set of layouts. A time point is split into whole seconds
 * and milliseconds, broken into calendar fields in local time or UTC, and written into a small
 * stack buffer; WallClockText enters at the last step with fields the caller already has. The
 * written length travels with the buffer, and the public functions copy exactly that many bytes.
 */
#include "base/local_time.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace base {

// This follows the system clock, so a later call can return a smaller number after the clock is
// set back.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

enum class Zone { kLocal, kUtc };

// The longest text of any layout, and then some.
constexpr std::size_t kTextBytes = 48;

// Writes the text into buf (kTextBytes) and returns its length.
std::size_t FormatWallClock(char* buf, TimeLayout layout, const std::tm& tm, int millis) {
  // n is both the write position and the result, so each piece lands directly behind the one
  // before it.
  std::size_t n = 0;
  auto put = [&](const char* format) { n += std::strftime(buf + n, kTextBytes - n, format, &tm); };
  auto putMillis = [&] { n += static_cast<std::size_t>(std::snprintf(buf + n, kTextBytes - n, ".%03d", millis)); };
  switch (layout) {
    case TimeLayout::kDateTime: put("%Y-%m-%d %H:%M:%S"); break;
    case TimeLayout::kDateTimeMillis:
      put("%Y-%m-%d %H:%M:%S");
      putMillis();
      break;
    case TimeLayout::kSlashDateTime: put("%Y/%m/%d %H:%M:%S"); break;
    case TimeLayout::kMonthDayTime: put("%m-%d %H:%M:%S"); break;
    case TimeLayout::kFileStamp: put("%Y%m%d%H%M"); break;
    case TimeLayout::kMinuteSecondMillis:
      put("%M:%S");
      putMillis();
      break;
    case TimeLayout::kRfc3339: {
      put("%Y-%m-%dT%H:%M:%S");
      // Seconds east of UTC, taken from the fields themselves. An offset of -12600 gives a =
      // 12600, so 3 hours and 210 % 60 = 30 minutes, written as -03:30.
      const long off = tm.tm_gmtoff;
      if (off == 0) {
        // This overwrites the terminator strftime left, so from here on only the returned length
        // marks the end of the text.
        buf[n++] = 'Z';
      } else {
        const long a = off < 0 ? -off : off;
        n += static_cast<std::size_t>(
            std::snprintf(buf + n, kTextBytes - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60));
      }
      break;
    }
  }
  return n;
}

std::size_t FormatTime(char* buf, TimeLayout layout, std::chrono::system_clock::time_point t, Zone zone) {
  // Both values are rounded down, not toward zero, so the difference stays within 0 to 999 even
  // before the epoch: -1 ms gives second -1 and millisecond 999.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (zone == Zone::kUtc) gmtime_r(&tt, &tm);
  else localtime_r(&tt, &tm);
  return FormatWallClock(buf, layout, tm, static_cast<int>(ms - secs * 1000));
}

std::string TimeText(TimeLayout layout, std::chrono::system_clock::time_point t, Zone zone) {
  char buf[kTextBytes];
  return std::string(buf, FormatTime(buf, layout, t, zone));
}

}  // namespace

// No zone conversion happens here; for kRfc3339 the offset shown is whatever tm_gmtoff holds in
// the given fields.
std::string WallClockText(TimeLayout layout, const std::tm& tm, int millis) {
  char buf[kTextBytes];
  return std::string(buf, FormatWallClock(buf, layout, tm, millis));
}

std::string LocalTimeText(TimeLayout layout, std::chrono::system_clock::time_point t) {
  return TimeText(layout, t, Zone::kLocal);
}

void AppendLocalTimeText(std::string& out, TimeLayout layout, std::chrono::system_clock::time_point t) {
  char buf[kTextBytes];
  // FormatTime runs as an argument, so buf is filled before append copies from it.
  out.append(buf, FormatTime(buf, layout, t, Zone::kLocal));
}

std::string UtcTimeText(TimeLayout layout, std::chrono::system_clock::time_point t) {
  return TimeText(layout, t, Zone::kUtc);
}

}  // namespace base
