// The real s7-driver stopped by SIGTERM, over and over, at the awkward moments: while its broker
// ends, is gone, restarts or hangs, while the platform link restarts or the platform is gone, and
// while its PLC has stopped answering. Every round must end the process with status 0 within the
// shutdown's bound. (The platform offers no stop request of its own: SIGTERM is the only stop.)

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/process.h"
#include "tests/mq/support.h"
#include "tools/gateway-sim/gateway_sim.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::Process;
using e2e::ReadAll;

// The host's bound on a shutdown, and what a loaded two-core machine may add to it before the
// test hears of the exit.
constexpr auto kShutdownBound = 5s;
constexpr auto kSlack = 3s;
constexpr int kRounds = 4;

// A mosquitto of the test's own, which it may end, kill, freeze and restart on the same port.
class Broker {
 public:
  explicit Broker(const std::string& dir) : dir_(dir), port_(mqtest::FreePort()) {
    std::ofstream(dir_ + "/mosquitto.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n";
  }
  int port() const { return port_; }

  bool Start() {
    disturbed_ = true;
    return Restore();
  }
  // Sends sig (SIGTERM: an orderly end, SIGKILL: gone at once, SIGSTOP: hangs) without waiting.
  void Signal(int sig) {
    disturbed_ = true;
    proc_.Signal(sig);
  }
  // A fresh broker on the same port when this one was disturbed; with wait, returns once the
  // broker takes connections.
  bool Restore(bool wait = true) {
    if (disturbed_) {
      disturbed_ = false;
      proc_.Kill();
      if (!proc_.Spawn({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.out",
                       dir_ + "/mosquitto.err")) {
        return false;
      }
    }
    return !wait || Eventually([&] { return mqtest::Accepts(port_); }, 10s);
  }

 private:
  std::string dir_;
  int port_;
  Process proc_;
  bool disturbed_ = false;
};

class Shutdown : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/s7-driver-shutdown-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    broker_ = std::make_unique<Broker>(dir_);
    ASSERT_TRUE(broker_->Start()) << ReadAll(dir_ + "/mosquitto.err");
    s7sim::Options opt;
    opt.dbs = {{1, 16}};
    sim_ = std::make_unique<s7sim::Server>(opt);
    ASSERT_FALSE(sim_->Start());
  }

  void TearDown() override {
    driver_.Kill();
    broker_.reset();
    if (HasFailure()) std::cout << "driver stdout:\n" << ReadAll(dir_ + "/stdout") << "driver stderr:\n" << ReadAll(dir_ + "/stderr");
    std::filesystem::remove_all(dir_);
  }

  // Starts the driver against a fresh gateway and waits until it has answered its start request,
  // so its PLC connection, polling, broker and link are all up.
  void Launch(int timeout) {
    gw_ = std::make_unique<gateway_sim::Server>();
    ASSERT_FALSE(gw_->Start());
    gw_->SetStartConfig(R"({"tables":[{"id":"m","device":{"settings":{"ip":")" + sim_->Address() +
                        R"(","slot":1,"timeout":)" + std::to_string(timeout) + R"(,"interval":0.2},"tags":[
                          {"id":"int","area":132,"dBNumber":1,"start":0,"dataType":"INT"}]},
                        "devices":[{"id":"d1"},{"id":"d2"}]}]})");
    std::ofstream(dir_ + "/config.yaml") << "serviceId: s1\nproject: p1\ndriver:\n  id: d\n  name: s7\n"
                                         << "driverGrpc:\n  host: 127.0.0.1\n  port: " << gw_->Port()
                                         << "\n  waitTime: 1\n  health:\n    requestTime: 1\n    retry: 1\n"
                                         << "log:\n  level: 5\n  output: stdout\n"
                                         << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: "
                                         << broker_->port() << "\n";
    ASSERT_TRUE(driver_.Spawn({S7_DRIVER, "--config=" + dir_ + "/"}, dir_ + "/stdout", dir_ + "/stderr"));
    ASSERT_TRUE(Eventually([&] { return !gw_->Answers().empty(); })) << "the driver never answered its start request";
  }

  bool Logged(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return Eventually([&] { return ReadAll(dir_ + "/stdout").find(text) != std::string::npos; }, limit);
  }

  // SIGTERM, then the exit status, or -1 when the process outlived the bound.
  int Stop() {
    driver_.Signal(SIGTERM);
    const auto from = std::chrono::steady_clock::now();
    const int status = driver_.WaitExit(kShutdownBound + kSlack);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    slowest_ = std::max(slowest_, took);
    return status;
  }

  std::string dir_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<s7sim::Server> sim_;
  std::unique_ptr<gateway_sim::Server> gw_;
  Process driver_;
  std::chrono::milliseconds slowest_{0};
};

TEST_F(Shutdown, EveryRoundEndsWithZeroWithinTheBoundWhateverTheBrokerThePlatformAndThePlcDo) {
  struct Case {
    const char* name;
    int timeout;  // of the PLC's exchanges, seconds; negative: none
    std::function<void()> awkward;  // brings the moment about; SIGTERM follows at once
  };
  const Case cases[] = {
      // A host shutting down: the broker is told to end at the same moment as the driver.
      {"broker ends at the same moment", 2, [&] { broker_->Signal(SIGTERM); }},
      {"broker gone, client reconnecting", 2,
       [&] {
         broker_->Signal(SIGKILL);
         EXPECT_TRUE(Logged("MQTT Lost错误"));
       }},
      {"broker restarting", 2,
       [&] {
         broker_->Signal(SIGKILL);
         EXPECT_TRUE(Logged("MQTT Lost错误"));
         broker_->Restore(/*wait=*/false);
       }},
      {"broker hangs", 2, [&] { broker_->Signal(SIGSTOP); }},
      {"platform link restarting", 2,
       [&] {
         for (int i = 0; i < 10; ++i) {
           gw_->QueueHealth(gateway_sim::HealthAnswer::Status(::driver::HealthCheckResponse::SERVICE_UNKNOWN));
         }
         EXPECT_TRUE(Logged("重启驱动管理连接"));
       }},
      {"platform hangs", 2,
       [&] {
         gw_->SetHealth(gateway_sim::HealthAnswer::Hang());
         gw_->SetReportHang(true);
         EXPECT_TRUE(gw_->WaitHealthCalls(gw_->HealthCalls() + 1, 5s));
       }},
      {"platform gone", 2, [&] { gw_->Shutdown(); }},
      // A PLC that stays connected but stopped answering, with no exchange deadline at all.
      {"PLC silent", -1,
       [&] {
         const auto reads = sim_->GetStats().reads;
         sim_->AddFault({.on = s7sim::Exchange::kRead, .answer = s7sim::Answer::kSilence});
         EXPECT_TRUE(Eventually([&] { return sim_->GetStats().reads > reads; }, 5s));
       }},
  };
  for (const auto& c : cases) {
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      Launch(c.timeout);
      if (HasFatalFailure()) return;
      c.awkward();
      EXPECT_EQ(Stop(), 0) << "did not end with status 0 within " << (kShutdownBound + kSlack).count() << " s";
      driver_.Kill();
      sim_->ClearFaults();
      ASSERT_TRUE(broker_->Restore());
      if (HasFailure()) {
        std::cout << "driver stdout:\n" << ReadAll(dir_ + "/stdout");
        return;
      }
    }
  }
  std::cout << "slowest shutdown: " << slowest_.count() << " ms\n";
}

}  // namespace
