// The platform link over TLS against gateway-sim, with certificates the test makes: which settings
// bring the start stream up, what the log says about the others (once, however often the link
// tries again), a restarted link coming back over TLS, and the files the start refuses.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/driver/config.h"
#include "sdk/driver/grpc/tls.h"
#include "sdk/driver/link_client.h"
#include "tests/link/log_capture.h"
#include "tests/link/support.h"
#include "tests/support/certificates.h"
#include "tools/gateway-sim/gateway_sim.h"

// Debian's c-ares (1.18.1) loses ten bytes in ares_getaddrinfo on every resolution, which gRPC
// makes for each channel to "localhost": the library's leak, not the link's, and without this the
// cases that dial by name would fail the LeakSanitizer build.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace {

using namespace std::chrono_literals;
using gateway_sim::Stream;
using linktest::kWait;
using linktest::Settings;
using sdk::driver::grpc::TLS;
using ::testing::HasSubstr;

// How the gateway serves.
enum class Gateway {
  kPlain,      // no TLS
  kTrusted,    // a certificate the CA signs for localhost and 127.0.0.1
  kOtherHost,  // a certificate the CA signs for platform.plant.example
  kDemanding,  // kTrusted, and every driver must show a certificate the CA signs
};

class LinkTLSTest : public testcerts::Suite {
 protected:
  static gateway_sim::TLSFiles Serving(Gateway g) {
    switch (g) {
      case Gateway::kPlain: return {};
      case Gateway::kTrusted: return {File("server.crt"), File("server.key"), ""};
      case Gateway::kOtherHost: return {File("other.crt"), File("other.key"), ""};
      case Gateway::kDemanding: return {File("server.crt"), File("server.key"), File("ca.crt")};
    }
    return {};
  }
  static TLS Trusting(const char* ca, const char* serverName = "") {
    TLS tls;
    tls.CAFile = File(ca);
    tls.ServerName = serverName;
    return tls;
  }
  static TLS WithClientCertificate() {
    TLS tls = Trusting("ca.crt");
    tls.CertFile = File("client.crt");
    tls.KeyFile = File("client.key");
    return tls;
  }

  linktest::NullApp app;
};

