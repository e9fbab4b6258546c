// The S7 driver against the simulated CPU: polling, write commands and restarts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "recording_app.h"
#include "sdk/driver/config.h"
#include "sdk/metrics/registry.h"
#include "services/s7_driver.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;
using s7sim::Area;
using testing_support::RecordingApp;

base::Bytes Bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

// Whether f returned within limit; if not, unblock() must make it return, and the answer is false.
bool ReturnsWithin(std::chrono::seconds limit, const std::function<void()>& f, const std::function<void()>& unblock) {
  std::promise<void> done;
  auto returned = done.get_future();
  std::thread t([&] {
    f();
    done.set_value();
  });
  const bool in_time = returned.wait_for(limit) == std::future_status::ready;
  if (!in_time) unblock();
  t.join();
  return in_time;
}

// A port that listens and never accepts: connections wait in its backlog (or never complete), no
// ISO connection request is answered, and every attempt runs into its time-out. Holds no thread.
class DeafPort {
 public:
  DeafPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 1) == 0)
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~DeafPort() { close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Threads of this process called name.
size_t ThreadsNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    n += comm == name;
  }
  return n;
}

s7sim::Options SmallCpu() {
  s7sim::Options opt;
  opt.dbs = {{1, 16}};
  return opt;
}

// A device of its own settings (ip and so on) and tags, as the document's devices list holds it.
std::string DeviceOn(const std::string& id, const std::string& ip, const std::string& settings = "",
                     const std::string& tags = "") {
  return R"({"id":")" + id + R"(","device":{"settings":{"ip":")" + ip + "\"" + (settings.empty() ? "" : "," + settings) +
         R"(},"tags":[)" + tags + "]}}";
}

// The settings file's s7 defaults as they were, back when the test ends.
struct KeepS7Settings {
  const sdk::driver::S7Defaults saved = sdk::driver::C.S7;
  ~KeepS7Settings() { sdk::driver::C.S7 = saved; }
};

class DriverTest : public testing::Test {
 protected:
  void SetUp() override {
    s7sim::Options opt;
    opt.dbs = {{1, 256}};
    sim_ = std::make_unique<s7sim::Server>(opt);
    ASSERT_FALSE(sim_->Start());
  }

  // A document with one model "m" on the simulator; devices are JSON objects.
  std::string Document(const std::string& devices, const std::string& tags, double interval = 3600,
                       const std::string& settings = R"("timeout":2)") {
    return R"({"tables":[{"id":"m","device":{"settings":{"ip":")" + sim_->Address() + R"(","rack":0,"slot":1,)" +
           settings + R"(,"interval":)" + std::to_string(interval) + R"(},"tags":[)" + tags + R"(]},"devices":[)" +
           devices + "]}]}";
  }

  base::Error Run(const std::string& id, const std::string& command) {
    sdk::driver::entity::Command cmd{"m", id, "s1", Bytes(command)};
    return driver_.Run(app_, cmd).Err;
  }

  void Start(const std::string& doc) { ASSERT_FALSE(driver_.Start(app_, Bytes(doc))) << doc; }

  std::map<std::string, base::Any> Values(const sdk::driver::entity::Point& p) {
    std::map<std::string, base::Any> out;
    for (const auto& f : p.Fields_) out[f.Tag->Doc()["id"].get<std::string>()] = f.Value;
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
  const std::string tags = R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"},
                              {"id":"m","area":131,"start":4,"dataType":"BYTE"})";
  for (const char* settings : {R"("timeout":2)", R"("timeout":2,"readPlan":"packed")"}) {
    SCOPED_TRACE(settings);
    app_.Clear();
    Start(Document(R"({"id":"d1"})", tags, 0.05, settings));
    ASSERT_TRUE(app_.WaitPoints(1));
    const auto accepted = sim_->GetStats().accepted;
    sim_->AddFault({.on = s7sim::Exchange::kRead, .answer = s7sim::Answer::kDrop, .times = 1});
    const size_t before = app_.Points().size();
    ASSERT_TRUE(app_.WaitPoints(before + 3));
    EXPECT_EQ(sim_->GetStats().accepted, accepted + 1);  // exactly one reconnection
    for (const auto& e : app_.Logs()) EXPECT_NE(e.level, "error") << e.text;  // no per-tag reports
  }
}

TEST_F(DriverTest, AnIntervalBelowOneMillisecondIsRefusedAndReported) {
  Start(Document(R"({"id":"d1"})", R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"})", 0.0004));
  EXPECT_TRUE(app_.HasLog("error", "设备[d1]定时任务启动失败:interval must be greater than 0"));
  EXPECT_EQ(driver_.C->JobCount(), 0u);
}

