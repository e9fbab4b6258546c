// Debian's Prometheus, configured as docs/deploy.md shows (intervals of 1 s), with the alert rules
// of deploy/prometheus, scraping the real s7-driver that polls two simulated PLCs: every series the
// rules and the dashboard use is one the driver exports and Prometheus has, every panel query
// answers, a healthy plant raises no alert, and a PLC switched off puts its disconnect alert
// pending. The second run also draws the dashboard from what Prometheus recorded (set
// S7_DASHBOARD_PNG to keep the picture; docs/deploy.md shows it).

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "tests/e2e/metrics_settings.h"
#include "tests/e2e/process.h"
#include "tests/metrics/prom_text.h"
#include "tests/monitoring/picture.h"
#include "tests/monitoring/prometheus.h"
#include "tests/monitoring/queries.h"
#include "tests/mq/support.h"
#include "tools/gateway-sim/gateway_sim.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::ReadAll;

// Grafana's $__rate_interval at a 1 s scrape interval: four scrapes.
constexpr char kRateInterval[] = "4s";

double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string Table(const std::string& id, const s7sim::Server& sim, const std::string& device) {
  return R"({"id":")" + id + R"(","device":{"settings":{"ip":")" + sim.Address() +
         R"(","slot":1,"timeout":1,"interval":0.5},"tags":[
           {"id":"speed","area":132,"dBNumber":1,"start":0,"dataType":"INT"},
           {"id":"temperature","area":132,"dBNumber":1,"start":2,"dataType":"REAL"}]},"devices":[{"id":")" +
         device + R"("}]})";
}