TEST_F(LinkTLSTest, OnlyAGatewayTheCAVouchesForBringsTheStartStreamUp) {
  struct Case {
    const char* name;
    Gateway gateway;
    const char* host;
    TLS tls;
    const char* reason;  // part of the logged reason; null: the link comes up
  };
  const Case cases[] = {
      {"right CA, by address", Gateway::kTrusted, "127.0.0.1", Trusting("ca.crt"), nullptr},
      {"right CA, by name", Gateway::kTrusted, "localhost", Trusting("ca.crt"), nullptr},
      {"right CA, serverName for an address", Gateway::kOtherHost, "127.0.0.1",
       Trusting("ca.crt", "platform.plant.example"), nullptr},
      {"client certificate demanded and given", Gateway::kDemanding, "localhost", WithClientCertificate(), nullptr},
      {"another CA", Gateway::kTrusted, "localhost", Trusting("wrong-ca.crt"), "certificate verify failed"},
      {"another host's certificate", Gateway::kOtherHost, "localhost", Trusting("ca.crt"), "Peer name localhost is not in peer certificate"},
      {"no TLS against TLS", Gateway::kTrusted, "localhost", TLS{}, "Socket closed"},
      {"TLS against no TLS", Gateway::kPlain, "localhost", Trusting("ca.crt"), "wrong version number"},
      // TLS 1.3: the gateway refuses after the driver's side of the handshake is done, so the driver
      // only sees the connection closed.
      {"client certificate demanded, none given", Gateway::kDemanding, "localhost", Trusting("ca.crt"),
       "Socket closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    linktest::LogCapture log;
    gateway_sim::Server gw;
    ASSERT_FALSE(gw.Start("127.0.0.1", 0, Serving(c.gateway)));
    gw.SetStartConfig(R"({"tables":[]})");
    Settings(gw.Port());
    sdk::driver::C.DriverGrpc.Host = c.host;
    sdk::driver::C.DriverGrpc.TLS = c.tls;
    linktest::RecordingDriver driver;
    sdk::driver::Client client;
    client.Start(app, driver);
    if (c.reason == nullptr) {
      // The start stream came up and carried the gateway's start request to the driver.
      EXPECT_TRUE(driver.WaitCalls("Start", 1));
      EXPECT_TRUE(log.WaitFor("健康检查正常"));
      EXPECT_EQ(client.Status().state, sdk::driver::LinkState::kUp);
      continue;
    }
    // A generation's attempts, its restart and the next generation's first failure: the reason is
    // said once, with the platform it concerns.
    EXPECT_TRUE(log.WaitFor("重启驱动管理连接", 1, 15s));
    EXPECT_TRUE(log.WaitFor("健康检查错误", 3, 15s));
    const std::string said = "platform link to " + sdk::driver::grpc::PlatformName(sdk::driver::C.DriverGrpc) + " is down: ";
    EXPECT_EQ(log.Count(said), 1) << log.Text();
    const std::string text = log.Text();
    const auto at = text.find(said);
    ASSERT_NE(at, std::string::npos);
    EXPECT_THAT(text.substr(at, text.find('\n', at) - at), HasSubstr(c.reason));
    EXPECT_EQ(gw.Opened(Stream::Start), 0);
    EXPECT_TRUE(driver.Calls("Start").empty());
    EXPECT_EQ(client.Status().state, sdk::driver::LinkState::kDown);
  }
}

TEST_F(LinkTLSTest, ARestartedLinkComesBackOverTLSWithItsClientCertificate) {
  linktest::LogCapture log;
  gateway_sim::Server gw;
  ASSERT_FALSE(gw.Start("127.0.0.1", 0, Serving(Gateway::kDemanding)));
  Settings(gw.Port());
  sdk::driver::C.DriverGrpc.Host = "localhost";
  sdk::driver::C.DriverGrpc.TLS = WithClientCertificate();
  gw.QueueHealth(gateway_sim::HealthAnswer::Status(::driver::HealthCheckResponse::SERVICE_UNKNOWN));
  linktest::RecordingDriver driver;
  sdk::driver::Client client;
  client.Start(app, driver);
  ASSERT_TRUE(gw.WaitOpened(Stream::Run, 2, kWait));
  EXPECT_EQ(client.Generation(), 2u);
  ::driver::RunRequest run;
  EXPECT_TRUE(linktest::WaitUntil([&] { return gw.WaitAnswer(gw.Send(Stream::Run, run), 1s).has_value(); }));
  client.Stop();
  EXPECT_TRUE(linktest::WaitUntil([&] { return gw.Connections() == 0; })) << gw.Connections();
}

TEST_F(LinkTLSTest, FilesThatCannotServeAreRefusedNamingTheirKey) {
  // A certificate and its key in one file; a key locked with a pass phrase.
  std::ofstream(File("both.pem")) << std::ifstream(File("client.crt")).rdbuf() << std::ifstream(File("client.key")).rdbuf();
  ASSERT_EQ(std::system(("openssl pkey -in " + File("client.key") + " -aes256 -passout pass:x -out " +
                         File("locked.key") + " 2>/dev/null").c_str()),
            0);
  auto with = [&](const char* ca, const char* cert, const char* key, const char* serverName = "") {
    TLS tls;
    tls.CAFile = *ca ? File(ca) : "";
    tls.CertFile = *cert ? File(cert) : "";
    tls.KeyFile = *key ? File(key) : "";
    tls.ServerName = serverName;
    return tls;
  };
  const struct {
    TLS tls;
    const char* error;  // null: accepted
  } cases[] = {
      {with("", "", ""), nullptr},
      {with("ca.crt", "client.crt", "client.key"), nullptr},
      {with("ca.crt", "both.pem", ""), nullptr},
      {with("missing.crt", "", ""), "driverGrpc.tls.caFile: cannot read %s/missing.crt: No such file or directory"},
      {with(".", "", ""), "driverGrpc.tls.caFile: cannot read %s/.: Is a directory"},
      {with("make.sh", "", ""), "driverGrpc.tls.caFile: %s/make.sh holds no PEM certificate"},
      {with("ca.crt", "client.key", "client.key"), "driverGrpc.tls.certFile: %s/client.key holds no PEM certificate"},
      {with("ca.crt", "client.crt", "missing.key"), "driverGrpc.tls.keyFile: cannot read %s/missing.key: No such file or directory"},
      {with("ca.crt", "client.crt", "ca.crt"), "driverGrpc.tls.keyFile: %s/ca.crt holds no unencrypted PEM private key"},
      {with("ca.crt", "client.crt", "locked.key"), "driverGrpc.tls.keyFile: %s/locked.key holds no unencrypted PEM private key"},
      {with("ca.crt", "client.crt", ""), "driverGrpc.tls.certFile: %s/client.crt holds no unencrypted PEM private key"},
      {with("ca.crt", "client.crt", "server.key"),
       "driverGrpc.tls.keyFile: the key in %s/server.key does not belong to the certificate in %s/client.crt"},
      {with("ca.crt", "", "client.key"), "driverGrpc.tls.keyFile: set without certFile"},
      {with("", "client.crt", "client.key"), "driverGrpc.tls.certFile: set without caFile, which turns TLS on"},
      {with("", "", "", "platform.plant.example"), "driverGrpc.tls.serverName: set without caFile, which turns TLS on"},
  };
  for (const auto& c : cases) {
    const base::Error err = sdk::driver::grpc::CheckTLS(c.tls);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    std::string want = c.error;
    for (auto at = want.find("%s"); at != std::string::npos; at = want.find("%s")) want.replace(at, 2, Dir());
    EXPECT_EQ(err.Text(), want);
  }
}

}  // namespace