TEST_F(DriverTest, RunWritesParamsAndReadsTheByteBeforeABitWrite) {
  ASSERT_FALSE(sim_->Seed("M 5 81\n"));
  Start(Document(R"({"id":"d1"})", ""));
  auto run = [&](const std::string& id, const std::string& command) { return Run(id, command); };
  const std::string bit = R"({"ops":[{"area":131,"start":5,"dataType":"BOOL","bitIndex":3,"param":"v","Value":false}],"params":{"v":true}})";
  ASSERT_FALSE(run("d1", bit));
  EXPECT_EQ(Memory(Area::kFlags, 0, 5, 1), base::Bytes{0x89});
  ASSERT_FALSE(run("d1", R"({"ops":[{"area":131,"start":5,"dataType":"BOOL","bitIndex":3,"Value":false}]})"));
  EXPECT_EQ(Memory(Area::kFlags, 0, 5, 1), base::Bytes{0x81});

  ASSERT_FALSE(run("d1", R"({"ops":[{"area":6,"start":1,"dataType":"BYTE","Value":7},
                                    {"area":132,"dBNumber":1,"start":40,"dataType":"DINT","Value":-2}]})"));
  EXPECT_EQ(Memory(Area::kInputs, 0, 1, 1), base::Bytes{7});
  EXPECT_EQ(Memory(Area::kDB, 1, 40, 4), (base::Bytes{0xff, 0xff, 0xff, 0xfe}));

  EXPECT_EQ(run("nobody", bit).Text(), "指令:获取该资产的连接失败");
  EXPECT_TRUE(run("d1", "not json"));
  EXPECT_TRUE(run("d1", R"({"ops":[{"area":132,"dBNumber":1,"start":0,"dataType":"INT","Value":"x"}]})"));
}

TEST_F(DriverTest, AFailedWriteIsReportedForItsOpAndAnswersTheCommand) {
  Start(Document(R"({"id":"d1"})", ""));
  sim_->AddReturnCode({.area = Area::kDB, .db = 1, .start = 60, .size = 1, .code = 0x05});
  sdk::driver::entity::Command cmd{"m", "d1", "s", Bytes(R"({"ops":[
      {"area":132,"dBNumber":1,"start":60,"dataType":"BYTE","Value":1},
      {"area":132,"dBNumber":1,"start":61,"dataType":"BYTE","Value":2}]})")};
  EXPECT_TRUE(driver_.Run(app_, cmd).Err);  // the first op failed; the second was still written
  EXPECT_EQ(Memory(Area::kDB, 1, 61, 1), base::Bytes{2});
  int failed = 0, written = 0;
  for (const auto& e : app_.Logs()) {
    if (e.text.find("写入命令失败") != std::string::npos) ++failed;
    if (e.text.rfind("写入成功:模型[m],设备Uid[d1],设备Uid[d1],值[2]", 0) == 0) ++written;
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(written, 1);
}

TEST_F(DriverTest, BatchRunAttemptsEveryIdAndNamesEachThatFailed) {
  const std::string elsewhere = "127.0.0.1:1";  // nothing listens there: no connection
  Start(Document(R"({"id":"d1"},{"id":"d2"},)" + DeviceOn("off", elsewhere), ""));
  sdk::driver::entity::BatchCommand batch{"m", {"d1", "ghost", "d2", "off"}, "s",
                                          Bytes(R"({"ops":[{"area":131,"start":9,"dataType":"BYTE","Value":9}]})")};
  EXPECT_EQ(driver_.BatchRun(app_, batch).Err.Text(),
            "发送指令错误,表[m],设备Id[ghost]:指令:获取该资产的连接失败; "
            "发送指令错误,表[m],设备Id[off]:指令:获取该资产的连接失败");
  EXPECT_EQ(Memory(Area::kFlags, 0, 9, 1), base::Bytes{9});
  batch.Ids = {"d1", "d2"};
  EXPECT_FALSE(driver_.BatchRun(app_, batch).Err);
}

TEST_F(DriverTest, WriteTagWritesParamsAndReachesADataBlockWhenItNamesOne) {
  Start(Document(R"({"id":"d1"})", ""));
  sdk::driver::entity::Command tag{"m", "d1", "s", Bytes(R"({"area":132,"start":0,"dataType":"INT","params":1234})")};
  // Without a data block number the op addresses DB 0, which the CPU does not have.
  EXPECT_TRUE(driver_.WriteTag(app_, tag).Err);
  sdk::driver::entity::Command flag{"m", "d1", "s", Bytes(R"({"Area":131,"Start":20,"DataType":"INT","Params":1234})")};
  EXPECT_FALSE(driver_.WriteTag(app_, flag).Err);
  EXPECT_EQ(Memory(Area::kFlags, 0, 20, 2), (base::Bytes{0x04, 0xD2}));
  for (const std::string key : {"dBNumber", "DBNUMBER"}) {
    sdk::driver::entity::Command db{"m", "d1", "s", Bytes(R"({"Area":132,")" + key + R"(":1,"Start":30,"DataType":"INT","Params":-2})")};
    ASSERT_FALSE(driver_.WriteTag(app_, db).Err) << key;
    EXPECT_EQ(Memory(Area::kDB, 1, 30, 2), (base::Bytes{0xFF, 0xFE}));
    ASSERT_FALSE(sim_->Write(Area::kDB, 1, 30, base::Bytes{0, 0}));
  }
}

