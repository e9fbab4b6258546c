// The spool against its SQLite file: order, bounds, a torn tail, a damaged file, reopening. Each
// test works in a directory of its own under the system's temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/local_time.h"
#include "sdk/conn/mq/spool.h"
#include "sdk/metrics/registry.h"

namespace sdk::conn::mq {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("spool_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    cfg_.Dir = dir_.string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Spool> Open() {
    auto spool = Spool::Open(cfg_);
    EXPECT_TRUE(spool.ok()) << spool.error().Text();
    return spool.ok() ? std::move(*spool) : nullptr;
  }
  // A data point numbered from the spool's first free sequence number on.
  Pending Point(Spool& spool, const std::string& payload) {
    Pending p{ctx::Background(), {"data", "p1", "t1", "d1"}, payload};
    p.seq = spool.FirstSeq() + next_++;
    p.at = base::NowMillis();
    return p;
  }
  static std::vector<std::string> TakeAll(Spool& spool) {
    std::vector<std::string> out;
    while (spool.Waiting()) {
      auto p = spool.Take();
      if (!p) break;
      out.push_back(p->payload);
    }
    return out;
  }
  static double Dropped() { return metrics::Default().AddCounter("s7_mq_spool_dropped_total", "").With().Value(); }

  fs::path dir_;
  SpoolConfig cfg_;
  uint64_t next_ = 0;
};

TEST_F(SpoolTest, WhatTheBrokerDidNotTakeIsSentAgainAfterAReopenInOrder) {
  {
    auto spool = Open();
    for (const char* payload : {"a", "b", "c", "d", "e"}) {
      Pending p = Point(*spool, payload);
      ASSERT_TRUE(spool->Append(p).ok());
    }
    auto a = spool->Take();
    auto b = spool->Take();
    ASSERT_TRUE(a && b);
    spool->Acked(a->seq);  // "b" is in flight when the process ends
    spool->Maintain();
    EXPECT_EQ(spool->Rows(), 4u);
  }
  auto spool = Open();
  EXPECT_EQ(spool->Rows(), 4u);
  EXPECT_EQ(TakeAll(*spool), (std::vector<std::string>{"b", "c", "d", "e"}));
}

TEST_F(SpoolTest, TopicPartsExchangeAndTimeComeBackAsWritten) {
  Pending written{ctx::WithValue(ctx::Background(), "exchange", "plant"), {"data", "p.1", "t/1", "", "d1"}, "{}"};
  {
    auto spool = Open();
    written.seq = spool->FirstSeq();
    written.at = base::NowMillis() - 1234;
    ASSERT_TRUE(spool->Append(written).ok());
  }
  auto spool = Open();
  auto read = spool->Take();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->topic, written.topic);
  ASSERT_NE(read->ctx.Value("exchange"), nullptr);
  EXPECT_EQ(*read->ctx.Value("exchange"), "plant");
  EXPECT_EQ(read->at, written.at);
  EXPECT_EQ(read->seq, written.seq);
  EXPECT_GT(spool->FirstSeq(), written.seq);  // numbers are never given twice
}

// One written late (in flight when the connection went) takes its place by its number: it is owed,
// never read back while this process lives, and sent first after a restart.
TEST_F(SpoolTest, OneWrittenWhileInFlightIsOwedAndComesFirstAfterARestart) {
  {
    auto spool = Open();
    Pending inFlight = Point(*spool, "in flight");
    Pending later = Point(*spool, "later");
    ASSERT_TRUE(spool->Append(later).ok());
    ASSERT_FALSE(spool->Owe(inFlight));
    EXPECT_EQ(spool->Rows(), 2u);
    EXPECT_EQ(TakeAll(*spool), (std::vector<std::string>{"later"}));
  }
  auto spool = Open();
  EXPECT_EQ(TakeAll(*spool), (std::vector<std::string>{"in flight", "later"}));
}

TEST_F(SpoolTest, AckedRowsAreDeletedAndNeverComeBack) {
  {
    auto spool = Open();
    Pending owed = Point(*spool, "owed");
    ASSERT_FALSE(spool->Owe(owed));
    for (const char* payload : {"x", "y"}) {
      Pending p = Point(*spool, payload);
      ASSERT_TRUE(spool->Append(p).ok());
    }
    auto x = spool->Take();
    spool->Acked(owed.seq);
    spool->Acked(x->seq);
    spool->Maintain();
    EXPECT_EQ(spool->Rows(), 1u);
  }
  auto spool = Open();
  EXPECT_EQ(TakeAll(*spool), (std::vector<std::string>{"y"}));
}

