// The AMQP transport against a real rabbitmq-server on loopback. A plain rabbitmq-c connection
// of the test's own plays the other side where the client's own Consume should not be the judge.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "sdk/conn/mq/client.h"
#include "sdk/conn/mq/rabbit.h"
#include "tests/mq/rabbit_support.h"
#include "tests/mq/support.h"

namespace sdk::conn::mq {
namespace {

using namespace std::chrono_literals;
using mqtest::Counter;
using mqtest::OwnRabbit;
using mqtest::RawAmqp;
using Parts = std::vector<std::string>;

Config RabbitAt(int64_t port) {
  Config cfg;
  cfg.Type = "Rabbit";  // compared upper-cased
  cfg.Rabbit.Host = "127.0.0.1";
  cfg.Rabbit.Port = port;
  cfg.Rabbit.Username = "guest";  // the broker's own user, allowed from loopback only
  cfg.Rabbit.Password = "guest";
  return cfg;
}

// Names no other test run uses.
std::string Unique(const std::string& what) {
  static std::atomic<int> n{0};
  return "s7test." + what + "." + std::to_string(getpid()) + "." + std::to_string(n++);
}

using mqtest::Connected;
using mqtest::Inbox;

ctx::Context With(std::initializer_list<std::pair<const char*, std::string>> values) {
  ctx::Context c;
  for (const auto& [k, v] : values) c = ctx::WithValue(c, k, v);
  return c;
}

class RabbitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = mqtest::PortFromEnv("AMQP_PORT");
    if (port_ == 0) GTEST_SKIP();
  }
  int64_t port_ = 0;
};

const std::string kBytes("\x00\x01{\"v\":1}\xff\xfe\n\x7f", 13);
const Parts kTopic{"data", "p1", "t1", "d1"};

TEST_F(RabbitTest, PublishRoutesByTheJoinedKeyToABoundQueue) {
  RawAmqp raw(port_);
  std::string exchange = Unique("ex"), queue = Unique("q");
  raw.BoundQueue(exchange, queue, "data.p1.t1.d1");
  Connected c(RabbitAt(port_));
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Publish(With({{"exchange", exchange}}), kTopic, kBytes));
  ASSERT_FALSE(c->Publish(With({{"exchange", exchange}}), {"data", "p1", "t1", "d2"}, "elsewhere"));
  ASSERT_FALSE(c->Publish(With({{"exchange", exchange}}), kTopic, "marker"));
  auto got = raw.Next(queue);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->routingKey, "data.p1.t1.d1");
  EXPECT_EQ(got->body, kBytes);
  EXPECT_EQ(got->contentType, "text/plain");
  EXPECT_EQ(got->deliveryMode, 1);
  // Publications go out in order: the one for another key was routed before the marker.
  got = raw.Next(queue);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "marker") << "a message for another key reached the queue";
}

TEST_F(RabbitTest, ConsumeDeclaresBindsAndSplitsTheRoutingKey) {
  Connected c(RabbitAt(port_));
  ASSERT_TRUE(c);
  std::string exchange = Unique("ex");
  struct Case {
    int64_t n;
    Parts want;
    Inbox inbox;
  } cases[] = {{2, {"a", "b.c"}, {}}, {0, {}, {}}, {-1, {"a", "b", "c"}, {}}};
  for (auto& tc : cases) {
    ASSERT_FALSE(c->Consume(With({{"queue", Unique("q")}, {"exchange", exchange}}), {"a", "b", "c"}, tc.n,
                            tc.inbox.handler()));
  }
  ASSERT_FALSE(c->Publish(With({{"exchange", exchange}}), {"a", "b", "c"}, kBytes));
  for (auto& tc : cases) {
    ASSERT_TRUE(tc.inbox.WaitFor(1)) << tc.n;
    auto got = tc.inbox.got();
    EXPECT_EQ(got[0].topic, "a.b.c");
    EXPECT_EQ(got[0].parts, tc.want) << tc.n;
    EXPECT_EQ(got[0].payload, kBytes);
  }
}