// A command answers from the devices the last start expanded. Each row starts its documents in
// order on a fresh driver, then writes a byte to "d1" by run and another by tag write.
TEST_F(DriverTest, ACommandAnswersFromWhatTheLastStartExpanded) {
  const std::string dead = "127.0.0.1:1";  // nothing listens there
  const std::string badPlan = R"({"tables":[{"id":"m","device":{"settings":{"readPlan":"bulk"}},"devices":[{"id":"d1"}]}]})";
  struct Case {
    std::string name;
    std::vector<std::string> documents;
    std::string answer;  // empty: written
  };
  const std::vector<Case> cases = {
      {"before any start the document has no models", {}, "模型数组长度为0"},
      {"a document that fails to expand keeps its error", {badPlan}, "设备=d1,readPlan=bulk无效,应为item或packed"},
      {"an unparsable document after a good one leaves no connection",
       {Document(R"({"id":"d1"})", ""), "{broken"}, "指令:获取该资产的连接失败"},
      {"of two devices of one id the first is written",
       {Document(R"({"id":"d1"},)" + DeviceOn("d1", dead), "")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services::S7Driver driver;
    testing::internal::CaptureStdout();
    for (const auto& doc : c.documents) (void)driver.Start(app_, Bytes(doc));
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(sim_->Write(Area::kFlags, 0, 9, base::Bytes{0}));
    sdk::driver::entity::Command run{"m", "d1", "s", Bytes(R"({"ops":[{"area":131,"start":9,"dataType":"BYTE","Value":9}]})")};
    sdk::driver::entity::Command tag{"m", "d1", "s", Bytes(R"({"Area":131,"Start":10,"DataType":"BYTE","Params":10})")};
    EXPECT_EQ(driver.Run(app_, run).Err.Text(), c.answer);
    EXPECT_EQ(driver.WriteTag(app_, tag).Err.Text(), c.answer);
    if (c.answer.empty()) {
      EXPECT_EQ(Memory(Area::kFlags, 0, 9, 2), (base::Bytes{9, 10}));
    }
  }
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

// The platform sends its start again whenever its link comes back. By default that is a restart;
// with `driver.keepRunningOnSameDocument` the same document leaves the connection and polling running,
// while another document, or the same after a Reload, still restarts.
TEST_F(DriverTest, TheSameDocumentAgainRestartsUnlessTheSettingsKeepItRunning) {
  const std::string tag = R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"})";
  const std::string doc = Document(R"({"id":"d1"})", tag, 0.05);
  const auto startPrints = [&](const std::string& document) {
    testing::internal::CaptureStdout();
    Start(document);
    return testing::internal::GetCapturedStdout();
  };
  Start(doc);
  ASSERT_TRUE(app_.WaitPoints(1));
  EXPECT_EQ(startPrints(doc), "服务重启开始\n");

  struct Restore {
    ~Restore() { sdk::driver::C.Driver.KeepRunningOnSameDocument = false; }
  } restore;
  sdk::driver::C.Driver.KeepRunningOnSameDocument = true;
  EXPECT_EQ(startPrints(doc), "服务重启开始\n");  // the running document was not kept yet
  app_.Clear();
  ASSERT_TRUE(app_.WaitPoints(2));
  const uint64_t accepted = sim_->GetStats().accepted;
  EXPECT_EQ(startPrints(doc), "");
  app_.Clear();
  ASSERT_TRUE(app_.WaitPoints(3));
  EXPECT_EQ(sim_->GetStats().accepted, accepted);
  EXPECT_EQ(driver_.C->JobCount(), 1u);

  EXPECT_EQ(startPrints(Document(R"({"id":"d2"})", tag, 0.05)), "服务重启开始\n");
  app_.Clear();
  ASSERT_TRUE(app_.WaitPoints(1));
  EXPECT_EQ(app_.Points().front().ID, "d2");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(driver_.Reload(app_, Bytes(Document(R"({"id":"d2"})", tag, 0.05))));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("服务重启开始"), std::string::npos);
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
      EXPECT_LE(driver_.Devices()->List.size(), 50u);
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

// Each row's command holds the op that cannot be written whole and then a good op: the command
// answers the bad op's failure, the bad op writes nothing, and the good op is still written.
TEST_F(DriverTest, AnOpThatCannotBeWrittenWholeFailsAloneAndAnswersTheCommand) {
  struct Case {
    const char* name;
    std::string op;
    std::string error;  // a part of the command's answer
    size_t untouched;   // DB1 offset of two seeded bytes that must stay as they are
  };
  const Case cases[] = {
      {"area without a write call", R"({"area":129,"start":50,"dataType":"BYTE","Value":1})", "的区域129不能写入", 50},
      {"encoding larger than amount", R"({"area":132,"dBNumber":1,"start":50,"amount":1,"dataType":"INT","Value":300})",
       "的值编码为2字节,超出数据点的1字节", 50},
      {"negative amount", R"({"area":132,"dBNumber":1,"start":50,"amount":-1,"dataType":"BYTE","Value":1})",
       "数据点字节数-1无效", 50},
      // 65537 would wrap to DB1 if cut to 16 bits.
      {"data block beyond 65535", R"({"area":132,"dBNumber":65537,"start":62,"dataType":"INT","Value":7})", "65537", 62},
      {"missing data block", R"({"area":132,"dBNumber":9,"start":0,"dataType":"BYTE","Value":1})", "", 50},
      {"string without amount", R"({"area":132,"dBNumber":1,"start":50,"dataType":"STRING","Value":"x"})",
       "指令:STRING,WSTRING,TIME必须配置字长度", 50},
  };
  Start(Document(R"({"id":"d1"})", ""));
  uint8_t good = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(sim_->Write(Area::kDB, 1, c.untouched, base::Bytes{0xAA, 0xBB}));
    app_.Clear();
    ++good;
    const auto err = Run("d1", R"({"ops":[)" + c.op + R"(,{"area":132,"dBNumber":1,"start":100,"dataType":"BYTE","Value":)" +
                                    std::to_string(good) + "}]}");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    EXPECT_EQ(Memory(Area::kDB, 1, c.untouched, 2), (base::Bytes{0xAA, 0xBB}));
    EXPECT_EQ(Memory(Area::kDB, 1, 100, 1), base::Bytes{good});
    EXPECT_TRUE(app_.WaitLog("error", "设备(d1),Op({Area:"));  // the bad op's failure report
  }
}

// A value that does not encode for its type refuses the whole command: the op before it, whose
// value is fine, is not written either.
TEST_F(DriverTest, AValueThatCannotBeEncodedWritesNothingOfTheCommand) {
  Start(Document(R"({"id":"d1"})", ""));
  ASSERT_FALSE(sim_->Write(Area::kDB, 1, 100, base::Bytes{0xAA}));
  const auto err = Run("d1", R"({"ops":[{"area":132,"dBNumber":1,"start":100,"dataType":"BYTE","Value":7},
                                        {"area":132,"dBNumber":1,"start":101,"dataType":"INT","Value":"abc"}]})");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("类型错误"), std::string::npos) << err.Text();
  EXPECT_EQ(Memory(Area::kDB, 1, 100, 1), base::Bytes{0xAA});
  EXPECT_TRUE(app_.WaitLog("error", "设备(d1),Op({Area:132"));  // the value's conversion report
}

