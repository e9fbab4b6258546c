// The real s7-driver with metrics.listen set: after a run in which its PLC drops the connection
// once, /metrics reads as the Prometheus text format and tells what happened; /healthz answers 200
// while the platform link and the broker are up and 503 with the reason once the broker is gone.

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <httplib.h>
#include <gtest/gtest.h>

#include "tests/e2e/metrics_settings.h"
#include "tests/e2e/process.h"
#include "tests/metrics/prom_text.h"
#include "tests/mq/support.h"
#include "tools/gateway-sim/gateway_sim.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;

// The value of a series; a missing one fails the test with what the scrape held.
double At(const promtest::Samples& m, const std::string& series) {
  if (auto it = m.find(series); it != m.end()) return it->second;
  std::string all;
  for (const auto& [s, v] : m) all += s + "\n";
  ADD_FAILURE() << "no series " << series << " in:\n" << all;
  return NAN;
}
using e2e::Eventually;
using e2e::ReadAll;

class MetricsEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/s7-driver-metrics-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    broker_ = std::make_unique<mqtest::Mosquitto>(dir_);
    ASSERT_TRUE(broker_->Start());
    s7sim::Options opt;
    opt.dbs = {{1, 16}};
    sim_ = std::make_unique<s7sim::Server>(opt);
    ASSERT_FALSE(sim_->Start());
    ASSERT_FALSE(sim_->Seed("DB1 0 04 D2\n"));
    ASSERT_FALSE(gw_.Start());
    metricsPort_ = mqtest::FreePort();

    const std::string broker = std::to_string(broker_->port());
    ASSERT_TRUE(watch_.Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", broker, "-v", "-t", "data/#", "-t", "e2e/probe"},
                             dir_ + "/mqtt", dir_ + "/mqtt.err"));
    ASSERT_TRUE(Eventually([&] {
      const std::string probe = "mosquitto_pub -h 127.0.0.1 -p " + broker + " -t e2e/probe -m ready";
      return std::system(probe.c_str()) == 0 && ReadAll(dir_ + "/mqtt").find("e2e/probe ready") != std::string::npos;
    }));

    gw_.SetStartConfig(R"({"tables":[{"id":"m","device":{"settings":{"ip":")" + sim_->Address() +
                       R"(","slot":1,"timeout":2,"interval":0.2},"tags":[
                          {"id":"int","area":132,"dBNumber":1,"start":0,"dataType":"INT"}]},
                        "devices":[{"id":"d1"}]}]})");
    e2e::WriteMetricsSettings(dir_ + "/config.yaml", gw_.Port(), broker_->port(), metricsPort_);
    ASSERT_TRUE(driver_.Spawn({S7_DRIVER, "--config=" + dir_ + "/"}, dir_ + "/stdout", dir_ + "/stderr"));
  }

  void TearDown() override {
    driver_.Kill();
    watch_.Kill();
    if (HasFailure()) std::cout << "driver stdout:\n" << ReadAll(dir_ + "/stdout") << "stderr:\n" << ReadAll(dir_ + "/stderr");
    std::filesystem::remove_all(dir_);
  }

  httplib::Result Get(const std::string& path) {
    httplib::Client http("127.0.0.1", metricsPort_);
    http.set_connection_timeout(2s);
    http.set_read_timeout(5s);
    return http.Get(path);
  }

  size_t Published() {
    std::istringstream lines(ReadAll(dir_ + "/mqtt"));
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line.rfind("data/p1/m/d1 ", 0) == 0;
    return n;
  }

  // The samples of one scrape; a text that breaks the format fails the test.
  promtest::Samples Scrape() {
    auto res = Get("/metrics");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "no /metrics answer";
      return {};
    }
    auto parsed = promtest::Parse(res->body);
    if (!parsed.ok()) {
      ADD_FAILURE() << parsed.error().Text() << "\n" << res->body;
      return {};
    }
    return *parsed;
  }

  std::string dir_;
  std::unique_ptr<mqtest::Mosquitto> broker_;
  std::unique_ptr<s7sim::Server> sim_;
  gateway_sim::Server gw_;
  int metricsPort_ = 0;
  e2e::Process watch_;
  e2e::Process driver_;
};