// What the broker could never take fails at once, without touching the connection: a missing
// exchange or queue, a name longer than AMQP's short strings.
TEST_F(RabbitTest, RefusalsKnownAtOnceFailAndLeaveTheConnectionUsable) {
  Connected c(RabbitAt(port_));
  ASSERT_TRUE(c);
  auto noop = [](const std::string&, const Parts&, const std::string&) {};
  EXPECT_EQ(c->Publish(ctx::Background(), kTopic, "x").Text(), kExchangeNotFound);
  EXPECT_EQ(c->Publish(With({{"queue", "q"}}), kTopic, "x").Text(), kExchangeNotFound);
  EXPECT_EQ(c->Publish(With({{"exchange", std::string(256, 'e')}}), kTopic, "x").Text(),
            "amqp: exchange name of 256 bytes, at most 255 fit");
  EXPECT_EQ(c->Publish(With({{"exchange", "amq.topic"}}), {std::string(250, 'k'), "12345"}, "x").Text(),
            "amqp: routing key of 256 bytes, at most 255 fit");
  EXPECT_EQ(c->Consume(ctx::Background(), kTopic, -1, noop).Text(), kQueueNotFound);
  EXPECT_EQ(c->Consume(With({{"exchange", "e"}}), kTopic, -1, noop).Text(), kQueueNotFound);
  EXPECT_EQ(c->Consume(With({{"queue", "q"}}), kTopic, -1, noop).Text(), kExchangeNotFound);

  RawAmqp raw(port_);
  std::string exchange = Unique("ex"), queue = Unique("q");
  raw.BoundQueue(exchange, queue, "#");
  ASSERT_FALSE(c->Publish(With({{"exchange", exchange}}), kTopic, "still fine"));
  auto got = raw.Next(queue);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "still fine");
}

// Data points are published with no exchange in their context: the configured exchange takes
// its place; an exchange in the context still wins.
TEST_F(RabbitTest, PublishFallsBackToTheConfiguredExchange) {
  RawAmqp raw(port_);
  std::string configured = Unique("ex"), other = Unique("ex"), q1 = Unique("q"), q2 = Unique("q");
  raw.BoundQueue(configured, q1, "data.#");
  raw.BoundQueue(other, q2, "data.#");
  Config cfg = RabbitAt(port_);
  cfg.Rabbit.Exchange = configured;
  Connected c(cfg);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Publish(ctx::Background(), kTopic, "to configured"));
  ASSERT_FALSE(c->Publish(With({{"exchange", other}}), kTopic, "to other"));
  auto a = raw.Next(q1), b = raw.Next(q2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "to configured");
  EXPECT_EQ(a->routingKey, "data.p1.t1.d1");
  EXPECT_EQ(b->body, "to other");
  EXPECT_FALSE(raw.Get(q1));
}

// The broker's refusal comes after Publish has returned: it is logged and counted, and the
// publications around it go out in order on the same connection.
TEST_F(RabbitTest, AnUnknownExchangeIsLoggedAndCountedAndTheConnectionSurvives) {
  RawAmqp raw(port_);
  std::string exchange = Unique("ex"), queue = Unique("q");
  raw.BoundQueue(exchange, queue, "#");
  Connected c(RabbitAt(port_));
  ASSERT_TRUE(c);
  const double failuresBefore = mqtest::PublishFailures();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(c->Publish(With({{"exchange", Unique("missing")}}), kTopic, "lost?"));
    ASSERT_FALSE(c->Publish(With({{"exchange", exchange}}), kTopic, "ok" + std::to_string(i)));
  }
  for (int i = 0; i < 3; ++i) {
    auto got = raw.Next(queue);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "ok" + std::to_string(i));
  }
  const std::string log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mqtest::PublishFailures() - failuresBefore, 3);
  EXPECT_NE(log.find("mq: publication to data/p1/t1/d1 failed: Exception (404)"), std::string::npos) << log;
  EXPECT_NE(log.find("NOT_FOUND"), std::string::npos) << log;
}