// A tag that names no area fails its own device's runs; tags the protocol cannot address fail one
// by one. Neither drops the connection that the PLC's other devices share.
TEST_F(DriverTest, BadTagsFailAloneAndTheSharedConnectionStays) {
  const std::string ip = sim_->Address();
  const std::string good = R"({"id":"good","area":132,"dBNumber":1,"start":2,"dataType":"INT"})";
  const std::string unaddressable = R"({"id":"db65537","area":132,"dBNumber":65537,"start":2,"dataType":"INT"},
                                       {"id":"m2097157","area":131,"start":2097157,"dataType":"BYTE"})";
  ASSERT_FALSE(sim_->Seed("DB1 2 04 D2\n"));
  Start(Document(DeviceOn("noarea", ip, "", R"({"id":"x","area":99,"dataType":"INT"})") + "," +
                     DeviceOn("far", ip, "", good + "," + unaddressable),
                 "", 0.05));
  ASSERT_TRUE(app_.WaitPoints(5));
  for (const auto& p : app_.Points()) {
    EXPECT_EQ(p.ID, "far");
    const auto values = Values(p);
    EXPECT_EQ(values.size(), 1u);
    EXPECT_EQ(values.at("good"), base::Any(int16_t{1234}));
  }
  EXPECT_EQ(sim_->GetStats().accepted, 1u);
  EXPECT_TRUE(app_.WaitLog("error", "uid=noarea,key=" + ip + "$0$1,设备数据点读失败:数据点区域错误:{Area:99 "));
  EXPECT_TRUE(app_.WaitLog("error", "设备(far),Tag(db65537)读取错误:"));
  EXPECT_TRUE(app_.WaitLog("error", "设备(far),Tag(m2097157)读取错误:"));
}

