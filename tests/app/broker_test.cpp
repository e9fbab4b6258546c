// The application object against real parts: data points and log records through mosquitto and
// rabbitmq-server (ports from MQTT_PORT and AMQP_PORT, started by scripts/brokers), and the
// platform link's caches and reports through gateway-sim.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "json/json.h"
#include "sdk/conn/mq/client.h"
#include "sdk/driver/app.h"
#include "sdk/driver/config.h"
#include "tests/app/mem_mq.h"
#include "tests/mq/support.h"
#include "tools/gateway-sim/gateway_sim.h"

namespace sdk::driver {
namespace {

using namespace std::chrono_literals;
using entity::Point;
using Parts = std::vector<std::string>;

// The parse result is dereferenced unchecked, so text must be valid JSON; pass literals only.
std::shared_ptr<const entity::TagDocument> TagOf(const std::string& text) {
  return std::make_shared<const entity::TagDocument>(std::move(*json::Parse(text)));
}

// A point whose three fields each take another path through the encoder: a scaled number, raw
// bytes and text with characters that get escaped. kSamplePayload is its exact encoding, so change
// the two together.
Point Sample() {
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.CID = "c1";
  p.UnixTime = 1700000000123;
  // Scaling maps the raw range 0..27648 onto 0..100: 13824 is half of the raw range and is
  // published as 50.
  p.Fields_ = {{TagOf(R"({"id":"temp","tagValue":{"minRaw":0,"maxRaw":27648,"minValue":0,"maxValue":100}})"),
                int16_t{13824}},
               {TagOf(R"({"id":"raw"})"), base::Bytes{0x01, 0xab}},
               {TagOf(R"({"id":"name"})"), std::string("泵 & <1>")}};
  return p;
}
constexpr char kSamplePayload[] =
    R"({"id":"d1","cid":"c1","source":"device","fields":{"name":"泵 \u0026 \u003c1\u003e","raw":"hex__01ab",)"
    R"("temp":50},"time":1700000000123,"fieldTypes":null})";

struct Received {
  std::string topic, payload;
};

// Collects what a subscription delivers.
class Inbox {
 public:
  // The returned function keeps a bare pointer to this inbox, so the inbox must outlive the client
  // that delivers into it.
  conn::mq::Handler handler() {
    return [this](const std::string& topic, const Parts&, const std::string& payload) {
      {
        std::lock_guard lock(mu_);
        got_.push_back({topic, payload});
      }
      // Counted only after the message is stored: once WaitFor(1) succeeds, got()[0] exists.
      count_.Add();
    };
  }
  bool WaitFor(int n) { return count_.WaitAtLeast(n, 10s); }
  // Returns a copy taken under the lock, as deliveries may still be arriving while a test looks at
  // it.
  std::vector<Received> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<Received> got_;
  mqtest::Counter count_;
};

// The host's settings are the global C. The fixture saves them before each test and puts them back
// afterwards, so a test may change C freely.
class AppBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = C;
    C.Project = "p1";
  }
  void TearDown() override {
    // Cleanup may be unset, and calling an empty std::function would throw.
    for (auto& c : clients_)
      if (c.Cleanup) c.Cleanup();
    clients_.clear();  // joins the delivery tasks before the inboxes go
    C = saved_;
  }

  // gtest's ASSERT macros need a void function, so a failure is recorded here and null returned;
  // callers must check the pointer before use. The client itself stays in clients_ for TearDown to
  // clean up.
  std::shared_ptr<conn::mq::MQ> Connect(const conn::mq::Config& cfg) {
    auto r = conn::mq::NewMQ(cfg);
    if (!r.ok()) {
      ADD_FAILURE() << "NewMQ: " << r.error().Text();
      return nullptr;
    }
    clients_.push_back(*r);
    return r->MQ;
  }

  Config saved_;
  Inbox data_, logs_;  // outlive the clients that deliver into them
  std::vector<conn::mq::Client> clients_;
};

