// The real s7-driver process polling two simulated PLCs at 1 s while one thing at a time fails and
// comes back, each once, without restarting the process: a PLC switched off, a PLC that stops
// answering, a PLC answering after the time-out, a connection reset in the middle of an answer, a
// garbage answer, the platform gone and back, the MQTT broker restarted, and at the end a SIGTERM;
// in a second process the AMQP broker restarted. Each case prints one line, "fault-case: NAME due=
// published= lost= duplicated= recovery=...ms ...", and checks what the driver promises about it.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/process.h"
#include "tests/faults/amqp_points.h"
#include "tests/faults/points.h"
#include "tests/mq/rabbit_support.h"
#include "tests/mq/support.h"
#include "tools/gateway-sim/gateway_sim.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::Process;
using e2e::ReadAll;
using faults::AllHeardAfter;
using faults::Count;
using faults::Figures;
using faults::Millis;
using faults::NowMillis;

constexpr Millis kInterval = 1000;  // every device's polling interval
constexpr int kTimeoutSeconds = 2;  // of every PLC exchange
constexpr auto kOutage = 10s;
// The promises: a PLC that is back publishes within interval + time-out + 1 s; a SIGTERM ends the
// process within 3 s; a broker that is back is redialled within the pause under way (below).
constexpr Millis kPlcRecovery = kInterval + kTimeoutSeconds * 1000 + 1000;
constexpr auto kStopBound = 3s;
// The platform link: a health pass every waitTime (1 s), retry + 1 (2) failed ones rebuild the link,
// and a stream reopens a waitTime after it ended; so a platform back is linked within 3 waitTimes.
constexpr Millis kRelink = 3000;
// What a loaded two-core machine (and AddressSanitizer) may add to a bound before the test sees
// its effect.
constexpr Millis kSlack = 3000;
// A point this far behind its poll slot still counts as on time.
constexpr Millis kLate = 900;
constexpr int kDevicesPerTable = 2;

std::chrono::milliseconds Ms(Millis ms) { return std::chrono::milliseconds(ms); }

// Both message-queue clients redial with a pause doubling from 1 s to 3 s (the AMQP one give or
// take a fifth): the longest they may take to notice a broker that was away for `outage` is the
// pause under way when it came back, a fifth added.
Millis RedialBound(Millis outage) {
  Millis pause = 1000;
  for (Millis shortest = pause * 4 / 5; shortest < outage; shortest += pause * 4 / 5) {
    pause = std::min<Millis>(2 * pause, 3000);
  }
  return pause * 6 / 5;
}

// A simulated PLC whose tags hold values of their own (base + 1 .. base + 4), so a value read from
// the wrong address or the wrong PLC shows in the point.
struct Plc {
  std::string name;
  int base;
  std::unique_ptr<s7sim::Server> sim;

  // item-plan devices name1..name4 in table "name", packed-plan ones name5..name8 in "nameP".
  std::vector<std::string> Devices() const {
    std::vector<std::string> ids;
    for (int i = 1; i <= 2 * kDevicesPerTable; ++i) ids.push_back(name + std::to_string(i));
    return ids;
  }
};

// The tags: two neighbouring INTs, one further on in the same data block, one in another area.
struct Tag {
  const char* id;
  const char* seedArea;
  int area, db, start;
};
constexpr Tag kTags[] = {{"t1", "DB1", 132, 1, 0}, {"t2", "DB1", 132, 1, 2}, {"t3", "DB1", 132, 1, 100},
                         {"t4", "M", 131, 0, 10}};

std::string SeedText(int base) {
  std::string seed;
  for (int i = 0; i < 4; ++i) {
    char line[64];
    const int v = base + i + 1;
    std::snprintf(line, sizeof line, "%s %d %02X %02X\n", kTags[i].seedArea, kTags[i].start, v >> 8, v & 0xFF);
    seed += line;
  }
  return seed;
}

std::string Table(const Plc& plc, const std::string& id, const std::string& plan, int firstDevice) {
  std::string tags, devices;
  for (const auto& t : kTags) {
    tags += std::string(tags.empty() ? "" : ",") + R"({"id":")" + t.id + R"(","area":)" + std::to_string(t.area) +
            R"(,"dBNumber":)" + std::to_string(t.db) + R"(,"start":)" + std::to_string(t.start) +
            R"(,"dataType":"INT"})";
  }
  for (int i = firstDevice; i < firstDevice + kDevicesPerTable; ++i)
    devices += std::string(devices.empty() ? "" : ",") + R"({"id":")" + plc.name + std::to_string(i) + R"("})";
  return R"({"id":")" + id + R"(","device":{"settings":{"ip":")" + plc.sim->Address() + R"(","slot":1,"timeout":)" +
         std::to_string(kTimeoutSeconds) + R"(,"interval":)" + std::to_string(kInterval / 1000) +
         R"(,"readPlan":")" + plan + R"("},"tags":[)" + tags + R"(]},"devices":[)" + devices + "]}";
}

