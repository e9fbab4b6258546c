// The HTTP endpoint on a real socket: /metrics in the text format, /healthz following its checks,
// the listen setting's forms, and HTTPS and basic authentication with certificates the test makes.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <httplib.h>
#include <gtest/gtest.h>

#include "sdk/metrics/server.h"
#include "tests/metrics/prom_text.h"
#include "tests/support/certificates.h"

namespace {

using namespace std::chrono_literals;

// The struct is filled by position, so the parameters must keep the order of its members. Tests
// that need no TLS or password leave the rest empty.
sdk::metrics::ServerOptions Options(std::string listen, std::string certFile = "", std::string keyFile = "",
                                    std::string username = "", std::string password = "") {
  return {std::move(listen), std::move(certFile), std::move(keyFile), std::move(username), std::move(password)};
}

using sdk::metrics::Health;
using sdk::metrics::Registry;
using sdk::metrics::Server;

TEST(MetricsListen, AcceptsHostPortFormsAndRefusesTheRest) {
  const struct {
    const char* listen;
    const char* host;  // null: refused
    int port;
  } cases[] = {
      {"127.0.0.1:9102", "127.0.0.1", 9102}, {":9102", "127.0.0.1", 9102}, {"9102", "127.0.0.1", 9102},
      {"[::1]:9102", "::1", 9102},           {"0.0.0.0:9102", "0.0.0.0", 9102}, {"localhost:0", "localhost", 0},
      {"x9102", nullptr, 0},                 {"host:", nullptr, 0},        {"host:70000", nullptr, 0},
      {"host:-1", nullptr, 0},               {"host:x", nullptr, 0},       {"[::1:9102", nullptr, 0},
      {"::1:9102", nullptr, 0},              {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto at = sdk::metrics::ParseListen(c.listen);
    if (!c.host) {
      // This must stop the test on failure, since the next line reads the error.
      ASSERT_FALSE(at.ok()) << c.listen;
      EXPECT_NE(at.error().Text().find("want host:port"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(at.ok()) << c.listen << ": " << at.error().Text();
    EXPECT_EQ(at->host, c.host);
    EXPECT_EQ(at->port, c.port);
  }
}

TEST(MetricsListen, OnlyLoopbackAddressesCountAsPrivate) {
  for (const char* host : {"127.0.0.1", "127.3.2.1", "::1", "localhost"}) {
    EXPECT_TRUE((sdk::metrics::Endpoint{host, 9102}.Loopback())) << host;
  }
  for (const char* host : {"0.0.0.0", "::", "10.0.0.7", "128.0.0.1", "plc-gateway", "[::1]"}) {
    EXPECT_FALSE((sdk::metrics::Endpoint{host, 9102}.Loopback())) << host;
  }
}

// The same server answers all requests, and the state of the check changes between two of them, so
// /healthz has to run its checks anew for each request.
TEST(MetricsServer, ServesMetricsAndHealthThatFollowsItsChecks) {
  Registry registry;
  registry.AddCounter("x_total", "X.").With().Inc(2);
  Health health;
  // Atomic because the check runs on a server thread: the test's own thread is waiting in Get at
  // that time.
  std::atomic<bool> linkDown{false};
  // An empty string means healthy. Any other text is the reason, which /healthz writes after the
  // name of the check.
  auto check = health.Add("platform link", [&] { return linkDown ? "health check failed: unavailable" : ""; });
  // Port 0 lets the system pick a free port, so tests do not collide; Port() tells which one it
  // was.
  auto server = Server::Start(Options("127.0.0.1:0"), registry, health);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  httplib::Client http("127.0.0.1", (*server)->Port());

  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), sdk::metrics::kTextContentType);
  const auto parsed = promtest::Parse(metrics->body);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  // Parse writes the braces even for a series without labels, hence "x_total{}".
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
  auto first = Server::Start(Options("127.0.0.1:0"), registry, health);
  ASSERT_TRUE(first.ok());
  // The first server is still alive and holds the port, so the second one must fail and say so
  // through its result.
  const auto second = Server::Start(Options("127.0.0.1:" + std::to_string((*first)->Port())), registry, health);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Text().find("cannot listen there"), std::string::npos);
}

TEST(MetricsServer, StopsRightAfterStarting) {
  Registry registry;
  Health health;
  // The result is a temporary that is gone before the next round, and the server with it, so each
  // stop follows its start at once. Twenty rounds give a race between the two more chances to
  // show.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Server::Start(Options("127.0.0.1:0"), registry, health).ok());
}

using MetricsAccess = testcerts::Suite;

// One server with both TLS and a password faces every case, and each case uses a client of its
// own. Most cases change a single thing from the first one, so a failure points at what was
// changed.
TEST_F(MetricsAccess, OnlyTheRightCredentialsOverTheRightTLSReadTheEndpoint) {
  Registry registry;
  registry.AddCounter("x_total", "X.").With().Inc();
  Health health;
  auto server =
      Server::Start(Options("127.0.0.1:0", File("server.crt"), File("server.key"), "scraper", "pa:ss wörd"), registry, health);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const int port = (*server)->Port();

  struct Case {
    const char* name;
    bool https;
    const char* ca;
    std::optional<std::string> authorization;  // the header as sent; none: no header
    std::string path;
    int status;  // 0: no answer at all
  };
  // The password holds a colon, a blank and a non-ASCII letter. Basic authentication joins user
  // and password with a colon, so the server must split at the first one only: "scraper" and
  // "pa:ss wörd".
  const std::string right = httplib::make_basic_authentication_header("scraper", "pa:ss wörd").second;
  // The encoded credentials without their scheme, so that cases can change the scheme alone.
  const std::string token = right.substr(right.find(' ') + 1);
  const Case cases[] = {
      {"right CA, right credentials", true, "ca.crt", right, "/metrics", 200},
      {"scheme in lower case", true, "ca.crt", "basic " + token, "/metrics", 200},
      {"health behind the same door", true, "ca.crt", right, "/healthz", 200},
      {"wrong password", true, "ca.crt", httplib::make_basic_authentication_header("scraper", "pa:ss word").second,
       "/metrics", 401},
      {"wrong user", true, "ca.crt", httplib::make_basic_authentication_header("scrapes", "pa:ss wörd").second,
       "/metrics", 401},
      {"right password, a byte longer", true, "ca.crt", right + "A", "/metrics", 401},
      {"other scheme", true, "ca.crt", "Bearer " + token, "/metrics", 401},
      {"no credentials", true, "ca.crt", std::nullopt, "/metrics", 401},
      {"no credentials for health either", true, "ca.crt", std::nullopt, "/healthz", 401},
      {"another CA", true, "wrong-ca.crt", right, "/metrics", 0},
      {"plain HTTP", false, "", right, "/metrics", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (c.authorization) headers.emplace("Authorization", *c.authorization);
    // Begins as a failure without a response, so that either kind of client can assign its result.
    httplib::Result res{nullptr, httplib::Error::Unknown};
    if (c.https) {
      // With verification on, the client checks the server's certificate against the CA of the
      // case and the host name used here.
      httplib::SSLClient http("localhost", port);
      http.set_ca_cert_path(File(c.ca).c_str());
      http.enable_server_certificate_verification(true);
      http.set_connection_timeout(2s);
      http.set_read_timeout(2s);
      res = http.Get(c.path, headers);
    } else {
      httplib::Client http("127.0.0.1", port);
      // The server expects a TLS handshake on this port, so the timeouts keep this request from
      // holding up the test.
      http.set_connection_timeout(2s);
      http.set_read_timeout(2s);
      res = http.Get(c.path, headers);
    }
    if (c.status == 0) {
      // The status is read only if the expectation fails, which is exactly when there is a
      // response to read it from.
      EXPECT_FALSE(res) << res->status;
      continue;
    }
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    // A refusal must tell the client which scheme and charset to use, and must not carry any of
    // the metrics in its body.
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), R"(Basic realm="s7-driver", charset="UTF-8")");
      EXPECT_EQ(res->body.find("x_total"), std::string::npos);
    }
    if (c.status == 200 && c.path == "/metrics") {
      EXPECT_NE(res->body.find("x_total 1"), std::string::npos);
    }
  }
}

