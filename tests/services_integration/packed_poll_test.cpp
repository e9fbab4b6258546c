// Packed polling against the simulated CPU: the same document polled item by item and packed, at
// each PDU size, publishes the same values and reports the same errors, in fewer telegrams.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "base/sprintf.h"
#include "check/device_check.h"
#include "recording_app.h"
#include "services/s7_driver.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;
using s7sim::Area;

base::Bytes Bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

// What one poll of a device handed the host.
struct Outcome {
  std::map<std::string, base::Any> values;
  std::multiset<std::string> errors;
  uint64_t reads = 0;  // read telegrams the CPU answered
};

class PackedPollTest : public testing::Test {
 protected:
  void SetUp() override {
    s7sim::Options opt;
    opt.pdu = 960;  // every device gets the PDU it asks for
    opt.maxJobs = 4;  // granted only to a device that asks for more than one
    opt.dbs = {{1, 256}, {2, 1000}};
    sim_ = std::make_unique<s7sim::Server>(opt);
    ASSERT_FALSE(sim_->Start());
    base::Bytes pattern(1000);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 7);
    ASSERT_FALSE(sim_->Write(Area::kDB, 2, 0, pattern));
    for (auto area : {Area::kFlags, Area::kInputs, Area::kOutputs, Area::kTimers, Area::kCounters})
      ASSERT_FALSE(sim_->Write(area, 0, 0, std::span(pattern).first(512)));
    ASSERT_FALSE(sim_->Seed("DB1 0 A5 3C\nDB1 10 08 03 61 62 63\n"));
  }

  std::string Document(const std::string& tags, const std::string& settings, double interval = 3600) {
    return R"({"tables":[{"id":"m","device":{"settings":{"ip":")" + sim_->Address() +
           R"(","rack":0,"slot":1,"timeout":2,"interval":)" + std::to_string(interval) + settings +
           R"(},"tags":[)" + tags + R"(]},"devices":[{"id":"d1"}]}]})";
  }

  // Starts the driver on the document (a restart after the first) and takes its first poll, which
  // ends with the report whose level and start are given.
  Outcome PollOnce(const std::string& tags, const std::string& settings, const char* endLevel = "info",
                   const char* endPrefix = "读取成功:") {
    app_.Clear();
    const uint64_t before = sim_->GetStats().reads;
    EXPECT_FALSE(driver_.Start(app_, Bytes(Document(tags, settings))));
    EXPECT_TRUE(app_.WaitLog(endLevel, endPrefix)) << settings;
    Outcome out;
    out.reads = sim_->GetStats().reads - before;
    const auto points = app_.Points();
    if (!points.empty())
      for (const auto& f : points[0].Fields_) out.values[f.Tag->Doc()["id"].get<std::string>()] = f.Value;
    for (const auto& e : app_.Logs())
      if (e.level == "error") out.errors.insert(e.text);
    return out;
  }

  std::unique_ptr<s7sim::Server> sim_;
  testing_support::RecordingApp app_;
  services::S7Driver driver_;
};

std::string Tag(const std::string& id, int area, int db, int start, const std::string& type, int amount = 0,
                int bit = 0) {
  return R"({"id":")" + id + R"(","area":)" + std::to_string(area) + R"(,"dBNumber":)" + std::to_string(db) +
         R"(,"start":)" + std::to_string(start) + R"(,"dataType":")" + type + R"(","amount":)" +
         std::to_string(amount) + R"(,"bitIndex":)" + std::to_string(bit) + "}";
}

