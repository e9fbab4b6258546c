/*
 * Appends the text of metric families to a string the caller owns, so the output order is the call
 * order: one WriteHeader, then a WriteSample for each series. Both share the escaping helper, and
 * no state is kept between calls.
 */
#include "sdk/metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace sdk::metrics {
namespace {

// Below this every whole double is exact.
constexpr double kWholeLimit = 9007199254740992.0;  // 2^53

// Label values escape backslash, double quote and line feed; help texts only backslash and line feed.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Only the value is escaped; the name goes out as given and must already be a valid label name.
void AppendLabel(std::string& out, std::string_view name, std::string_view value, bool first) {
  if (!first) out += ',';
  out += name;
  out += "=\"";
  AppendEscaped(out, value, true);
  out += '"';
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Counts read best as whole numbers, however large a byte counter grows.
  if (std::trunc(v) == v && std::fabs(v) < kWholeLimit) {
    // The limit makes the cast exact: 1500000.0 gives "1500000". to_chars writes no terminator, so
    // res.ptr marks the end.
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    return std::string(buf, res.ptr);
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  return std::string(buf, res.ptr);
}

void WriteHeader(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  // A raw line feed here would end the comment line and leave the rest to be parsed as a sample.
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void WriteSample(std::string& out, std::string_view name, const std::vector<std::string>& labelNames,
                 const std::vector<std::string>& labelValues, double value, std::string_view extraName,
                 std::string_view extraValue) {
  out += name;
  if (!labelNames.empty() || !extraName.empty()) {
    out += '{';
    // labelValues is indexed unchecked, so it needs at least as many entries as labelNames.
    for (std::size_t i = 0; i < labelNames.size(); ++i) AppendLabel(out, labelNames[i], labelValues[i], i == 0);
    if (!extraName.empty()) AppendLabel(out, extraName, extraValue, labelNames.empty());
    out += '}';
  }
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

}  // namespace sdk::metrics