// A run whose publication throws on the loop has ended all the same: the loop tells what was
// thrown and counts it, and the device polls again on its next interval.
TEST_F(DriverTest, APollWhosePublicationThrowsEndsAndTheDevicePollsAgain) {
  auto& thrown = sdk::metrics::Default().AddCounter("s7_loop_exceptions_total", "").With();
  const double before = thrown.Value();
  app_.throwOnPoints = 2;
  Start(Document(R"({"id":"d1"})", R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"})", 0.05));
  ASSERT_TRUE(app_.WaitPoints(2));
  EXPECT_EQ(app_.throwOnPoints.load(), 0);
  EXPECT_EQ(thrown.Value() - before, 2);
}

// A port past 65535 is refused for its device alone (it would wrap to the port of another PLC).
TEST_F(DriverTest, AnAddressWithAnUnusablePortFailsItsDeviceAloneAndDialsNothing) {
  const std::string wrapped = "127.0.0.1:" + std::to_string(sim_->Port() + 65536);
  const std::string tag = R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"})";
  ASSERT_FALSE(sim_->Seed("DB1 2 04 D2\n"));
  Start(Document(DeviceOn("wrapped", wrapped, "", tag) + "," + DeviceOn("good", sim_->Address(), "", tag), "", 0.05));
  ASSERT_TRUE(app_.WaitPoints(3));
  for (const auto& p : app_.Points()) EXPECT_EQ(p.ID, "good");
  EXPECT_TRUE(app_.HasLog("error", "设备[wrapped]定时任务启动失败:dial tcp " + wrapped + ": invalid port \"" +
                                        std::to_string(sim_->Port() + 65536) +
                                        "\": a port is a decimal number from 1 to 65535"));
  EXPECT_EQ(driver_.C->JobCount(), 1u);
  EXPECT_EQ(sim_->GetStats().accepted, 1u);
}

// With s7.stateInterval set, every device on a connection is told each change of its CPU's state
// once (the first reading included), and a CPU in STOP still serves the polls.
TEST_F(DriverTest, EachChangeOfThePlcStateIsToldOnceToEveryDeviceOnTheConnection) {
  const KeepS7Settings keep;
  sdk::driver::C.S7.StateInterval = 0.05;
  const std::string key = sim_->Address() + "$0$1";
  const std::string tag = R"({"id":"t","area":132,"dBNumber":1,"start":0,"dataType":"INT"})";
  Start(Document(R"({"id":"d1"},{"id":"d2"})", tag, 0.05));
  const std::string run = "PLC(" + key + ")运行状态:RUN", stop = "PLC(" + key + ")运行状态:STOP";
  ASSERT_TRUE(app_.WaitLog("info", run));
  sim_->SetRunning(false);
  ASSERT_TRUE(app_.WaitLog("info", stop));
  const std::string runState = "s7_plc_run_state{plc=\"" + key + "\"} ";
  EXPECT_NE(sdk::metrics::Default().Text().find(runState + "0\n"), std::string::npos);
  const size_t points = app_.Points().size();
  ASSERT_TRUE(app_.WaitPoints(points + 4));  // polls go on in STOP, and the state is read again meanwhile
  sim_->SetRunning(true);
  std::this_thread::sleep_for(200ms);
  for (const char* id : {"d1", "d2"}) {
    SCOPED_TRACE(id);
    std::vector<std::string> told;
    for (const auto& e : app_.Logs())
      if (e.level == "info" && e.id == id && e.text.rfind("PLC(", 0) == 0) told.push_back(e.text);
    EXPECT_EQ(told, (std::vector<std::string>{run, stop, run}));
  }
  EXPECT_NE(sdk::metrics::Default().Text().find(runState + "1\n"), std::string::npos);
}

// Without s7.stateInterval no state is read: the document's telegrams stay what they were.
TEST_F(DriverTest, NoStateIsReadUnlessTheSettingAsks) {
  const std::string tag = R"({"id":"t","area":132,"dBNumber":1,"start":0,"dataType":"INT"})";
  Start(Document(R"({"id":"d1"})", tag, 0.05));
  ASSERT_TRUE(app_.WaitPoints(3));
  EXPECT_EQ(sim_->GetStats().user_data, 0u);
}

