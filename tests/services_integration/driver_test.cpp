// The S7 driver against the simulated CPU: polling, write commands and restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "recording_app.h"
#include "services/s7_driver.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;
using s7sim::Area;
using testing_support::RecordingApp;

base::Bytes Bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

class DriverTest : public testing::Test {
 protected:
  void SetUp() override {
    s7sim::Options opt;
    opt.dbs = {{1, 256}};
    sim_ = std::make_unique<s7sim::Server>(opt);
    ASSERT_FALSE(sim_->Start());
  }

  // A document with one model "m" on the simulator; devices are JSON objects.
  std::string Document(const std::string& devices, const std::string& tags, double interval = 3600) {
    return R"({"tables":[{"id":"m","device":{"settings":{"ip":")" + sim_->Address() +
           R"(","rack":0,"slot":1,"timeout":2,"interval":)" + std::to_string(interval) + R"(},"tags":[)" + tags +
           R"(]},"devices":[)" + devices + "]}]}";
  }

  void Start(const std::string& doc) { ASSERT_FALSE(driver_.Start(app_, Bytes(doc))) << doc; }

  std::map<std::string, base::Any> Values(const sdk::driver::entity::Point& p) {
    std::map<std::string, base::Any> out;
    for (const auto& f : p.Fields_) out[(*f.Tag)["id"].get<std::string>()] = f.Value;
    return out;
  }

  base::Bytes Memory(Area area, uint16_t db, size_t offset, size_t size) { return *sim_->Read(area, db, offset, size); }

  std::unique_ptr<s7sim::Server> sim_;
  RecordingApp app_;
  services::S7Driver driver_;
};

TEST_F(DriverTest, PollPublishesDecodedTagsAndReportsBadOnesOneByOne) {
  // 7F C0 00 00 is a quiet NaN.
  ASSERT_FALSE(sim_->Seed("DB1 0 A5\nDB1 2 04 D2\nDB1 4 3F C0 00 00\nDB1 10 04 03 61 62 63\nDB1 20 7F C0 00 00\n"));
  std::string tags;
  for (int bit = 0; bit < 8; ++bit)
    tags += R"({"id":"b)" + std::to_string(bit) + R"(","area":132,"dBNumber":1,"start":0,"dataType":"BOOL","bitIndex":)" +
            std::to_string(bit) + "},";
  tags += R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"},
             {"id":"real","area":132,"dBNumber":1,"start":4,"dataType":"REAL"},
             {"id":"str","area":132,"dBNumber":1,"start":10,"dataType":"STRING","amount":4},
             {"id":"nan","area":132,"dBNumber":1,"start":20,"dataType":"REAL"},
             {"id":"unread","area":129,"dataType":"INT"},
             {"id":"neg","area":132,"dBNumber":1,"start":0,"dataType":"BYTE","amount":-1})";
  const auto readsBefore = sim_->GetStats().reads;
  Start(Document(R"({"id":"d1"})", tags));
  ASSERT_TRUE(app_.WaitPoints(1));

  const auto point = app_.Points()[0];
  EXPECT_EQ(point.ID, "d1");
  EXPECT_EQ(point.Table, "");
  EXPECT_GT(point.UnixTime, 1700000000000);
  auto values = Values(point);
  for (int bit = 0; bit < 8; ++bit)
    EXPECT_EQ(values["b" + std::to_string(bit)], base::Any(int64_t{(0xA5 >> bit) & 1})) << bit;
  EXPECT_EQ(values["int"], base::Any(int16_t{1234}));
  EXPECT_EQ(values["real"], base::Any(1.5f));
  EXPECT_EQ(values["str"], base::Any(std::string("abc")));
  EXPECT_EQ(values.count("nan"), 0u);
  EXPECT_EQ(values.size(), 11u);
  // One request for the eight bits, one each for int, real, string and nan.
  EXPECT_EQ(sim_->GetStats().reads - readsBefore, 5u);

  EXPECT_TRUE(app_.WaitLog("error", "设备(d1),Tag(unread)读取错误"));
  EXPECT_TRUE(app_.HasLog("error", "设备(d1),Tag(neg)读取错误:数据点字节数-1无效,应为0到65535"));
  for (const auto& e : app_.Logs()) {
    EXPECT_EQ(e.text.find("nan"), std::string::npos) << e.text;
    EXPECT_EQ(e.table, "m");
  }
  EXPECT_TRUE(app_.WaitLog("info", "读取成功:{Table: Id:d1 Cid: Fields:["));
}

TEST_F(DriverTest, ConnectionLossDropsTheHandlerAndALaterRunReconnects) {
  Start(Document(R"({"id":"d1"})", R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"})", 0.05));
  ASSERT_TRUE(app_.WaitPoints(1));
  const auto accepted = sim_->GetStats().accepted;
  sim_->AddFault({.on = s7sim::Exchange::kRead, .answer = s7sim::Answer::kDrop, .times = 1});
  const size_t before = app_.Points().size();
  ASSERT_TRUE(app_.WaitPoints(before + 3));
  EXPECT_EQ(sim_->GetStats().accepted, accepted + 1);  // exactly one reconnection
}

