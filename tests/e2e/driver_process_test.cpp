// The real s7-driver process against the simulated CPU, the simulated gateway and a real mosquitto:
// the exact data point, one request for eight BOOLs of a byte, a tag that cannot be read reported on
// its own, commands from the gateway changing the PLC, a second start request, a PLC that goes
// away and comes back, and SIGTERM ending the process with status 0.

#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/driver_fixture.h"

namespace {

using namespace std::chrono_literals;
using gateway_sim::Stream;

using e2e::Eventually;
using e2e::ReadAll;

class DriverProcess : public e2e::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    // INT 1234, the bits 1010 0101, REAL 1.5.
    ASSERT_FALSE(sim_->Seed("DB1 0 04 D2\nDB1 4 A5\nDB1 8 3F C0 00 00\n"));
  }

  // A document of model "m" on the simulator with the test's tags.
  std::string Document(const std::string& devices, double interval) {
    return R"({"tables":[{"id":"m","device":{"settings":{"ip":")" + sim_->Address() +
           R"(","slot":1,"timeout":2,"interval":)" + std::to_string(interval) + R"(},"tags":[
             {"id":"int","area":132,"dBNumber":1,"start":0,"dataType":"INT"},
             {"id":"scaled","area":132,"dBNumber":1,"start":0,"dataType":"INT","mod":0.5},
             {"id":"b0","area":132,"dBNumber":1,"start":4,"dataType":"BOOL","bitIndex":0},
             {"id":"b1","area":132,"dBNumber":1,"start":4,"dataType":"BOOL","bitIndex":1},
             {"id":"b2","area":132,"dBNumber":1,"start":4,"dataType":"BOOL","bitIndex":2},
             {"id":"b3","area":132,"dBNumber":1,"start":4,"dataType":"BOOL","bitIndex":3},
             {"id":"b4","area":132,"dBNumber":1,"start":4,"dataType":"BOOL","bitIndex":4},
             {"id":"b5","area":132,"dBNumber":1,"start":4,"dataType":"BOOL","bitIndex":5},
             {"id":"b6","area":132,"dBNumber":1,"start":4,"dataType":"BOOL","bitIndex":6},
             {"id":"b7","area":132,"dBNumber":1,"start":4,"dataType":"BOOL","bitIndex":7},
             {"id":"real","area":132,"dBNumber":1,"start":8,"dataType":"REAL"},
             {"id":"counter","area":129,"start":0,"dataType":"INT"}]},
           "devices":[)" + devices + "]}]}";
  }

  std::string Answer(const std::string& request) {
    const auto answer = gw_.WaitAnswer(request, 10s);
    return answer ? answer->payload : "no answer";
  }
};

TEST_F(DriverProcess, PublishesTheExactPointWithOneRequestForEightBoolsAndReportsTheUnreadableTag) {
  Launch(Document(R"({"id":"d1"})", 3600));  // one poll, at once
  const auto point = WaitMessage("data/p1/m/d1", Has("{"));
  ASSERT_TRUE(point) << ReadAll(dir_ + "/mqtt");
  EXPECT_EQ(std::regex_replace(*point, std::regex(R"("time":\d{13},)"), R"("time":T,)"),
            R"({"id":"d1","cid":"","source":"device","fields":{"b0":1,"b1":0,"b2":1,"b3":0,"b4":0,"b5":1,"b6":0,)"
            R"("b7":1,"int":1234,"real":1.5,"scaled":617},"time":T,"fieldTypes":null})");
  // int, scaled, the eight bits together, real; the area-129 tag is never read.
  EXPECT_EQ(sim_->GetStats().reads, 4u);
  EXPECT_TRUE(WaitMessage("logs/p1/error/m/d1", Has("设备(d1),Tag(counter)读取错误")));

  const std::string err = ReadAll(dir_ + "/stderr");
  EXPECT_NE(err.find(" 版本:  v4.0.13\n"), std::string::npos) << err;
  EXPECT_EQ((ReadAll(dir_ + "/stdout") + err).find("secret-pw"), std::string::npos);
}

