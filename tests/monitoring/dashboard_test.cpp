// The Grafana dashboard of deploy/grafana reads as Grafana reads it, and the metric names are
// found in its PromQL as Prometheus would select them. (That every name is one the driver exports
// is proven against the running driver in prometheus_test.)

#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "tests/monitoring/queries.h"

namespace {

constexpr char kDashboard[] = S7_SOURCE_DIR "/deploy/grafana/s7-driver.json";

TEST(MetricNames, AreTheSelectorsNotFunctionsLabelsRangesOrVariables) {
  const struct {
    std::string expr;
    std::set<std::string> names;
  } cases[] = {
      {R"(histogram_quantile(0.95, sum by (plc, le) (rate(s7_plc_exchange_seconds_bucket{instance=~"$instance"}[$__rate_interval]))))",
       {"s7_plc_exchange_seconds_bucket"}},
      {R"(sum without(instance) (a_total) / on(job) group_left(plc) b > bool 0.5)", {"a_total", "b"}},
      {R"(up{job="s7-driver"} == 0 or absent(up{job="s7-driver"}))", {"up"}},
      {R"(x > 3 * quantile_over_time(0.5, plc:rec:p95_5m[1d] offset 1h) and x > 5e-2)", {"x", "plc:rec:p95_5m"}},
      {"count(y{a=\"}\\\" z\"}) # a comment naming w\n", {"y"}},
      {R"x(label_replace(v, "dst", "$1", "src", "(.*)") unless ${device})x", {"v"}},
  };
  for (const auto& c : cases) EXPECT_EQ(monitoring::MetricNames(c.expr), c.names) << c.expr;
}

TEST(Dashboard, ParsesAndEveryPanelAndVariableQueriesAMetric) {
  auto queries = monitoring::DashboardQueries(kDashboard);
  ASSERT_TRUE(queries.ok()) << queries.error().Text();
  std::set<std::string> panels;
  for (const auto& q : *queries) {
    EXPECT_FALSE(monitoring::MetricNames(q.expr).empty()) << q.where << ": " << q.expr;
    panels.insert(q.panel);
  }
  EXPECT_GE(panels.size(), 15u);  // the overview, PLCs, devices, message queue and link panels
}

TEST(Dashboard, PanelsHaveTheirOwnIdsAndFitTheGrid) {
  std::ifstream in(kDashboard);
  const auto dashboard = nlohmann::json::parse(in);
  std::set<int> ids;
  for (const auto& panel : dashboard["panels"]) {
    EXPECT_TRUE(ids.insert(panel["id"].get<int>()).second) << panel["title"];
    const auto& grid = panel["gridPos"];
    EXPECT_LE(grid["x"].get<int>() + grid["w"].get<int>(), 24) << panel["title"];
  }
  EXPECT_EQ(dashboard["uid"], "s7-driver");
}

}  // namespace
