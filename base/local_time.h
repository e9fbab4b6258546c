#pragma once
// The local time as text, in the few layouts the driver's output uses. Every place that shows a
// wall-clock time goes through here, so that a layout is written once.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace base {

enum class TimeLayout {
  kDateTime,            // 2006-01-02 15:04:05
  kDateTimeMillis,      // 2006-01-02 15:04:05.000
  kSlashDateTime,       // 2006/01/02 15:04:05, the prefix of the plain standard logger
  kMonthDayTime,        // 01-02 15:04:05
  kMinuteSecondMillis,  // 04:05.000
  kRfc3339,             // 2006-01-02T15:04:05+08:00, or ...T15:04:05Z where the offset is 0
  kFileStamp,           // 200601021504, the period in a rotated log file's name
};

// Milliseconds since the epoch, the time a data point carries.
int64_t NowMillis();

std::string LocalTimeText(TimeLayout layout, std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
// The same, appended: a log line gets its stamp without a text of its own.
void AppendLocalTimeText(std::string& out, TimeLayout layout, std::chrono::system_clock::time_point t);
// The same layouts in UTC, for a clock that is kept in UTC.
std::string UtcTimeText(TimeLayout layout, std::chrono::system_clock::time_point t);
// The fields of a wall-clock time as they stand (as localtime_r gives them), with the milliseconds
// the millisecond layouts show.
std::string WallClockText(TimeLayout layout, const std::tm& fields, int millis = 0);

}  // namespace base
