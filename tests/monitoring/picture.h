#pragma once
// The dashboard drawn from the series a test queried, as one PNG: gnuplot (Debian's gnuplot-nox)
// draws each panel as a small chart of its series, in the dashboard's order.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace monitoring {

struct Series {
  std::string name;
  std::vector<std::pair<double, double>> points;  // seconds since the run began, value
};

struct Panel {
  std::string title;
  std::vector<Series> series;
};

// Writes the panels' data and a gnuplot script into dir and draws `png`.
base::Error Draw(const std::vector<Panel>& panels, const std::string& title, const std::string& dir, const std::string& png);

}  // namespace monitoring