TEST_F(MetricsEndToEnd, CountersTellOfOneDroppedConnectionAndHealthFollowsTheBroker) {
  ASSERT_TRUE(Eventually([&] { return Published() >= 2; }));
  ASSERT_TRUE(Eventually([&] {
    auto res = Get("/healthz");
    return res && res->status == 200 && res->body == "ok\n";
  }));

  // The next read is answered by closing the connection; the poll after it opens a new one.
  sim_->AddFault({.on = s7sim::Exchange::kRead, .answer = s7sim::Answer::kDrop, .times = 1});
  ASSERT_TRUE(Eventually([&] { return ReadAll(dir_ + "/stdout").find("重连成功") != std::string::npos; }));
  const size_t afterReconnect = Published();
  ASSERT_TRUE(Eventually([&] { return Published() > afterReconnect; }));

  const std::string plc = "{plc=\"" + sim_->Address() + "$0$1\"}";
  const std::string device = "{device=\"d1\"}";
  promtest::Samples m;
  // A poll is counted when it ends, just after its point went out: the count catches up at once.
  ASSERT_TRUE(Eventually([&] {
    const size_t published = Published();
    m = Scrape();
    return !m.empty() && m.count("s7_device_polls_total" + device) && At(m, "s7_device_polls_total" + device) >= published;
  }));
  EXPECT_EQ(At(m, "s7_plc_reconnects_total" + plc), 1);
  EXPECT_EQ(At(m, "s7_plc_connected" + plc), 1);
  EXPECT_EQ(At(m, "s7_plc_exchange_failures_total" + plc), 1);  // the dropped read
  // Every poll but the one that found no connection (and opened one) reads once.
  EXPECT_NEAR(At(m, "s7_plc_exchanges_total" + plc) + 1, At(m, "s7_device_polls_total" + device), 1);  // one may be under way
  EXPECT_EQ(At(m, "s7_plc_exchange_seconds_count" + plc), At(m, "s7_plc_exchanges_total" + plc));
  EXPECT_GT(At(m, "s7_plc_sent_bytes_total" + plc), 0);
  EXPECT_GT(At(m, "s7_plc_received_bytes_total" + plc), 0);
  // The tag of the dropped read, and again of the poll that found no connection.
  EXPECT_EQ(At(m, "s7_device_tags_failed_total" + device), 2);
  EXPECT_EQ(m.count("s7_device_polls_skipped_total" + device), 1u);
  // Every field of every point goes out unless only changes are asked for: one tag per point.
  EXPECT_GE(At(m, "s7_device_points_published_total" + device), static_cast<double>(afterReconnect));
  EXPECT_EQ(At(m, "s7_device_fields_published_total" + device), At(m, "s7_device_points_published_total" + device));
  EXPECT_EQ(At(m, "s7_device_points_suppressed_total" + device), 0);
  EXPECT_EQ(At(m, "s7_device_fields_suppressed_total" + device), 0);
  EXPECT_GE(At(m, "s7_device_last_poll_seconds" + device), 0);
  EXPECT_GE(At(m, "driver_mq_publishes_total{}"), static_cast<double>(Published()));
  EXPECT_EQ(At(m, "driver_mq_publish_failures_total{}"), 0);
  EXPECT_EQ(At(m, "driver_link_state{state=\"up\"}"), 1);
  EXPECT_EQ(At(m, "driver_link_restarts_total{}"), 0);
  for (const auto& [series, value] : m) EXPECT_EQ(series.find("tag=", series.find('{')), std::string::npos) << series;

  broker_->Stop();
  std::string body;
  EXPECT_TRUE(Eventually([&] {
    auto res = Get("/healthz");
    body = res ? res->body : "";
    return res && res->status == 503;
  })) << body;
  EXPECT_EQ(body, "message queue: not connected to the broker\n");

  ASSERT_TRUE(driver_.Signal(SIGTERM));
  EXPECT_EQ(driver_.WaitExit(15s), 0);
}

}  // namespace