void Report(const std::string& name, const Figures& f, Millis recovery, const std::string& more = {}) {
  std::cout << "fault-case: " << name << " due=" << f.due << " published=" << f.published << " lost=" << f.lost
            << " duplicated=" << f.duplicated << " recovery=" << recovery << "ms" << more << std::endl;
}

class FaultSurvival : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/s7-driver-faults-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The brokers drop to users of their own, which must reach their directories inside.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    for (Plc* plc : {&a_, &b_}) {
      s7sim::Options opt;
      opt.dbs = {{1, 128}};
      opt.port = static_cast<uint16_t>(mqtest::LastingPort());  // the power cycle reopens it
      plc->sim = std::make_unique<s7sim::Server>(opt);
      ASSERT_FALSE(plc->sim->Start());
      ASSERT_FALSE(plc->sim->Seed(SeedText(plc->base)));
    }
    document_ = R"({"tables":[)" + Table(a_, "a", "item", 1) + "," + Table(a_, "aP", "packed", kDevicesPerTable + 1) +
                "," + Table(b_, "b", "item", 1) + "," + Table(b_, "bP", "packed", kDevicesPerTable + 1) + "]}";
    gw_ = std::make_unique<gateway_sim::Server>();
    gw_->SetStartConfig(document_);
    ASSERT_FALSE(gw_->Start("127.0.0.1", mqtest::LastingPort()));  // the platform restart reuses it
  }

  void TearDown() override {
    driver_.Kill();
    watch_.Kill();
    if (HasFailure()) std::cout << "driver stdout:\n" << ReadAll(dir_ + "/stdout") << "driver stderr:\n" << ReadAll(dir_ + "/stderr");
    std::filesystem::remove_all(dir_);
  }

  // Starts the driver with the message-queue part `mq` of its settings and waits until every
  // device has published.
  void Launch(const std::string& mq) {
    std::ofstream(dir_ + "/config.yaml") << "serviceId: s1\nproject: p1\n"
                                         << "driver:\n  id: d\n  name: s7\n  keepRunningOnSameDocument: true\n"
                                         << "driverGrpc:\n  host: 127.0.0.1\n  port: " << gw_->Port()
                                         << "\n  waitTime: 1\n  health:\n    requestTime: 1\n    retry: 1\n"
                                         << "log:\n  level: 4\n  output: stdout\n"
                                         << mq;
    ASSERT_TRUE(driver_.Spawn({S7_DRIVER, "--config=" + dir_ + "/"}, dir_ + "/stdout", dir_ + "/stderr"));
    ASSERT_TRUE(Eventually([&] { return AllHeardAfter(Points(), All(), 0).has_value(); }, 30s))
        << "not every device published";
  }

  // A subscriber to data/# whose session the broker keeps across its restart, writing one
  // "topic payload" line per point; in place once a probe sent after it comes back.
  void Watch(int port) {
    const std::string p = std::to_string(port);
    ASSERT_TRUE(watch_.Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", p, "-v", "-c", "-i",
                              "faults-watch-" + std::to_string(getpid()), "-q", "1", "-t", "data/#", "-t", "faults/probe"},
                             dir_ + "/points", dir_ + "/points.err"));
    ASSERT_TRUE(Eventually([&] {
      const std::string probe = "mosquitto_pub -h 127.0.0.1 -p " + p + " -t faults/probe -m ready";
      return std::system(probe.c_str()) == 0 && ReadAll(dir_ + "/points").find("faults/probe ready") != std::string::npos;
    }));
  }

  // Starts broker, a subscriber to it, and the driver publishing to it at QoS 1.
  void LaunchOnMqtt(mqtest::Mosquitto& broker) {
    ASSERT_TRUE(broker.Start());
    Watch(broker.port());
    if (HasFatalFailure()) return;
    Launch("mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) +
           "\n    qos: 1\n");
  }

  virtual std::vector<faults::Point> Points() { return faults::ParsePoints(ReadAll(dir_ + "/points")); }

  virtual std::vector<std::string> All() const {
    std::vector<std::string> all = a_.Devices();
    for (auto& d : b_.Devices()) all.push_back(d);
    return all;
  }

  // Values of points timed in [from, to) that are missing or not their tag's own (every fault here
  // fails a whole poll, never a single tag).
  int WrongValues(const std::vector<faults::Point>& points, Millis from, Millis to) const {
    int wrong = 0;
    for (const auto& p : points) {
      if (p.time < from || p.time >= to) continue;
      const int base = p.device[0] == a_.name[0] ? a_.base : b_.base;
      for (int i = 0; i < 4; ++i) {
        const auto it = p.fields.find(kTags[i].id);
        if (it == p.fields.end() || it->second != std::to_string(base + i + 1)) ++wrong;
      }
    }
    return wrong;
  }

  // Waits until every device has a point timed after `t`, which closes each device's last gap
  // before it; true when they all did.
  bool AllHeardAfterWithin(Millis t, std::chrono::milliseconds limit) {
    return Eventually([&] { return AllHeardAfter(Points(), All(), t).has_value(); }, limit);
  }

  // A fault of PLC a while b polls on: `fault` brings it about and returns when the PLC is back.
  // a's devices publish again within interval + time-out + 1 s, b's stay on time, nothing comes
  // twice and no value comes from the wrong address.
  void PlcCase(const std::string& name, const std::function<Millis()>& fault) {
    SCOPED_TRACE(name);
    const Millis from = NowMillis();
    const Millis back = fault();
    std::optional<Millis> heard;
    Eventually([&] { return (heard = AllHeardAfter(Points(), a_.Devices(), back)).has_value(); },
               Ms(kPlcRecovery + kSlack + 5000));
    ASSERT_TRUE(heard) << "PLC a's devices did not publish again";
    const Millis recovery = *heard - back;
    EXPECT_LE(recovery, kPlcRecovery + kSlack) << "promised: " << kPlcRecovery << " ms, plus " << kSlack << " ms slack";
    ASSERT_TRUE(AllHeardAfterWithin(*heard, 10s));
    const auto points = Points();
    const Figures faulted = Count(points, a_.Devices(), from, *heard, kInterval, kLate);
    const Figures other = Count(points, b_.Devices(), from, *heard, kInterval, kLate);
    const int wrong = WrongValues(points, from, *heard + kInterval);
    EXPECT_GE(other.OnTime(), 0.99) << "PLC b: " << other.lost << " of " << other.due << " polls missed: " << other.gaps;
    EXPECT_EQ(faulted.duplicated + other.duplicated, 0);
    EXPECT_EQ(wrong, 0);
    Report(name, faulted, recovery,
           " wrong=" + std::to_string(wrong) + " other-plc-due=" + std::to_string(other.due) +
               " other-plc-on-time=" + std::to_string(other.OnTime()));
  }

  // A broker told to stop at `stopping`, gone at `down` and back at `up`: publishing resumes within
  // the redial bound, every point polled meanwhile arrives (at most maxDuplicated of them twice)
  // and none from the wrong address.
  void BrokerOutageDelivered(const std::string& name, Millis stopping, Millis down, Millis up, int maxDuplicated) {
    const Millis bound = RedialBound(up - stopping) + kSlack;
    ASSERT_TRUE(AllHeardAfterWithin(up, Ms(bound + 10000))) << "publishing did not resume";
    const Millis recovery = NowMillis() - up;
    EXPECT_LE(recovery, bound);
    const auto points = Points();
    const Figures outage = Count(points, All(), down, up, kInterval, kLate);
    EXPECT_EQ(outage.lost, 0) << "points polled while the broker was gone did not arrive: " << outage.gaps
                              << "(down " << down << ", up " << up << ")";
    EXPECT_LE(outage.duplicated, maxDuplicated);
    EXPECT_EQ(WrongValues(points, down, up), 0);
    Report(name, outage, recovery, " outage=" + std::to_string(up - stopping) + "ms");
  }

  // One faulty answer from PLC a: returns once the read it hits has arrived.
  Millis FaultyAnswer(s7sim::Answer answer) {
    const auto reads = a_.sim->GetStats().reads;
    a_.sim->AddFault({.on = s7sim::Exchange::kRead, .answer = answer, .times = 1});
    EXPECT_TRUE(Eventually([&] { return a_.sim->GetStats().reads > reads; }, 5s));
    return NowMillis();
  }

  std::string dir_;
  Plc a_{"a", 1000, nullptr}, b_{"b", 2000, nullptr};
  std::string document_;
  std::unique_ptr<gateway_sim::Server> gw_;
  Process watch_;
  Process driver_;
};

