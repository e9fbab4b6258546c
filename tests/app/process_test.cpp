// The host application as a process (app_probe): NewApp's exit statuses and texts for bad
// settings, the link fall-backs, and the shutdown on SIGINT / SIGTERM against a real mosquitto.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/mq/support.h"

namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/app-process-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    grpcPort_ = mqtest::FreePort();  // nobody answers there: the link just keeps trying
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (HasFailure()) std::cout << "stdout:\n" << Out() << "stderr:\n" << Err();
    std::filesystem::remove_all(dir_);
  }

  // Settings that pass NewApp's checks; link holds further keys of the driverGrpc section.
  std::string Identity(const std::string& link = "  waitTime: 1\n") const {
    return "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: s7\n"
           "driverGrpc:\n  host: 127.0.0.1\n  port: " +
           std::to_string(grpcPort_) + "\n" + link + "log:\n  level: 5\n  output: stdout\n";
  }
  void WriteSettings(const std::string& text) { std::ofstream(dir_ + "/config.yaml", std::ios::binary) << text; }

  void Spawn(const std::vector<std::string>& env = {}) {
    std::vector<std::string> args{APP_PROBE, "--config=" + dir_};
    const std::string out = dir_ + "/.stdout", err = dir_ + "/.stderr";
    pid_ = fork();
    if (pid_ == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
      for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
  }

  // True once the child has ended (its status is then in status_: the exit status, or -1 when it
  // did not exit normally).
  bool Ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  // The exit status, or -1 when the child did not exit normally within the limit.
  int Wait(std::chrono::milliseconds limit = 20s) {
    return mqtest::Eventually([&] { return Ended(); }, limit, 10ms) ? status_ : -1;
  }

  // Runs the probe to its end.
  int Run(const std::vector<std::string>& env = {}) {
    Spawn(env);
    return Wait();
  }

  // Sends sig to the running child only: a pid of -1 or 0 would reach every process we may signal.
  void Signal(int sig) {
    ASSERT_GT(pid_, 0) << "the probe is not running";
    kill(pid_, sig);
  }

  // Waits for needle in the child's standard output; false when the child ended without it.
  bool WaitOutput(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    const auto seen = [&] { return Out().find(needle) != std::string::npos; };
    mqtest::Eventually([&] { return seen() || Ended(); }, limit, 10ms);
    return seen();
  }

  std::string Out() const { return ReadAll(dir_ + "/.stdout"); }
  std::string Err() const { return ReadAll(dir_ + "/.stderr"); }

  std::string dir_;
  int grpcPort_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

TEST_F(AppProcessTest, NewAppEndsWithStatusTwoAndTheReason) {
  const std::string ids = "driver:\n  id: d1\n  name: s7\n";
  struct Case {
    std::string settings;
    std::string want;  // the start of the one line on standard error
  };
  const Case cases[] = {
      {"serviceId: s1\n", "驱动id或name不能为空\n"},
      {"serviceId: s1\ndriver:\n  id: d1\n", "驱动id或name不能为空\n"},
      {"serviceId: s1\ndriver:\n  name: s7\n", "驱动id或name不能为空\n"},
      {ids, "服务id不能为空\n"},
      {"project: p1\n", "服务id不能为空\n"},  // the service id is checked first
      {"serviceId: s1\n" + ids + "log:\n  output: file\n  outputFile: /proc/no/such/dir/s7.log\n",
       "初始化日志错误,"},
      // The logger is checked before the identity.
      {"log:\n  output: file\n  outputFile: /proc/no/such/dir/s7.log\n", "初始化日志错误,"},
      {Identity() + "mq:\n  type: kafka\n", "初始化消息队列错误,未知mq类型\n"},
      {Identity() + "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " +
           std::to_string(mqtest::FreePort()) + "\n",
       "初始化消息队列错误,"},
  };
  for (const auto& c : cases) {
    WriteSettings(c.settings);
    EXPECT_EQ(Run(), 2) << c.settings;
    EXPECT_EQ(Err().rfind(c.want, 0), 0u) << c.settings << "\nstderr: " << Err();
    EXPECT_EQ(Out().find("probe:"), std::string::npos);
  }
}

TEST_F(AppProcessTest, LinkFallBacksAndBlankedCredentialsInTheSettingsLine) {
  const std::string mq =
      "mq:\n  type: kafka\n  mqtt:\n    username: secret-user-one\n    password: secret-one\n  rabbit:\n"
      "    username: secret-user-two\n    password: secret-two\n"
      "metrics:\n  username: secret-user-three\n  password: secret-three\n";
  struct Case {
    std::string link;  // the driverGrpc keys
    std::string want;
  };
  const Case cases[] = {
      {"  waitTime: 1\n", "Health:{RequestTime:10 Retry:3} WaitTime:1 MaxMessageSize:268435456 Tls:{"},  // retry missing: 3
      {"  health:\n    requestTime: 0\n    retry: 0\n  waitTime: 0\n", "Health:{RequestTime:10 Retry:3} WaitTime:5 MaxMessageSize:268435456 Tls:{"},
      {"  health:\n    requestTime: 2\n    retry: 1\n  waitTime: 7\n", "Health:{RequestTime:2 Retry:1} WaitTime:7 MaxMessageSize:268435456 Tls:{"},
      {"  health:\n    retry: -1\n  waitTime: -5\n", "Health:{RequestTime:10 Retry:3} WaitTime:5 MaxMessageSize:268435456 Tls:{"},
  };
  for (const auto& c : cases) {
    WriteSettings(Identity(c.link) + mq);
    EXPECT_EQ(Run(), 2);
    const std::string out = Out();
    const auto line = out.find("配置: {");
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_NE(out.find(c.want, line), std::string::npos) << c.link << "\n" << out;
    EXPECT_EQ(out.find("secret-"), std::string::npos) << out;
  }
}

class AppSignalTest : public AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    const int64_t port = mqtest::PortFromEnv("MQTT_PORT");
    ASSERT_GT(port, 0);
    WriteSettings(Identity() + "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(port) +
                  "\n");
  }

  // Starts the probe and waits until Start is waiting for a signal (the link has started).
  void StartRunning(const std::vector<std::string>& env = {}) {
    Spawn(env);
    ASSERT_TRUE(WaitOutput("健康检查启动"));
  }
};

