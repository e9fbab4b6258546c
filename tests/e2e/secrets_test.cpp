// The real s7-driver with known secrets - broker passwords, a metrics password, the private keys of
// its platform client certificate and of its metrics endpoint - working over TLS against the
// simulated gateway and CPU and a real mosquitto, at debug level: none of the secrets shows in what
// it printed, published, sent to the platform or served on /metrics and /healthz, and the metrics
// endpoint on every interface is warned about once. And the start refuses a TLS file it cannot
// read, naming the key.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "tests/e2e/process.h"
#include "tests/mq/support.h"
#include "tests/support/certificates.h"
#include "tools/gateway-sim/gateway_sim.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::Process;
using e2e::ReadAll;
using gateway_sim::Stream;

constexpr char kMqttPassword[] = "mqtt-pw-7f3a9c";
constexpr char kRabbitPassword[] = "rabbit-pw-51e2d8";
constexpr char kMetricsPassword[] = "metrics-pw-c04b6e";

// The lines of a PEM file between its BEGIN and END lines: any of them found is the key leaking.
std::vector<std::string> PemBody(const std::string& pem) {
  std::vector<std::string> lines;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.rfind("-----", 0) != 0) lines.push_back(line);
  }
  return lines;
}

class DriverSecrets : public testing::Test {
 protected:
  void SetUp() override {
    const int64_t port = mqtest::PortFromEnv("MQTT_PORT");
    ASSERT_NE(port, 0);
    mqttPort_ = std::to_string(port);
    dir_ = ::testing::TempDir() + "/secrets_" + std::to_string(getpid());
    ASSERT_TRUE(testcerts::Make(dir_ + "/certs"));
  }

  void TearDown() override {
    driver_.Kill();
    watch_.Kill();
    if (HasFailure()) std::cout << "driver stdout:\n" << ReadAll(dir_ + "/stdout") << "driver stderr:\n" << ReadAll(dir_ + "/stderr");
    std::filesystem::remove_all(dir_);
  }

  std::string Cert(const std::string& name) const { return dir_ + "/certs/" + name; }

  bool Spawn(const std::string& settings) {
    std::ofstream(dir_ + "/config.yaml") << settings;
    return driver_.Spawn({S7_DRIVER, "--config=" + dir_ + "/"}, dir_ + "/stdout", dir_ + "/stderr");
  }

  httplib::Result Scrape(int port, const std::string& path) {
    httplib::SSLClient http("localhost", port);
    http.set_ca_cert_path(Cert("ca.crt").c_str());
    http.enable_server_certificate_verification(true);
    http.set_basic_auth("scraper", kMetricsPassword);
    http.set_connection_timeout(2s);
    http.set_read_timeout(5s);
    return http.Get(path);
  }

  std::string mqttPort_;
  std::string dir_;
  Process watch_;
  Process driver_;
};

