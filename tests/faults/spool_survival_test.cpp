// The real s7-driver process with a spool on disk (mq.spool.dir), a hundred devices of one
// simulated PLC polled every second, through broker outages: every point polled while the broker
// is away arrives once it is back, in order per device, across a SIGTERM and a SIGKILL of the
// driver too, and the driver starts while the broker is still away. A spool whose last append was
// torn gives back everything before it; a full spool drops its oldest. The outbox in memory is
// set small (mq.outbox.points: 100), so that only the spool can carry an outage of these seconds.
// Each case prints one line, "fault-case: NAME due= published= lost= duplicated= ...".

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <memory>
#include <set>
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
using faults::Count;
using faults::Figures;
using faults::Millis;
using faults::NowMillis;

constexpr int kDevices = 100;
constexpr Millis kInterval = 1000;
constexpr Millis kLate = 900;
// A broker back is noticed within 5 s (the redial pause is capped at 3 s); a loaded two-core
// machine (and AddressSanitizer) may add to it.
constexpr Millis kRedial = 5000;
constexpr Millis kSlack = 3000;
// A poll's point is published this long after its time at most, on a loaded machine too: points timed
// before a kill by more than this were appended before it.
constexpr Millis kPublished = 2000;
// A crash while the spool is sent back sends again what is in flight (mq.mqtt.inFlight, 1,000)
// and what the broker took since the spool last deleted (a batch of 256 at most).
constexpr int kDuplicatesPerCrash = 1000 + 256;

std::chrono::milliseconds Ms(Millis ms) { return std::chrono::milliseconds(ms); }

// Points that came after a newer one of their device (a point that came before is a duplicate,
// not out of order).
int OutOfOrder(const std::vector<faults::Point>& points) {
  std::map<std::string, Millis> newest;
  std::map<std::string, std::set<Millis>> seen;
  int late = 0;
  for (const auto& p : points) {
    if (!seen[p.device].insert(p.time).second) continue;
    Millis& n = newest[p.device];
    if (p.time < n) ++late;
    n = std::max(n, p.time);
  }
  return late;
}

// For each device its first point timed after `after`; the latest of them.
Millis AllFirstAfter(const std::vector<faults::Point>& points, const std::vector<std::string>& devices, Millis after) {
  std::map<std::string, Millis> first;
  for (const auto& p : points) {
    if (p.time <= after) continue;
    auto [it, fresh] = first.try_emplace(p.device, p.time);
    if (!fresh) it->second = std::min(it->second, p.time);
  }
  Millis latest = 0;
  for (const auto& d : devices) latest = std::max(latest, first.count(d) ? first[d] : NowMillis());
  return latest;
}

// Figures of every device over [from, to), a stretch that may end in a gap of its own (the driver
// killed): the points from `to` on are left out, and a device whose last point is more than an
// interval before `to` lost the slots in between.
Figures Before(const std::vector<faults::Point>& points, const std::vector<std::string>& devices, Millis from,
               Millis to) {
  std::vector<faults::Point> kept;
  std::copy_if(points.begin(), points.end(), std::back_inserter(kept), [&](const auto& p) { return p.time < to; });
  Figures f = Count(kept, devices, from, to, kInterval, kLate);
  for (const auto& device : devices) {
    Millis last = from;
    for (const auto& p : kept) {
      if (p.device == device) last = std::max(last, p.time);
    }
    if (const Millis empty = (to - last - kLate) / kInterval; empty > 0) {
      f.lost += static_cast<int>(empty);
      f.due += static_cast<int>(empty);
      f.gaps += device + ": " + std::to_string(last) + ".." + std::to_string(to) + " ms (the end); ";
    }
  }
  return f;
}

void Report(const std::string& name, const Figures& f, const std::string& more = {}) {
  std::cout << "fault-case: " << name << " due=" << f.due << " published=" << f.published << " lost=" << f.lost
            << " duplicated=" << f.duplicated << more << std::endl;
}

