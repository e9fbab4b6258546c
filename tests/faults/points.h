#pragma once
// The data points a test subscriber received, and what they say about a stretch of time: the poll
// slots that were due per device, the points that came, the slots that stayed empty, the points
// that came twice and when each device was heard of again.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace faults {

using Millis = int64_t;  // since 1970-01-01 UTC, as points carry their time

Millis NowMillis();

struct Point {
  std::string device;
  Millis time = 0;
  std::map<std::string, std::string> fields;  // tag -> value as the JSON text has it
};

// One "topic payload" line per message (mosquitto_sub -v; AMQP: routing key and body); only the
// topics under "data" are points, everything else is skipped.
std::vector<Point> ParsePoints(const std::string& lines);

struct Figures {
  int due = 0, published = 0, lost = 0, duplicated = 0;
  std::string gaps;  // "device: T1..T2 ms" per gap that lost a slot, for a failure's message
  double OnTime() const { return due == 0 ? 1.0 : static_cast<double>(published) / due; }
};

// Figures of `devices` over [from, to). Per device the gaps between its points are walked from the
// last point before `from` to the first one at or after `to`; a gap holds one empty poll slot per
// full `interval` beyond `late` (a point up to `late` behind its slot still counts as on time). A
// point whose device and time came before is a duplicate and counted once as published.
Figures Count(const std::vector<Point>& points, const std::vector<std::string>& devices, Millis from, Millis to,
              Millis interval, Millis late);

// The latest of the devices' first points timed after `after`: when the last of them was heard of
// again; nothing while one of them has no such point yet.
std::optional<Millis> AllHeardAfter(const std::vector<Point>& points, const std::vector<std::string>& devices,
                                    Millis after);

}  // namespace faults
