#pragma once
// The PromQL that the alert rules (deploy/prometheus) and the Grafana dashboard (deploy/grafana)
// run, and the metric names each expression selects: what the tests hold against the series the
// driver really exports.

#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace monitoring {

struct Query {
  std::string where;  // "panel \"Exchange time\" B", "variable plc", "rule S7PlcDisconnected"
  std::string expr;
  std::string panel;   // a dashboard panel's title; empty for variables and rules
  std::string legend;  // the panel target's legendFormat ("{{plc}} p95")
};

// Every panel target (rows included) and every query variable's selector; the file must be a
// dashboard whose panels all read the datasource variable.
base::Result<std::vector<Query>> DashboardQueries(const std::string& path);

struct Rules {
  std::vector<Query> queries;       // every rule's expression
  std::set<std::string> recorded;   // names the recording rules make
  std::vector<std::string> alerts;  // alert names, in file order
};
base::Result<Rules> ReadRules(const std::string& path);

// The metric names an expression selects: the identifiers that are not functions, aggregations,
// keywords or Grafana variables, and not inside label matchers, label lists, ranges or strings.
std::set<std::string> MetricNames(const std::string& expr);

// A dashboard expression as Grafana sends it with every variable at "All" and the given rate window.
std::string WithAllSelected(std::string expr, const std::string& rateInterval);

}  // namespace monitoring
