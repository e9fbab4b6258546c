// The MQTT transport against a real mosquitto on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <set>
#include <thread>

#include "sdk/conn/mq/client.h"
#include "tests/mq/support.h"

namespace sdk::conn::mq {
namespace {

using namespace std::chrono_literals;
using Parts = std::vector<std::string>;

Config MQTTAt(int64_t port) {
  Config cfg;
  cfg.Type = "mqtt";  // compared upper-cased
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = port;
  cfg.MQTT.Username = "admin";
  cfg.MQTT.KeepAlive = 60;
  cfg.MQTT.ConnectTimeout = 20;
  cfg.MQTT.ProtocolVersion = 4;
  return cfg;
}

using mqtest::Connected;
using mqtest::Inbox;

class MQTTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = mqtest::PortFromEnv("MQTT_PORT");
    if (port_ == 0) GTEST_SKIP();
  }
  int64_t port_ = 0;
};

const std::string kBytes("\x00\x01{\"v\":1}\xff\xfe\n\x7f", 13);

TEST_F(MQTTTest, PublishReachesOurSubscriberWithExactTopicAndBytes) {
  Connected sub(MQTTAt(port_));
  Connected pub(MQTTAt(port_));
  ASSERT_TRUE(sub && pub);
  Inbox inbox;
  ASSERT_FALSE(sub->Consume(ctx::Background(), {"data", "p1", "t1", "d1"}, -1, inbox.handler()));
  ASSERT_FALSE(pub->Publish(ctx::Background(), {"data", "p1", "t1", "d1"}, kBytes));
  ASSERT_TRUE(inbox.WaitFor(1));
  auto got = inbox.got();
  EXPECT_EQ(got[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(got[0].parts, (Parts{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(got[0].payload, kBytes);
}

TEST_F(MQTTTest, PublishReachesMosquittoSub) {
  Connected pub(MQTTAt(port_));
  ASSERT_TRUE(pub);
  mqtest::Process sub;
  ASSERT_TRUE(sub.Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "data/p1/t1/d1", "-C",
                         "1", "-W", "20", "-F", "%t %x"}));
  // mosquitto_sub says nothing when its subscription is in place: publish until it has one.
  bool seen = mqtest::Eventually(
      [&] {
        EXPECT_FALSE(pub->Publish(ctx::Background(), {"data", "p1", "t1", "d1"}, kBytes));
        return sub.WaitExit(100ms);
      },
      20s, 0ms);
  ASSERT_TRUE(seen) << "mosquitto_sub saw nothing";
  EXPECT_EQ(sub.Output(), "data/p1/t1/d1 00017b2276223a317dfffe0a7f\n");
}

TEST_F(MQTTTest, ConsumeSplitsTheTopicByTheCount) {
  Connected c(MQTTAt(port_));
  ASSERT_TRUE(c);
  struct Case {
    int64_t n;
    Parts want;
  } cases[] = {{2, {"a", "b/c"}}, {0, {}}, {-1, {"a", "b", "c"}}};
  for (const auto& tc : cases) {
    Inbox inbox;
    ASSERT_FALSE(c->Consume(ctx::Background(), {"a", "b", "c"}, tc.n, inbox.handler()));
    ASSERT_FALSE(c->Publish(ctx::Background(), {"a", "b", "c"}, "x"));
    ASSERT_TRUE(inbox.WaitFor(1)) << tc.n;
    EXPECT_EQ(inbox.got()[0].topic, "a/b/c");
    EXPECT_EQ(inbox.got()[0].parts, tc.want) << tc.n;
    ASSERT_FALSE(c->UnSubscription(ctx::Background(), {"a", "b", "c"}));
  }
}

TEST_F(MQTTTest, UnSubscriptionStopsDeliveries) {
  Connected c(MQTTAt(port_));
  ASSERT_TRUE(c);
  Inbox gone, marker;
  ASSERT_FALSE(c->Consume(ctx::Background(), {"unsub", "x"}, -1, gone.handler()));
  ASSERT_FALSE(c->UnSubscription(ctx::Background(), {"unsub", "x"}));
  ASSERT_FALSE(c->Consume(ctx::Background(), {"unsub", "marker"}, -1, marker.handler()));
  ASSERT_FALSE(c->Publish(ctx::Background(), {"unsub", "x"}, "late"));
  ASSERT_FALSE(c->Publish(ctx::Background(), {"unsub", "marker"}, "m"));
  // The broker keeps the order of one connection: once the marker is in, "late" would be too.
  ASSERT_TRUE(marker.WaitFor(1));
  EXPECT_TRUE(gone.got().empty());
}

// A topic the broker would drop the connection for is refused by Publish itself, never kept: the
// connection stays, and what follows goes out.
TEST_F(MQTTTest, ATopicNoBrokerTakesIsRefusedAtOnceAndTheConnectionStays) {
  Connected sub(MQTTAt(port_));
  Connected pub(MQTTAt(port_));
  ASSERT_TRUE(sub && pub);
  auto observer = std::make_shared<mqtest::Events>();
  pub->Callback(observer);
  Inbox inbox;
  ASSERT_FALSE(sub->Consume(ctx::Background(), {"refused", "after"}, -1, inbox.handler()));
  for (const Parts& topic : {Parts{"refused", "+"}, Parts{""}, Parts{"refused", "\x01"}}) {
    base::Error err = pub->Publish(ctx::Background(), topic, "x");
    EXPECT_EQ(err.Text().rfind("mqtt: ", 0), 0u) << Join(topic, "/") << ": " << err.Text();
  }
  ASSERT_FALSE(pub->Publish(ctx::Background(), {"refused", "after"}, "fine"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got()[0].payload, "fine");
  EXPECT_EQ(observer->losts.Value(), 0) << "the connection was dropped";
}

TEST_F(MQTTTest, BrokerDownAtStartFailsPromptly) {
  auto pending = std::async(std::launch::async, [] { return NewMQ(MQTTAt(mqtest::FreePort())); });
  ASSERT_EQ(pending.wait_for(15s), std::future_status::ready) << "NewMQ hangs on a refused connection";
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Text().empty());
}

TEST_F(MQTTTest, ABrokerThatNeverAnswersFailsTheStartAfterTheConnectTimeOut) {
  // A socket that takes the connection and says nothing: the CONNACK never comes.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Config cfg = MQTTAt(ntohs(addr.sin_port));
  cfg.MQTT.ConnectTimeout = 1;
  const auto begun = std::chrono::steady_clock::now();
  auto r = NewMQ(cfg);
  const auto took = std::chrono::steady_clock::now() - begun;
  close(listener);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "mqtt: cannot connect to tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                                  ": no answer within 1 s (mq.mqtt.connectTimeout)");
  EXPECT_LT(took, 5s) << "the connect time-out was not kept";
}

TEST_F(MQTTTest, OperationsAfterCleanupFailInsteadOfCrashing) {
  auto r = NewMQ(MQTTAt(port_));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  r->Cleanup();
  r->Cleanup();  // idempotent
  EXPECT_TRUE(r->MQ->Publish(ctx::Background(), {"data"}, "x"));
  EXPECT_TRUE(r->MQ->Consume(ctx::Background(), {"data"}, -1, [](auto&, auto&, auto&) {}));
}

TEST_F(MQTTTest, ReconnectsByItselfAfterTheBrokerRestarts) {
  mqtest::Mosquitto broker(::testing::TempDir() + "/mq_restart_" + std::to_string(getpid()));
  ASSERT_TRUE(broker.Start());
  Config cfg = MQTTAt(broker.port());
  cfg.Outbox.Points = 0;  // no outbox: a publication while down fails at once
  Connected c(cfg);
  ASSERT_TRUE(c);
  auto observer = std::make_shared<mqtest::Events>();
  c->Callback(observer);

  broker.Stop();
  ASSERT_TRUE(observer->losts.WaitAtLeast(1, 10s)) << "the loss was not reported";
  // Notifications run one after another in the order of the events: the report of the first
  // connect, if it came after the registration at all, is in by now.
  int connectsBefore = observer->connects.Value();
  EXPECT_TRUE(c->Publish(ctx::Background(), {"data", "p1", "t1", "d1"}, "while down"));
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(observer->connects.WaitAtLeast(connectsBefore + 1, 30s)) << "no reconnect";

  Connected sub(MQTTAt(broker.port()));
  ASSERT_TRUE(sub);
  Inbox inbox;
  ASSERT_FALSE(sub->Consume(ctx::Background(), {"data", "p1", "t1", "d1"}, -1, inbox.handler()));
  ASSERT_FALSE(c->Publish(ctx::Background(), {"data", "p1", "t1", "d1"}, "after restart"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got()[0].payload, "after restart");
}

class Failing : public Callback {
 public:
  base::Error Connect(MQ&) override { return {}; }
  base::Error Lost(MQ&) override { return base::Error("boom"); }
};

TEST_F(MQTTTest, AnObserverErrorEndsTheProcess) {
  // The parent only starts the broker; the client lives in the forked child alone.
  GTEST_FLAG_SET(death_test_style, "fast");
  mqtest::Mosquitto broker(::testing::TempDir() + "/mq_fatal_" + std::to_string(getpid()));
  ASSERT_TRUE(broker.Start());
  EXPECT_EXIT(
      {
        auto r = NewMQ(MQTTAt(broker.port()));
        if (!r.ok()) std::exit(3);
        r->MQ->Callback(std::make_shared<Failing>());
        broker.Stop();
        std::this_thread::sleep_for(10s);
        std::exit(4);
      },
      ::testing::ExitedWithCode(1), "lost callback err, boom");
}

TEST_F(MQTTTest, ConcurrentPublishersLoseNothing) {
  Connected sub(MQTTAt(port_));
  Connected pub(MQTTAt(port_));
  ASSERT_TRUE(sub && pub);
  Inbox inbox;
  ASSERT_FALSE(sub->Consume(ctx::Background(), {"load", "+"}, -1, inbox.handler()));
  // More publishers at once than the client library buffers by default.
  constexpr int kThreads = 250, kEach = 16;
  std::mutex mu;
  std::set<std::string> accepted;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string payload = "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(64, 'x');
        base::Error err = pub->Publish(ctx::Background(), {"load", std::to_string(t)}, payload);
        std::lock_guard lock(mu);
        if (err) {
          errors.push_back(err.Text());
        } else {
          accepted.insert(std::to_string(t) + "|" + payload);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(errors.empty()) << errors.size() << " failed, first: " << errors.front();
  ASSERT_TRUE(inbox.WaitFor(static_cast<int>(accepted.size()), 30s))
      << inbox.got().size() << " of " << accepted.size() << " arrived";
  std::multiset<std::string> got;
  for (const auto& m : inbox.got()) got.insert(m.parts.at(1) + "|" + m.payload);
  EXPECT_EQ(got.size(), accepted.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), accepted);
}

// Publishes the numbers [from, to) on `topic` at 200 points/s, each as its own payload.
void PublishNumbered(MQ& pub, const Parts& topic, int from, int to) {
  for (int seq = from; seq < to; ++seq) {
    base::Error err = pub.Publish(ctx::Background(), topic, std::to_string(seq));
    ASSERT_FALSE(err) << "point " << seq << ": " << err.Text();
    std::this_thread::sleep_for(5ms);
  }
}

// The numbers among the lines mosquitto_sub printed (a payload, or a topic whose last level is
// the number), in the order it printed them.
std::vector<int> Numbers(const std::string& output) {
  std::istringstream lines(output);
  std::vector<int> got;
  for (std::string line; std::getline(lines, line);) {
    const std::string last = line.substr(line.rfind('/') + 1);
    if (!last.empty() && std::isdigit(static_cast<unsigned char>(last[0]))) got.push_back(std::stoi(last));
  }
  return got;
}

void ExpectEachOnceInOrder(const std::vector<int>& got, int all) {
  EXPECT_EQ(got.size(), static_cast<std::size_t>(all));
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], static_cast<int>(i)) << "lost, doubled or out of order at " << i;
  }
}

constexpr int kBefore = 100, kDuring = 1000, kAfter = 100, kAll = kBefore + kDuring + kAfter;

// mosquitto_sub says nothing when its subscription is in place: publish until it prints. (A fixed
// pause is not enough on a loaded machine: the first points would go out before it subscribed.)
void AwaitSubscribed(MQ& pub, mqtest::Process& sub, const Parts& topic) {
  ASSERT_TRUE(mqtest::Eventually(
      [&] { return !pub.Publish(ctx::Background(), topic, "ready") && sub.Output().find("ready") != std::string::npos; },
      10s, 100ms))
      << "the subscriber never subscribed";
}

// Waits until the last of `all` points has arrived at a still-running subscriber, then checks that
// every point came in order and once. Up to `inFlightRepeats` points may come twice in a row: a
// point the broker took just as it went away, before its acknowledgement reached the publisher, is
// sent again from the outbox (QoS 1 is "at least once"); a relay cut leaves no such point.
void ExpectAllOnceInOrder(mqtest::Process& sub, int all, int inFlightRepeats = 0) {
  std::vector<int> got;
  const bool arrived = mqtest::Eventually(
      [&] {
        got = Numbers(sub.Output());
        return !got.empty() && got.back() == all - 1;
      },
      30s, 100ms);
  ASSERT_TRUE(sub.Running()) << "the subscriber gave up";
  sub.Stop(SIGTERM);
  got = Numbers(sub.Output());
  ASSERT_TRUE(arrived) << got.size() << " of " << all << " arrived";
  const auto repeats = static_cast<int>(got.size() - std::distance(got.begin(), std::unique(got.begin(), got.end())));
  got.erase(std::unique(got.begin(), got.end()), got.end());
  EXPECT_LE(repeats, inFlightRepeats) << "points that came twice in a row";
  ::testing::Test::RecordProperty("repeated_in_flight", repeats);
  ExpectEachOnceInOrder(got, all);
}

// The publisher goes through a relay that the test cuts for 5 s while 200 points/s are published
// at QoS 1; mosquitto_sub, straight on the broker, prints what arrives in the order it arrives.
TEST_F(MQTTTest, AnOutageLosesNoPointAndKeepsTheOrderAtQoS1) {
  mqtest::Relay relay(static_cast<int>(port_));
  Config cfg = MQTTAt(relay.port());
  cfg.MQTT.QoS = 1;
  Connected pub(cfg);
  ASSERT_TRUE(pub);
  const std::string topic = "outage/" + std::to_string(getpid());
  mqtest::Process sub;
  ASSERT_TRUE(sub.Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", topic, "-q", "1"}));
  ASSERT_NO_FATAL_FAILURE(AwaitSubscribed(*pub.client.MQ, sub, {topic}));

  PublishNumbered(*pub.client.MQ, {topic}, 0, kBefore);
  relay.Cut();
  PublishNumbered(*pub.client.MQ, {topic}, kBefore, kBefore + kDuring);
  relay.Restore();
  PublishNumbered(*pub.client.MQ, {topic}, kBefore + kDuring, kAll);
  ExpectAllOnceInOrder(sub, kAll);
}

// With a spool the client starts while the broker is away (the relay refuses it), and the points
// published meanwhile, with no outbox in memory, go to disk and reach the subscriber in order once
// the broker answers.
TEST_F(MQTTTest, WithASpoolTheClientStartsWhileTheBrokerIsAwayAndLosesNoPoint) {
  const std::string id = std::to_string(getpid());
  const Parts topic{"data", "spooltest", id};
  mqtest::Process sub;
  ASSERT_TRUE(sub.Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "data/spooltest/" + id,
                         "-q", "1"}));
  ASSERT_TRUE(mqtest::Eventually(
      [&] {
        const std::string probe = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) + " -t data/spooltest/" +
                                  id + " -m ready";
        return std::system(probe.c_str()) == 0 && sub.Output().find("ready") != std::string::npos;
      },
      10s, 100ms));
  mqtest::Relay relay(static_cast<int>(port_));
  relay.Cut();
  Config cfg = MQTTAt(relay.port());
  cfg.MQTT.QoS = 1;
  cfg.Outbox.Points = 0;
  cfg.Spool.Dir = ::testing::TempDir() + "/mq_spool_" + id;
  std::filesystem::remove_all(cfg.Spool.Dir);
  {
    Connected pub(cfg);
    ASSERT_TRUE(pub) << "no client while the broker is away";
    EXPECT_FALSE(pub->Connected());
    PublishNumbered(*pub.client.MQ, topic, 0, kBefore + kDuring);
    relay.Restore();
    PublishNumbered(*pub.client.MQ, topic, kBefore + kDuring, kAll);
    ExpectAllOnceInOrder(sub, kAll);
  }
  std::filesystem::remove_all(cfg.Spool.Dir);
}

