#include "tests/faults/points.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>

namespace faults {

Millis NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<Point> ParsePoints(const std::string& lines) {
  static const std::regex id(R"re("id":"([^"]*)")re"), time(R"re("time":(\d+))re"), fields(R"re("fields":\{([^}]*)\})re"),
      field(R"re("([^"]+)":([^,]+))re");
  std::vector<Point> points;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("data", 0) != 0) continue;
    std::smatch m;
    Point p;
    if (!std::regex_search(line, m, id)) continue;
    p.device = m[1];
    if (!std::regex_search(line, m, time)) continue;
    p.time = std::stoll(m[1]);
    if (std::regex_search(line, m, fields)) {
      const std::string body = m[1];
      for (std::sregex_iterator f(body.begin(), body.end(), field), end; f != end; ++f) p.fields[(*f)[1]] = (*f)[2];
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
      if (t < from) {
        previous = t;
        continue;
      }
      if (i > 0 && times[i - 1] == t) {
        if (t < to) ++f.duplicated;
        continue;
      }
      f.lost += static_cast<int>(std::max<Millis>(0, (t - previous - late) / interval));
      previous = t;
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
    if (!first) return std::nullopt;
    latest = std::max(latest, *first);
  }
  return latest;
}

}  // namespace faults