class SpoolSurvival : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/s7-driver-spool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The brokers drop to users of their own, which must reach their directories inside.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    s7sim::Options opt;
    opt.dbs = {{1, 16}};
    plc_ = std::make_unique<s7sim::Server>(opt);
    ASSERT_FALSE(plc_->Start());
    ASSERT_FALSE(plc_->Seed("DB1 0 00 2A\n"));
    std::string devices;
    for (const auto& id : All()) devices += std::string(devices.empty() ? "" : ",") + R"({"id":")" + id + R"("})";
    gw_ = std::make_unique<gateway_sim::Server>();
    gw_->SetStartConfig(R"({"tables":[{"id":"s","device":{"settings":{"ip":")" + plc_->Address() +
                        R"(","slot":1,"timeout":2,"interval":1,"readPlan":"packed"},"tags":[)"
                        R"({"id":"t1","area":132,"dBNumber":1,"start":0,"dataType":"INT"}]},"devices":[)" +
                        devices + "]}]}");
    ASSERT_FALSE(gw_->Start());
  }

  void TearDown() override {
    driver_.Kill();
    watch_.Kill();
    if (HasFailure()) std::cout << "driver stdout:\n" << Logs();
    std::filesystem::remove_all(dir_);
  }

  static std::vector<std::string> All() {
    std::vector<std::string> ids;
    for (int i = 0; i < kDevices; ++i) ids.push_back("d" + std::to_string(1000 + i).substr(1));
    return ids;
  }

  // Starts the driver (run `run`, its output in files of its own) with the `mq` part of its
  // settings, without waiting for the broker.
  void Start(const std::string& mq) {
    ++run_;
    std::ofstream(dir_ + "/config.yaml") << "serviceId: s1\nproject: p1\n"
                                         << "driver:\n  id: d\n  name: s7\n"
                                         << "driverGrpc:\n  host: 127.0.0.1\n  port: " << gw_->Port()
                                         << "\n  waitTime: 1\n  health:\n    requestTime: 1\n    retry: 1\n"
                                         << "log:\n  level: 4\n  output: stdout\n"
                                         << mq;
    const std::string out = dir_ + "/stdout." + std::to_string(run_);
    ASSERT_TRUE(driver_.Spawn({S7_DRIVER, "--config=" + dir_ + "/"}, out, out + ".err"));
  }
  // Every run's output.
  std::string Logs() const {
    std::string all;
    for (int i = 1; i <= run_; ++i) all += ReadAll(dir_ + "/stdout." + std::to_string(i));
    return all;
  }

  std::string Mqtt(const mqtest::Mosquitto& broker, const std::string& spool) const {
    return "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) +
           "\n    qos: 1\n  outbox:\n    points: 100\n  spool:\n    dir: " + dir_ + "/spool\n" + spool;
  }

  // A subscriber to data/# whose session the broker keeps across its restart, writing one
  // "topic payload" line per point; in place once a probe sent after it comes back.
  void Watch(int port) {
    const std::string p = std::to_string(port);
    ASSERT_TRUE(watch_.Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", p, "-v", "-c", "-i",
                              "spool-watch-" + std::to_string(getpid()), "-q", "1", "-t", "data/#", "-t", "faults/probe"},
                             dir_ + "/points", dir_ + "/points.err"));
    ASSERT_TRUE(Eventually([&] {
      const std::string probe = "mosquitto_pub -h 127.0.0.1 -p " + p + " -t faults/probe -m ready";
      return std::system(probe.c_str()) == 0 && ReadAll(dir_ + "/points").find("faults/probe ready") != std::string::npos;
    }));
  }

  virtual std::vector<faults::Point> Points() { return faults::ParsePoints(ReadAll(dir_ + "/points")); }

  bool AllHeardAfter(Millis t, std::chrono::milliseconds limit) {
    return Eventually([&] { return faults::AllHeardAfter(Points(), All(), t).has_value(); }, limit);
  }

  // Every point timed in [from, to) arrived, in order per device, once the broker came back at
  // `up`; returns the figures, reported under `name`.
  Figures Delivered(const std::string& name, Millis from, Millis to, Millis up) {
    const bool resumed = AllHeardAfter(std::max(to, up), Ms(kRedial + kSlack + 20000));
    EXPECT_TRUE(resumed) << "publishing did not resume";
    const Millis recovery = faults::AllHeardAfter(Points(), All(), up).value_or(NowMillis()) - up;
    // The spool first, then what the driver polls now: the backlog may take a while.
    EXPECT_TRUE(Eventually([&] { return Before(Points(), All(), from, to).lost == 0; }, 30s));
    const auto points = Points();
    const Figures f = Before(points, All(), from, to);
    EXPECT_EQ(f.lost, 0) << "points polled while the broker was away did not arrive: " << f.gaps;
    EXPECT_EQ(OutOfOrder(points), 0);
    EXPECT_LE(recovery, kRedial + kSlack) << "the broker's return was noticed late";
    Report(name, f, " recovery=" + std::to_string(recovery) + "ms out-of-order=" + std::to_string(OutOfOrder(points)));
    return f;
  }

  // Kills the driver with `sig` and waits for it to end.
  void End(int sig) {
    ASSERT_TRUE(driver_.Signal(sig));
    EXPECT_NE(driver_.WaitExit(std::chrono::seconds(10)), -1);
  }

  std::string dir_;
  std::unique_ptr<s7sim::Server> plc_;
  std::unique_ptr<gateway_sim::Server> gw_;
  Process watch_;
  Process driver_;
  int run_ = 0;
};