// A PLC that refuses a device's reads as an S7-1200/1500 does without PUT/GET, or for a data block
// that is missing, too short or optimized, gets one record naming the likely cause per device and
// connection, however many polls fail; the tag's own error is still reported on every poll.
TEST_F(DriverTest, ARefusedReadIsExplainedOncePerDeviceAndConnection) {
  const KeepS7Settings keep;
  sdk::driver::C.S7.ExplainRefusals = true;
  const struct {
    uint8_t code;
    const char* cause;
  } cases[] = {{0x03, "S7-1200/1500未允许PUT/GET访问"}, {0x05, "数据块比读取的范围短"}, {0x0A, "数据块不存在"}};
  const std::string ip = sim_->Address();
  std::string devices;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto start = static_cast<uint16_t>(10 * i);
    sim_->AddReturnCode({.area = Area::kDB, .db = 1, .start = start, .size = 2, .code = cases[i].code});
    devices += (i ? "," : "") + DeviceOn("d" + std::to_string(i), ip, "",
                                         R"({"id":"t","area":132,"dBNumber":1,"dataType":"INT","start":)" +
                                             std::to_string(start) + "}");
  }
  Start(Document(devices, "", 0.05));
  ASSERT_TRUE(app_.WaitPoints(5 * std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "d" + std::to_string(i);
    SCOPED_TRACE(id);
    size_t explained = 0, tagErrors = 0;
    for (const auto& e : app_.Logs()) {
      if (e.level != "error" || e.id != id) continue;
      if (e.text.rfind("设备(" + id + ")的读取在连接" + ip + "$0$1上被PLC拒绝:", 0) == 0) {
        ++explained;
        EXPECT_NE(e.text.find(std::string(";可能的原因:") + cases[i].cause), std::string::npos) << e.text;
      }
      tagErrors += e.text.rfind("设备(" + id + "),Tag(t)读取错误:", 0) == 0;
    }
    EXPECT_EQ(explained, 1u);
    EXPECT_GE(tagErrors, 2u);
  }
}

// A value written by a command reads back the same through a poll, for every type a command writes,
// each at its default size unless the row gives an amount.
TEST_F(DriverTest, EveryWritableTypeReadsBackAsWritten) {
  struct Case {
    const char* type;
    std::string extra;  // more tag and op keys
    std::string value;  // as JSON
    std::string read;   // the published value, %v
  };
  const Case cases[] = {
      {"BOOL", R"("bitIndex":3)", "true", "1"},
      {"BYTE", "", "200", "200"},
      {"USINT", "", "201", "201"},
      {"SINT", "", "-5", "-5"},
      {"INT", "", "-1234", "-1234"},
      {"UINT", "", "65000", "65000"},
      {"WORD", "", "4660", "4660"},
      {"DINT", "", "-100000", "-100000"},
      {"UDINT", "", "4000000000", "4000000000"},
      {"DWORD", "", "305419896", "305419896"},
      {"LINT", "", R"("-9223372036854775808")", "-9223372036854775808"},
      {"ULINT", "", R"("18446744073709551615")", "18446744073709551615"},
      {"LWORD", "", R"("81985529216486895")", "81985529216486895"},
      {"REAL", "", "1.5", "1.5"},
      {"TIME", "", "2000", "2000"},  // S5TIME keeps whole seconds from 1 s on
      {"TIMEOFDAY", "", "1673744400", "1673744400"},
      {"STRING", R"("amount":10)", R"("HELLO")", "HELLO"},
      {"WSTRING", R"("amount":4)", R"("中文")", "中文"},
      // The S7-1200/1500 types: ISO 8601 texts for points in time, numbers for durations.
      {"S5TIME", "", "3000", "3000"},
      {"LREAL", "", "-123.456", "-123.456"},
      {"CHAR", "", R"("A")", "A"},
      {"WCHAR", "", R"("€")", "€"},
      {"DATE", "", R"("2023-01-15")", "2023-01-15"},
      {"TOD", "", R"("13:45:30.250")", "13:45:30.250"},
      {"TIME_OF_DAY", "", R"("23:59:59.999")", "23:59:59.999"},
      {"LTOD", "", R"("13:45:30.000000001")", "13:45:30.000000001"},
      {"DTL", "", R"("2023-01-15T13:45:30.25")", "2023-01-15T13:45:30.250000000"},
      {"LDT", "", R"("2023-01-15 13:45:30")", "2023-01-15T13:45:30.000000000"},
      {"IEC_TIME", "", "-1500", "-1500"},
      {"LTIME", "", R"("-1500000000")", "-1500000000"},
  };
  ASSERT_FALSE(sim_->SetDB(2, 1024));
  std::string tags, ops;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string at = R"("area":132,"dBNumber":2,"start":)" + std::to_string(20 * i) + R"(,"dataType":")" + c.type +
                           "\"" + (c.extra.empty() ? "" : "," + c.extra);
    tags += (i ? "," : "") + (R"({"id":")" + std::string(c.type) + "\"," + at + "}");
    ops += (i ? "," : "") + ("{" + at + R"(,"Value":)" + c.value + "}");
  }
  Start(Document(R"({"id":"d1"})", tags, 0.2));
  ASSERT_TRUE(app_.WaitPoints(1));
  EXPECT_FALSE(Run("d1", R"({"ops":[)" + ops + "]}"));
  const size_t written = app_.Points().size();
  ASSERT_TRUE(app_.WaitPoints(written + 2));  // a poll that began after the writes
  auto values = Values(app_.Points().back());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    if (!values.count(c.type)) {
      ADD_FAILURE() << "not published";
      continue;
    }
    EXPECT_EQ(base::Sprintf("%v", values[c.type]), c.read);
  }
}