TEST_F(FaultSurvival, PlcPlatformAndMqttBrokerFaultsInOneProcess) {
  mqtest::Mosquitto broker(dir_ + "/mosquitto", {}, mqtest::Mosquitto::Sessions::kKept);
  LaunchOnMqtt(broker);
  if (HasFatalFailure()) return;

  PlcCase("plc-power-cycle", [&] {
    a_.sim->SetAcceptFault(s7sim::AcceptFault::kRefuse);
    a_.sim->DropConnections();
    std::this_thread::sleep_for(kOutage);
    a_.sim->SetAcceptFault(s7sim::AcceptFault::kNone);
    return NowMillis();
  });
  PlcCase("plc-stall", [&] {
    const int silence = a_.sim->AddFault({.on = s7sim::Exchange::kAny, .answer = s7sim::Answer::kSilence});
    std::this_thread::sleep_for(kOutage);
    a_.sim->RemoveFault(silence);
    return NowMillis();
  });
  // Answers that come after the time-out must not be taken for the answer to a later read.
  PlcCase("plc-late-answers", [&] {
    const int late = a_.sim->AddFault({.on = s7sim::Exchange::kRead, .delay = std::chrono::seconds(kTimeoutSeconds + 1)});
    std::this_thread::sleep_for(kOutage);
    a_.sim->RemoveFault(late);
    return NowMillis();
  });
  PlcCase("plc-reset-mid-answer", [&] { return FaultyAnswer(s7sim::Answer::kDropMidAnswer); });
  PlcCase("plc-garbage-answer", [&] { return FaultyAnswer(s7sim::Answer::kGarbage); });
  if (HasFatalFailure()) return;

  {
    // The platform gone and back on its port: the link comes back by itself and the start document
    // comes again. The driver is set to keep a running document on the same one, so polling goes on
    // untouched throughout, through the start too.
    SCOPED_TRACE("platform-restart");
    const int port = gw_->Port();
    const Millis from = NowMillis();
    gw_->Shutdown();
    std::this_thread::sleep_for(kOutage);
    gw_ = std::make_unique<gateway_sim::Server>();
    gw_->SetStartConfig(document_);
    ASSERT_FALSE(gw_->Start("127.0.0.1", port));
    const Millis back = NowMillis();
    ASSERT_TRUE(Eventually([&] { return !gw_->Answers().empty(); }, 30s)) << "the start document did not come again";
    const Millis linked = NowMillis();
    EXPECT_LE(linked - back, kRelink + kSlack);
    EXPECT_NE(gw_->Answers().front().payload.find(R"("code":200)"), std::string::npos) << gw_->Answers().front().payload;
    // A few intervals past the start, where a restart's gap would show.
    const Millis until = linked + 3 * kInterval;
    std::this_thread::sleep_for(std::chrono::milliseconds(until + kLate - NowMillis()));
    ASSERT_TRUE(AllHeardAfterWithin(until, 10s));
    const auto points = Points();
    const Figures all = Count(points, All(), from, until, kInterval, kLate);
    EXPECT_GE(all.OnTime(), 0.99) << all.lost << " of " << all.due << " polls missed: " << all.gaps;
    EXPECT_EQ(all.duplicated, 0);
    EXPECT_EQ(WrongValues(points, from, until), 0);
    EXPECT_NE(ReadAll(dir_ + "/stdout").find("配置未变,继续采集"), std::string::npos) << "the start was not kept";
    Report("platform-restart", all, linked - back);
  }
  {
    // mosquitto stopped for 10 s and started again on its port: publishing resumes by itself and
    // every point polled meanwhile arrives from the outbox; at QoS 1 a point in flight at the
    // loss may come twice, once per device at most.
    SCOPED_TRACE("mqtt-broker-restart");
    const Millis stopping = NowMillis();
    broker.Stop();
    const Millis down = NowMillis();
    std::this_thread::sleep_for(kOutage);
    ASSERT_TRUE(broker.Start());
    const Millis up = NowMillis();
    BrokerOutageDelivered("mqtt-broker-restart", stopping, down, up, static_cast<int>(All().size()));
  }
  {
    SCOPED_TRACE("sigterm-under-load");
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver_.Signal(SIGTERM));
    const int status = driver_.WaitExit(kStopBound + Ms(kSlack));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    EXPECT_EQ(status, 0) << "did not end with status 0 within " << (kStopBound + Ms(kSlack)).count() << " ms";
    std::cout << "fault-case: sigterm-under-load status=" << status << " devices=" << All().size()
              << " stop=" << took.count() << "ms" << std::endl;
  }
}