// The outage the outbox of 100 publications could not carry: 20 s of 100 devices.
TEST_F(SpoolSurvival, ABrokerOutageDeliversEveryPointInOrderPerDevice) {
  mqtest::Mosquitto broker(dir_ + "/mosquitto", "max_queued_messages 0\n", mqtest::Mosquitto::Sessions::kKept);
  ASSERT_TRUE(broker.Start());
  Watch(broker.port());
  Start(Mqtt(broker, ""));
  ASSERT_TRUE(AllHeardAfter(0, 30s)) << "not every device published";

  broker.Stop();
  const Millis down = NowMillis();
  std::this_thread::sleep_for(20s);
  ASSERT_TRUE(broker.Start());
  const Millis up = NowMillis();
  const Figures f = Delivered("spool-mqtt-outage", down, up, up);
  // At QoS 1 a point in flight at the loss may come twice, once per device at most.
  EXPECT_LE(f.duplicated, kDevices);
  // The log records the outbox keeps overflowed it: the points could only come from the spool.
  EXPECT_NE(Logs().find("mq outbox full"), std::string::npos);
}

// SIGTERM, a start while the broker is still away, SIGKILL, another start, then the broker, and a
// SIGKILL while the spool is sent back: every point appended before each end arrives. Log records go to the spool too here, so the SIGTERM
// loses nothing at all.
TEST_F(SpoolSurvival, SigtermAndSigkillDuringAnOutageLoseNoAppendedPoint) {
  mqtest::Mosquitto broker(dir_ + "/mosquitto", "max_queued_messages 0\n", mqtest::Mosquitto::Sessions::kKept);
  ASSERT_TRUE(broker.Start());
  Watch(broker.port());
  const std::string mq = Mqtt(broker, "    logs: true\n");
  Start(mq);
  ASSERT_TRUE(AllHeardAfter(0, 30s)) << "not every device published";

  broker.Stop();
  const Millis down = NowMillis();
  std::this_thread::sleep_for(5s);
  const Millis terminated = NowMillis();
  End(SIGTERM);
  EXPECT_EQ(Logs().find("not sent at shutdown"), std::string::npos);
  EXPECT_NE(Logs().find("kept on disk for the next start"), std::string::npos);

  Start(mq);  // the broker is still away
  std::this_thread::sleep_for(6s);
  const Millis killed = NowMillis();
  End(SIGKILL);
  Start(mq);
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(broker.Start());
  const Millis up = NowMillis();
  // Killed again while it sends the spool back: what the broker took but the spool had not yet
  // deleted comes twice (counted below), nothing is lost.
  std::this_thread::sleep_for(300ms);
  End(SIGKILL);
  Start(mq);

  const Figures first = Delivered("spool-sigterm", down, terminated - kPublished, up);
  // The second run: from its first poll on, every device, up to the kill.
  const Millis restarted = AllFirstAfter(Points(), All(), terminated);
  const auto points = Points();
  const Figures second = Before(points, All(), restarted, killed - kPublished);
  EXPECT_EQ(second.lost, 0) << "points appended before the SIGKILL did not arrive: " << second.gaps;
  Report("spool-sigkill", second);
  // At least once: what the broker took but the spool had not yet deleted comes again.
  EXPECT_LE(first.duplicated + second.duplicated, kDuplicatesPerCrash);
}

// A machine that stops while an append is written: the spool's log ends in half a page. The
// driver starts, says so, and sends everything before it.
TEST_F(SpoolSurvival, ASpoolWithATornLastAppendStartsAndSendsEverythingBeforeIt) {
  mqtest::Mosquitto broker(dir_ + "/mosquitto", "max_queued_messages 0\n", mqtest::Mosquitto::Sessions::kKept);
  // No sync: every append lives in the log, none in the file.
  const std::string mq = Mqtt(broker, "    sync: 3600\n");
  Start(mq);  // no broker yet
  ASSERT_TRUE(Eventually([&] { return Logs().find("the spool keeps the data points") != std::string::npos; }, 10s));
  std::this_thread::sleep_for(5s);
  const Millis killed = NowMillis();
  End(SIGKILL);
  const auto wal = std::filesystem::path(dir_) / "spool" / "spool.db-wal";
  ASSERT_GT(std::filesystem::file_size(wal), 1024u);
  std::filesystem::resize_file(wal, std::filesystem::file_size(wal) - 512);  // half of its last page

  ASSERT_TRUE(broker.Start());
  Watch(broker.port());
  const Millis up = NowMillis();
  Start(mq);
  EXPECT_TRUE(Eventually([&] { return Logs().find("the last append was torn") != std::string::npos; }, 10s));
  ASSERT_TRUE(AllHeardAfter(up, 30s));
  const auto points = Points();
  const Millis first = std::min_element(points.begin(), points.end(), [](auto& a, auto& b) { return a.time < b.time; })->time;
  // From the poll every device had before the kill, by the first point of each.
  const Figures f = Before(points, All(), AllFirstAfter(points, All(), first - 1), killed - kPublished);
  EXPECT_EQ(f.lost, 0) << f.gaps;
  EXPECT_EQ(OutOfOrder(points), 0);
  Report("spool-torn-tail", f);
}