// CheckOptions alone is tested here, with no server started. The messages are compared in full, so
// each names the setting at fault and, for files, the path and the reason.
TEST_F(MetricsAccess, SettingsThatCannotServeAreRefusedNamingTheirKey) {
  // Makes a copy of the server's key that is protected by a pass phrase. If openssl failed here,
  // the locked.key case would fail for the wrong reason, so the test stops.
  ASSERT_EQ(std::system(("openssl pkey -in " + File("server.key") + " -aes256 -passout pass:x -out " +
                         File("locked.key") + " 2>/dev/null").c_str()),
            0);
  // An empty name stays an empty option and is not turned into a path; this is how a case leaves
  // out the certificate or the key.
  auto tls = [&](const char* cert, const char* key) { return Options(":0", *cert ? File(cert) : "", *key ? File(key) : ""); };
  const struct {
    sdk::metrics::ServerOptions options;
    const char* error;  // null: accepted; %s: the certificates' directory
  } cases[] = {
      {tls("server.crt", "server.key"), nullptr},
      {Options(":0", "", "", "scraper", "secret"), nullptr},
      {tls("server.crt", ""), "metrics.tls.certFile: set without metrics.tls.keyFile"},
      {tls("", "server.key"), "metrics.tls.keyFile: set without metrics.tls.certFile"},
      {Options(":0", "", "", "scraper", ""), "metrics.username: set without metrics.password"},
      {Options(":0", "", "", "", "secret"), "metrics.password: set without metrics.username"},
      {tls("missing.crt", "server.key"), "metrics.tls.certFile: cannot use %s/missing.crt: No such file or directory"},
      {tls("make.sh", "server.key"), "metrics.tls.certFile: cannot use %s/make.sh: no start line"},
      {tls("server.crt", "client.key"), "metrics.tls.keyFile: cannot use %s/client.key: key values mismatch"},
      {tls("server.crt", "locked.key"), "metrics.tls.keyFile: cannot use %s/locked.key: the key is encrypted, and pass phrases are not supported"},
      {Options("nine"), "metrics.listen \"nine\": want host:port, e.g. 127.0.0.1:9102"},
  };
  for (const auto& c : cases) {
    const base::Error err = sdk::metrics::CheckOptions(c.options);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    std::string want = c.error;
    // Fills in the directory the files are in; a message without %s is compared as it stands.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, Dir());
    EXPECT_EQ(err.Text(), want);
  }
}

}  // namespace