// Tags the CPU serves, of every kind, with runs long enough to span telegrams at every PDU size.
std::string ServedTags() {
  std::string tags;
  for (int bit = 0; bit < 8; ++bit) tags += Tag("b" + std::to_string(bit), 132, 1, 0, "BOOL", 1, bit) + ",";
  tags += Tag("b2bytes", 132, 1, 0, "BOOL", 2, 11) + ",";
  for (int i = 0; i < 120; ++i) tags += Tag("r" + std::to_string(i), 132, 2, i * 4, "REAL") + ",";  // 480 bytes
  for (int i = 0; i < 20; ++i) tags += Tag("w" + std::to_string(i), 132, 2, 520 + i * 7, "WORD") + ",";  // gaps
  tags += Tag("str", 132, 1, 10, "STRING", 8) + ",";
  tags += Tag("bigstr", 132, 2, 700, "STRING", 250) + ",";  // more than one telegram at PDU 240
  tags += Tag("wstr", 132, 2, 960, "WSTRING", 4) + ",";
  tags += Tag("mint", 131, 0, 10, "INT") + "," + Tag("ibyte", 6, 0, 3, "BYTE") + "," + Tag("qword", 7, 0, 1, "WORD") + ",";
  tags += Tag("timer", 31, 0, 2, "WORD", 2) + "," + Tag("counter", 30, 0, 3, "WORD", 2) + ",";
  tags += Tag("nan", 132, 2, 0, "DATE_AND_TIME", 8);           // undecodable bytes
  return tags;
}

// Every kind of tag a device may hold, good and bad.
std::string MixedTags() {
  std::string tags = ServedTags() + ",";
  tags += Tag("nodb", 132, 9, 0, "INT") + ",";                 // a data block the CPU lacks
  tags += Tag("pastdb", 132, 1, 300, "INT") + ",";             // beyond its data block
  tags += Tag("overend", 132, 2, 998, "DINT") + ",";           // runs over its data block's end
  tags += Tag("pastm", 131, 0, 5000, "BYTE") + ",";            // beyond the flags
  tags += Tag("unread", 129, 0, 0, "INT") + ",";               // an area that is accepted, never read
  tags += Tag("negative", 132, 1, 0, "BYTE", -1);              // a byte count no read can take
  return tags;
}

TEST_F(PackedPollTest, PackedPollsPublishAndReportExactlyWhatItemPollsDo) {
  const std::string tags = MixedTags();
  const Outcome item = PollOnce(tags, "");
  ASSERT_GT(item.values.size(), 140u);
  for (const char* failing : {"nodb", "pastdb", "overend", "pastm", "unread", "negative"})
    EXPECT_EQ(item.values.count(failing), 0u) << failing;
  EXPECT_GE(item.errors.size(), 6u);
  for (int pdu : {240, 480, 960}) {
    SCOPED_TRACE(pdu);
    const Outcome itemAtPdu = PollOnce(tags, R"(,"pdu":)" + std::to_string(pdu));
    const Outcome packed = PollOnce(tags, R"(,"readPlan":"packed","pdu":)" + std::to_string(pdu));
    EXPECT_EQ(itemAtPdu.values, item.values);
    EXPECT_EQ(itemAtPdu.errors, item.errors);
    EXPECT_EQ(packed.values, item.values);
    EXPECT_EQ(packed.errors, item.errors);
    EXPECT_LT(packed.reads * 4, item.reads) << packed.reads << " packed against " << item.reads;
  }
}

// A device that asks for more jobs than the CPU grants keeps to the grant, and its polls publish and
// report exactly what polls one telegram at a time do, in as many telegrams.
TEST_F(PackedPollTest, APipelinedPollKeepsToTheGrantAndPublishesWhatAPollOneAtATimeDoes) {
  for (const std::string plan : {"item", "packed"}) {
    SCOPED_TRACE(plan);
    const std::string settings = R"(,"readPlan":")" + plan + R"(","pdu":240)";
    const Outcome one = PollOnce(MixedTags(), settings);
    const Outcome many = PollOnce(MixedTags(), settings + R"(,"maxJobs":16)");
    EXPECT_EQ(many.values, one.values);
    EXPECT_EQ(many.errors, one.errors);
    EXPECT_EQ(many.reads, one.reads);
    const s7sim::Stats stats = sim_->GetStats();
    EXPECT_EQ(stats.jobs_refused, 0u);
    EXPECT_GE(stats.max_in_flight, 2u) << "the telegrams went out one at a time";
    EXPECT_LE(stats.max_in_flight, 4u);
  }
}