// A hundred PLCs (two packed devices each) polled at 1 s through mosquitto, which stalls (SIGSTOP)
// for 5 s with its connections open: no poll waits for it, so every device keeps its interval (the
// points carry their poll's time), and every point polled meanwhile arrives once, after the broker
// goes on, from the client's window of publications in flight and the outbox.
class BrokerStall : public FaultSurvival {
 protected:
  static constexpr int kPlcs = 100;

  void SetUp() override {
    FaultSurvival::SetUp();
    if (HasFatalFailure()) return;
    std::string tables;
    for (int i = 0; i < kPlcs; ++i) {
      s7sim::Options opt;
      opt.dbs = {{1, 128}};
      plcs_.push_back(Plc{"s" + std::to_string(i) + "d", 3000 + 10 * i, std::make_unique<s7sim::Server>(opt)});
      ASSERT_FALSE(plcs_.back().sim->Start());
      ASSERT_FALSE(plcs_.back().sim->Seed(SeedText(plcs_.back().base)));
      tables += (i ? "," : "") + Table(plcs_.back(), "s" + std::to_string(i), "packed", 1);
    }
    gw_->SetStartConfig(R"({"tables":[)" + tables + "]}");
  }

  std::vector<std::string> All() const override {
    std::vector<std::string> all;
    for (const Plc& plc : plcs_) {
      for (int i = 1; i <= kDevicesPerTable; ++i) all.push_back(plc.name + std::to_string(i));
    }
    return all;
  }