TEST_F(DriverTest, AnIntervalBelowOneMillisecondIsRefusedAndReported) {
  Start(Document(R"({"id":"d1"})", R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"})", 0.0004));
  EXPECT_TRUE(app_.HasLog("error", "设备[d1]定时任务启动失败:interval must be greater than 0"));
  EXPECT_EQ(driver_.C->JobCount(), 0u);
}

TEST_F(DriverTest, RunWritesParamsAndReadsTheByteBeforeABitWrite) {
  ASSERT_FALSE(sim_->Seed("M 5 81\n"));
  Start(Document(R"({"id":"d1"})", ""));
  auto run = [&](const std::string& id, const std::string& command) {
    sdk::driver::entity::Command cmd{"m", id, "s1", Bytes(command)};
    return driver_.Run(app_, cmd).Err;
  };
  const std::string bit = R"({"ops":[{"area":131,"start":5,"dataType":"BOOL","bitIndex":3,"param":"v","Value":false}],"params":{"v":true}})";
  ASSERT_FALSE(run("d1", bit));
  EXPECT_EQ(Memory(Area::kFlags, 0, 5, 1), base::Bytes{0x89});
  ASSERT_FALSE(run("d1", R"({"ops":[{"area":131,"start":5,"dataType":"BOOL","bitIndex":3,"Value":false}]})"));
  EXPECT_EQ(Memory(Area::kFlags, 0, 5, 1), base::Bytes{0x81});

  ASSERT_FALSE(run("d1", R"({"ops":[{"area":6,"start":1,"dataType":"BYTE","Value":7},
                                    {"area":132,"dBNumber":1,"start":40,"dataType":"DINT","Value":-2},
                                    {"area":129,"start":0,"dataType":"BYTE","Value":1}]})"));
  EXPECT_EQ(Memory(Area::kInputs, 0, 1, 1), base::Bytes{7});
  EXPECT_EQ(Memory(Area::kDB, 1, 40, 4), (base::Bytes{0xff, 0xff, 0xff, 0xfe}));

  EXPECT_EQ(run("nobody", bit).Text(), "指令:获取该资产的连接失败");
  EXPECT_TRUE(run("d1", "not json"));
  EXPECT_TRUE(run("d1", R"({"ops":[{"area":132,"dBNumber":1,"start":0,"dataType":"INT","Value":"x"}]})"));
}

TEST_F(DriverTest, AFailedWriteIsReportedForItsOpAndTheLastWriteDecides) {
  Start(Document(R"({"id":"d1"})", ""));
  sim_->AddReturnCode({.area = Area::kDB, .db = 1, .start = 60, .size = 1, .code = 0x05});
  sdk::driver::entity::Command cmd{"m", "d1", "s", Bytes(R"({"ops":[
      {"area":132,"dBNumber":1,"start":60,"dataType":"BYTE","Value":1},
      {"area":132,"dBNumber":1,"start":61,"dataType":"BYTE","Value":2}]})")};
  EXPECT_FALSE(driver_.Run(app_, cmd).Err);
  int failed = 0, written = 0;
  for (const auto& e : app_.Logs()) {
    if (e.text.find("写入命令失败") != std::string::npos) ++failed;
    if (e.text.rfind("写入成功:模型[m],设备Uid[d1],设备Uid[d1],值[2]", 0) == 0) ++written;
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(written, 1);
}

TEST_F(DriverTest, BatchRunAttemptsEveryIdAndWriteTagWritesParams) {
  Start(Document(R"({"id":"d1"},{"id":"d2"})", ""));
  sdk::driver::entity::BatchCommand batch{"m", {"d1", "ghost", "d2"}, "s",
                                          Bytes(R"({"ops":[{"area":131,"start":9,"dataType":"BYTE","Value":9}]})")};
  EXPECT_FALSE(driver_.BatchRun(app_, batch).Err);
  EXPECT_EQ(Memory(Area::kFlags, 0, 9, 1), base::Bytes{9});

  sdk::driver::entity::Command tag{"m", "d1", "s", Bytes(R"({"area":132,"start":0,"dataType":"INT","params":1234})")};
  // WriteTag names no data block: its op addresses DB 0, which the CPU does not have.
  EXPECT_TRUE(driver_.WriteTag(app_, tag).Err);
  sdk::driver::entity::Command flag{"m", "d1", "s", Bytes(R"({"Area":131,"Start":20,"DataType":"INT","Params":1234})")};
  EXPECT_FALSE(driver_.WriteTag(app_, flag).Err);
  EXPECT_EQ(Memory(Area::kFlags, 0, 20, 2), (base::Bytes{0x04, 0xD2}));
}