// mosquitto itself stops (SIGTERM) for 5 s and comes back on the same port while 200 points/s are
// published at QoS 1. The subscriber keeps a session on the broker (fixed id, clean session off,
// QoS 1) that the broker saves when it stops and takes up again: whatever the publisher sends
// before the subscriber is back waits for it there, so the subscriber sees every point the broker
// took, and twice whatever the broker took twice.
TEST_F(MQTTTest, ABrokerRestartLosesNoPointAndKeepsTheOrderAtQoS1) {
  const std::string id = "s7test-restart-" + std::to_string(getpid());
  const std::string dir = ::testing::TempDir() + "/mq_kept_" + std::to_string(getpid());
  mqtest::Mosquitto broker(dir, {}, mqtest::Mosquitto::Sessions::kKept);
  ASSERT_TRUE(broker.Start());
  Config cfg = MQTTAt(broker.port());
  cfg.MQTT.QoS = 1;
  Connected pub(cfg);
  ASSERT_TRUE(pub);
  const std::string topic = "restart/" + std::to_string(getpid());
  mqtest::Process sub;
  ASSERT_TRUE(sub.Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-i", id, "-c",
                         "-q", "1", "-t", topic}));
  ASSERT_NO_FATAL_FAILURE(AwaitSubscribed(*pub.client.MQ, sub, {topic}));

  PublishNumbered(*pub.client.MQ, {topic}, 0, kBefore);
  broker.Stop();
  ASSERT_TRUE(std::ifstream(dir + "/mosquitto.db")) << "the broker saved no sessions";
  PublishNumbered(*pub.client.MQ, {topic}, kBefore, kBefore + kDuring);
  ASSERT_TRUE(broker.Start());
  PublishNumbered(*pub.client.MQ, {topic}, kBefore + kDuring, kAll);
  ExpectAllOnceInOrder(sub, kAll, 1);
}

