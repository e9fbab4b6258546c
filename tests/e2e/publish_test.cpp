// What a device publishes when it asks for quality and for changes only: the real s7-driver
// process against the simulated CPU, whose values the test changes while it polls, the simulated
// gateway and a real mosquitto.

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/driver_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::ReadAll;
using s7sim::Area;

class PublishOnChange : public e2e::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    // INT 1, REAL 1.5.
    ASSERT_FALSE(sim_->Seed("DB1 0 00 01\nDB1 2 3F C0 00 00\n"));
  }

  // Device d1 of model "m" polling every 100 ms: an INT with a deadband of 5, a REAL, and a tag
  // past the end of the data block.
  std::string Document(const std::string& settings) {
    return R"({"tables":[{"id":"m","device":{"settings":{"ip":")" + sim_->Address() +
           R"(","slot":1,"timeout":1,"interval":0.1,)" + settings + R"(},"tags":[
             {"id":"a","area":132,"dBNumber":1,"start":0,"dataType":"INT","deadband":5},
             {"id":"b","area":132,"dBNumber":1,"start":2,"dataType":"REAL"},
             {"id":"gone","area":132,"dBNumber":1,"start":100,"dataType":"INT"}]},
           "devices":[{"id":"d1"}]}]})";
  }

  // The "fields" object of every data point of d1 so far.
  std::vector<std::string> Fields() {
    std::vector<std::string> out;
    for (const auto& m : Messages("data/p1/m/d1")) {
      const auto from = m.payload.find("\"fields\":") + 9, to = m.payload.find(",\"time\":");
      out.push_back(m.payload.substr(from, to - from));
    }
    return out;
  }

  // Lets `polls` more reads reach the simulator, so that their points (if any) have gone out.
  void Polls(uint64_t polls) {
    const uint64_t target = sim_->GetStats().reads + polls;
    ASSERT_TRUE(Eventually([&] { return sim_->GetStats().reads >= target; }));
    std::this_thread::sleep_for(300ms);  // the last of them through the broker to the subscriber
  }

  void WriteInt(uint16_t v) {
    const uint8_t bytes[] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    ASSERT_FALSE(sim_->Write(Area::kDB, 1, 0, bytes));
  }
};

TEST_F(PublishOnChange, OnlyChangesBeyondTheDeadbandGoOutEachWithItsRecordAndAFailedTagSaysWhy) {
  Launch(Document(R"("publish":"change","quality":true,"heartbeat":3600)"));
  ASSERT_TRUE(Eventually([&] { return !Fields().empty(); })) << ReadAll(dir_ + "/mqtt");
  Polls(3);
  WriteInt(4);  // within the deadband
  Polls(3);
  WriteInt(7);  // beyond it
  ASSERT_TRUE(Eventually([&] { return Fields().size() >= 2; }));
  Polls(3);
  EXPECT_EQ(Fields(), (std::vector<std::string>{R"({"a":1,"b":1.5,"gone__bad":"read"})", R"({"a":7})"}));

  // The record of each point lists the values that went out, and only those.
  const auto records = Messages("logs/p1/info/m/d1");
  std::vector<std::string> read;
  for (const auto& r : records) {
    if (r.payload.find("读取成功") != std::string::npos) read.push_back(r.payload);
  }
  ASSERT_EQ(read.size(), 2u) << ReadAll(dir_ + "/mqtt");
  EXPECT_NE(read[0].find("Value:1.5"), std::string::npos) << read[0];
  EXPECT_EQ(read[0].find("gone"), std::string::npos) << read[0];
  EXPECT_NE(read[1].find(R"(\"id\":\"a\")"), std::string::npos) << read[1];
  EXPECT_EQ(read[1].find(R"(\"id\":\"b\")"), std::string::npos) << read[1];
}

TEST_F(PublishOnChange, APlcSwitchedOffGivesOneOfflinePointThenTheWholePointWhenItIsBack) {
  Launch(Document(R"("publish":"change","quality":true,"heartbeat":3600)"));
  ASSERT_TRUE(Eventually([&] { return !Fields().empty(); })) << ReadAll(dir_ + "/mqtt");

  sim_->SetAcceptFault(s7sim::AcceptFault::kRefuse);
  sim_->AddFault({.on = s7sim::Exchange::kRead, .answer = s7sim::Answer::kDrop, .times = 1});
  ASSERT_TRUE(Eventually([&] { return Fields().size() >= 2; }));
  std::this_thread::sleep_for(1500ms);  // about 15 polls due while it is off
  sim_->SetAcceptFault(s7sim::AcceptFault::kNone);
  ASSERT_TRUE(Eventually([&] { return Fields().size() >= 3; }));
  Polls(3);

  EXPECT_EQ(Fields(), (std::vector<std::string>{
                          R"({"a":1,"b":1.5,"gone__bad":"read"})",
                          R"({"a__bad":"connection","b__bad":"connection","gone__bad":"connection"})",
                          R"({"a":1,"b":1.5,"gone__bad":"read"})",
                      }));
}

TEST_F(PublishOnChange, APlcOffAtTheStartGivesOneOfflinePointAndNothingMoreUntilItAnswers) {
  sim_->SetAcceptFault(s7sim::AcceptFault::kRefuse);
  Launch(Document(R"("quality":true)"));
  ASSERT_TRUE(Eventually([&] { return !Fields().empty(); })) << ReadAll(dir_ + "/mqtt");
  std::this_thread::sleep_for(1s);
  sim_->SetAcceptFault(s7sim::AcceptFault::kNone);
  ASSERT_TRUE(Eventually([&] { return Fields().size() >= 2; }));
  const auto fields = Fields();
  EXPECT_EQ(fields[0], R"({"a__bad":"connection","b__bad":"connection","gone__bad":"connection"})");
  EXPECT_EQ(fields[1], R"({"a":1,"b":1.5,"gone__bad":"read"})");
}

TEST_F(PublishOnChange, WithQualityButNotChangesOnlyEveryPollPublishesInFull) {
  Launch(Document(R"("quality":true)"));
  ASSERT_TRUE(Eventually([&] { return Fields().size() >= 3; }));
  for (const auto& f : Fields()) EXPECT_EQ(f, R"({"a":1,"b":1.5,"gone__bad":"read"})");
}

}  // namespace
