// TLS to both brokers with certificates the test makes: MQTT against private mosquittos with TLS
// listeners, AMQP through TLS fronts (socat) before the real rabbitmq-server of scripts/brokers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>

#include "sdk/conn/mq/client.h"
#include "tests/mq/support.h"
#include "tests/support/certificates.h"

namespace sdk::conn::mq {
namespace {

using mqtest::Connected;
using mqtest::Inbox;

// The TLS servers of a test: what certificate they present and whether they demand one.
enum class Server {
  kTrusted,    // a certificate the CA signs for localhost and 127.0.0.1
  kStranger,   // a certificate the CA signs for another name
  kDemanding,  // kTrusted, and every client must show a certificate the CA signs
};

struct ServerSetup {
  const char* cert;
  bool clientCertificates;
};
ServerSetup SetupOf(Server s) {
  switch (s) {
    case Server::kTrusted: return {"server", false};
    case Server::kStranger: return {"client", false};  // issued to "driver"
    case Server::kDemanding: return {"server", true};
  }
  return {};
}

class TLSTest : public testcerts::Suite {
 protected:
  static TLSConfig Trusting(const char* ca) {
    TLSConfig tls;
    tls.CAFile = File(ca);
    return tls;
  }
  static TLSConfig WithClientCertificate() {
    TLSConfig tls = Trusting("ca.crt");
    tls.CertFile = File("client.crt");
    tls.KeyFile = File("client.key");
    return tls;
  }
  static TLSConfig SkippingVerification() {
    TLSConfig tls = Trusting("wrong-ca.crt");
    tls.InsecureSkipVerify = true;
    return tls;
  }
};

struct Case {
  const char* name;
  Server server;
  const char* host;
  TLSConfig tls;
  bool connects;
  const char* refusal;  // part of the error when refused ("" when any error will do)
};

// What every transport must do, with the reason each gives for a certificate the CA did not sign
// and for one that names another host.
std::vector<Case> Cases(const TLSConfig& trusted, const TLSConfig& wrongCA, const TLSConfig& withClientCertificate,
                        const TLSConfig& skipping, const char* unsignedReason, const char* nameReason) {
  return {
      {"trusted CA, host name", Server::kTrusted, "localhost", trusted, true, ""},
      {"trusted CA, address", Server::kTrusted, "127.0.0.1", trusted, true, ""},
      {"wrong CA", Server::kTrusted, "localhost", wrongCA, false, unsignedReason},
      {"certificate for another name", Server::kStranger, "localhost", trusted, false, nameReason},
      {"verification off (tests only)", Server::kStranger, "localhost", skipping, true, ""},
      {"no TLS at all", Server::kTrusted, "localhost", TLSConfig{}, false, ""},
      {"client certificate demanded, none shown", Server::kDemanding, "localhost", trusted, false, ""},
      {"client certificate demanded and shown", Server::kDemanding, "localhost", withClientCertificate, true, ""},
  };
}

// Runs every case against the servers `serve` starts (one per kind) with configurations `config` makes.
template <class Serve, class MakeConfig>
void RunCases(const std::vector<Case>& cases, Serve serve, MakeConfig config, const char* scheme) {
  std::map<Server, int> ports;
  for (const auto& tc : cases) {
    if (!ports.contains(tc.server)) ports[tc.server] = serve(tc.server);
    ASSERT_NE(ports[tc.server], 0) << tc.name;
    auto r = NewMQ(config(tc.host, ports[tc.server], tc.tls));
    if (r.ok()) r->Cleanup();
    EXPECT_EQ(r.ok(), tc.connects) << tc.name << ": " << (r.ok() ? "connected" : r.error().Text());
    if (r.ok() || *tc.refusal == '\0') continue;
    const std::string broker = std::string(scheme) + tc.host + ":" + std::to_string(ports[tc.server]);
    EXPECT_NE(r.error().Text().find(broker), std::string::npos) << tc.name << ": " << r.error().Text();
    EXPECT_NE(r.error().Text().find(tc.refusal), std::string::npos) << tc.name << ": " << r.error().Text();
  }
}

Config MQTTOverTLS(const std::string& host, int port, TLSConfig tls) {
  Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = host;
  cfg.MQTT.Port = port;
  cfg.MQTT.TLS = std::move(tls);
  return cfg;
}

class MQTTTLSTest : public TLSTest {
 protected:
  std::unique_ptr<mqtest::Mosquitto> Broker(Server s) {
    ServerSetup setup = SetupOf(s);
    std::string options = "cafile " + File("ca.crt") + "\ncertfile " + File(std::string(setup.cert) + ".crt") +
                          "\nkeyfile " + File(std::string(setup.cert) + ".key") +
                          (setup.clientCertificates ? "\nrequire_certificate true" : "");
    auto broker = std::make_unique<mqtest::Mosquitto>(Dir() + "/mosquitto" + std::to_string(static_cast<int>(s)),
                                                      options);
    if (!broker->Start()) broker.reset();
    return broker;
  }
};

TEST_F(MQTTTLSTest, WithTheRightCAConnectsAndPublishes) {
  auto broker = Broker(Server::kTrusted);
  ASSERT_TRUE(broker);
  // One client both ways: the round trip needs no second TLS client.
  Connected c(MQTTOverTLS("localhost", broker->port(), Trusting("ca.crt")));
  ASSERT_TRUE(c);
  Inbox inbox;
  ASSERT_FALSE(c->Consume(ctx::Background(), {"tls", "d1"}, -1, inbox.handler()));
  ASSERT_FALSE(c->Publish(ctx::Background(), {"tls", "d1"}, "over tls"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got()[0].payload, "over tls");
}

TEST_F(MQTTTLSTest, ConnectsOnlyToABrokerTheCAVouchesFor) {
  std::vector<std::unique_ptr<mqtest::Mosquitto>> brokers;
  auto serve = [&](Server s) {
    brokers.push_back(Broker(s));
    return brokers.back() ? brokers.back()->port() : 0;
  };
  // The name is checked during the handshake: a certificate for another host fails it as a stranger's does.
  auto cases = Cases(Trusting("ca.crt"), Trusting("wrong-ca.crt"), WithClientCertificate(), SkippingVerification(),
                     "TLS refused: certificate verify failed", "TLS refused: certificate verify failed");
  RunCases(cases, serve, MQTTOverTLS, "ssl://");
}

// A TLS front (socat) on a port of its own before the real rabbitmq-server.
class TLSFront {
 public:
  TLSFront(const std::string& dir, int64_t brokerPort, ServerSetup setup) : port_(mqtest::FreePort()) {
    const std::string cert = dir + "/" + setup.cert;
    std::string listen = "OPENSSL-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork,cert=" + cert +
                         ".crt,key=" + cert + ".key,cafile=" + dir + "/ca.crt,verify=" +
                         (setup.clientCertificates ? "1" : "0");
    started_ = mqtest::Serve(process_, {"socat", "-lf", dir + "/socat.log", listen,
                                        "TCP:127.0.0.1:" + std::to_string(brokerPort)},
                             port_);
  }
  explicit operator bool() const { return started_; }
  int port() const { return port_; }

 private:
  int port_;
  bool started_ = false;
  mqtest::Process process_;
};

Config RabbitOverTLS(const std::string& host, int port, TLSConfig tls) {
  Config cfg;
  cfg.Type = "rabbit";
  cfg.Rabbit.Host = host;
  cfg.Rabbit.Port = port;
  cfg.Rabbit.Username = cfg.Rabbit.Password = "guest";  // allowed from loopback only
  cfg.Rabbit.Exchange = "amq.topic";
  cfg.Rabbit.TLS = std::move(tls);
  return cfg;
}

class RabbitTLSTest : public TLSTest {
 protected:
  void SetUp() override {
    TLSTest::SetUp();
    if (IsSkipped()) return;
    brokerPort_ = mqtest::PortFromEnv("AMQP_PORT");
    if (brokerPort_ == 0) GTEST_SKIP();
  }
  int64_t brokerPort_ = 0;
};

TEST_F(RabbitTLSTest, WithTheRightCAARoundTripGoesThroughTheBroker) {
  TLSFront front(Dir(), brokerPort_, SetupOf(Server::kTrusted));
  ASSERT_TRUE(front);
  Connected c(RabbitOverTLS("localhost", front.port(), Trusting("ca.crt")));
  ASSERT_TRUE(c);
  const std::string queue = "s7test.tls." + std::to_string(getpid());
  ctx::Context where = ctx::WithValue(ctx::WithValue(ctx::Background(), "queue", queue), "exchange", "amq.topic");
  Inbox inbox;
  ASSERT_FALSE(c->Consume(where, {"tls", queue}, -1, inbox.handler()));
  ASSERT_FALSE(c->Publish(ctx::Background(), {"tls", queue}, "over tls"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got()[0].payload, "over tls");
  ASSERT_FALSE(c->UnSubscription(where, {"tls", queue}));
}

TEST_F(RabbitTLSTest, ConnectsOnlyToABrokerTheCAVouchesFor) {
  std::vector<std::unique_ptr<TLSFront>> fronts;
  auto serve = [&](Server s) {
    fronts.push_back(std::make_unique<TLSFront>(Dir(), brokerPort_, SetupOf(s)));
    return *fronts.back() ? fronts.back()->port() : 0;
  };
  auto cases = Cases(Trusting("ca.crt"), Trusting("wrong-ca.crt"), WithClientCertificate(), SkippingVerification(),
                     "SSL peer cert verification failed", "SSL peer cert verification failed");
  RunCases(cases, serve, RabbitOverTLS, "创建AMQP客户端错误: dial amqps://***:***@");
}

}  // namespace
}  // namespace sdk::conn::mq