TEST_F(DriverTest, PollsAndWritesWorkWhenTheIdleTimeOutIsShorterThanTheInterval) {
  Start(Document(R"({"id":"d1"})", R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"})", 2,
                 R"("timeout":2,"idleTimeout":1)"));
  ASSERT_TRUE(app_.WaitPoints(1));
  std::this_thread::sleep_for(1500ms);  // the idle timer has closed the socket by now
  EXPECT_FALSE(Run("d1", R"({"ops":[{"area":132,"dBNumber":1,"start":2,"dataType":"INT","Value":77}]})"));
  ASSERT_TRUE(app_.WaitPoints(3));
  for (const auto& p : app_.Points()) EXPECT_EQ(Values(p).count("int"), 1u);
  EXPECT_EQ(Values(app_.Points().back())["int"], base::Any(int16_t{77}));
}

// Run, write-tag and batch-run requests arrive on different threads; a bit op's read of its byte
// and its write must not let another bit op's write fall between them.
TEST_F(DriverTest, ConcurrentBitWritesToOneByteAllLand) {
  Start(Document(R"({"id":"d1"})", ""));
  for (int round = 0; round < 20; ++round) {
    ASSERT_FALSE(sim_->Write(Area::kFlags, 0, 30, base::Bytes{0}));
    std::latch go(8);
    std::vector<std::thread> writers;
    for (int bit = 0; bit < 8; ++bit) {
      writers.emplace_back([&, bit] {
        go.arrive_and_wait();
        if (bit % 2) {
          sdk::driver::entity::Command cmd{"m", "d1", "s", Bytes(R"({"Area":131,"Start":30,"DataType":"BOOL","BitIndex":)" +
                                                                 std::to_string(bit) + R"(,"Params":1})")};
          EXPECT_FALSE(driver_.WriteTag(app_, cmd).Err);
        } else {
          EXPECT_FALSE(Run("d1", R"({"ops":[{"area":131,"start":30,"dataType":"BOOL","bitIndex":)" + std::to_string(bit) +
                                     R"(,"Value":true}]})"));
        }
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_EQ(Memory(Area::kFlags, 0, 30, 1), base::Bytes{0xFF}) << "round " << round;
  }
}

// A PLC that keeps its connection open and never answers, with no time-out at all: the other PLC's
// device keeps publishing, and a restart returns.
TEST_F(DriverTest, ASilentPlcHoldsUpNeitherOtherPlcsNorARestart) {
  for (const auto exchange : {s7sim::Exchange::kCotp, s7sim::Exchange::kRead}) {
    SCOPED_TRACE(exchange == s7sim::Exchange::kCotp ? "silent at connect" : "silent at read");
    s7sim::Server silent(SmallCpu());
    ASSERT_FALSE(silent.Start());
    silent.AddFault({.on = exchange, .answer = s7sim::Answer::kSilence});
    const std::string tag = R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"})";
    const std::string doc = Document(DeviceOn("stalled", silent.Address(), R"("timeout":-1)", tag) + "," +
                                         DeviceOn("healthy", sim_->Address(), R"("timeout":-1)", tag),
                                     "", 0.1);
    app_.Clear();
    EXPECT_TRUE(ReturnsWithin(10s, [&] { Start(doc); }, [&] { silent.Stop(); }));
    const auto healthyPoints = [&] {
      size_t n = 0;
      for (const auto& p : app_.Points()) n += p.ID == "healthy";
      return n;
    };
    for (int i = 0; i < 100 && healthyPoints() < 3; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GE(healthyPoints(), 3u);
    EXPECT_TRUE(ReturnsWithin(10s, [&] { Start(doc); }, [&] { silent.Stop(); }));
  }
}

// A run of the old document that is reading, or reconnecting, when a restart comes neither
// publishes nor stores its connection once the restart has returned.
TEST_F(DriverTest, NoRunOfTheOldDocumentActsOnceARestartReturns) {
  struct Case {
    const char* name;
    s7sim::Exchange slow;  // the exchange under way at the restart
  };
  const std::string tag = R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"})";
  const std::string oldKey = sim_->Address() + "$0$1";
  for (const Case c : {Case{"reading", s7sim::Exchange::kRead}, Case{"reconnecting", s7sim::Exchange::kCotp}}) {
    SCOPED_TRACE(c.name);
    // Reading: the second read answers late. Reconnecting: the connection at start fails, and the
    // first run's reconnection is answered late.
    if (c.slow == s7sim::Exchange::kCotp) sim_->AddFault({.on = c.slow, .answer = s7sim::Answer::kDrop, .times = 1});
    sim_->AddFault({.on = c.slow, .delay = 1500ms, .skip = c.slow == s7sim::Exchange::kRead ? 1 : 0, .times = 1});
    const auto before = sim_->GetStats();
    Start(Document(DeviceOn("old", sim_->Address(), R"("timeout":5,"slot":1)", tag), "", 0.05));
    const auto slowSeen = [&] {
      const auto now = sim_->GetStats();
      return c.slow == s7sim::Exchange::kRead ? now.reads >= before.reads + 2 : now.cotp >= before.cotp + 2;
    };
    for (int i = 0; i < 100 && !slowSeen(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(slowSeen());

    Start(Document(DeviceOn("new", sim_->Address(), R"("timeout":5,"slot":2)", tag), "", 0.05));
    app_.Clear();
    for (int i = 0; i < 200; ++i) {  // past the slow answer
      ASSERT_FALSE(driver_.S7HandlerMap.Load(oldKey)) << "after " << i * 10 << " ms";
      std::this_thread::sleep_for(10ms);
    }
    for (const auto& p : app_.Points()) EXPECT_EQ(p.ID, "new");
    EXPECT_GT(app_.Points().size(), 0u);
    sim_->ClearFaults();
  }
}

// Many PLCs that never answer at start: every attempt waits on the engine's fixed threads at once,
// so neither Start nor a healthy PLC among them waits for their time-outs, and a restart leaves no
// connection of the old document behind.
TEST_F(DriverTest, ManyDeadPlcsDelayNeitherStartNorAHealthyPlcAndTakeNoThreadEach) {
  const std::string tag = R"({"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"})";
  DeafPort deaf;
  std::string devices;
  for (size_t i = 0; i < 128; ++i)
    devices += DeviceOn("dead" + std::to_string(i), deaf.Address(),
                        R"("rack":)" + std::to_string(i / 31) + R"(,"slot":)" + std::to_string(i % 31 + 1)) + ",";

  std::atomic<bool> sampling{true};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (sampling) {
      size_t all = 0;
      for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++all;
      most = std::max(most.load(), all);
      std::this_thread::sleep_for(5ms);
    }
  });
  size_t threadsAtStart = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++threadsAtStart;
  const auto started = std::chrono::steady_clock::now();
  Start(Document(devices + DeviceOn("healthy", sim_->Address(), "", tag), "", 0.2, R"("timeout":5)"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, services::S7Driver::kStartConnectWait + 1s);
  ASSERT_TRUE(app_.WaitPoints(1, 3s)) << "the healthy PLC waited for the dead ones";
  sampling = false;
  sampler.join();
  EXPECT_EQ(ThreadsNamed("s7-io"), driver_.Io->Size());
  EXPECT_LT(most.load(), threadsAtStart + 20) << "threads grew with the PLCs";

  Start(Document(DeviceOn("fresh", sim_->Address(), R"("slot":2)", tag), "", 0.2, R"("timeout":5)"));
  app_.Clear();
  ASSERT_TRUE(app_.WaitPoints(1));
  EXPECT_EQ(driver_.S7HandlerMap.Size(), 1u) << "only the new document's key is connected";
  for (const auto& p : app_.Points()) EXPECT_EQ(p.ID, "fresh");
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
  EXPECT_NE(testing::internal::GetCapturedStdout().find("服务重启开始"), std::string::npos);
}

// Stop ends the process (2 s after it returns) also while an exchange with a PLC that never
// answers, and has no time-out, is under way.
TEST(DriverLifecycle, StopEndsTheProcessWhileAPlcStaysSilent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(10);  // a Stop that never returns fails the test instead of hanging it
        s7sim::Server silent(SmallCpu());
        if (silent.Start()) std::_Exit(2);
        silent.AddFault({.on = s7sim::Exchange::kRead, .answer = s7sim::Answer::kSilence});
        services::S7Driver driver;
        RecordingApp app;
        const std::string doc = R"({"tables":[{"id":"m","device":{"settings":{"ip":")" + silent.Address() +
                                R"(","slot":1,"timeout":-1,"interval":0.1},"tags":[{"id":"int","area":132,"dBNumber":1,"start":2,"dataType":"INT"}]},"devices":[{"id":"d1"}]}]})";
        if (driver.Start(app, Bytes(doc))) std::_Exit(3);
        while (silent.GetStats().reads == 0) std::this_thread::sleep_for(10ms);
        driver.Stop(app);
        for (;;) pause();
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
