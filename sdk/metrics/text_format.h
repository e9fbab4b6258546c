#pragma once
// The Prometheus text exposition format 0.0.4: the pieces every family is written with.

#include <string>
#include <string_view>
#include <vector>

namespace sdk::metrics {

// A sample value: whole numbers as integers, others as the shortest text that reads back as the same
// double in %g style (0.0005, 1e-09); NaN, +Inf and -Inf by name.
std::string FormatValue(double v);

// "# HELP" and "# TYPE" lines of a family; type is counter, gauge or histogram.
void WriteHeader(std::string& out, std::string_view name, std::string_view help, std::string_view type);

// One sample line: name{label="value",...} value. extraName/extraValue (the histogram's "le") go
// last when extraName is not empty.
void WriteSample(std::string& out, std::string_view name, const std::vector<std::string>& labelNames,
                 const std::vector<std::string>& labelValues, double value, std::string_view extraName = {},
                 std::string_view extraValue = {});

}  // namespace sdk::metrics