TEST_F(AppBrokerTest, DataPointAndLogRecordArriveThroughMosquittoByteForByte) {
  const int64_t port = mqtest::PortFromEnv("MQTT_PORT");
  ASSERT_GT(port, 0);
  conn::mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = port;
  auto sub = Connect(cfg);
  auto pub = Connect(cfg);
  ASSERT_TRUE(sub && pub);
  Inbox& data = data_;
  Inbox& logs = logs_;
  // Subscribing comes before publishing, because a broker drops an ordinary MQTT message that has
  // no subscriber yet. An Error tests true when something failed, hence ASSERT_FALSE.
  ASSERT_FALSE(sub->Consume(ctx::Background(), {"data", "p1", "t1", "d1"}, -1, data.handler()));
  ASSERT_FALSE(sub->Consume(ctx::Background(), {"logs", "p1", "info", "t1", "d1"}, -1, logs.handler()));

  app a(pub, nullptr);
  ASSERT_FALSE(a.WritePoints(Sample()));
  a.LogInfo("t1", "d1", "读取成功");
  ASSERT_TRUE(data.WaitFor(1));
  ASSERT_TRUE(logs.WaitFor(1));
  EXPECT_EQ(data.got()[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(data.got()[0].payload, kSamplePayload);
  // The record's time differs on each run, so only the text up to it is compared; rfind at
  // position 0 is a "starts with" test.
  EXPECT_EQ(logs.got()[0].payload.rfind(R"({"message":"读取成功","time":")", 0), 0u) << logs.got()[0].payload;
}

TEST_F(AppBrokerTest, PublishesToTheConfiguredExchangeOverAmqp) {
  const int64_t port = mqtest::PortFromEnv("AMQP_PORT");
  ASSERT_GT(port, 0);
  conn::mq::Config cfg;
  cfg.Type = "rabbit";
  cfg.Rabbit.Host = "127.0.0.1";
  cfg.Rabbit.Port = port;
  cfg.Rabbit.Username = "guest";
  cfg.Rabbit.Password = "guest";
  auto sub = Connect(cfg);
  auto pub = Connect(cfg);
  ASSERT_TRUE(sub && pub);
  // The process id in the queue and exchange names keeps test processes running at the same time
  // on one broker apart.
  const std::string tag = std::to_string(getpid());
  const std::string exchange = "s7test.app." + tag;
  Inbox& data = data_;
  // The consumer is given its queue and exchange through the context, while the publishing app
  // gets its exchange from the settings below.
  auto subCtx = ctx::WithValue(ctx::WithValue(ctx::Background(), "queue", "s7test.app.q." + tag), "exchange", exchange);
  ASSERT_FALSE(sub->Consume(subCtx, {"data", "p1", "t1", "d1"}, -1, data.handler()));

  // Without an exchange in the settings the transport has nowhere to publish.
  {
    app a(pub, nullptr);
    EXPECT_EQ(a.WritePoints(Sample()).Text(), "context exchange not found");
  }
  C.MQ.Rabbit.Exchange = exchange;
  app a(pub, nullptr);
  ASSERT_FALSE(a.WritePoints(Sample()));
  ASSERT_TRUE(data.WaitFor(1));
  // The same topic parts are joined with dots over AMQP, where MQTT joins them with slashes.
  EXPECT_EQ(data.got()[0].topic, "data.p1.t1.d1");
  EXPECT_EQ(data.got()[0].payload, kSamplePayload);
}

// A driver that only counts its starts.
class StartCounter : public Driver {
 public:
  Reply BatchRun(App&, entity::BatchCommand&) override { return {}; }
  Reply Debug(App&, const base::Bytes&) override { return {}; }
  Reply HttpProxy(App&, const std::string&, const std::map<std::string, std::vector<std::string>>&,
                  const base::Bytes&) override {
    return {};
  }
  Reply Run(App&, entity::Command&) override { return {}; }
  base::Result<std::string> Schema(App&) override { return std::string(); }
  base::Error Start(App&, const base::Bytes&) override {
    starts++;
    return {};
  }
  base::Error Stop(App&) override { return {}; }
  Reply WriteTag(App&, entity::Command&) override { return {}; }
  // Atomic because the test thread polls it while the link delivers the start.
  std::atomic<int> starts{0};
};

// The host's identity and a link to the gateway on this loopback port.
void LinkTo(int port) {
  C.ServiceID = "s1";
  C.Driver.ID = "drv";
  C.Driver.Name = "s7";
  C.DriverGrpc.Host = "127.0.0.1";
  C.DriverGrpc.Port = port;
  // These must be above zero: for 0 the host falls back to a WaitTime of 5 and a RequestTime of
  // 10.
  C.DriverGrpc.WaitTime = 1;
  C.DriverGrpc.Health.RequestTime = 2;
  C.DriverGrpc.Health.Retry = 3;
}

// An application object publishing into memory, its link started against a gateway that pushes
// `document`; Started() once the driver got it.
struct LinkedApp {
  // The order matters: the gateway starts first, then gets the document for the driver, and its
  // port goes into C before the link starts and needs it.
  explicit LinkedApp(const std::string& document) {
    EXPECT_FALSE(gw.Start());
    gw.SetStartConfig(document);
    LinkTo(gw.Port());
    a.Link().Start(a, driver);
  }
  // Members are destroyed in reverse order, the driver before the app. Stopping the link here,
  // while all of them still exist, keeps it from calling a driver that is gone.
  ~LinkedApp() { a.Link().Stop(); }
  bool Started() { return mqtest::Eventually([&] { return driver.starts.load() > 0; }, 10s); }

  gateway_sim::Server gw;  // first: it outlives the link's tasks
  std::shared_ptr<apptest::MemMQ> mq = std::make_shared<apptest::MemMQ>();
  app a{mq, nullptr};
  StartCounter driver;
};

TEST_F(AppBrokerTest, LinkCachesNameTheTableAndReportsReachThePlatform) {
  LinkedApp linked(R"({"id":"i1","tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"d2"}]},
                                           {"id":"t2","devices":[{"id":"d2"}]}]})");
  ASSERT_TRUE(linked.Started());
  auto& a = linked.a;
  auto& gw = linked.gw;
  auto& mq = linked.mq;

  Point p = Sample();
  // Without a table the app must find it by device id: d1 is listed by t1 alone, so the lookup has
  // one answer.
  p.Table.clear();
  ASSERT_FALSE(a.WritePoints(p));
  EXPECT_EQ(mq->Messages().at(0).topic, (Parts{"data", "p1", "t1", "d1"}));
  p.ID = "d2";  // listed by both tables
  EXPECT_EQ(a.WritePoints(p).Text(), kTableAmbiguous);

  entity::Event event;
  event.Table = "t1";
  event.ID = "d1";
  event.EventID = "e1";
  event.UnixTime = 5;
  ASSERT_FALSE(a.WriteEvent(ctx::Background(), event));
  entity::Log log;
  log.SerialNo = "sn1";
  log.Status = "ok";
  ASSERT_FALSE(a.RunLog(ctx::Background(), log));
  ::driver::Response answer;
  answer.set_status(true);
  answer.set_result(R"({"updated":true})");
  gw.SetReportAnswer("UpdateTableData", answer);
  ASSERT_FALSE(a.UpdateTableData(ctx::Background(), "t1", "d1", {{"k", int64_t{1}}}));
  answer.set_result("not json");
  gw.SetReportAnswer("UpdateTableData", answer);
  EXPECT_TRUE(a.UpdateTableData(ctx::Background(), "t1", "d1", {{"k", int64_t{1}}}));  // the answer must be JSON
  EXPECT_EQ(a.RunLog(ctx::Background(), entity::Log{}).Text(), kSerialNoEmpty);

  // Four reports are due: the event, the command log and both table updates. The second update
  // counts too, since it reached the gateway and only its answer was unusable.
  ASSERT_TRUE(gw.WaitReports(4, 10s));
  const auto reports = gw.Reports();
  EXPECT_EQ(reports[0].method, "Event");
  EXPECT_EQ(reports[0].project, "p1");
  EXPECT_EQ(reports[0].data, R"({"table":"t1","id":"d1","eventId":"e1","time":5,"data":null})");
  EXPECT_EQ(reports[1].method, "CommandLog");
  EXPECT_EQ(reports[1].data, R"({"serialNo":"sn1","status":"ok","time":0,"desc":""})");
  EXPECT_EQ(reports[2].method, "UpdateTableData");
  EXPECT_EQ(reports[2].data, R"({"table":"t1","id":"d1","data":{"k":1}})");
}

TEST_F(AppBrokerTest, ADeviceMovedToAnotherTableByANewStartRequestIsPublishedUnderThatTable) {
  LinkedApp linked(R"({"tables":[{"id":"t1","devices":[{"id":"d1"}]}]})");
  ASSERT_TRUE(linked.Started());
  auto& a = linked.a;
  Point p = Sample();
  p.Table.clear();
  ASSERT_FALSE(a.WritePoints(p));

  ::driver::StartRequest moved;
  moved.set_config(R"({"tables":[{"id":"t2","devices":[{"id":"d1"}]}]})");
  // Waiting for the answer makes sure the new start request has been handled before the next point
  // is published.
  const auto answer = linked.gw.WaitAnswer(linked.gw.Send(moved), 10s);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->payload.find(R"("code":200)"), std::string::npos) << answer->payload;
  // Had the old entry for d1 survived beside the new one, two tables would list the device and
  // this would fail with kTableAmbiguous.
  const auto err = a.WritePoints(p);
  EXPECT_FALSE(err) << err.Text();
  const auto msgs = linked.mq->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].topic, (Parts{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(msgs[1].topic, (Parts{"data", "p1", "t2", "d1"}));
}

}  // namespace
}  // namespace sdk::driver
