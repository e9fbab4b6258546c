// The real s7-driver process against the simulated CPU, the simulated gateway and a real mosquitto:
// data points arrive on the broker, a run command changes the PLC and the next point, a lost PLC
// connection heals, and SIGINT ends the process with status 0.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tools/gateway-sim/gateway_sim.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One message of the topic, as mosquitto_sub prints it; empty after the time limit.
std::string NextMessage(const std::string& topic, int seconds = 20) {
  const char* port = std::getenv("MQTT_PORT");
  const std::string cmd = std::string("mosquitto_sub -h 127.0.0.1 -p ") + port + " -t '" + topic + "' -C 1 -W " +
                          std::to_string(seconds) + " 2>/dev/null";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

class DriverProcess : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("MQTT_PORT"), nullptr) << "start the brokers first: scripts/brokers start; source build-brokers/env";
    s7sim::Options opt;
    opt.dbs = {{1, 64}};
    sim_ = std::make_unique<s7sim::Server>(opt);
    ASSERT_FALSE(sim_->Start());
    ASSERT_FALSE(sim_->Seed("DB1 0 04 D2\n"));
    gw_.SetStartConfig(R"({"tables":[{"id":"m","device":{"settings":{"ip":")" + sim_->Address() +
                       R"(","slot":1,"timeout":2,"interval":0.2},"tags":[
                         {"id":"int","area":132,"dBNumber":1,"start":0,"dataType":"INT"},
                         {"id":"scaled","area":132,"dBNumber":1,"start":0,"dataType":"INT","mod":0.5}]},
                       "devices":[{"id":"d1"}]}]})");
    ASSERT_FALSE(gw_.Start());

    char tmpl[] = "/tmp/s7-driver-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/config.yaml") << "serviceId: s1\nproject: p1\ndriver:\n  id: d\n  name: s7\n"
                                         << "driverGrpc:\n  host: 127.0.0.1\n  port: " << gw_.Port()
                                         << "\n  waitTime: 1\nlog:\n  level: 4\n  output: stdout\n"
                                         << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: "
                                         << std::getenv("MQTT_PORT") << "\n    password: secret-pw\n";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      std::freopen((dir_ + "/stdout").c_str(), "w", stdout);
      std::freopen((dir_ + "/stderr").c_str(), "w", stderr);
      const std::string config = "--config=" + dir_ + "/";
      execl(S7_DRIVER, S7_DRIVER, config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (HasFailure()) std::cout << "stdout:\n" << ReadAll(dir_ + "/stdout") << "stderr:\n" << ReadAll(dir_ + "/stderr");
    std::filesystem::remove_all(dir_);
  }

  // Waits for the process to end; its exit status, or -1 after the limit.
  int WaitExit(std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  std::unique_ptr<s7sim::Server> sim_;
  gateway_sim::Server gw_;
  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(DriverProcess, PublishesPointsAndARunCommandChangesThePlcAndTheNextPoint) {
  const std::string first = NextMessage("data/p1/m/d1");
  ASSERT_NE(first.find(R"("source":"device")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("int":1234)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("scaled":617)"), std::string::npos) << first;

  ASSERT_TRUE(gw_.WaitOpen(gateway_sim::Stream::Run, 1, 10s));
  ::driver::RunRequest run;
  run.set_request("r1");
  run.set_tableid("m");
  run.set_id("d1");
  run.set_serialno("s1");
  run.set_command(R"({"ops":[{"area":132,"dBNumber":1,"start":0,"dataType":"INT","param":"v"}],"params":{"v":-7}})");
  const auto answer = gw_.WaitAnswer(gw_.Send(gateway_sim::Stream::Run, run), 10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->payload.find(R"("code":200)"), std::string::npos) << answer->payload;
  EXPECT_EQ(*sim_->Read(s7sim::Area::kDB, 1, 0, 2), (base::Bytes{0xFF, 0xF9}));

  std::string next;
  for (int i = 0; i < 20 && next.find(R"("int":-7)") == std::string::npos; ++i) next = NextMessage("data/p1/m/d1");
  EXPECT_NE(next.find(R"("int":-7)"), std::string::npos) << next;

  const std::string err = ReadAll(dir_ + "/stderr");
  EXPECT_NE(err.find(" 版本:  v4.0.13\n"), std::string::npos) << err;
  EXPECT_EQ((ReadAll(dir_ + "/stdout") + err).find("secret-pw"), std::string::npos);
}

TEST_F(DriverProcess, ALostPlcConnectionHealsAndSigintExitsWithZero) {
  ASSERT_FALSE(NextMessage("data/p1/m/d1").empty());
  sim_->DropConnections();
  ASSERT_FALSE(sim_->Seed("DB1 0 00 2A\n"));
  std::string next;
  for (int i = 0; i < 20 && next.find(R"("int":42)") == std::string::npos; ++i) next = NextMessage("data/p1/m/d1");
  EXPECT_NE(next.find(R"("int":42)"), std::string::npos) << next;

  ASSERT_EQ(kill(pid_, SIGINT), 0);
  EXPECT_EQ(WaitExit(15s), 0);
  const std::string out = ReadAll(dir_ + "/stdout");
  EXPECT_NE(out.find("服务停止"), std::string::npos) << out;
}

}  // namespace
