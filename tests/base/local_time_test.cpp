/*
 * Checks the text of one fixed instant in each layout, under time zones the tests set themselves,
 * so that results do not depend on the machine. The local functions must follow the zone in force
 * at the call, while the UTC one must ignore it.
 */
#include "base/local_time.h"

#include <gtest/gtest.h>

#include "tests/support/zone.h"

namespace {

using base::TimeLayout;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// These run in a fixed zone; the machine's own is put back afterwards.
using LocalTimeText = testsupport::ZoneTest;

// 2023-01-15 13:45:30.042 UTC
const system_clock::time_point kInstant{milliseconds(1673790330042)};

TEST_F(LocalTimeText, EveryLayoutShowsTheWallClockOfTheZone) {
  // In this zone notation the sign is reversed: CST-8 is eight hours ahead of UTC, so 13:45:30
  // reads 21:45:30.
  SetZone("CST-8");
  struct Case {
    TimeLayout layout;
    const char* text;
  };
  const Case cases[] = {
      {TimeLayout::kDateTime, "2023-01-15 21:45:30"},
      {TimeLayout::kDateTimeMillis, "2023-01-15 21:45:30.042"},
      {TimeLayout::kSlashDateTime, "2023/01/15 21:45:30"},
      {TimeLayout::kMonthDayTime, "01-15 21:45:30"},
      {TimeLayout::kMinuteSecondMillis, "45:30.042"},
      {TimeLayout::kRfc3339, "2023-01-15T21:45:30+08:00"},
      {TimeLayout::kFileStamp, "202301152145"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::LocalTimeText(c.layout, kInstant), c.text);
    std::string line = "time=";
    // Appending must keep the text already in the string.
    base::AppendLocalTimeText(line, c.layout, kInstant);
    EXPECT_EQ(line, std::string("time=") + c.text);
  }
}

TEST_F(LocalTimeText, Rfc3339WritesZForUtcAndMinutesOfOddOffsets) {
  SetZone("UTC0");
  EXPECT_EQ(base::LocalTimeText(TimeLayout::kRfc3339, kInstant), "2023-01-15T13:45:30Z");
  // Behind UTC by three and a half hours: 13:45 becomes 10:15, and the offset is written with a
  // minus.
  SetZone("NST+3:30");
  EXPECT_EQ(base::LocalTimeText(TimeLayout::kRfc3339, kInstant), "2023-01-15T10:15:30-03:30");
}

TEST_F(LocalTimeText, UtcTextIgnoresTheLocalZone) {
  SetZone("CST-8");
  EXPECT_EQ(base::UtcTimeText(TimeLayout::kDateTimeMillis, kInstant), "2023-01-15 13:45:30.042");
}

TEST_F(LocalTimeText, MillisecondsBeforeTheEpochCountUpFromTheEarlierSecond) {
  SetZone("UTC0");
  // One millisecond before the epoch belongs to second -1 with 999 ms; rounding toward zero would
  // give second 0 and a negative fraction.
  const system_clock::time_point before{milliseconds(-1)};
  EXPECT_EQ(base::UtcTimeText(TimeLayout::kDateTimeMillis, before), "1969-12-31 23:59:59.999");
}

}  // namespace
