// The parts of the message-queue client that need no broker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "sdk/conn/mq/client.h"
#include "sdk/conn/mq/outbox.h"
#include "sdk/conn/mq/mqtt.h"
#include "sdk/conn/mq/tasks.h"

namespace sdk::conn::mq {
namespace {

using Parts = std::vector<std::string>;

// A positive n is the largest number of parts, the last one keeping its separators: "a/b/c" with 2
// gives "a" and "b/c". Zero gives no parts, a negative n sets no limit, and a limit above what the
// text holds, such as 9, adds nothing.
TEST(SplitN, FollowsTheSplitCountRule) {
  struct Case {
    std::string s;
    int64_t n;
    Parts want;
  } cases[] = {
      {"a/b/c", 2, {"a", "b/c"}},  {"a/b/c", 0, {}},          {"a/b/c", -1, {"a", "b", "c"}},
      {"a/b/c", 1, {"a/b/c"}},     {"a/b/c", 3, {"a", "b", "c"}}, {"a/b/c", 9, {"a", "b", "c"}},
      {"a//c", -1, {"a", "", "c"}}, {"/a/", -1, {"", "a", ""}}, {"", -1, {""}},
      {"", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitN(c.s, "/", c.n), c.want) << c.s << " " << c.n;
  // The separator is a parameter: with a dot, the rest after the first one stays whole.
  EXPECT_EQ(SplitN("data.p1.t1.d1", ".", 2), (Parts{"data", "p1.t1.d1"}));
}

// Parts are not escaped, so joining does not always reverse: "a.b" and "c/d" joined by a dot give
// "a.b.c/d", which would split into three parts.
TEST(Join, KeepsThePartsAsTheyAre) {
  Parts parts{"data", "p1", "t1", "d1"};
  EXPECT_EQ(Join(parts, "/"), "data/p1/t1/d1");
  EXPECT_EQ(Join(parts, "."), "data.p1.t1.d1");
  EXPECT_EQ(Join({"a.b", "c/d"}, "."), "a.b.c/d");
  EXPECT_EQ(Join({}, "/"), "");
}

TEST(Config, DNSIsTheBrokerUrlWithoutEscaping) {
  MQTTConfig m;
  m.Host = "mqtt";
  m.Port = 1883;
  EXPECT_EQ(m.DNS(), "tcp://mqtt:1883");
  // Naming a CA file is enough to change the scheme from tcp to ssl; host and port stay the same.
  m.TLS.CAFile = "ca.crt";
  EXPECT_EQ(m.DNS(), "ssl://mqtt:1883");

  RabbitMQConfig r;
  r.Host = "rabbit";
  r.Port = 5672;
  // The user name holds a colon and the password an at sign and a colon, the characters that
  // percent-encoding would change in a URL.
  r.Username = "us:er";
  r.Password = "p@ss:w";
  r.VHost = "vh";
  EXPECT_EQ(r.DNS(), "amqp://us:er:p@ss:w@rabbit:5672/vh");  // no escaping
  // Without a virtual host the slash after the port must still be there.
  r.VHost.clear();
  EXPECT_EQ(r.DNS(), "amqp://us:er:p@ss:w@rabbit:5672/");
}

// The type is compared as a whole: "mqtt3" and "rabbitmq" come close to the accepted "mqtt" and
// "rabbit" but are refused with the same text as "kafka".
TEST(NewMQ, UnknownTypeFails) {
  for (const char* type : {"kafka", "", "mqtt3", "rabbitmq"}) {
    Config cfg;
    cfg.Type = type;
    auto r = NewMQ(cfg);
    ASSERT_FALSE(r.ok()) << type;
    EXPECT_EQ(r.error().Text(), kUnknownType);
  }
}

TEST(MaskCredentials, HidesEveryOccurrence) {
  EXPECT_EQ(MaskCredentials("user admin, pass s3cret, admin again", "admin", "s3cret"),
            "user ***, pass ***, *** again");
  // A user name inside the password does not leave half the password behind.
  EXPECT_EQ(MaskCredentials("x bobsecret y", "bob", "bobsecret"), "x *** y");
  EXPECT_EQ(MaskCredentials("nothing here", "", ""), "nothing here");
  // User name and password may be the same word. The quotes around it do not belong to the word,
  // so it is still found and they stay in place.
  EXPECT_EQ(MaskCredentials("refused for user 'guest'", "guest", "guest"), "refused for user '***'");
  // Parts of other words stay: a short password does not garble the text around it.
  EXPECT_EQ(MaskCredentials("dial amqp://x: a socket error occurred", "u", "p"), "dial amqp://x: a socket error occurred");
  // A password with punctuation in it is matched as one piece, also where a colon follows it
  // directly.
  EXPECT_EQ(MaskCredentials("pw p@ss: p@ss", "", "p@ss"), "pw ***: ***");
}

// A plus stands for exactly one level, which may be empty: "+/+" takes "/b" and "a/+/c" takes
// "a//c". A hash also covers its parent level, so "data/#" takes "data". A filter that starts with
// a wildcard leaves topics starting with a dollar sign alone; "$SYS/#" has to name them.
TEST(TopicMatches, WildcardsMatchAsMQTTDefinesThem) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  } cases[] = {
      {"data/p1/t1/d1", "data/p1/t1/d1", true}, {"data/p1/t1/d1", "data/p1/t1/d2", false},
      {"data/p1/t1", "data/p1/t1/d1", false},   {"data/p1/t1/d1/x", "data/p1/t1/d1", false},
      {"data/+/t1/+", "data/p1/t1/d1", true},   {"data/+", "data/p1/t1", false},
      {"data/#", "data/p1/t1/d1", true},        {"data/#", "data", true},
      {"#", "a/b", true},                       {"+/+", "/b", true},
      {"#", "$SYS/x", false},                   {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true},               {"a/+/c", "a//c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want) << c.filter << " " << c.topic;
}

// A broker drops the connection of a client that publishes to such a topic: the publication would
// come back into the outbox and break every new connection in turn.
TEST(CheckTopic, RefusesWhatNoBrokerTakesSayingWhy) {
  struct Case {
    // A std::string rather than a C string, because one case holds a NUL inside and must keep its
    // length of 3.
    std::string topic;
    const char* refusal;  // the start of the text; nullptr: accepted
  } cases[] = {
      {"data/p1/t1/d1", nullptr},
      {"/", nullptr},
      {"daten/\xc3\xa9t\xc3\xa9/\xe6\x95\xb0\xe6\x8d\xae/\xf0\x9f\x98\x80", nullptr},  // 2-, 3- and 4-byte UTF-8
      {std::string(65535, 'x'), nullptr},
      {"", "mqtt: empty topic"},
      {std::string(65536, 'x'), "mqtt: topic of 65536 bytes, at most 65535 fit"},
      {"data/+/t1", "mqtt: topic \"data/+/t1\" holds a wildcard"},
      {"data/#", "mqtt: topic \"data/#\" holds a wildcard"},
      {std::string("a\0b", 3), "mqtt: topic "},                // would be cut short at the NUL
      {"a\x01z", "mqtt: topic "},                             // control character
      {"a\xc2\x85z", "mqtt: topic "},                         // control character U+0085
      {"a\xffz", "mqtt: topic "},                             // no UTF-8 at all
      {"a\xc0\xafz", "mqtt: topic "},                         // overlong "/"
      {"a\xed\xa0\x80z", "mqtt: topic "},                     // surrogate
      {"a\xe2\x82", "mqtt: topic "},                          // cut short
  };
  for (const auto& c : cases) {
    base::Error err = CheckTopic(c.topic);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      // rfind from position 0 can match at the very start and nowhere else, so a result of 0 means
      // that the text begins with the refusal.
      EXPECT_EQ(err.Text().rfind(c.refusal, 0), 0u) << err.Text();
    }
  }
  // The table checks little more than the start of the message for unprintable topics; the reason
  // given in it is checked here.
  EXPECT_NE(CheckTopic("a\x01z").Text().find("is not UTF-8 text free of control characters"), std::string::npos);
}

TEST(TaskQueue, CloseRunsWhatIsQueuedAndRefusesMore) {
  // Atomic because the two workers may increment it at the same time.
  std::atomic<int> ran{0};
  TaskQueue q(2);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Post([&] { ran++; }));
  // Close has to wait until the queued tasks have run, not just stop new ones: the count is read
  // right after it and must be 100.
  q.Close();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_FALSE(q.Post([&] { ran++; }));
  q.Close();  // idempotent
}

// Close normally waits for the workers. Called from inside a task it must not wait for its own
// thread, or the task would never end and done would stay false.
TEST(TaskQueue, AWorkerMayCloseItsOwnQueue) {
  auto q = std::make_unique<TaskQueue>(1);
  std::atomic<bool> done{false};
  q->Post([&] {
    q->Close();
    done = true;
  });
  while (!done) std::this_thread::yield();
  // Destroys the queue while done, which the task holds by reference, still exists; declared
  // later, done would otherwise be the first to go.
  q.reset();
}

TEST(TaskQueue, CloseWithADeadlineLetsGoOfATaskThatNeverEnds) {
  // Shared with the stuck worker, which outlives the queue.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    TaskQueue q(2);
    // Local to this block although the stuck task outlives it: the task touches started once,
    // before its loop, and the test waits for that write before going on. What the task reads
    // later, release, it holds by shared pointer.
    std::atomic<bool> started{false};
    q.Post([&started, release] {
      started = true;
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    q.Post([ran] { ++*ran; });
    while (!started) std::this_thread::yield();
    // One worker is stuck in its loop, so the 50 ms run out and Close reports false instead of
    // hanging.
    EXPECT_FALSE(q.Close(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    // The other worker still runs what was queued.
    for (int i = 0; i < 500 && ran->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above allows up to 500 times 10 ms, about 5 s, for the free worker to take the
    // second task.
    EXPECT_EQ(ran->load(), 1);
    EXPECT_TRUE(q.Close());     // nothing left to wait for: the stuck worker was let go
  }
  // Ends the loop of the stuck task after the queue is gone, so that its thread does not spin for
  // the rest of the test program.
  release->store(true);
}

// With one worker, the second task can run only if the thread that met the exception carries on.
// An exception leaving a thread's function would end the whole process.
TEST(TaskQueue, AThrowingTaskDoesNotStopTheWorker) {
  std::atomic<int> ran{0};
  TaskQueue q(1);
  q.Post([] { throw std::runtime_error("boom"); });
  q.Post([&] { ran++; });
  q.Close();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace sdk::conn::mq

namespace sdk::conn::mq {
namespace {

// The topic has one byte, so a message counts as its payload plus 1. seq keeps its default; a test
// that depends on the order of publication sets it.
Pending Message(const std::string& payload) { return Pending{ctx::Background(), {"t"}, payload}; }

// Takes from the front until nothing is left, so the result is the order of sending and the box is
// empty afterwards.
std::vector<std::string> Drain(Outbox& box) {
  std::vector<std::string> out;
  while (!box.Empty()) out.push_back(box.Take().payload);
  return out;
}

// In the byte-bound case each message costs 3: two fill the 6 bytes, the third would make 9, so
// "aa" goes and 6 remain. In the last case the 9-byte message exceeds the bound of 4 by itself, so
// "a" goes and then the new message too, which makes two dropped.
TEST(Outbox, WhenFullTheOldestGoFirstAndAreCounted) {
  struct Case {
    const char* what;
    OutboxConfig limits;
    std::vector<std::string> pushed;
    std::size_t dropped;
    std::vector<std::string> kept;
  };
  // Each message costs its payload plus the one-byte topic "t".
  const Case cases[] = {
      {"within both bounds", {3, 100}, {"a", "b", "c"}, 0, {"a", "b", "c"}},
      {"count bound", {2, 100}, {"a", "b", "c", "d"}, 2, {"c", "d"}},
      {"byte bound", {10, 6}, {"aa", "bb", "cc"}, 1, {"bb", "cc"}},
      {"one bigger than the byte bound drops itself", {10, 4}, {"a", "xxxxxxxx"}, 2, {}},
  };
  for (const auto& c : cases) {
    Outbox box(c.limits);
    std::size_t dropped = 0;
    // Push returns how many messages it had to drop, its own argument included, so the sum covers
    // the whole case.
    for (const auto& p : c.pushed) dropped += box.Push(Message(p));
    EXPECT_EQ(dropped, c.dropped) << c.what;
    EXPECT_LE(box.Bytes(), c.limits.Bytes) << c.what;
    EXPECT_EQ(Drain(box), c.kept) << c.what;
    // Must follow Drain: taking messages out has to give their bytes back, or the room left would
    // shrink with use.
    EXPECT_EQ(box.Bytes(), 0u) << c.what;
  }
}

// Publications in flight come back in any order (the one being written fails before those
// awaiting their acknowledgement); each goes back in its place, before anything kept since.
TEST(Outbox, ThoseThatCouldNotBeSentGoBackInTheirOrderOfPublication) {
  Outbox box(OutboxConfig{});
  auto numbered = [](uint64_t seq) {
    Pending p = Message(std::to_string(seq));
    p.seq = seq;
    return p;
  };
  box.Push(numbered(5));
  box.Push(numbered(6));
  // Step by step the front of the box should become 3, then 1 3, then 1 3 4, then 1 2 3 4, with 5
  // and 6 behind throughout.
  for (uint64_t seq : {3, 1, 4, 2}) box.Return(numbered(seq));
  EXPECT_EQ(Drain(box), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

// Zero means no outbox at all, not an outbox without limit. The defaults have both bounds set.
TEST(OutboxConfig, EitherBoundZeroTurnsItOff) {
  EXPECT_TRUE(OutboxConfig{}.Enabled());
  EXPECT_FALSE((OutboxConfig{0, 100}.Enabled()));
  EXPECT_FALSE((OutboxConfig{100, 0}.Enabled()));
}

TEST(MQTTConfig, AnUnusableSettingIsRefusedNamingItsKey) {
  struct Case {
    // A plain function pointer is enough, as the lambdas capture nothing. Each changes at most one
    // field of a default configuration, so a refusal can come from that field alone, and the empty
    // one shows that the defaults pass.
    void (*set)(MQTTConfig&);
    const char* key;  // nullptr: accepted
  };
  // KeepAlive and InFlight are refused from 65536 on: MQTT carries the keep-alive time and packet
  // identifiers in 16 bits. Zero turns the keep-alive off but would let no message be in flight.
  const Case cases[] = {
      {[](MQTTConfig&) {}, nullptr},
      {[](MQTTConfig& c) { c.ProtocolVersion = 3; }, nullptr},
      {[](MQTTConfig& c) { c.KeepAlive = 0; }, nullptr},  // keep-alive off
      {[](MQTTConfig& c) { c.QoS = 2; }, nullptr},
      {[](MQTTConfig& c) { c.ProtocolVersion = 5; }, "mq.mqtt.protocolVersion"},
      {[](MQTTConfig& c) { c.ProtocolVersion = 0; }, "mq.mqtt.protocolVersion"},  // would fall back to 3.1
      {[](MQTTConfig& c) { c.KeepAlive = 65536; }, "mq.mqtt.keepAlive"},
      {[](MQTTConfig& c) { c.ConnectTimeout = 0; }, "mq.mqtt.connectTimeout"},
      {[](MQTTConfig& c) { c.ConnectTimeout = 1ull << 40; }, "mq.mqtt.connectTimeout"},
      {[](MQTTConfig& c) { c.QoS = 3; }, "mq.mqtt.qos"},
      {[](MQTTConfig& c) { c.QoS = -1; }, "mq.mqtt.qos"},
      {[](MQTTConfig& c) { c.InFlight = 0; }, "mq.mqtt.inFlight"},
      {[](MQTTConfig& c) { c.InFlight = 65536; }, "mq.mqtt.inFlight"},
      {[](MQTTConfig& c) { c.InFlight = 65535; }, nullptr},
  };
  for (const auto& c : cases) {
    MQTTConfig cfg;
    c.set(cfg);
    base::Error err = cfg.Check();
    if (c.key == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      // The colon after the key makes sure that the whole key is named, not a longer one that
      // starts alike.
      EXPECT_EQ(err.Text().rfind(std::string(c.key) + ": ", 0), 0u) << err.Text();
    }
  }
}

TEST(NewMQ, AnUnusableMQTTSettingFailsBeforeAnyConnect) {
  Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = 1;  // nobody listens: only the check can answer this quickly with this text
  // The type is a valid one, so the error must come from this setting; its text has to show both
  // the key and the refused value 6.
  cfg.MQTT.ProtocolVersion = 6;
  auto r = NewMQ(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("mq.mqtt.protocolVersion: 6", 0), 0u) << r.error().Text();
}

// Check looks at whether the files can be read and which of them are set together, not at what
// they hold: the accepted cases use a file that is no certificate.
TEST(TLSConfig, AFileThatCannotServeIsRefusedNamingItsKey) {
  const std::string readable = ::testing::TempDir() + "/mq_unit_tls.pem";
  // The temporary stream closes at the end of the statement, so the text is on disk before Check
  // opens the file.
  std::ofstream(readable) << "not a certificate\n";
  const std::string missing = ::testing::TempDir() + "/mq_unit_tls_missing.pem";
  struct Case {
    TLSConfig tls;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {{}, nullptr},                                   // TLS off
      {{"", "", "", true}, nullptr},                   // on without a CA: verification is off anyway
      {{readable, readable, "", false}, nullptr},      // the key in the certificate's file
      {{readable, readable, readable, false}, nullptr},
      {{missing, "", "", false}, "mq.x.tls.caFile: cannot read "},
      {{readable, missing, "", false}, "mq.x.tls.certFile: cannot read "},
      {{readable, readable, missing, false}, "mq.x.tls.keyFile: cannot read "},
      {{readable, "", readable, false}, "mq.x.tls.keyFile: set without certFile"},
      {{"", readable, readable, false}, "mq.x.tls.certFile: set without caFile"},  // would silently go plain
  };
  for (const auto& c : cases) {
    // The caller passes the key's prefix and the messages repeat it, so one check can serve the
    // settings of both clients.
    base::Error err = c.tls.Check("mq.x.tls");
    if (c.refusal == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text().rfind(c.refusal, 0), 0u) << err.Text();
    }
  }
}

// NewMQ must run the TLS check for both types, under their own prefixes. For rabbit it also looks
// into the file: one that can be read but holds no certificate is refused.
TEST(NewMQ, AnUnusableTLSSettingFailsBeforeAnyConnect) {
  const std::string notACertificate = ::testing::TempDir() + "/mq_unit_not_a_cert.pem";
  std::ofstream(notACertificate) << "not a certificate\n";
  struct Case {
    const char* type;
    std::string caFile;
    const char* refusal;  // part of the error
  } cases[] = {
      {"mqtt", "/nonexistent/ca.crt", "mq.mqtt.tls.caFile: cannot read /nonexistent/ca.crt: No such file"},
      {"rabbit", "/nonexistent/ca.crt", "mq.rabbit.tls.caFile: cannot read /nonexistent/ca.crt: No such file"},
      {"rabbit", notACertificate, "mq.rabbit.tls.caFile: no CA certificate in "},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Type = c.type;
    // Both sections are filled alike, so that cfg.Type alone decides which client is made and
    // which prefix the error carries.
    cfg.MQTT.Host = cfg.Rabbit.Host = "127.0.0.1";
    cfg.MQTT.Port = cfg.Rabbit.Port = 1;  // nobody listens: only the check answers with this text
    cfg.MQTT.TLS.CAFile = cfg.Rabbit.TLS.CAFile = c.caFile;
    auto r = NewMQ(cfg);
    ASSERT_FALSE(r.ok()) << c.type;
    EXPECT_NE(r.error().Text().find(c.refusal), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace sdk::conn::mq