TEST_F(RabbitTest, UnSubscriptionEndsTheConsumer) {
  Connected c(RabbitAt(port_));
  ASSERT_TRUE(c);
  RawAmqp raw(port_);
  std::string exchange = Unique("ex"), queue = Unique("q");
  Inbox inbox;
  ASSERT_FALSE(c->Consume(With({{"queue", queue}, {"exchange", exchange}}), kTopic, -1, inbox.handler()));
  ASSERT_TRUE(raw.QueueExists(queue));
  ASSERT_FALSE(c->UnSubscription(ctx::Background(), kTopic));
  // The queue deletes itself once its last consumer is gone: proof that the consumer is.
  EXPECT_TRUE(mqtest::Eventually([&] { return !raw.QueueExists(queue); }, 5s));
  // Subscribing again works on the same connection.
  ASSERT_FALSE(c->Consume(With({{"queue", queue}, {"exchange", exchange}}), kTopic, -1, inbox.handler()));
  ASSERT_FALSE(c->Publish(With({{"exchange", exchange}}), kTopic, "again"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got()[0].payload, "again");
}

TEST_F(RabbitTest, DialFailuresArePromptAndHideTheCredentials) {
  Config refused = RabbitAt(mqtest::FreePort());
  refused.Rabbit.Username = "dial-user";
  refused.Rabbit.Password = "dial-secret";
  refused.Rabbit.VHost = "vh";
  auto pending = std::async(std::launch::async, [&] { return NewMQ(refused); });
  ASSERT_EQ(pending.wait_for(15s), std::future_status::ready) << "NewMQ hangs on a refused connection";
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  std::string prefix = "创建AMQP客户端错误: dial amqp://***:***@127.0.0.1:" + std::to_string(refused.Rabbit.Port) + "/vh: ";
  EXPECT_EQ(r.error().Text().rfind(prefix, 0), 0u) << r.error().Text();

  Config wrong = RabbitAt(port_);
  wrong.Rabbit.Password = "not-the-password";
  auto denied = NewMQ(wrong);
  ASSERT_FALSE(denied.ok());
  const std::string& text = denied.error().Text();
  EXPECT_EQ(text.rfind("创建AMQP客户端错误: ", 0), 0u) << text;
  EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
  EXPECT_EQ(text.find("guest"), std::string::npos) << text;
}

TEST_F(RabbitTest, OperationsAfterCleanupFailInsteadOfCrashing) {
  auto r = NewMQ(RabbitAt(port_));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  r->Cleanup();
  r->Cleanup();
  EXPECT_TRUE(r->MQ->Publish(With({{"exchange", "amq.topic"}}), kTopic, "x"));
  EXPECT_TRUE(r->MQ->UnSubscription(ctx::Background(), kTopic));
}

TEST_F(RabbitTest, ConcurrentPublishersLoseNothing) {
  Connected c(RabbitAt(port_));
  ASSERT_TRUE(c);
  std::string exchange = Unique("ex");
  Inbox inbox;
  ASSERT_FALSE(c->Consume(With({{"queue", Unique("q")}, {"exchange", exchange}}), {"load", "*"}, -1,
                          inbox.handler()));
  constexpr int kThreads = 16, kEach = 100;
  std::mutex mu;
  std::set<std::string> accepted;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ctx::Context withExchange = With({{"exchange", exchange}});
      for (int i = 0; i < kEach; ++i) {
        std::string payload = "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(64, 'x');
        base::Error err = c->Publish(withExchange, {"load", std::to_string(t)}, payload);
        std::lock_guard lock(mu);
        if (err) {
          errors.push_back(err.Text());
        } else {
          accepted.insert("load." + std::to_string(t) + "|" + payload);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(errors.empty()) << errors.size() << " failed, first: " << errors.front();
  ASSERT_TRUE(inbox.WaitFor(static_cast<int>(accepted.size()), 30s))
      << inbox.got().size() << " of " << accepted.size() << " arrived";
  std::multiset<std::string> got;
  for (const auto& m : inbox.got()) got.insert(m.topic + "|" + m.payload);
  EXPECT_EQ(got.size(), accepted.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), accepted);
}

// The client goes through a relay that the test cuts: a broker restart as the client sees it,
// while the test's own connection and queue stay on the broker and see what arrives, in order.
class RabbitOutageTest : public RabbitTest {
 protected:
  void SetUp() override {
    RabbitTest::SetUp();
    if (IsSkipped()) return;
    relay_ = std::make_unique<mqtest::Relay>(static_cast<int>(port_));
    raw_ = std::make_unique<RawAmqp>(port_);
    raw_->BoundQueue(exchange_, queue_, "data.#");
  }
  // Takes what the queue holds until `n` arrived or 20 s passed.
  std::vector<std::string> Received(std::size_t n) {
    std::vector<std::string> bodies;
    mqtest::Eventually(
        [&] {
          while (auto got = raw_->Get(queue_)) bodies.push_back(got->body);
          return bodies.size() >= n;
        },
        20s);
    return bodies;
  }
  // What arrived until `n` distinct bodies did, each at its first arrival. A publication whose
  // connection was lost before the broker answered for it is sent again: it may arrive twice.
  std::vector<std::string> ReceivedAtLeastOnce(std::size_t n) {
    std::vector<std::string> firsts;
    std::set<std::string> seen;
    mqtest::Eventually(
        [&] {
          while (auto got = raw_->Get(queue_)) {
            if (seen.insert(got->body).second) firsts.push_back(got->body);
          }
          return firsts.size() >= n;
        },
        20s);
    return firsts;
  }
  std::string exchange_ = Unique("ex"), queue_ = Unique("q");
  std::unique_ptr<mqtest::Relay> relay_;
  std::unique_ptr<RawAmqp> raw_;
};

std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST_F(RabbitOutageTest, PublishingResumesByItselfAndTheOutagesPointsArriveInOrder) {
  Config cfg = RabbitAt(relay_->port());
  cfg.Rabbit.Exchange = exchange_;
  Connected c(cfg);
  ASSERT_TRUE(c);
  Inbox inbox;
  const ctx::Context sub = With({{"queue", Unique("sub")}, {"exchange", Unique("subex")}});
  ASSERT_FALSE(c->Consume(sub, {"data", "sub"}, -1, inbox.handler()));
  auto publish = [&](int from, int to) {
    for (const auto& body : Numbered(from, to)) {
      base::Error err = c->Publish(ctx::Background(), {"data", "p"}, body);
      ASSERT_FALSE(err) << body << ": " << err.Text();
    }
  };
  publish(0, 50);
  relay_->Cut();
  publish(50, 150);  // kept: the client has not even noticed the loss for the first of them
  relay_->Restore();
  publish(150, 200);
  EXPECT_EQ(ReceivedAtLeastOnce(200), Numbered(0, 200));
  // The subscription was declared again on the new connection.
  ASSERT_FALSE(c->Publish(sub, {"data", "sub"}, "after"));
  ASSERT_TRUE(inbox.WaitFor(1)) << "the subscription did not come back";
  EXPECT_EQ(inbox.got()[0].payload, "after");
}

TEST_F(RabbitOutageTest, AFullOutboxDropsTheOldestAndLogsHowMany) {
  Config cfg = RabbitAt(relay_->port());
  cfg.Rabbit.Exchange = exchange_;
  cfg.Outbox.Points = 20;
  Connected c(cfg);
  ASSERT_TRUE(c);
  relay_->Cut();
  // Publishing never waits, so the probe is handed to the connection before the loss is noticed;
  // once it is back in the outbox, the client knows and keeps everything after it.
  ASSERT_FALSE(c->Publish(ctx::Background(), {"data", "p"}, "probe"));
  ASSERT_TRUE(mqtest::Eventually([] { return mqtest::OutboxDepth() == 1; }, 10s));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  for (const auto& body : Numbered(0, 100)) ASSERT_FALSE(c->Publish(ctx::Background(), {"data", "p"}, body));
  relay_->Restore();
  std::vector<std::string> got = Received(20);
  const std::string log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, Numbered(80, 100));
  // The probe and the 80 oldest points, in one line.
  EXPECT_NE(log.find("mq outbox full: 81 oldest publications dropped"), std::string::npos) << log;
}

// Numbered points, each its own payload, under one routing key.
std::pair<Parts, std::string> Point(int seq) { return {{"data", "p"}, std::to_string(seq)}; }

// Takes what `queue` holds until the point `last` arrived or 20 s passed.
std::vector<int> TakeUntil(RawAmqp& raw, const std::string& queue, int last) {
  std::vector<int> got;
  mqtest::Eventually(
      [&] {
        while (auto m = raw.Get(queue)) got.push_back(std::stoi(m->body));
        return !got.empty() && got.back() >= last;
      },
      20s);
  return got;
}

// rabbitmq-server itself is stopped and started again while points are published. The points go
// out transient, so those still in the queue when the broker stops are the broker's to drop: the
// test empties the queue just before, and demands every point published after the broker was
// gone; of the few sent while it was shutting down, it demands only that none come twice or out
// of order.
TEST(RabbitRestartTest, PublishingResumesByItselfAndTheOutagesPointsArrive) {
  OwnRabbit server(::testing::TempDir() + "/mq_rabbit_restart_" + std::to_string(getpid()), S7_BROKERS_SCRIPT);
  const int port = server.Start();
  ASSERT_NE(port, 0);
  const std::string exchange = Unique("ex"), queue = Unique("q");
  Config cfg = RabbitAt(port);
  cfg.Rabbit.Exchange = exchange;
  std::vector<int> got;
  {
    RawAmqp raw(port);
    raw.BoundQueue(exchange, queue, "data.#", RawAmqp::Lifetime::kBrokerRestarts);
  }
  Connected c(cfg);
  ASSERT_TRUE(c);
  mqtest::Publisher load(*c.client.MQ, Point);
  ASSERT_TRUE(load.WaitPublished(100, 10s));
  {
    RawAmqp raw(port);
    got = TakeUntil(raw, queue, load.published() - 1);
  }
  ASSERT_TRUE(server.Stop());
  const int down = load.published();  // the first point published with the broker gone
  ASSERT_EQ(server.Start(), port);
  const int back = load.published();
  ASSERT_TRUE(mqtest::Eventually([&] { return c->Connected(); }, 40s)) << "publishing did not resume";
  const int resumed = load.published();
  ASSERT_TRUE(load.WaitPublished(resumed + 100, 10s));
  std::vector<std::string> errors = load.Stop();
  const int all = load.published();
  EXPECT_TRUE(errors.empty()) << errors.size() << " publications failed, first: " << errors.front();

  RawAmqp raw(port);
  for (int n : TakeUntil(raw, queue, all - 1)) got.push_back(n);
  ASSERT_EQ(std::adjacent_find(got.begin(), got.end(), std::greater_equal<>{}), got.end()) << "doubled or out of order";
  std::vector<int> fromDown(std::lower_bound(got.begin(), got.end(), down), got.end());
  std::vector<int> want(static_cast<std::size_t>(all - down));
  std::iota(want.begin(), want.end(), down);
  EXPECT_EQ(fromDown, want) << "points published with the broker gone were lost";
  RecordProperty("published_while_down", back - down);
  RecordProperty("published_before_resuming", resumed - down);
  RecordProperty("lost_while_shutting_down", down - static_cast<int>(got.size() - fromDown.size()));
}

// rabbitmq-server stalls (SIGSTOP) for 3 s, its connections open, while a thread publishes 1000
// points at 200 a second: no Publish call waits for it (the sender thread does), and once it goes
// on every point arrives, in order, once.
TEST(RabbitStallTest, AStalledBrokerNeverHoldsThePublisherAndEveryPointArrivesInOrder) {
  constexpr int kPoints = 1000;
  OwnRabbit server(::testing::TempDir() + "/mq_rabbit_stall_" + std::to_string(getpid()), S7_BROKERS_SCRIPT);
  const int port = server.Start();
  ASSERT_NE(port, 0);
  const std::string exchange = Unique("ex"), queue = Unique("q");
  RawAmqp raw(port);
  raw.BoundQueue(exchange, queue, "data.#");
  Config cfg = RabbitAt(port);
  cfg.Rabbit.Exchange = exchange;
  Connected c(cfg);
  ASSERT_TRUE(c);
  double deepest = 0;
  {
    mqtest::Publisher publisher(*c.client.MQ, Point, kPoints);
    ASSERT_TRUE(publisher.WaitPublished(100, 10s));
    ASSERT_TRUE(server.Pause());
    deepest = mqtest::DeepestOutbox(3s);
    ASSERT_TRUE(server.Resume());
    ASSERT_TRUE(publisher.WaitPublished(kPoints, 30s));
    std::vector<std::string> errors = publisher.Stop();
    EXPECT_TRUE(errors.empty()) << errors.size() << " publications failed, first: " << errors.front();
    EXPECT_LE(publisher.longest(), mqtest::kPublishBound) << "a Publish call waited for the broker";
  }
  EXPECT_GT(deepest, 0) << "the stall was not felt: no publication had to wait in the outbox";
  std::vector<int> want(kPoints);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(TakeUntil(raw, queue, kPoints - 1), want) << "lost, doubled or out of order";
}

}  // namespace
}  // namespace sdk::conn::mq