class PrometheusScrapesTheDriver : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/s7-driver-prometheus-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    broker_ = std::make_unique<mqtest::Mosquitto>(dir_);
    ASSERT_TRUE(broker_->Start());
    for (auto* sim : {&press_, &oven_}) {
      s7sim::Options opt;
      opt.dbs = {{1, 16}};
      *sim = std::make_unique<s7sim::Server>(opt);
      ASSERT_FALSE((*sim)->Start());
      ASSERT_FALSE((*sim)->Seed("DB1 0 04 D2 42 C8 00 00\n"));
    }
    ASSERT_FALSE(gw_.Start());
    gw_.SetStartConfig(R"({"tables":[)" + Table("press", *press_, "press1") + "," + Table("oven", *oven_, "oven1") + "]}");
    metricsPort_ = mqtest::FreePort();
    e2e::WriteMetricsSettings(dir_ + "/config.yaml", gw_.Port(), broker_->port(), metricsPort_);
    ASSERT_TRUE(driver_.Spawn({S7_DRIVER, "--config=" + dir_ + "/"}, dir_ + "/stdout", dir_ + "/stderr"));

    auto config = monitoring::ScrapeExample(S7_SOURCE_DIR "/docs/deploy.md", "127.0.0.1:" + std::to_string(metricsPort_),
                                            S7_SOURCE_DIR "/deploy/prometheus/s7-driver.rules.yml");
    ASSERT_TRUE(config.ok()) << config.error().Text();
    const base::Error started = prometheus_.Start(dir_, *config);
    ASSERT_FALSE(started) << started.Text();
    // Prometheus takes up new targets every 5 s: the run's time counts from the first scrape.
    ASSERT_TRUE(Eventually([&] { return Scalar("up") == 1; })) << "the driver is never scraped";
    started_ = Now();
  }

  void TearDown() override {
    driver_.Kill();
    if (HasFailure())
      std::cout << "driver stdout:\n" << ReadAll(dir_ + "/stdout") << "prometheus log:\n" << prometheus_.Log();
    prometheus_.Stop();
    std::filesystem::remove_all(dir_);
  }

  // The sample names of one scrape of the driver's /metrics, once a poll has been counted.
  std::set<std::string> Exported() {
    std::set<std::string> names;
    EXPECT_TRUE(Eventually([&] {
      httplib::Client http("127.0.0.1", metricsPort_);
      auto res = http.Get("/metrics");
      if (!res || res->status != 200) return false;
      auto samples = promtest::Parse(res->body);
      if (!samples.ok()) return false;
      names.clear();
      for (const auto& [series, value] : *samples) names.insert(series.substr(0, series.find('{')));
      return names.count("s7_device_polls_total") == 1;
    })) << "no poll counted on /metrics";
    return names;
  }

  // The value of a query that gives one number, NaN while it gives none.
  double Scalar(const std::string& expr) {
    auto result = prometheus_.Query(expr);
    if (!result.ok() || result->size() != 1) return NAN;
    return std::stod((*result)[0]["value"][1].get<std::string>());
  }

  // The alerts Prometheus holds now (pending or firing); the reason as a string when it cannot tell.
  nlohmann::json Alerts() {
    auto data = prometheus_.Api("/api/v1/alerts");
    return data.ok() ? (*data)["alerts"] : nlohmann::json(data.error().Text());
  }

  std::string PlcKey(const s7sim::Server& sim) const { return sim.Address() + "$0$1"; }

  // Every panel of the dashboard with what its queries gave over the run so far, one point a second.
  std::vector<monitoring::Panel> RecordedPanels() {
    auto dashboard = monitoring::DashboardQueries(S7_SOURCE_DIR "/deploy/grafana/s7-driver.json");
    EXPECT_TRUE(dashboard.ok()) << dashboard.error().Text();
    std::vector<monitoring::Panel> panels;
    const double end = Now();
    for (const auto& q : dashboard.ok() ? *dashboard : std::vector<monitoring::Query>{}) {
      if (q.panel.empty()) continue;
      if (panels.empty() || panels.back().title != q.panel) panels.push_back({q.panel, {}});
      auto matrix = prometheus_.QueryRange(monitoring::WithAllSelected(q.expr, kRateInterval), started_, end);
      EXPECT_TRUE(matrix.ok()) << q.where << ": " << matrix.error().Text();
      for (const auto& series : matrix.ok() ? *matrix : nlohmann::json::array()) {
        monitoring::Series drawn{Legend(q.legend, series["metric"]), {}};
        for (const auto& point : series["values"])
          drawn.points.emplace_back(point[0].get<double>() - started_, std::stod(point[1].get<std::string>()));
        panels.back().series.push_back(std::move(drawn));
      }
    }
    return panels;
  }

  // A legendFormat ("{{plc}} p95") filled with a series' labels; the PLCs by name and the driver
  // without its port, so that the picture stays the same from run to run.
  std::string Legend(const std::string& format, const nlohmann::json& labels) const {
    std::string name = std::regex_replace(format, std::regex(R"(\{\{\s*(\w+)\s*\}\})"), "{$1}");
    for (const auto& [label, value] : labels.items())
      for (std::size_t at; (at = name.find("{" + label + "}")) != std::string::npos;)
        name.replace(at, label.size() + 2, value.get<std::string>());
    for (const auto& [sim, plc] : {std::pair{press_.get(), "press"}, std::pair{oven_.get(), "oven"}})
      for (std::size_t at; (at = name.find(sim->Address())) != std::string::npos;)
        name.replace(at, sim->Address().size(), plc);
    return std::regex_replace(name, std::regex(R"(127\.0\.0\.1:\d+)"), "driver");
  }

  std::string dir_;
  double started_ = 0;  // about when Prometheus first scraped the driver
  std::unique_ptr<mqtest::Mosquitto> broker_;
  std::unique_ptr<s7sim::Server> press_, oven_;
  gateway_sim::Server gw_;
  int metricsPort_ = 0;
  e2e::Process driver_;
  monitoring::Prometheus prometheus_;
};

