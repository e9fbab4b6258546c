/*
 * Formats values, rows, bytes and times as text and keeps no state between calls. Table output is
 * first built as plain string cells, and PrintTable alone deals with alignment. JSON output works
 * on a copy of each row, so a number the writer refuses can be replaced by its text while the
 * caller's row stays as it was.
 */
#include "tools/s7/output.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/local_time.h"
#include "base/sprintf.h"
#include "json/writer.h"

namespace s7cli {
namespace {

// The JSON writer refuses NaN and infinities, which a REAL read from a PLC may well hold.
base::Any jsonSafe(const base::Any& v) {
  // Get gives null when the value has another type, so integers and texts pass through unchanged.
  const double* d = v.Get<double>();
  const float* f = v.Get<float>();
  if ((d && !std::isfinite(*d)) || (f && !std::isfinite(*f))) return FormatValue(v);
  return v;
}

// A watch line: the time, then the row's fields.
struct WatchLine {
  // References, not copies: a WatchLine must not outlive the time and row it was made from.
  const std::string& time;
  const ValueRow& row;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("time", s.time);
    // Passing the same visitor on puts the row's fields beside the time in one flat object.
    ValueRow::Fields(s.row, v);
  }
};

}  // namespace

std::string FormatValue(const base::Any& value) { return base::Sprintf("%v", value); }

void PrintTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width(header.size());
  // Rows may be longer than the header, which is empty for watch lines; without this, measure
  // would index past the end of width.
  for (const auto& row : rows) width.resize(std::max(width.size(), row.size()));
  auto measure = [&](const std::vector<std::string>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the column width plus a gap of two: a cell of 4 in a column of 8 gets 6 spaces.
      // The last cell gets none, so lines have no trailing blanks.
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out << line << '\n';
  };
  if (!header.empty()) print(header);
  for (const auto& row : rows) print(row);
}

void PrintValueRows(std::ostream& out, const std::vector<ValueRow>& rows, const std::string& valueHeader) {
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows)
    cells.push_back({r.address, r.type, r.error.empty() ? FormatValue(r.value) : "error: " + r.error});
  PrintTable(out, {"ADDRESS", "TYPE", valueHeader}, cells);
}

std::string ValueRowsJson(const std::vector<ValueRow>& rows) {
  json::Writer w;
  w.Raw("[");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) w.Raw(",");
    ValueRow safe = rows[i];
    safe.value = jsonSafe(safe.value);
    w.Write(safe);
  }
  w.Raw("]");
  return w.Take();
}

std::string WatchLineJson(const std::string& time, const ValueRow& row) {
  ValueRow safe = row;
  safe.value = jsonSafe(row.value);
  json::Writer w;
  w.Write(WatchLine{time, safe});
  return w.Take();
}

std::string HexDump(const base::Bytes& data) {
  std::string out;
  for (std::size_t line = 0; line < data.size(); line += 16) {
    std::string hex, text;
    // Always runs over 16 places; a missing byte adds three blanks, as wide as "%02x ", to keep
    // the text column aligned in a short last line.
    for (std::size_t i = line; i < line + 16; ++i) {
      if (i < data.size()) {
        hex += base::Sprintf("%02x ", data[i]);
        text += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
      } else {
        hex += "   ";
      }
    }
    out += base::Sprintf("%04x  %s |%s|\n", line, hex, text);
  }
  return out;
}

std::string ClockText(s7::TimePoint t) { return base::UtcTimeText(base::TimeLayout::kDateTimeMillis, t); }

std::string LocalNow() { return base::LocalTimeText(base::TimeLayout::kDateTimeMillis); }

}  // namespace s7cli