TEST_F(DriverSecrets, NoSecretShowsInWhatTheDriverPrintsPublishesSendsOrServes) {
  s7sim::Options opt;
  opt.dbs = {{1, 16}};
  s7sim::Server sim(opt);
  ASSERT_FALSE(sim.Start());
  gateway_sim::Server gw;
  ASSERT_FALSE(gw.Start("127.0.0.1", 0, {Cert("server.crt"), Cert("server.key"), Cert("ca.crt")}));
  gw.SetStartConfig(R"({"tables":[{"id":"m","device":{"settings":{"ip":")" + sim.Address() +
                    R"(","slot":1,"timeout":2,"interval":0.2},"tags":[
                       {"id":"int","area":132,"dBNumber":1,"start":0,"dataType":"INT"},
                       {"id":"gone","area":129,"start":0,"dataType":"INT"}]},
                     "devices":[{"id":"d1"}]}]})");
  // Everything published on the broker goes to a file; the subscription is in place once a probe
  // sent after it comes back.
  ASSERT_TRUE(watch_.Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", mqttPort_, "-v", "-t", "#"}, dir_ + "/mqtt",
                           dir_ + "/mqtt.err"));
  ASSERT_TRUE(Eventually([&] {
    const std::string probe = "mosquitto_pub -h 127.0.0.1 -p " + mqttPort_ + " -t e2e/probe/" + std::to_string(getpid()) +
                              " -m ready";
    return std::system(probe.c_str()) == 0 && ReadAll(dir_ + "/mqtt").find(" ready") != std::string::npos;
  }));

  const int metricsPort = mqtest::FreePort();
  ASSERT_TRUE(Spawn("serviceId: s1\nproject: p1\ndriver:\n  id: d\n  name: s7\n"
                    "driverGrpc:\n  host: localhost\n  port: " + std::to_string(gw.Port()) + "\n  waitTime: 1\n"
                    "  tls:\n    caFile: " + Cert("ca.crt") + "\n    certFile: " + Cert("client.crt") +
                    "\n    keyFile: " + Cert("client.key") + "\n"
                    "log:\n  level: 5\n  output: stdout\n"
                    "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + mqttPort_ +
                    "\n    username: mq-user\n    password: " + kMqttPassword + "\n"
                    "  rabbit:\n    password: " + kRabbitPassword + "\n"
                    "metrics:\n  listen: 0.0.0.0:" + std::to_string(metricsPort) + "\n"
                    "  tls:\n    certFile: " + Cert("server.crt") + "\n    keyFile: " + Cert("server.key") + "\n"
                    "  username: scraper\n  password: " + kMetricsPassword + "\n"));

  // The link is up over TLS with the client certificate, points flow, a command is answered.
  ASSERT_TRUE(Eventually([&] { return ReadAll(dir_ + "/mqtt").find("data/p1/m/d1 ") != std::string::npos; }));
  ASSERT_TRUE(gw.WaitOpen(Stream::WriteTag, 1, 10s));
  ::driver::RunRequest write;
  write.set_request("w1");
  write.set_tableid("m");
  write.set_id("d1");
  write.set_serialno("s1");
  write.set_command(R"({"area":132,"dBNumber":1,"start":2,"dataType":"INT","params":7})");
  ASSERT_TRUE(gw.WaitAnswer(gw.Send(Stream::WriteTag, write), 10s));
  std::string served;
  for (const char* path : {"/metrics", "/healthz"}) {
    httplib::Result res{nullptr, httplib::Error::Unknown};
    ASSERT_TRUE(Eventually([&] { return (res = Scrape(metricsPort, path)) && res->status == 200; })) << path;
    served += res->body;
  }
  EXPECT_NE(served.find("driver_link_state{state=\"up\"} 1"), std::string::npos) << served;
  ASSERT_TRUE(driver_.Signal(SIGTERM));
  EXPECT_EQ(driver_.WaitExit(15s), 0);

  const std::string printed = ReadAll(dir_ + "/stdout") + ReadAll(dir_ + "/stderr");
  // The lines that would carry the settings were written, so their masking is what is tested.
  ASSERT_NE(printed.find("配置: {"), std::string::npos);
  ASSERT_NE(printed.find("连接driver: {"), std::string::npos);
  // Served on every interface, behind TLS and a password: said once.
  const std::string exposed = "metrics: 0.0.0.0:" + std::to_string(metricsPort) + " is reachable from other hosts\"";
  EXPECT_NE(printed.find(exposed), std::string::npos);
  EXPECT_EQ(printed.find(exposed), printed.rfind(exposed));
  std::string sent;
  for (const auto& a : gw.Answers()) sent += a.request + " " + a.payload + "\n";
  for (const auto& r : gw.Reports()) sent += r.project + " " + r.data + "\n";
  for (const auto& o : gw.Openings()) {
    for (const auto& [k, v] : o.metadata) sent += k + "=" + v + "\n";
  }
  const struct {
    const char* name;
    std::string text;
  } outputs[] = {{"printed", printed}, {"published", ReadAll(dir_ + "/mqtt")}, {"sent", sent}, {"served", served}};

  std::vector<std::string> secrets = {kMqttPassword, kRabbitPassword, kMetricsPassword};
  for (const char* key : {"client.key", "server.key"}) {
    const auto body = PemBody(ReadAll(Cert(key)));
    ASSERT_FALSE(body.empty()) << key;
    secrets.insert(secrets.end(), body.begin(), body.end());
  }
  for (const auto& out : outputs) {
    for (const auto& secret : secrets) EXPECT_EQ(out.text.find(secret), std::string::npos) << out.name << ": " << secret;
  }
}

TEST_F(DriverSecrets, ATLSFileThatCannotBeReadStopsTheStartNamingItsKey) {
  const std::string base = "serviceId: s1\ndriver:\n  id: d\n  name: s7\nmq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                           mqttPort_ + "\n";
  const struct {
    std::string settings;
    std::string error;
  } cases[] = {
      {base + "driverGrpc:\n  tls:\n    caFile: " + dir_ + "/none.crt\n",
       "driverGrpc.tls.caFile: cannot read " + dir_ + "/none.crt: No such file or directory\n"},
      {base + "driverGrpc:\n  tls:\n    caFile: " + Cert("ca.crt") + "\n    certFile: " + Cert("client.crt") +
           "\n    keyFile: " + dir_ + "/none.key\n",
       "driverGrpc.tls.keyFile: cannot read " + dir_ + "/none.key: No such file or directory\n"},
      {base + "metrics:\n  listen: :0\n  tls:\n    certFile: " + Cert("server.crt") + "\n    keyFile: " + dir_ +
           "/none.key\n",
       "metrics.tls.keyFile: cannot use " + dir_ + "/none.key: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Spawn(c.settings));
    EXPECT_EQ(driver_.WaitExit(15s), 2);
    const std::string err = ReadAll(dir_ + "/stderr");
    EXPECT_EQ(err.substr(err.find('\n') + 1), c.error);  // after the version line
  }
}

}  // namespace
