/*
 * Converts between S7 date fields and system time, using day counts from 1970-01-01 as the common
 * form. Reading decodes the BCD bytes and turns the date into days; writing splits a time into
 * days and time of day, then encodes each part. Neither direction throws for a field that does not
 * fit.
 */
#include "s7/helper.h"

#include <cstdio>
#include <ctime>

namespace s7 {
namespace {

constexpr std::size_t kDateTimeSize = 8;
constexpr const char* kValueFailure = "s7: GetValueAt failed:";

// Days since 1970-01-01 of a proleptic Gregorian date; month and day may lie outside their ranges
// and are carried over into the year and month as calendar arithmetic does.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Normalise the month into 1..12 first.
  int64_t m0 = m - 1;
  // Division rounds down here, so month 0 becomes December of the year before and month 13 January
  // of the next.
  y += (m0 >= 0 ? m0 / 12 : -((11 - m0) / 12));
  m0 -= 12 * (m0 >= 0 ? m0 / 12 : -((11 - m0) / 12));
  m = m0 + 1;
  // Years are counted from March, which puts the leap day at the end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The day is added last and unchecked, so day 32 of January becomes 1 February.
  return era * 146097 + doe - 719468 + (d - 1);
}

struct Civil {
  int64_t y, m, d;
};

// The inverse of daysFromCivil: 0 gives 1970-01-01.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  return {y + (m <= 2), m, d};
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Nibbles above 9 are not rejected: 0x1F gives 25.
int64_t decodeBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// v must be 0 to 99; 59 gives 0x59.
uint8_t encodeBcd(int64_t v) { return static_cast<uint8_t>((v / 10) * 16 + v % 10); }

std::string siemensTimestamp(int64_t days) {
  const Civil c = civilFromDays(daysFromCivil(1984, 1, 1) + days);
  return base::Sprintf("%02d.%02d.%04d", c.d, c.m, c.y);
}

namespace detail {
// Required output: GetValueAt returns nothing on failure; this line on standard output is its
// only report.
void ReportValueFailure(const std::string& error) {
  std::fputs(base::Sprintln(kValueFailure, error).c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushed at once, because redirected output is otherwise held in a buffer.
  std::fflush(stdout);
}
}  // namespace detail

std::chrono::system_clock::time_point Helper::GetDateTimeAt(std::span<const uint8_t> buffer, int64_t pos) const {
  using namespace std::chrono;
  // The order matters: pos is known to be within the buffer before the unsigned subtraction, which
  // could otherwise wrap round.
  if (pos < 0 || static_cast<uint64_t>(pos) > buffer.size() || buffer.size() - pos < kDateTimeSize) return {};
  const uint8_t* b = buffer.data() + pos;
  int64_t year = decodeBcd(b[0]);
  // 89 means 2089 and 90 means 1990.
  year += year < 90 ? 2000 : 1900;
  const int64_t days = daysFromCivil(year, decodeBcd(b[1]), decodeBcd(b[2]));
  // Bytes 0x12 0x34 give 12 * 10 + 3 = 123 ms; the last nibble is ignored.
  const int64_t ms = decodeBcd(b[6]) * 10 + (b[7] >> 4);
  const int64_t total = ((days * 24 + decodeBcd(b[3])) * 60 + decodeBcd(b[4])) * 60 + decodeBcd(b[5]);
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(total) + milliseconds(ms)));
}

void Helper::SetDateTimeAt(std::span<uint8_t> buffer, int64_t pos, std::chrono::system_clock::time_point t,
                           std::chrono::seconds utcOffset) const {
  using namespace std::chrono;
  if (pos < 0 || static_cast<uint64_t>(pos) > buffer.size() || buffer.size() - pos < kDateTimeSize) return;
  const int64_t msTotal = floor<milliseconds>(t.time_since_epoch()).count() + utcOffset.count() * 1000;
  // Rounding down keeps the remainder positive before 1970: -1 ms becomes second -1 plus 999 ms.
  const int64_t secs = floorDiv(msTotal, 1000);
  const int64_t ms = msTotal - secs * 1000;
  const int64_t days = floorDiv(secs, 86400);
  const int64_t sod = secs - days * 86400;
  const Civil c = civilFromDays(days);
  const int64_t weekday = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday; Sunday is 0
  uint8_t* b = buffer.data() + pos;
  // Only the years 1990 to 2089 read back unchanged.
  b[0] = encodeBcd(c.y >= 2000 ? c.y - 2000 : c.y - 1900);
  b[1] = encodeBcd(c.m);
  b[2] = encodeBcd(c.d);
  b[3] = encodeBcd(sod / 3600);
  b[4] = encodeBcd(sod / 60 % 60);
  b[5] = encodeBcd(sod % 60);
  b[6] = encodeBcd(ms / 10);
  b[7] = static_cast<uint8_t>((ms % 10) * 16 + weekday);
}

void Helper::SetDateTimeAt(std::span<uint8_t> buffer, int64_t pos, std::chrono::system_clock::time_point t) const {
  SetDateTimeAt(buffer, pos, t, LocalUtcOffset(t));
}

std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_r(&tt, &local) == nullptr) return std::chrono::seconds(0);
  // Includes daylight saving time if it applies at t.
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace s7