TEST_F(DriverTest, RestartDropsTheOldDevicesAndABadDocumentLeavesNoJobs) {
  const std::string tag = R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"})";
  Start(Document(R"({"id":"d1"},{"id":"d2"})", tag, 0.05));
  ASSERT_TRUE(app_.WaitPoints(2));
  testing::internal::CaptureStdout();
  Start(Document(R"({"id":"d1"})", tag, 0.05));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "服务重启开始\n");
  app_.Clear();
  ASSERT_TRUE(app_.WaitPoints(4));
  for (const auto& p : app_.Points()) EXPECT_EQ(p.ID, "d1");
  EXPECT_EQ(driver_.TapMap()->size(), 1u);

  testing::internal::CaptureStdout();
  EXPECT_TRUE(driver_.Start(app_, Bytes("{broken")));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(driver_.C->JobCount(), 0u);
  EXPECT_EQ(driver_.S7HandlerMap.Size(), 0u);
}

// Restarts, commands and polls at once: run under ThreadSanitizer this shows data races, and in
// any build it shows that the driver neither crashes nor loses its devices.
TEST_F(DriverTest, RestartsAndCommandsWhilePollingLeaveAConsistentDriver) {
  const std::string tag = R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"},
                             {"id":"bit","area":131,"start":7,"dataType":"BOOL","bitIndex":1})";
  auto devices = [](int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? ",{\"id\":\"d" : "{\"id\":\"d") + std::to_string(i) + "\"}";
    return list;
  };
  const std::string full = Document(devices(50), tag, 0.1);
  Start(full);
  ASSERT_TRUE(app_.WaitPoints(50));

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    testing::internal::CaptureStdout();
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(driver_.Start(app_, Bytes(Document(devices(i % 2 ? 30 : 50), tag, 0.1))));
    testing::internal::GetCapturedStdout();
    done = true;
  });
  threads.emplace_back([&] {
    const auto bit = Bytes(R"({"ops":[{"area":131,"start":7,"dataType":"BOOL","bitIndex":1,"Value":true}]})");
    for (int i = 0; !done; ++i) {
      sdk::driver::entity::Command cmd{"m", "d" + std::to_string(i % 50), "s", bit};
      driver_.Run(app_, cmd);
    }
  });
  threads.emplace_back([&] {
    const auto byte = Bytes(R"({"ops":[{"area":131,"start":9,"dataType":"BYTE","Value":9}]})");
    const auto word = Bytes(R"({"Area":131,"Start":20,"DataType":"INT","Params":77})");
    while (!done) {
      sdk::driver::entity::BatchCommand batch{"m", {"d1", "d2", "d40"}, "s", byte};
      driver_.BatchRun(app_, batch);
      sdk::driver::entity::Command tagCmd{"m", "d3", "s", word};
      driver_.WriteTag(app_, tagCmd);
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      EXPECT_LE(driver_.TapMap()->size(), 50u);
      EXPECT_LE(driver_.Devices()->size(), 50u);
    }
  });
  for (auto& t : threads) t.join();

  // The last document had 30 devices (i = 5); every one of them polls, no other does.
  EXPECT_EQ(driver_.C->JobCount(), 30u);
  EXPECT_EQ(driver_.TapMap()->size(), 30u);
  // A poll of the old documents that was under way at the restart may still publish once.
  ASSERT_TRUE(app_.WaitPoints(app_.Points().size() + 90));
  app_.Clear();
  ASSERT_TRUE(app_.WaitPoints(90));
  std::set<std::string> seen;
  for (const auto& p : app_.Points()) seen.insert(p.ID);
  EXPECT_EQ(seen.size(), 30u);
  EXPECT_EQ(seen.count("d40"), 0u);
  EXPECT_EQ(Memory(Area::kFlags, 0, 20, 2), (base::Bytes{0x00, 77}));
}

TEST(DriverLifecycle, StopBeforeStartAndTheFixedAnswers) {
  services::S7Driver driver;
  RecordingApp app;
  testing::internal::CaptureStdout();
  EXPECT_EQ(driver.Stop(app).Text(), "驱动未完成初始化");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "服务停止\n");
  EXPECT_EQ(*driver.Schema(app), "前端内置驱动schema");
  EXPECT_EQ(driver.Debug(app, {}).Result, base::Any("implement me"));
  EXPECT_EQ(driver.HttpProxy(app, "GET", {}, {}).Result, base::Any("implement me"));
  EXPECT_EQ(driver.Start(app, Bytes(R"({"tables":[]})")).Text(), "模型数组长度为0");

  services::S7Driver fresh;  // a reload before any start uses the caller's application
  testing::internal::CaptureStdout();
  EXPECT_EQ(fresh.Reload(app, Bytes(R"({"tables":[]})")).Text(), "模型数组长度为0");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "服务重启开始\n");
}

}  // namespace
