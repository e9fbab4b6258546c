/*
 * Turns a subscriber's captured text into points, then judges them by the time each point carries,
 * not by when it arrived. ParsePoints feeds both Count and AllHeardAfter, which filter the whole
 * list once per device and keep no state between calls. Arrival order has no effect on their
 * results, so a caller that cares about order must check it on the parsed list.
 */
#include "tests/faults/points.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>

namespace faults {

Millis NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// The text after `key` up to the first of `stops`, or nothing when the key is missing.
std::optional<std::string> After(const std::string& line, const std::string& key, const char* stops) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + key.size();
  // Without a stop character the length wraps to a huge value and substr takes the rest of the
  // line.
  return line.substr(from, line.find_first_of(stops, from) - from);
}

}  // namespace

// A plain scan rather than std::regex: the suite parses every line again on each look, and under
// AddressSanitizer regular expressions would make the look slower than what it measures.
std::vector<Point> ParsePoints(const std::string& lines) {
  std::vector<Point> points;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("data", 0) != 0) continue;
    const auto id = After(line, R"("id":")", "\"");
    const auto time = After(line, R"("time":)", ",}");
    if (!id || !time || time->empty() || time->find_first_not_of("0123456789") != std::string::npos) continue;
    Point p{*id, std::stoll(*time), {}};
    std::istringstream fields(After(line, R"("fields":{)", "}").value_or(""));
    for (std::string field; std::getline(fields, field, ',');) {
      // `"t1":42` has its `":` at 3, giving tag `t1` and value `42`.
      const size_t colon = field.find("\":");
      if (field.size() > 1 && colon != std::string::npos) p.fields[field.substr(1, colon - 1)] = field.substr(colon + 2);
    }
    points.push_back(std::move(p));
  }
  return points;
}

Figures Count(const std::vector<Point>& points, const std::vector<std::string>& devices, Millis from, Millis to,
              Millis interval, Millis late) {
  Figures f;
  for (const auto& device : devices) {
    std::vector<Millis> times;
    for (const auto& p : points)
      if (p.device == device) times.push_back(p.time);
    std::sort(times.begin(), times.end());
    Millis previous = from;
    for (size_t i = 0; i < times.size(); ++i) {
      const Millis t = times[i];
      // Leaves `previous` at the last point before the stretch, or at `from` if there is none.
      if (t < from) {
        previous = t;
        continue;
      }
      if (i > 0 && times[i - 1] == t) {
        if (t < to) ++f.duplicated;
        continue;
      }
      // With interval 1000 and late 900, points 1899 ms apart give 0 and 1900 ms give 1.
      if (const Millis empty = (t - previous - late) / interval; empty > 0) {
        f.lost += static_cast<int>(empty);
        f.gaps += device + ": " + std::to_string(previous) + ".." + std::to_string(t) + " ms; ";
      }
      previous = t;
      // This point only closes the last gap. If none comes, the tail goes uncounted, so callers
      // must add it.
      if (t >= to) break;
      ++f.published;
    }
  }
  f.due = f.published + f.lost;
  return f;
}

std::optional<Millis> AllHeardAfter(const std::vector<Point>& points, const std::vector<std::string>& devices,
                                    Millis after) {
  Millis latest = after;
  for (const auto& device : devices) {
    std::optional<Millis> first;
    for (const auto& p : points)
      if (p.device == device && p.time > after && (!first || p.time < *first)) first = p.time;
    // One silent device withholds the answer, so callers can poll until it appears.
    if (!first) return std::nullopt;
    latest = std::max(latest, *first);
  }
  return latest;
}

}  // namespace faults