TEST_F(AppSignalTest, InterruptStopsTheDriverThenEndsWithStatusZero) {
  StartRunning();
  if (HasFatalFailure()) return;
  Signal(SIGINT);
  EXPECT_EQ(Wait(), 0);
  const std::string out = Out();
  const auto stopped = out.find("probe: driver stopped");
  const auto closed = out.find("关闭服务, interrupt");
  ASSERT_NE(stopped, std::string::npos);
  ASSERT_NE(closed, std::string::npos);
  EXPECT_LT(stopped, closed);
  EXPECT_EQ(out.find("驱动停止"), std::string::npos);
}

TEST_F(AppSignalTest, FailingDriverStopIsLoggedAndStillEndsWithStatusZero) {
  StartRunning({"APP_PROBE_STOP_ERROR=stop went wrong"});
  if (HasFatalFailure()) return;
  Signal(SIGTERM);
  EXPECT_EQ(Wait(), 0);
  const std::string out = Out();
  EXPECT_NE(out.find("level=warning msg=\"驱动停止, stop went wrong\""), std::string::npos) << out;
  EXPECT_NE(out.find("关闭服务, terminated"), std::string::npos);
}

TEST_F(AppSignalTest, DriverStopThatNeverReturnsIsGivenUpAndTheProcessStillEndsWithZero) {
  StartRunning({"APP_PROBE_STOP_HANG=1"});
  if (HasFatalFailure()) return;
  Signal(SIGTERM);
  EXPECT_EQ(Wait(), 0);
  const std::string out = Out();
  EXPECT_EQ(out.find("shutdown: gave up"), out.rfind("shutdown: gave up")) << "logged once:\n" << out;
  EXPECT_NE(out.find("shutdown: gave up waiting for the driver's stop after 2000 ms"), std::string::npos) << out;
  EXPECT_NE(out.find("关闭服务, terminated"), std::string::npos) << out;
}

}  // namespace
