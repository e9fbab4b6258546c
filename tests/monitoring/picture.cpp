/*
 * Draw writes one data file per series and a single gnuplot script, then runs gnuplot on it
 * through the shell. The script sets up the page and the shared axes first and then holds one plot
 * command per panel, in the order given. A missing gnuplot or a failed run comes back as an error,
 * and the script, data and log stay in dir to look at.
 */
#include "tests/monitoring/picture.h"

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace monitoring {
namespace {

constexpr int kColumns = 4;

// A gnuplot string literal: single quotes take everything but a single quote, which is doubled.
std::string Quoted(const std::string& text) {
  // For example, it's becomes 'it''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

base::Error Draw(const std::vector<Panel>& panels, const std::string& title, const std::string& dir, const std::string& png) {
  if (std::system("command -v gnuplot >/dev/null") != 0)
    return base::Error("gnuplot is not installed: scripts/deps installs it (Debian package gnuplot-nox)");
  // The time axis is shared by all charts and ends at the latest last point, so each series must
  // be in time order.
  double end = 0;
  for (const auto& panel : panels)
    for (const auto& series : panel.series)
      if (!series.points.empty()) end = std::max(end, series.points.back().first);

  // Rounds up, so that 5 panels get (5 + 3) / 4 = 2 rows.
  const int rows = (static_cast<int>(panels.size()) + kColumns - 1) / kColumns;
  // Every metric is a count, a duration, a size or a state: the charts start at 0.
  std::ofstream script(dir + "/dashboard.gp");
  // noenhanced keeps the underscores of metric names from being drawn as subscripts. The range is
  // at least 1 wide, since without any points it would be empty.
  script << "set terminal pngcairo noenhanced size " << kColumns * 440 << "," << rows * 270 << " font 'DejaVu Sans,9'\n"
         << "set output " << Quoted(png) << "\n"
         << "set multiplot layout " << rows << "," << kColumns << " title " << Quoted(title) << " font ',13'\n"
         << "set grid\nset key below font ',8' samplen 2 maxrows 2\nset xrange [0:" << std::max(end, 1.0)
         << "]\nset yrange [0:*]\n";
  for (std::size_t p = 0; p < panels.size(); ++p) {
    script << "set title " << Quoted(panels[p].title) << "\n";
    std::string plots;
    for (std::size_t s = 0; s < panels[p].series.size(); ++s) {
      const Series& series = panels[p].series[s];
      const std::string file = dir + "/panel" + std::to_string(p) + "_" + std::to_string(s) + ".dat";
      std::ofstream data(file);
      // Points that are NaN or infinite are left out, and a series with none left is not plotted.
      int written = 0;
      for (const auto& [t, v] : series.points)
        if (std::isfinite(v)) data << t << ' ' << v << '\n', ++written;
      if (written > 0)
        plots += std::string(plots.empty() ? "" : ", ") + Quoted(file) + " using 1:2 with steps lw 1.5 title " + Quoted(series.name);
    }
    // An empty panel still needs a plot command to take up its cell, or the panels after it would
    // move up. The label is removed again so that it does not show in them.
    if (plots.empty()) script << "set label 1 'no data' at graph 0.5,0.5 center\nplot NaN notitle\nunset label 1\n";
    else script << "plot " << plots << "\n";
  }
  script << "unset multiplot\n";
  // Flushes the script to disk before gnuplot reads it.
  script.close();
  const std::string command = "gnuplot " + dir + "/dashboard.gp > " + dir + "/gnuplot.log 2>&1";
  if (std::system(command.c_str()) != 0) return base::Error("gnuplot failed: see " + dir + "/gnuplot.log");
  return {};
}

}  // namespace monitoring