TEST_F(SpoolTest, AFullSpoolDropsItsOldestAndCountsThem) {
  struct Case {
    const char* what;
    uint64_t bytes;
    uint64_t maxAge;
    int64_t ageOfFirstTwo;  // ms
    std::vector<std::string> kept;
    std::size_t dropped;
  };
  // Each row costs its payload and the topic "data\0p1\0t1\0d1\0", 15 bytes.
  const Case cases[] = {
      {"within the bounds", 1000, 0, 0, {"a", "b", "c", "d"}, 0},
      {"byte bound", 3 * 16, 0, 0, {"b", "c", "d"}, 1},
      {"age bound", 1000, 60, 61'000, {"c", "d"}, 2},
      {"no age limit", 1000, 0, 86'400'000, {"a", "b", "c", "d"}, 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    cfg_.Bytes = c.bytes;
    cfg_.MaxAge = c.maxAge;
    auto spool = Open();
    const double before = Dropped();
    std::size_t dropped = 0;
    for (const char* payload : {"a", "b", "c", "d"}) {
      Pending p = Point(*spool, payload);
      if (p.payload == "a" || p.payload == "b") p.at -= c.ageOfFirstTwo;
      auto r = spool->Append(p);
      ASSERT_TRUE(r.ok()) << c.what;
      dropped += *r;
    }
    dropped += spool->Maintain();
    EXPECT_EQ(dropped, c.dropped) << c.what;
    EXPECT_EQ(Dropped() - before, static_cast<double>(c.dropped)) << c.what;
    EXPECT_LE(spool->Bytes(), c.bytes) << c.what;
    EXPECT_EQ(TakeAll(*spool), c.kept) << c.what;
  }
}

// A machine that stops while an append is written leaves half a frame at the end of the log:
// everything before it comes back, the torn append never does.
TEST_F(SpoolTest, ATornLastAppendIsCutAndEverythingBeforeItComesBack) {
  cfg_.Sync = 3600;  // nothing is checkpointed: the appends live in the log
  const fs::path copy = dir_ / "copy";
  const int appended = 20;
  {
    auto spool = Open();
    for (int i = 0; i < appended; ++i) {
      Pending p = Point(*spool, std::string(100, static_cast<char>('a' + i)));
      ASSERT_TRUE(spool->Append(p).ok());
    }
    // What the disk holds at the moment the machine stops, the process still running.
    fs::create_directories(copy);
    fs::copy_file(dir_ / "spool.db", copy / "spool.db");
    fs::copy_file(dir_ / "spool.db-wal", copy / "spool.db-wal");
  }
  const auto wal = copy / "spool.db-wal";
  const auto size = fs::file_size(wal);
  ASSERT_GT(size, 1024u);
  fs::resize_file(wal, size - 512);  // half of the last 1 KiB page

  cfg_.Dir = copy.string();
  const double before = Dropped();
  auto spool = Open();
  const std::vector<std::string> back = TakeAll(*spool);
  EXPECT_EQ(Dropped() - before, 1.0);
  ASSERT_GE(back.size(), static_cast<std::size_t>(appended - 2));
  ASSERT_LT(back.size(), static_cast<std::size_t>(appended));
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i], std::string(100, static_cast<char>('a' + i))) << i;
  }
}

TEST_F(SpoolTest, AFileThatIsNoSpoolIsMovedAsideAndANewOneStarted) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "spool.db") << std::string(4096, 'x');
  auto spool = Open();
  ASSERT_NE(spool, nullptr);
  EXPECT_FALSE(spool->Waiting());
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    aside += entry.path().filename().string().rfind("spool.db.damaged-", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(SpoolTest, ASpoolInUseIsRefusedAndLeftAlone) {
  auto first = Open();
  Pending p = Point(*first, "kept");
  ASSERT_TRUE(first->Append(p).ok());
  auto second = Spool::Open(cfg_);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Text().find("is in use by another process"), std::string::npos) << second.error().Text();
  EXPECT_EQ(TakeAll(*first), (std::vector<std::string>{"kept"}));
}

TEST_F(SpoolTest, ADirectoryThatCannotBeMadeIsRefusedNamingTheKey) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  cfg_.Dir = (dir_ / "file" / "spool").string();
  auto spool = Spool::Open(cfg_);
  ASSERT_FALSE(spool.ok());
  EXPECT_EQ(spool.error().Text().rfind("mq.spool.dir: cannot make", 0), 0u) << spool.error().Text();
}

TEST_F(SpoolTest, KeepsDataPointsAndLogRecordsOnlyWhenAsked) {
  const Pending point{ctx::Background(), {"data", "p1", "t1", "d1"}, "{}"};
  const Pending record{ctx::Background(), {"logs", "p1", "info", "t1", "d1"}, "{}"};
  {
    auto spool = Open();
    EXPECT_TRUE(spool->Keeps(point));
    EXPECT_FALSE(spool->Keeps(record));
  }
  cfg_.Logs = true;
  EXPECT_TRUE(Open()->Keeps(record));
}

TEST(SpoolConfig, AnUnusableBoundIsRefusedNamingItsKey) {
  SpoolConfig cfg;
  EXPECT_FALSE(cfg.Enabled());
  cfg.Dir = "/x";
  EXPECT_FALSE(cfg.Check());
  cfg.Bytes = 0;
  EXPECT_EQ(cfg.Check().Text().rfind("mq.spool.bytes:", 0), 0u);
  cfg.Bytes = 1;
  cfg.Sync = -1;
  EXPECT_EQ(cfg.Check().Text().rfind("mq.spool.sync:", 0), 0u);
}

}  // namespace
}  // namespace sdk::conn::mq
