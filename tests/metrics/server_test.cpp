// The HTTP endpoint on a real socket: /metrics in the text format, /healthz following its checks,
// and the listen setting's forms.

#include <atomic>
#include <string>

#include <httplib.h>
#include <gtest/gtest.h>

#include "sdk/metrics/server.h"
#include "tests/metrics/prom_text.h"

namespace {

using sdk::metrics::Health;
using sdk::metrics::Registry;
using sdk::metrics::Server;

TEST(MetricsListen, AcceptsHostPortFormsAndRefusesTheRest) {
  const struct {
    const char* listen;
    const char* host;  // null: refused
    int port;
  } cases[] = {
      {"127.0.0.1:9102", "127.0.0.1", 9102}, {":9102", "0.0.0.0", 9102}, {"[::1]:9102", "::1", 9102},
      {"localhost:0", "localhost", 0},      {"9102", nullptr, 0},         {"host:", nullptr, 0},
      {"host:70000", nullptr, 0},           {"host:-1", nullptr, 0},      {"host:x", nullptr, 0},
      {"[::1:9102", nullptr, 0},            {"::1:9102", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto at = sdk::metrics::ParseListen(c.listen);
    if (!c.host) {
      ASSERT_FALSE(at.ok()) << c.listen;
      EXPECT_NE(at.error().Text().find("want host:port"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(at.ok()) << c.listen << ": " << at.error().Text();
    EXPECT_EQ(at->host, c.host);
    EXPECT_EQ(at->port, c.port);
  }
}

TEST(MetricsServer, ServesMetricsAndHealthThatFollowsItsChecks) {
  Registry registry;
  registry.AddCounter("x_total", "X.").With().Inc(2);
  Health health;
  std::atomic<bool> linkDown{false};
  auto check = health.Add("platform link", [&] { return linkDown ? "health check failed: unavailable" : ""; });
  auto server = Server::Start("127.0.0.1:0", registry, health);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  httplib::Client http("127.0.0.1", (*server)->Port());

  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), sdk::metrics::kTextContentType);
  const auto parsed = promtest::Parse(metrics->body);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(parsed->at("x_total{}"), 2);

  auto ok = http.Get("/healthz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "ok\n");

  linkDown = true;
  auto bad = http.Get("/healthz");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 503);
  EXPECT_EQ(bad->body, "platform link: health check failed: unavailable\n");

  auto unknown = http.Get("/other");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST(MetricsServer, APortInUseIsAnErrorAndNotACrash) {
  Registry registry;
  Health health;
  auto first = Server::Start("127.0.0.1:0", registry, health);
  ASSERT_TRUE(first.ok());
  const auto second = Server::Start("127.0.0.1:" + std::to_string((*first)->Port()), registry, health);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Text().find("cannot listen there"), std::string::npos);
}

TEST(MetricsServer, StopsRightAfterStarting) {
  Registry registry;
  Health health;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Server::Start("127.0.0.1:0", registry, health).ok());
}

}  // namespace