// A spool bounded to about 200 points while 100 devices poll away: the oldest go, are counted in
// one warning once the broker is back, and what arrives is each device's newest.
TEST_F(SpoolSurvival, AFullSpoolDropsTheOldestAndSaysHowMany) {
  mqtest::Mosquitto broker(dir_ + "/mosquitto", "max_queued_messages 0\n", mqtest::Mosquitto::Sessions::kKept);
  // A point takes about 130 bytes of payload and topic.
  const std::string mq = Mqtt(broker, "    bytes: 26000\n");
  Start(mq);  // no broker yet
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(broker.Start());
  Watch(broker.port());
  const Millis up = NowMillis();
  ASSERT_TRUE(AllHeardAfter(up, 30s));
  ASSERT_TRUE(Eventually([&] { return Logs().find("mq spool full: ") != std::string::npos; }, 10s));
  const std::string logs = Logs();
  const auto at = logs.find("mq spool full: ");
  const int dropped = std::atoi(logs.c_str() + at + std::string("mq spool full: ").size());
  EXPECT_GT(dropped, 100);
  EXPECT_EQ(logs.find("mq spool full: ", at + 1), std::string::npos) << "warned more than once";
  // The newest kept: each device's points from before the broker came back form one unbroken run
  // up to its live ones.
  const auto points = Points();
  const Millis oldest = AllFirstAfter(points, All(), 0);
  const Figures f = Before(points, All(), oldest, up);
  EXPECT_EQ(f.lost, 0) << f.gaps;
  EXPECT_EQ(OutOfOrder(points), 0);
  Report("spool-full", f, " dropped=" + std::to_string(dropped));
}

// Over AMQP: the driver killed while rabbitmq-server is away, started again before it is back;
// every point appended arrives, in order, within 5 s of the broker's return.
class RabbitSpoolSurvival : public SpoolSurvival {
 protected:
  std::vector<faults::Point> Points() override { return amqp_.Read(); }

  static constexpr char kExchange[] = "s7spool", kQueue[] = "s7spool.points";
  faults::AmqpPoints amqp_{kQueue};
};

TEST_F(RabbitSpoolSurvival, RabbitmqAwayAcrossAKillDeliversEveryPointInOrder) {
  mqtest::OwnRabbit rabbit(dir_ + "/rabbit", S7_BROKERS_SCRIPT);
  const int port = rabbit.Start();
  ASSERT_NE(port, 0);
  amqp_.Connect(port);
  amqp_.Raw().BoundQueue(kExchange, kQueue, "data.#", mqtest::RawAmqp::Lifetime::kBrokerRestarts);
  const std::string mq = "mq:\n  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " + std::to_string(port) +
                         "\n    username: guest\n    password: guest\n    vHost: /\n    exchange: " + kExchange +
                         "\n  outbox:\n    points: 100\n  spool:\n    dir: " + dir_ + "/spool\n";
  Start(mq);
  ASSERT_TRUE(AllHeardAfter(0, 30s)) << "not every device published";

  amqp_.Disconnect();
  ASSERT_TRUE(rabbit.Stop());
  const Millis down = NowMillis();
  std::this_thread::sleep_for(4s);
  const Millis killed = NowMillis();
  End(SIGKILL);
  Start(mq);  // the broker is still away
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(rabbit.Start(), port);
  const Millis up = NowMillis();
  amqp_.Connect(port);
  Delivered("spool-rabbitmq-kill", down, killed - kPublished, up);
  const auto points = Points();
  const Figures second = Before(points, All(), AllFirstAfter(points, All(), killed), up);
  EXPECT_EQ(second.lost, 0) << second.gaps;
  Report("spool-rabbitmq-restart", second);
}

}  // namespace