  std::vector<Plc> plcs_;
};

TEST_F(BrokerStall, AStalledBrokerDelaysNoPollOfAHundredPlcsAndLosesNoPoint) {
  constexpr auto kStall = 5s;
  // The subscriber's queue is unbounded: the burst after the stall must not overflow it.
  mqtest::Mosquitto broker(dir_ + "/mosquitto", "max_queued_messages 0\n", mqtest::Mosquitto::Sessions::kKept);
  LaunchOnMqtt(broker);
  if (HasFatalFailure()) return;

  const Millis from = NowMillis();
  broker.Pause();
  std::this_thread::sleep_for(kStall);
  broker.Resume();
  const Millis up = NowMillis();
  ASSERT_TRUE(AllHeardAfterWithin(up + kInterval, 30s)) << "publishing did not go on after the stall";
  const Millis recovery = NowMillis() - up;
  const auto points = Points();
  const Figures stall = Count(points, All(), from, up, kInterval, kLate);
  EXPECT_EQ(stall.lost, 0) << "polls late or points lost during the stall: " << stall.gaps;
  EXPECT_EQ(stall.duplicated, 0);
  Report("broker-stall-100-plcs", stall, recovery, " stall=" + std::to_string(up - from) + "ms");
}

// The same two PLCs publishing over AMQP to a rabbitmq-server of the test's own, into a durable
// queue bound before the outage, which is how the test counts what arrives.
class RabbitFaultSurvival : public FaultSurvival {
 protected:
  std::vector<faults::Point> Points() override { return amqp_.Read(); }

  static constexpr char kExchange[] = "s7faults", kQueue[] = "s7faults.points";
  faults::AmqpPoints amqp_{kQueue};
};

TEST_F(RabbitFaultSurvival, RabbitmqRestartDeliversTheOutagesPointsFromTheOutbox) {
  mqtest::OwnRabbit rabbit(dir_ + "/rabbit", S7_BROKERS_SCRIPT);
  const auto starting = std::chrono::steady_clock::now();
  const int port = rabbit.Start();
  ASSERT_NE(port, 0);
  const auto startTakes = std::chrono::steady_clock::now() - starting;
  amqp_.Connect(port);
  amqp_.Raw().BoundQueue(kExchange, kQueue, "data.#", mqtest::RawAmqp::Lifetime::kBrokerRestarts);
  Launch("mq:\n  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " + std::to_string(port) +
         "\n    username: guest\n    password: guest\n    vHost: /\n    exchange: " + kExchange + "\n");
  if (HasFatalFailure()) return;

  // The points go out transient: what the queue holds when the broker stops is the broker's to
  // drop, so the test takes it all just before, and demands every point polled after the broker
  // was gone. The broker is away about 10 s from the moment it is told to stop, a start as long as
  // the first one included (the redial pause the client reaches depends on it).
  amqp_.Disconnect();
  const Millis stopping = NowMillis();
  ASSERT_TRUE(rabbit.Stop());
  const Millis down = NowMillis();
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(Ms(stopping)) + kOutage - startTakes);
  ASSERT_EQ(rabbit.Start(), port);
  const Millis up = NowMillis();
  amqp_.Connect(port);
  BrokerOutageDelivered("rabbitmq-restart", stopping, down, up, 0);
}

}  // namespace
