// The platform link client against gateway-sim on loopback, with a driver that records its calls.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/ctx/context.h"
#include "sdk/driver/config.h"
#include "sdk/driver/grpc/context.h"
#include "sdk/driver/link_client.h"
#include "tests/link/log_capture.h"
#include "tests/link/support.h"
#include "tools/gateway-sim/gateway_sim.h"

namespace {

using namespace std::chrono_literals;
using gateway_sim::Stream;
using linktest::Headers;
using linktest::kWait;
using linktest::NullApp;
using linktest::RecordingDriver;
using linktest::Settings;
using linktest::WaitUntil;
using sdk::driver::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
constexpr Stream kAllStreams[] = {Stream::Schema,   Stream::Start, Stream::Run,      Stream::WriteTag,
                                  Stream::BatchRun, Stream::Debug, Stream::HttpProxy};

// A TCP socket bound to a free loopback port; returns the descriptor and sets port.
int BindLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port where nothing listens: bound but never listening, so connects are refused and
// no other test can take the port meanwhile.
class DeadPort {
 public:
  DeadPort() : fd_(BindLoopback(port_)) {}
  ~DeadPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int port_ = 0;  // before fd_, which sets it
  int fd_ = -1;
};

// A loopback listener that is no gRPC server: it answers every connection with bytes that are not
// HTTP/2, then closes it.
class GarbagePort {
 public:
  GarbagePort() : fd_(BindLoopback(port_)) {
    listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~GarbagePort() {
    shutdown(fd_, SHUT_RDWR);  // wakes accept
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void Serve() {
    // A TLS alert, as a TLS-only server would send, then noise.
    static constexpr char kGarbage[] = "\x15\x03\x01\x00\x02\x02\x46\xde\xad\xbe\xef garbage \xff\xfe\x00\x7f";
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ++accepted_;
      send(c, kGarbage, sizeof kGarbage, MSG_NOSIGNAL);
      shutdown(c, SHUT_WR);
      // Read what the client sent until it gives up, so the close is an orderly one.
      timeval t{1, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      char buf[512];
      while (recv(c, buf, sizeof buf, 0) > 0) {
      }
      close(c);
    }
  }

  int port_ = 0;  // before fd_, which sets it
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A gateway, a recording driver and a started client with all seven streams open. Members are
// destroyed in reverse: the client (and its tasks) before the gateway.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(gw.Start());
    Settings(gw.Port());
  }
  void StartClient() {
    client.Start(app, driver);
    for (Stream s : kAllStreams) ASSERT_TRUE(gw.WaitOpen(s, 1, kWait)) << gateway_sim::StreamName(s);
  }
  std::string Envelope(const std::string& request) {
    auto a = gw.WaitAnswer(request, kWait);
    return a ? a->payload : "<no answer>";
  }
  // Waits until the link gives up on an unusable platform and checks what it logged before: the
  // health check's failures, one start of the check, and every stream task trying to open its
  // stream meanwhile. Returns the whole log.
  std::string ExpectFailuresThenRestart(int failures, int attemptsPerStream) {
    EXPECT_TRUE(log.WaitFor("重启驱动管理连接", 1, 15s));
    std::string text = log.Text();
    const std::string before = text.substr(0, text.find("重启驱动管理连接"));
    EXPECT_EQ(linktest::LogCapture::CountIn(before, "健康检查错误,rpc error: code = Unavailable"), failures);
    EXPECT_EQ(linktest::LogCapture::CountIn(before, "健康检查开始"), 1);
    for (const char* name : {"schema stream err,rpc error", "start stream err,rpc error", "run stream err,rpc error",
                             "writeTag stream err,rpc error", "batchRun stream err,rpc error",
                             "debug stream err,rpc error", "http proxy stream err,rpc error"}) {
      EXPECT_GE(linktest::LogCapture::CountIn(before, name), attemptsPerStream) << name;
    }
    return text;
  }

  linktest::LogCapture log;
  gateway_sim::Server gw;
  RecordingDriver driver;
  NullApp app;
  sdk::driver::Client client;
};

// ---- protocol ----

TEST(LinkProtocol, RequestKeepsProjectAndDataAtTheirNumbers) {
  ::driver::Request r;
  r.set_project("p");
  r.set_data("d");
  EXPECT_EQ(r.SerializeAsString(), std::string("\x0a\x01" "p" "\x22\x01" "d"));
}

TEST(LinkProtocol, MetadataValuesAreLowerCaseHex) {
  EXPECT_EQ(sdk::driver::grpc::HexText(""), "");
  EXPECT_EQ(sdk::driver::grpc::HexText("svc-1"), "7376632d31");
  EXPECT_EQ(sdk::driver::grpc::HexText("驱动"), "e9a9b1e58aa8");
  EXPECT_EQ(sdk::driver::grpc::HexText("\xff\x0a"), "ff0a");
}

TEST_F(LinkTest, EveryStreamCarriesTheFourIdentityEntries) {
  sdk::driver::C.Driver.ID.clear();  // an empty setting travels as an empty value
  StartClient();
  auto openings = gw.Openings();
  ASSERT_EQ(openings.size(), 7u);
  for (const auto& o : openings) {
    EXPECT_EQ(o.metadata.at("serviceid"), "7376632d31");
    EXPECT_EQ(o.metadata.at("projectid"), "70726f6a");
    EXPECT_EQ(o.metadata.at("driverid"), "");
    EXPECT_EQ(o.metadata.at("drivername"), "e9a9b1e58aa8");  // two Chinese characters, twelve digits
  }
}

// ---- streams ----

TEST_F(LinkTest, EachRequestReachesItsDriverOperationAndIsAnsweredOnItsStream) {
  driver.Answer("Schema", Reply{base::Any(std::string(R"({"type":"object"})")), {}});
  driver.Answer("Run", Reply{base::Any(), base::Error("x")});
  driver.Answer("WriteTag", Reply{base::Any(base::AnyMap{{"ok", base::Any(true)}}), {}});
  driver.Answer("BatchRun", Reply{base::Any(int64_t{2}), {}});
  driver.Answer("Debug", Reply{base::Any(std::string("dbg")), {}});
  driver.Answer("HttpProxy", Reply{base::Any(std::string("<b>&")), {}});
  StartClient();

  ::driver::SchemaRequest schema;
  schema.set_request("s1");
  ::driver::RunRequest run;
  run.set_request("r1");
  run.set_tableid("t");
  run.set_id("d1");
  run.set_serialno("sn1");
  run.set_command(R"({"id":"c"})");
  ::driver::RunRequest write = run;
  write.set_request("w1");
  write.set_command(R"({"area":132})");
  ::driver::BatchRunRequest batch;
  batch.set_request("b1");
  batch.set_tableid("t");
  batch.add_id("d1");
  batch.add_id("d2");
  batch.set_serialno("sn2");
  batch.set_command("cmd");
  ::driver::Debug debug;
  debug.set_request("g1");
  debug.set_data("payload");
  ::driver::HttpProxyRequest proxy;
  proxy.set_request("h1");
  proxy.set_type("GET");
  proxy.set_headers(R"({"Accept":["a","b"]})");
  proxy.set_data("body");

  EXPECT_EQ(gw.Send(schema), "s1");
  EXPECT_EQ(gw.Send(Stream::Run, run), "r1");
  EXPECT_EQ(gw.Send(Stream::WriteTag, write), "w1");
  EXPECT_EQ(gw.Send(batch), "b1");
  EXPECT_EQ(gw.Send(debug), "g1");
  EXPECT_EQ(gw.Send(proxy), "h1");

  struct Case {
    std::string request;
    Stream stream;
    std::string envelope;
  } cases[] = {
      {"s1", Stream::Schema, R"({"code":200,"error":"","result":"{\"type\":\"object\"}"})"},
      {"r1", Stream::Run, R"({"code":400,"error":"x","result":null})"},
      {"w1", Stream::WriteTag, R"({"code":200,"error":"","result":{"ok":true}})"},
      {"b1", Stream::BatchRun, R"({"code":200,"error":"","result":2})"},
      {"g1", Stream::Debug, R"({"code":200,"error":"","result":"dbg"})"},
      {"h1", Stream::HttpProxy, R"({"code":200,"error":"","result":"\u003cb\u003e\u0026"})"},
  };
  for (const auto& c : cases) {
    auto a = gw.WaitAnswer(c.request, kWait);
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->stream, c.stream) << c.request;
    EXPECT_EQ(a->payload, c.envelope) << c.request;
  }