TEST_F(DriverProcess, CommandsFromTheGatewayChangeThePlcAndTheNextPoint) {
  Launch(Document(R"({"id":"d1"},{"id":"d2"})", 0.2));
  ASSERT_TRUE(WaitMessage("data/p1/m/d1", Has(R"("int":1234)")));
  ASSERT_TRUE(gw_.WaitOpen(Stream::Run, 1, 10s));

  // An INT from a parameter, and bit 1 set by reading its byte first: the other bits stay.
  ::driver::RunRequest run;
  run.set_request("r1");
  run.set_tableid("m");
  run.set_id("d1");
  run.set_serialno("s1");
  run.set_command(R"({"ops":[{"area":132,"dBNumber":1,"start":0,"dataType":"INT","param":"v"},
                             {"area":132,"dBNumber":1,"start":4,"dataType":"BOOL","bitIndex":1,"Value":true}],
                      "params":{"v":-7}})");
  EXPECT_NE(Answer(gw_.Send(Stream::Run, run)).find(R"("code":200)"), std::string::npos);
  EXPECT_EQ(*sim_->Read(s7sim::Area::kDB, 1, 0, 2), (base::Bytes{0xFF, 0xF9}));
  EXPECT_EQ(*sim_->Read(s7sim::Area::kDB, 1, 4, 1), base::Bytes{0xA7});
  const size_t seen = Messages("data/p1/m/d1").size();
  EXPECT_TRUE(WaitMessage("data/p1/m/d1", Has(R"("b1":1,"b2":1)"), seen));
  EXPECT_TRUE(WaitMessage("data/p1/m/d1", Has(R"("int":-7,)"), seen));

  ::driver::BatchRunRequest batch;
  batch.set_request("b1");
  batch.set_tableid("m");
  batch.add_id("d1");
  batch.add_id("d2");
  batch.set_serialno("s2");
  batch.set_command(R"({"ops":[{"area":131,"start":9,"dataType":"BYTE","Value":9}]})");
  EXPECT_NE(Answer(gw_.Send(batch)).find(R"("code":200)"), std::string::npos);
  EXPECT_EQ(*sim_->Read(s7sim::Area::kFlags, 0, 9, 1), base::Bytes{9});

  ::driver::RunRequest tag;
  tag.set_request("w1");
  tag.set_tableid("m");
  tag.set_id("d2");
  tag.set_serialno("s3");
  tag.set_command(R"({"area":131,"start":20,"dataType":"INT","params":1234})");
  EXPECT_NE(Answer(gw_.Send(Stream::WriteTag, tag)).find(R"("code":200)"), std::string::npos);
  EXPECT_EQ(*sim_->Read(s7sim::Area::kFlags, 0, 20, 2), (base::Bytes{0x04, 0xD2}));
}

TEST_F(DriverProcess, ASecondStartRequestRestartsWithTheNewDocument) {
  Launch(Document(R"({"id":"d1"})", 0.2));
  ASSERT_TRUE(WaitMessage("data/p1/m/d1", Has("{")));
  ::driver::StartRequest start;
  start.set_request("st2");
  start.set_config(Document(R"({"id":"d3"})", 0.2));
  EXPECT_NE(Answer(gw_.Send(start)).find(R"("code":200)"), std::string::npos);
  ASSERT_TRUE(WaitMessage("data/p1/m/d3", Has(R"("int":1234)")));
  // d1 is gone: at most a poll that was under way at the restart still arrives.
  const size_t d1 = Messages("data/p1/m/d1").size();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(Messages("data/p1/m/d1").size(), d1 + 1);
  EXPECT_GE(Messages("data/p1/m/d3").size(), 3u);
  EXPECT_NE(ReadAll(dir_ + "/stdout").find("服务重启开始"), std::string::npos);
}

TEST_F(DriverProcess, APlcThatGoesAwayAndComesBackIsPolledAgainAndSigtermExitsWithZero) {
  Launch(Document(R"({"id":"d1"})", 0.2));
  ASSERT_TRUE(WaitMessage("data/p1/m/d1", Has("{")));
  const auto accepted = sim_->GetStats().accepted;
  sim_->SetAcceptFault(s7sim::AcceptFault::kRefuse);
  sim_->DropConnections();
  ASSERT_TRUE(Eventually([&] { return ReadAll(dir_ + "/stdout").find("删除对应handler") != std::string::npos; }));
  std::this_thread::sleep_for(1s);  // polls meanwhile try to reconnect and fail
  ASSERT_FALSE(sim_->Seed("DB1 0 00 2A\n"));
  sim_->SetAcceptFault(s7sim::AcceptFault::kNone);
  const size_t seen = Messages("data/p1/m/d1").size();
  EXPECT_TRUE(WaitMessage("data/p1/m/d1", Has(R"("int":42)"), seen));
  EXPECT_EQ(sim_->GetStats().accepted, accepted + 1);  // one new connection serves the polls again

  ASSERT_TRUE(driver_.Signal(SIGTERM));
  EXPECT_EQ(driver_.WaitExit(15s), 0);
  EXPECT_NE(ReadAll(dir_ + "/stdout").find("服务停止"), std::string::npos);
}

}  // namespace