// mosquitto stalls (SIGSTOP) for 3 s, its connections open, while a thread publishes 1000 points
// of 16 KiB at 200 a second, more than the sockets' buffers and a window of 100 in flight take
// meanwhile: no Publish call waits
// for it, and once it goes on every point arrives, in order, once, at QoS 0 and at QoS 1. Each
// point's number is the last level of its topic, which the subscriber prints.
TEST_F(MQTTTest, AStalledBrokerNeverHoldsThePublisherAndEveryPointArrivesInOrder) {
  constexpr int kPoints = 1000;
  const std::string pid = std::to_string(getpid());
  mqtest::Mosquitto broker(::testing::TempDir() + "/mq_stall_" + pid, "max_queued_messages 0\n");
  ASSERT_TRUE(broker.Start());
  const std::string payload(16 << 10, 'x');
  for (int64_t qos : {0, 1}) {
    SCOPED_TRACE("QoS " + std::to_string(qos));
    Config cfg = MQTTAt(broker.port());
    cfg.MQTT.QoS = qos;
    cfg.MQTT.InFlight = 100;  // the default 1,000 would take the whole stall
    Connected pub(cfg);
    ASSERT_TRUE(pub);
    const std::string base = "stall/" + pid + "/" + std::to_string(qos);
    mqtest::Process sub;
    ASSERT_TRUE(sub.Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1", "-t",
                           base + "/#", "-F", "%t"}));
    ASSERT_NO_FATAL_FAILURE(AwaitSubscribed(*pub.client.MQ, sub, {base, "ready"}));
    double deepest = 0;
    {
      mqtest::Publisher publisher(
          *pub.client.MQ, [&](int seq) { return std::pair{Parts{base, std::to_string(seq)}, payload}; }, kPoints);
      ASSERT_TRUE(publisher.WaitPublished(100, 10s));
      broker.Pause();
      deepest = mqtest::DeepestOutbox(3s);
      broker.Resume();
      ASSERT_TRUE(publisher.WaitPublished(kPoints, 30s));
      std::vector<std::string> errors = publisher.Stop();
      EXPECT_TRUE(errors.empty()) << errors.size() << " publications failed, first: " << errors.front();
      EXPECT_LE(publisher.longest(), mqtest::kPublishBound) << "a Publish call waited for the broker";
    }
    EXPECT_GT(deepest, 0) << "the stall was not felt: no publication had to wait in the outbox";
    ExpectAllOnceInOrder(sub, kPoints);
  }
}

}  // namespace
}  // namespace sdk::conn::mq