  auto runs = driver.Calls("Run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].table, "t");
  EXPECT_EQ(runs[0].id, "d1");
  EXPECT_EQ(runs[0].serialNo, "sn1");
  EXPECT_EQ(runs[0].data, R"({"id":"c"})");
  auto writes = driver.Calls("WriteTag");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].data, R"({"area":132})");
  auto batches = driver.Calls("BatchRun");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(batches[0].ids, ElementsAre("d1", "d2"));
  EXPECT_EQ(batches[0].serialNo, "sn2");
  EXPECT_EQ(batches[0].data, "cmd");
  auto debugs = driver.Calls("Debug");
  ASSERT_EQ(debugs.size(), 1u);
  EXPECT_EQ(debugs[0].data, "payload");
  auto proxies = driver.Calls("HttpProxy");
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies[0].type, "GET");
  EXPECT_EQ(proxies[0].data, "body");
  EXPECT_EQ(proxies[0].headers, (Headers{{"Accept", {"a", "b"}}}));
  EXPECT_EQ(driver.Calls("Schema").size(), 1u);
}

TEST_F(LinkTest, EachStartRequestReplacesTheTableListingAndHandsTheWholeDocumentToTheDriver) {
  StartClient();
  const std::string first = R"({"id":"i","tables":[{"id":"t1","devices":[{"id":"d"},{"id":"e"}]}],"other":1})";
  ::driver::StartRequest req;
  req.set_config(first);
  auto id = gw.Send(req);
  EXPECT_EQ(Envelope(id), R"({"code":200,"error":"","result":null})");
  // d moves to t2 and is also listed by t3; e is no longer listed.
  req.set_config(R"({"tables":[{"id":"t2","devices":[{"id":"d"}]},{"id":"t3","devices":[{"id":"f"},{"id":"d"}]}]})");
  EXPECT_EQ(Envelope(gw.Send(req)), R"({"code":200,"error":"","result":null})");

  auto listed = [&](const std::string& device) {
    auto l = client.cacheConfig.Load(device);
    return l ? l->last + " of " + ::testing::PrintToString(l->all) : "unlisted";
  };
  EXPECT_EQ(listed("d"), R"(t3 of { "t2", "t3" })");
  EXPECT_EQ(listed("f"), R"(t3 of { "t3" })");
  EXPECT_EQ(listed("e"), "unlisted");
  auto starts = driver.Calls("Start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].data, first);
}

TEST_F(LinkTest, BadStartDocumentIsAnswered400AndTouchesNeitherDriverNorCaches) {
  StartClient();
  ::driver::StartRequest req;
  req.set_config(R"({"tables":[{"id":"t1","devices":[{"id":"d"}]}]})");
  ASSERT_THAT(Envelope(gw.Send(req)), HasSubstr(R"("code":200)"));

  for (const char* bad : {"{not json", "", R"({"tables":{"id":"t9"}})", R"({"tables":[{"id":"t9","devices":[{"id":7}]}]})"}) {
    req.set_config(bad);
    const std::string envelope = Envelope(gw.Send(req));
    EXPECT_THAT(envelope, HasSubstr(R"({"code":400,"error":")")) << bad;
    EXPECT_THAT(envelope, HasSubstr(R"(","result":null})")) << bad;
    EXPECT_THAT(envelope, ::testing::Not(HasSubstr(R"("error":"")"))) << bad;
  }
  EXPECT_EQ(driver.Calls("Start").size(), 1u);
  auto d = client.cacheConfig.Load("d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->all, (std::set<std::string>{"t1"}));
}

TEST_F(LinkTest, ProxyHeadersThatAreNotJsonAre400WithoutCallingTheDriver) {
  StartClient();
  ::driver::HttpProxyRequest req;
  req.set_type("POST");
  req.set_headers("{oops");
  const std::string envelope = Envelope(gw.Send(req));
  EXPECT_THAT(envelope, HasSubstr(R"({"code":400,"error":"http proxy stream err, )"));
  EXPECT_TRUE(driver.Calls("HttpProxy").empty());

  // Absent headers reach the driver as an empty map.
  ::driver::HttpProxyRequest plain;
  plain.set_type("GET");
  EXPECT_THAT(Envelope(gw.Send(plain)), HasSubstr(R"("code":200)"));
  auto calls = driver.Calls("HttpProxy");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].headers.empty());
}

TEST_F(LinkTest, DriverThatThrowsIsAnswered400AndTheStreamGoesOn) {
  driver.Throw("Run");
  StartClient();
  ::driver::RunRequest req;
  req.set_id("d");
  EXPECT_EQ(Envelope(gw.Send(Stream::Run, req)), R"({"code":400,"error":"driver blew up","result":null})");
  EXPECT_EQ(Envelope(gw.Send(Stream::Run, req)), R"({"code":400,"error":"driver blew up","result":null})");
  EXPECT_EQ(gw.Opened(Stream::Run), 1);
}

TEST_F(LinkTest, RunIsServedWhileTheDriverIsStillStarting) {
  driver.Hold("Start");
  StartClient();
  ::driver::StartRequest start;
  start.set_config("{}");
  auto startId = gw.Send(start);
  ::driver::RunRequest run;
  run.set_id("d");
  auto runId = gw.Send(Stream::Run, run);
  EXPECT_TRUE(gw.WaitAnswer(runId, kWait));
  EXPECT_FALSE(gw.WaitAnswer(startId, 0ms));
  driver.Release("Start");
  EXPECT_TRUE(gw.WaitAnswer(startId, kWait));
}

TEST_F(LinkTest, StreamClosedWhileTheDriverWorksLogsTheLostAnswerAndReopens) {
  driver.Hold("Run");
  StartClient();
  ::driver::RunRequest run;
  auto id = gw.Send(Stream::Run, run);
  ASSERT_TRUE(driver.WaitEntered("Run"));
  gw.CloseStreams(Stream::Run);
  ASSERT_TRUE(WaitUntil([&] { return gw.OpenNow(Stream::Run) == 0; }));
  // An answer to a request sent after the reset proves the client has read the reset: frames of one
  // connection arrive in order. Otherwise the write could still be buffered and fail only later.
  ::driver::SchemaRequest schema;
  ASSERT_TRUE(gw.WaitAnswer(gw.Send(schema), kWait));
  driver.Release("Run");
  EXPECT_TRUE(log.WaitFor("run stream 发送错误,EOF"));
  EXPECT_TRUE(log.WaitFor("run stream err, rpc error: code = Canceled"));
  EXPECT_FALSE(gw.WaitAnswer(id, 0ms));
  ASSERT_TRUE(gw.WaitOpen(Stream::Run, 1, kWait));
  EXPECT_THAT(Envelope(gw.Send(Stream::Run, run)), HasSubstr(R"("code":200)"));
}

TEST_F(LinkTest, StreamClosedByThePlatformIsReopenedAndOthersKeepWorking) {
  StartClient();
  gw.CloseStreams(Stream::Run);
  ASSERT_TRUE(log.WaitFor("run stream err, rpc error: code = Canceled"));
  // Meanwhile (the reopen waits waitTime) the other streams answer.
  ::driver::Debug debug;
  EXPECT_TRUE(gw.WaitAnswer(gw.Send(debug), kWait));
  ASSERT_TRUE(gw.WaitOpened(Stream::Run, 2, kWait));
  ASSERT_TRUE(gw.WaitOpen(Stream::Run, 1, kWait));
  ::driver::RunRequest run;
  EXPECT_THAT(Envelope(gw.Send(Stream::Run, run)), HasSubstr(R"("code":200)"));
  EXPECT_EQ(client.Generation(), 1u);
}

// A valid document of one table, padded to at least `size` bytes.
std::string DocumentOf(size_t size) {
  return R"({"tables":[{"id":"t","devices":[{"id":"d"}]}],"pad":")" + std::string(size, 'x') + R"("})";
}

TEST_F(LinkTest, DocumentAboveFourMebibytesReachesTheDriverWhole) {
  StartClient();
  const std::string doc = DocumentOf(5 << 20);  // above the library's default limit
  ::driver::StartRequest big;
  big.set_config(doc);
  EXPECT_THAT(Envelope(gw.Send(big)), HasSubstr(R"("code":200)"));
  auto starts = driver.Calls("Start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].data == doc) << starts[0].data.size() << " of " << doc.size() << " bytes";
  EXPECT_EQ(gw.Opened(Stream::Start), 1);
}

TEST_F(LinkTest, DocumentAboveTheConfiguredLimitIsRefusedOnceAndTheStreamWaitsForTheNext) {
  sdk::driver::C.DriverGrpc.MaxMessageSize = 64 << 10;
  gw.SetStartConfig(DocumentOf(100 << 10));  // pushed on every start stream opened, as the platform does
  StartClient();
  ASSERT_TRUE(WaitUntil([&] { return !gw.Answers().empty(); }));
  const auto refusal = gw.Answers().front();
  EXPECT_EQ(refusal.stream, Stream::Start);
  EXPECT_THAT(refusal.payload, ::testing::MatchesRegex(R"re(\{"code":400,"error":"message of 1024[0-9]{2} bytes refused: )re"
                                                       R"re(larger than driverGrpc.maxMessageSize \(65536 bytes\)","result":null\})re"));
  // Two health-check pauses later (each as long as a stream's reopen pause) the stream is still the
  // first one: nothing made the platform push the document again.
  const int checks = gw.HealthCalls();
  ASSERT_TRUE(gw.WaitHealthCalls(checks + 2, kWait));
  EXPECT_EQ(gw.Opened(Stream::Start), 1);
  EXPECT_EQ(gw.Answers().size(), 1u);
  EXPECT_EQ(log.Count("start stream message of"), 1);
  EXPECT_TRUE(driver.Calls("Start").empty());

  ::driver::StartRequest next;
  next.set_config(DocumentOf(10));
  EXPECT_THAT(Envelope(gw.Send(next)), HasSubstr(R"("code":200)"));
  EXPECT_EQ(driver.Calls("Start").size(), 1u);
}

// ---- health ----

TEST_F(LinkTest, HealthAnswersDecideWhetherTheLinkIsRebuilt) {
  struct Case {
    const char* name;
    ::driver::HealthCheckResponse::ServingStatus status;
    bool restart;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
  };
  const Case cases[] = {
      {"serving with an error entry", ::driver::HealthCheckResponse::SERVING, false,
       {"健康检查正常", "执行 Start, 错误为配置 100% 错"}, {"重启驱动管理连接", "健康检查异常"}},
      {"not serving", ::driver::HealthCheckResponse::NOT_SERVING, false, {}, {"健康检查正常", "重启驱动管理连接"}},
      {"unknown status value", static_cast<::driver::HealthCheckResponse::ServingStatus>(7), false, {},
       {"健康检查正常", "重启驱动管理连接"}},
      {"service unknown", ::driver::HealthCheckResponse::SERVICE_UNKNOWN, true,
       {"健康检查异常,服务端未找到本驱动服务", "重启驱动管理连接"}, {"健康检查正常"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    linktest::LogCapture caseLog;
    gateway_sim::Server g;
    ASSERT_FALSE(g.Start());
    Settings(g.Port());
    auto answer = gateway_sim::HealthAnswer::Status(c.status);
    auto* e = answer.response.add_errors();
    e->set_code(::driver::Error::Start);
    e->set_message("配置 100% 错");
    g.QueueHealth(answer);  // the first check; a status that does nothing after that
    g.SetHealth(gateway_sim::HealthAnswer::Status(::driver::HealthCheckResponse::NOT_SERVING));
    RecordingDriver d;
    sdk::driver::Client cl;
    cl.Start(app, d);
    // The first pass answered as queued, the second by default: any restart has happened by then.
    ASSERT_TRUE(g.WaitHealthCalls(2, kWait));
    EXPECT_TRUE(caseLog.WaitFor("健康检查开始", 2));
    EXPECT_EQ(cl.Generation(), c.restart ? 2u : 1u);
    for (const auto& s : c.logged) EXPECT_THAT(caseLog.Text(), HasSubstr(s));
    for (const auto& s : c.notLogged) EXPECT_THAT(caseLog.Text(), ::testing::Not(HasSubstr(s)));
  }
}

TEST_F(LinkTest, UnreachablePlatformGivesRetryPlusOneFailuresThenARestart) {
  DeadPort dead;
  Settings(dead.port(), /*retry=*/2);
  client.Start(app, driver);
  // Meanwhile every stream task keeps trying to open its stream, about once per waitTime.
  const std::string text = ExpectFailuresThenRestart(3, 2);
  EXPECT_THAT(text, HasSubstr("连接driver: {Host:127.0.0.1 Port:"));
  EXPECT_EQ(client.Generation(), 2u);
}

TEST_F(LinkTest, PlatformThatAnswersGarbageIsTreatedAsUnreachable) {
  GarbagePort garbage;
  Settings(garbage.port(), /*retry=*/1);
  client.Start(app, driver);
  ExpectFailuresThenRestart(2, 1);
  // The new generation dials again and meets the same garbage.
  EXPECT_TRUE(WaitUntil([&] { return garbage.accepted() >= 2; })) << garbage.accepted();
  EXPECT_TRUE(driver.Calls("Start").empty());
}

TEST_F(LinkTest, PlatformThatNeverAnswersIsRestartedAfterTheDeadlines) {
  // retry 1: two attempts, each ends at the 1 s deadline.
  gw.QueueHealth(gateway_sim::HealthAnswer::Hang());
  gw.QueueHealth(gateway_sim::HealthAnswer::Hang());
  StartClient();
  ASSERT_TRUE(log.WaitFor("重启驱动管理连接", 1, 15s));
  EXPECT_EQ(log.Count("健康检查错误,rpc error: code = DeadlineExceeded"), 2);
  // The new generation finds the gateway answering again and serves its streams.
  ASSERT_TRUE(gw.WaitOpened(Stream::Debug, 2, kWait));
  ASSERT_TRUE(gw.WaitOpen(Stream::Debug, 1, kWait));
  ::driver::Debug debug;
  EXPECT_TRUE(gw.WaitAnswer(gw.Send(debug), kWait));
}

TEST_F(LinkTest, TwentyRestartsLeaveOneLiveGenerationOnOneConnectionWhichStopCloses) {
  for (int i = 0; i < 20; ++i) gw.QueueHealth(gateway_sim::HealthAnswer::Status(::driver::HealthCheckResponse::SERVICE_UNKNOWN));
  StartClient();
  ASSERT_TRUE(WaitUntil([&] { return client.Generation() == 21; })) << client.Generation();
  EXPECT_TRUE(WaitUntil([&] { return client.LiveTasks() == 8; })) << client.LiveTasks();
  for (Stream s : kAllStreams) {
    EXPECT_TRUE(WaitUntil([&] { return gw.OpenNow(s) == 1; })) << gateway_sim::StreamName(s) << " " << gw.OpenNow(s);
  }
  // The gateway may still count the last old generation's stream as open for a moment; a request
  // sent on it is lost with it. The live generation answers the next one.
  ::driver::RunRequest run;
  EXPECT_TRUE(WaitUntil([&] {
    auto answer = gw.WaitAnswer(gw.Send(Stream::Run, run), 1s);
    return answer && answer->payload.find(R"("code":200)") != std::string::npos;
  }));
  EXPECT_EQ(log.Count("重启驱动管理连接"), 20);
  // Every ended generation let go of its connection, and Stop lets go of the last one.
  EXPECT_TRUE(WaitUntil([&] { return gw.Connections() == 1; })) << gw.Connections();
  client.Stop();
  EXPECT_TRUE(WaitUntil([&] { return gw.Connections() == 0; })) << gw.Connections();
}

TEST_F(LinkTest, TimeSettingsBeyondAnyClockAreHeldToACentury) {
  // Seconds this large overflow every clock when counted in nanoseconds; the link works anyway.
  sdk::driver::C.DriverGrpc.Health.RequestTime = std::numeric_limits<int64_t>::max();
  sdk::driver::C.DriverGrpc.WaitTime = std::numeric_limits<int64_t>::max();
  StartClient();
  EXPECT_TRUE(log.WaitFor("健康检查正常"));
  ::driver::Debug debug;
  EXPECT_TRUE(gw.WaitAnswer(gw.Send(debug), kWait));
  // A stream ended by the platform waits out its (long) pause; Stop ends every pause at once.
  gw.CloseStreams(Stream::Run);
  ASSERT_TRUE(log.WaitFor("run stream err, rpc error: code = Canceled"));
  client.Stop();
  EXPECT_TRUE(WaitUntil([&] { return client.LiveTasks() == 0; })) << client.LiveTasks();
}

TEST_F(LinkTest, StopEndsEveryTaskAndLaterReportsFail) {
  StartClient();
  client.Stop();
  EXPECT_TRUE(WaitUntil([&] { return client.LiveTasks() == 0; }));
  EXPECT_TRUE(log.WaitFor("健康检查停止"));
  EXPECT_TRUE(log.WaitFor("run stream break"));
  EXPECT_TRUE(WaitUntil([&] { return gw.OpenNow(Stream::Run) == 0; }));
  sdk::driver::entity::Log l;
  l.SerialNo = "sn";
  auto err = client.RunLog(sdk::ctx::Background(), l);
  EXPECT_THAT(err.Text(), HasSubstr(sdk::driver::kConnClosing));
  EXPECT_EQ(client.Generation(), 0u);
}

// ---- reports ----

TEST_F(LinkTest, ReportsWithMissingIdsFailWithoutSendingAnything) {
  StartClient();
  sdk::driver::entity::Event noEvent{"t", "d", "", 0, {}};
  sdk::driver::entity::Event noTable{"", "d", "e", 0, {}};
  EXPECT_EQ(client.WriteEvent(sdk::ctx::Background(), noEvent).Text(), "表、资产或事件ID为空");
  EXPECT_EQ(client.WriteEvent(sdk::ctx::Background(), noTable).Text(), "表、资产或事件ID为空");
  EXPECT_EQ(client.RunLog(sdk::ctx::Background(), sdk::driver::entity::Log{}).Text(), "流水号为空");
  base::AnyMap result;
  EXPECT_EQ(client.UpdateTableData(sdk::ctx::Background(), "", "d", {}, result).Text(), "表或记录id为空");
  EXPECT_EQ(client.UpdateTableData(sdk::ctx::Background(), "t", "", {}, result).Text(), "表或记录id为空");
  EXPECT_TRUE(gw.Reports().empty());
}

TEST_F(LinkTest, ReportsCarryProjectAndRecordJson) {
  StartClient();
  sdk::driver::entity::Event ev{"t", "d", "e1", 1700000000000, base::Any(int64_t{5})};
  EXPECT_FALSE(client.WriteEvent(sdk::ctx::Background(), ev));
  sdk::driver::entity::Log l{"sn", "ok", 1, "done"};
  EXPECT_FALSE(client.RunLog(sdk::ctx::Background(), l));
  ::driver::Response answer;
  answer.set_status(true);
  answer.set_result(R"({"n":1,"s":"x"})");
  gw.SetReportAnswer("UpdateTableData", answer);
  base::AnyMap result;
  EXPECT_FALSE(client.UpdateTableData(sdk::ctx::Background(), "t", "d", {{"v", base::Any(1.5)}}, result));
  EXPECT_EQ(result, (base::AnyMap{{"n", base::Any(1.0)}, {"s", base::Any(std::string("x"))}}));

  auto reports = gw.Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].method, "Event");
  EXPECT_EQ(reports[0].project, "proj");
  EXPECT_EQ(reports[0].data, R"({"table":"t","id":"d","eventId":"e1","time":1700000000000,"data":5})");
  EXPECT_EQ(reports[1].method, "CommandLog");
  EXPECT_EQ(reports[1].data, R"({"serialNo":"sn","status":"ok","time":1,"desc":"done"})");
  EXPECT_EQ(reports[2].method, "UpdateTableData");
  EXPECT_EQ(reports[2].data, R"({"table":"t","id":"d","data":{"v":1.5}})");
}

TEST_F(LinkTest, RefusedReportFailsWithTheInfoTextUnchanged) {
  StartClient();
  ::driver::Response no;
  no.set_status(false);
  no.set_info("拒绝 100%s %d");
  for (const char* m : {"Event", "CommandLog", "UpdateTableData"}) gw.SetReportAnswer(m, no);
  EXPECT_EQ(client.WriteEvent(sdk::ctx::Background(), {"t", "d", "e", 0, {}}).Text(), "拒绝 100%s %d");
  EXPECT_EQ(client.RunLog(sdk::ctx::Background(), {"sn", "", 0, ""}).Text(), "拒绝 100%s %d");
  base::AnyMap result;
  EXPECT_EQ(client.UpdateTableData(sdk::ctx::Background(), "t", "d", {}, result).Text(), "拒绝 100%s %d");

  // An accepted update whose result is not JSON fails with the reading error.
  ::driver::Response garbage;
  garbage.set_status(true);
  garbage.set_result("<html>");
  gw.SetReportAnswer("UpdateTableData", garbage);
  EXPECT_TRUE(client.UpdateTableData(sdk::ctx::Background(), "t", "d", {}, result));
}

TEST_F(LinkTest, ReportEndsWhenItsContextIsCancelledOrTimesOut) {
  StartClient();
  gw.SetReportHang(true);
  {
    auto [c, cancel] = sdk::ctx::WithCancel(sdk::ctx::Background());
    std::thread canceller([&, cancel = cancel] {
      gw.WaitReports(1, kWait);
      cancel();
    });
    auto err = client.RunLog(c, {"sn", "", 0, ""});
    canceller.join();
    EXPECT_THAT(err.Text(), HasSubstr("code = Canceled"));
  }
  {
    auto [c, cancel] = sdk::ctx::WithTimeout(sdk::ctx::Background(), 200ms);
    auto err = client.RunLog(c, {"sn", "", 0, ""});
    cancel();
    EXPECT_THAT(err.Text(), HasSubstr("code = DeadlineExceeded"));
  }
  {
    auto [c, cancel] = sdk::ctx::WithCancel(sdk::ctx::Background());
    cancel();
    EXPECT_EQ(client.RunLog(c, {"sn", "", 0, ""}).Text(), "rpc error: code = Canceled desc = context canceled");
  }
  EXPECT_EQ(gw.Reports().size(), 2u);
}

}  // namespace