TEST_F(PackedPollTest, AnUnknownAreaFailsThePackedRunAsItFailsTheItemRun) {
  const std::string tags = Tag("good", 132, 1, 0, "BYTE") + "," + Tag("x", 99, 0, 0, "INT");
  const Outcome item = PollOnce(tags, "", "error", "uid=d1,key=");
  const Outcome packed = PollOnce(tags, R"(,"readPlan":"packed")", "error", "uid=d1,key=");
  EXPECT_TRUE(item.values.empty());
  EXPECT_EQ(item.errors.size(), 1u);
  EXPECT_EQ(packed.errors, item.errors);
  EXPECT_EQ(packed.reads, 0u);
}

// s7-driver check counts the read telegrams one poll sends, in each mode and at each PDU size, for
// everything but what the CPU itself refuses (a packed poll reads that again item by item).
TEST_F(PackedPollTest, CheckCountsTheTelegramsAPollSends) {
  const std::string tags = ServedTags() + "," + Tag("unread", 129, 0, 0, "INT") + "," + Tag("negative", 132, 1, 0, "BYTE", -1) +
                           "," + Tag("pastfield", 131, 0, 3000000, "BYTE");
  for (int pdu : {240, 480, 960}) {
    for (const char* plan : {"item", "packed"}) {
      SCOPED_TRACE(std::to_string(pdu) + " " + plan);
      const std::string settings = base::Sprintf(R"(,"readPlan":"%s","pdu":%d)", plan, pdu);
      const Outcome poll = PollOnce(tags, settings);
      const auto found = check::CheckDocument(Document(tags, settings));
      ASSERT_TRUE(found.ok()) << found.error().Text();
      ASSERT_EQ(found->size(), 1u);
      const check::Telegrams& counted = found->front().telegrams;
      EXPECT_GT(poll.reads, 0u);
      EXPECT_EQ(std::string(plan) == "item" ? counted.item : counted.packed, static_cast<int64_t>(poll.reads));
    }
  }
}

// Read telegrams of more than one item the CPU has received (its last 1024 telegrams).
size_t MultiItemReads(const s7sim::Server& sim) {
  size_t n = 0;
  for (const auto& t : sim.Requests())
    if (t.size() > 18 && t[7] == 0x32 && t[8] == 0x01 && t[17] == 0x04 && t[18] > 1) ++n;
  return n;
}

// A PLC that refuses the multi-variable telegram as such: the connection reads item by item from
// then on, and every poll still publishes every value.
TEST_F(PackedPollTest, APlcRefusingMultiVariableReadsFallsBackToItemReadsForGood) {
  const std::string tags = Tag("r", 132, 2, 0, "REAL") + "," + Tag("m", 131, 0, 10, "INT") + "," +
                           Tag("i", 6, 0, 3, "BYTE") + "," + Tag("q", 7, 0, 1, "WORD");
  const Outcome item = PollOnce(tags, "");
  sim_->ClearRequests();
  // The CPU refuses the first read telegram after the restart as a whole: the packed one.
  sim_->AddFault({.on = s7sim::Exchange::kRead, .answer = s7sim::Answer::kErrorCode, .error = 0x8104, .times = 1});
  const Outcome fallback = PollOnce(tags, R"(,"readPlan":"packed")");
  EXPECT_EQ(fallback.values, item.values);
  EXPECT_EQ(fallback.errors, item.errors);
  EXPECT_EQ(fallback.reads, item.reads + 1);  // the refused telegram, then one read per item
  EXPECT_EQ(MultiItemReads(*sim_), 1u);

  // Later runs on the same connection do not try again.
  app_.Clear();
  ASSERT_FALSE(driver_.Start(app_, Bytes(Document(tags, R"(,"readPlan":"packed")", 0.05))));
  ASSERT_TRUE(app_.WaitPoints(1));
  sim_->ClearRequests();
  sim_->AddFault({.on = s7sim::Exchange::kRead, .answer = s7sim::Answer::kErrorCode, .error = 0x8104, .times = 1});
  ASSERT_TRUE(app_.WaitPoints(4));
  EXPECT_EQ(MultiItemReads(*sim_), 1u);
  for (const auto& p : app_.Points()) EXPECT_EQ(p.Fields_.size(), 4u);
}

}  // namespace