TEST_F(PrometheusScrapesTheDriver, EveryRuleAndPanelFindsItsSeriesAndAHealthyPlantRaisesNoAlert) {
  auto dashboard = monitoring::DashboardQueries(S7_SOURCE_DIR "/deploy/grafana/s7-driver.json");
  ASSERT_TRUE(dashboard.ok()) << dashboard.error().Text();
  auto rules = monitoring::ReadRules(S7_SOURCE_DIR "/deploy/prometheus/s7-driver.rules.yml");
  ASSERT_TRUE(rules.ok()) << rules.error().Text();

  // Names come from the driver itself; "up" is the one series Prometheus makes for every target.
  std::set<std::string> known = Exported();
  known.insert("up");
  known.insert(rules->recorded.begin(), rules->recorded.end());
  std::set<std::string> used;
  std::vector<monitoring::Query> all = *dashboard;
  all.insert(all.end(), rules->queries.begin(), rules->queries.end());
  for (const auto& q : all) {
    const auto names = monitoring::MetricNames(q.expr);
    EXPECT_FALSE(names.empty()) << q.where << " selects no metric: " << q.expr;
    for (const auto& name : names) {
      EXPECT_EQ(known.count(name), 1u) << q.where << " queries " << name << ", which the driver does not export";
      used.insert(name);
    }
  }

  // Prometheus has every series they use, the recorded one included.
  for (const auto& name : used)
    EXPECT_TRUE(Eventually([&] { return Scalar("count({__name__=\"" + name + "\"})") > 0; }, 15s)) << name;
  // Every panel and variable query answers with data.
  for (const auto& q : *dashboard) {
    const std::string expr = monitoring::WithAllSelected(q.expr, kRateInterval);
    std::string last;
    EXPECT_TRUE(Eventually([&] {
      auto result = prometheus_.Query(expr);
      last = result.ok() ? result->dump() : result.error().Text();
      return result.ok() && !result->empty();
    }, 15s)) << q.where << ": " << expr << " gives " << last;
  }

  // Every rule evaluates without error, and every alert of the file is loaded.
  auto loaded = prometheus_.Api("/api/v1/rules");
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  std::vector<std::string> alerts;
  for (const auto& group : (*loaded)["groups"])
    for (const auto& rule : group["rules"]) {
      EXPECT_EQ(rule.value("health", ""), "ok") << rule.dump();
      if (rule.value("type", "") == "alerting") alerts.push_back(rule["name"]);
    }
  EXPECT_EQ(alerts, rules->alerts);

  // What was pending while the driver, its PLCs and its link came up goes again.
  nlohmann::json raised;
  EXPECT_TRUE(Eventually([&] {
    raised = Alerts();
    return raised.is_array() && raised.empty();
  })) << raised.dump(1);
}

TEST_F(PrometheusScrapesTheDriver, APlcSwitchedOffPutsItsDisconnectAlertPending) {
  ASSERT_TRUE(Eventually([&] { return Scalar("sum(s7_plc_connected)") == 2; })) << "both PLCs connected";
  // A stretch of normal operation for the picture, then the press goes dark.
  std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, started_ + 12 - Now())));
  press_->Stop();

  nlohmann::json raised;
  std::set<std::string> pendingPlcs;
  ASSERT_TRUE(Eventually([&] {
    raised = Alerts();
    pendingPlcs.clear();
    if (!raised.is_array()) return false;
    for (const auto& alert : raised)
      if (alert["labels"].value("alertname", "") == "S7PlcDisconnected" && alert.value("state", "") == "pending")
        pendingPlcs.insert(alert["labels"].value("plc", ""));
    return !pendingPlcs.empty();
  }, 20s)) << raised.dump(1);
  EXPECT_EQ(pendingPlcs, std::set<std::string>{PlcKey(*press_)});
  for (const auto& alert : raised) EXPECT_NE(alert.value("state", ""), "firing") << alert.dump();

  // The dashboard drawn from this run, the press's outage included.
  std::this_thread::sleep_for(3s);
  const std::vector<monitoring::Panel> panels = RecordedPanels();
  const std::string png = dir_ + "/dashboard.png";
  const base::Error drawn = monitoring::Draw(
      panels, "S7 driver: PLCs press and oven polled every 0.5 s; at 12 s the press is switched off (s since the first scrape)",
      dir_, png);
  ASSERT_FALSE(drawn) << drawn.Text() << "\n" << ReadAll(dir_ + "/gnuplot.log");
  EXPECT_EQ(ReadAll(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
  if (const char* keep = std::getenv("S7_DASHBOARD_PNG"))
    std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
