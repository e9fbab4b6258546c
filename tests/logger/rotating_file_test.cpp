/*
 * Drives the rotating log file with a clock the tests set by hand and checks the names, contents
 * and link it leaves in a temporary directory. Opts hands out a clock that reads now_, so moving
 * now_ is enough to bring on a new period at the next Write or Open, with no waiting. File names
 * carry local time, which is why SetUp fixes the time zone before anything is opened. Tests that
 * plant files of an earlier run create the log directory themselves, since otherwise Open is the
 * first to make it.
 */
#include "logger/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2024-03-03 14:05:30 on the wall clock of UTC+8, where these tests run.
system_clock::time_point At(int hour, int minute, int second = 30) {
  const int64_t base = 1709445600;  // 2024-03-03 06:00:00 UTC = 14:00 local
  // Hours count from 14, so At(15, 0, 0) is base + 3600. The default of 30 seconds keeps a time
  // clear of the minute's edges.
  return system_clock::time_point(seconds(base + (hour - 14) * 3600 + minute * 60 + second));
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX zone strings count westward, so CST-8 is eight hours ahead of UTC. The setting
    // outlives the test, as it belongs to the process.
    setenv("TZ", "CST-8", 1);
    tzset();
    char tmpl[] = "/tmp/rotating-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The logs directory does not exist yet; opening the file has to create it.
    base_ = dir_ + "/logs/app.log";
    now_ = At(14, 5);
  }
  void TearDown() override { fs::remove_all(dir_); }

  logger::RotationOptions Opts() {
    logger::RotationOptions o;
    o.OutputFile = base_;
    // Reads now_ at each call instead of copying it, so the options and a file opened from them
    // must not be used after the fixture is gone.
    o.clock = [this] { return now_; };
    return o;
  }

  // Gives null after recording the failure, which does not stop the test by itself.
  std::unique_ptr<logger::RotatingFile> Open(const logger::RotationOptions& o) {
    auto f = logger::RotatingFile::Open(o);
    EXPECT_TRUE(f.ok()) << f.error().Text();
    return f.ok() ? std::move(*f) : nullptr;
  }

  // The names in the log directory, without the directory.
  std::set<std::string> Files() {
    std::set<std::string> out;
    // The link is an entry like the others, so the expected sets include "app.log".
    for (const auto& e : fs::directory_iterator(dir_ + "/logs")) out.insert(e.path().filename().string());
    return out;
  }

  std::string Content(const std::string& name) {
    std::ifstream in(dir_ + "/logs/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The target as stored in the link, not resolved: the tests expect a bare file name, relative to
  // the link's own directory.
  std::string LinkTarget() { return fs::read_symlink(base_).string(); }

  // A file of an earlier run, last written at the given time.
  void OldFile(const std::string& name, system_clock::time_point mtime) {
    std::ofstream(dir_ + "/logs/" + name) << "old\n";
    const auto secs = std::chrono::duration_cast<seconds>(mtime.time_since_epoch()).count();
    // Access time, then modification time. They are set after the write, which would otherwise
    // leave the real present as the file's time.
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/logs/" + name).c_str(), times, 0), 0);
  }

  std::string dir_, base_;
  system_clock::time_point now_;
};

TEST_F(RotatingFileTest, NamesFollowTheLocalPeriodStart) {
  struct Case {
    int64_t rotation;
    system_clock::time_point at;
    const char* suffix;
  };
  // Rotation is in minutes; 0 and -5 both act as one minute. With 15, 14:16 falls in the period
  // from 14:15. With 24 * 60 the period starts at local midnight; counting days in UTC would give
  // 0800 instead of 0000.
  const Case cases[] = {
      {0, At(14, 5), "202403031405"},  {0, At(14, 6, 0), "202403031406"}, {60, At(14, 5), "202403031400"},
      {60, At(14, 59, 59), "202403031400"}, {60, At(15, 0, 0), "202403031500"}, {15, At(14, 16), "202403031415"},
      {24 * 60, At(14, 5), "202403030000"}, {-5, At(14, 7), "202403031407"},
  };
  for (const auto& c : cases) {
    auto o = Opts();
    o.RotationTime = c.rotation;
    now_ = c.at;
    auto f = Open(o);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->CurrentName(), base_ + "." + c.suffix) << c.rotation;
    EXPECT_EQ(LinkTarget(), std::string("app.log.") + c.suffix);
  }
}

TEST_F(RotatingFileTest, NewPeriodStartsANewFileAndMovesTheLink) {
  auto f = Open(Opts());
  ASSERT_FALSE(f->Write("a\n"));
  // The clock starts at 14:05:30, so this step stays within the minute and the next one leaves it.
  now_ += seconds(20);  // 14:05:50, same minute
  ASSERT_FALSE(f->Write("b\n"));
  now_ += seconds(20);  // 14:06:10
  ASSERT_FALSE(f->Write("c\n"));
  EXPECT_EQ(Content("app.log.202403031405"), "a\nb\n");
  EXPECT_EQ(Content("app.log.202403031406"), "c\n");
  EXPECT_EQ(LinkTarget(), "app.log.202403031406");
  EXPECT_EQ(Content("app.log"), "c\n");  // through the link
}

TEST_F(RotatingFileTest, SizeLimitContinuesWithNumberedSuffixes) {
  auto o = Opts();
  o.RotationSize = 10;
  auto f = Open(o);
  // With a limit of 10, the first file holds 6 bytes before the second line and 12 after it, so
  // "abc" opens .1. That has 4 bytes when the 11-byte line arrives and ends at 15, so "x" opens
  // .2. A file can thus pass the limit by its last line, and no line is split.
  for (const char* line : {"12345\n", "12345\n", "abc\n", "defghijklm\n", "x\n"}) ASSERT_FALSE(f->Write(line));
  EXPECT_EQ(Content("app.log.202403031405"), "12345\n12345\n");  // checked before each write
  EXPECT_EQ(Content("app.log.202403031405.1"), "abc\ndefghijklm\n");
  EXPECT_EQ(Content("app.log.202403031405.2"), "x\n");
  EXPECT_EQ(LinkTarget(), "app.log.202403031405.2");

  // A restart in the same period goes on in the first file with room.
  f.reset();
  // The first two files hold 12 and 15 bytes and are full; .2 holds 2 and takes the next line.
  f = Open(o);
  EXPECT_EQ(f->CurrentName(), base_ + ".202403031405.2");

  // A new period starts without a suffix.
  now_ = At(14, 6);
  ASSERT_FALSE(f->Write("y\n"));
  EXPECT_EQ(f->CurrentName(), base_ + ".202403031406");
}

TEST_F(RotatingFileTest, RotationCountKeepsTheNewestFiles) {
  fs::create_directories(dir_ + "/logs");
  // This file and the next share one modification time, so only their names tell which is newer.
  OldFile("app.log.202403031300", now_);
  OldFile("app.log.202403031301.1", now_);
  // The three foreign files are a month old and must still survive: a name needs this log's base
  // and a full twelve-digit stamp to be a candidate for removal.
  OldFile("app.log.bak", now_ - std::chrono::hours(24 * 30));           // not ours
  OldFile("app.log.20240303", now_ - std::chrono::hours(24 * 30));       // not ours
  OldFile("other.log.202403031300", now_ - std::chrono::hours(24 * 30));  // not ours
  auto o = Opts();
  o.RotationCount = 2;
  auto f = Open(o);
  // The file just opened counts towards the two, which leaves room for one old file, 1301.1; the
  // link does not count.
  EXPECT_EQ(Files(), (std::set<std::string>{"app.log", "app.log.202403031301.1", "app.log.202403031405", "app.log.bak",
                                            "app.log.20240303", "other.log.202403031300"}));
  now_ = At(14, 6);
  ASSERT_FALSE(f->Write("x\n"));
  now_ = At(14, 7);
  ASSERT_FALSE(f->Write("y\n"));
  // Each new period pushed out the oldest file left: first 1301.1, then 1405.
  EXPECT_EQ(Files(), (std::set<std::string>{"app.log", "app.log.202403031406", "app.log.202403031407", "app.log.bak",
                                            "app.log.20240303", "other.log.202403031300"}));
}

TEST_F(RotatingFileTest, MaxAgeRemovesOlderFiles) {
  struct Case {
    int64_t maxAge;
    std::set<std::string> kept;
  };
  // Ages are in minutes: 60 keeps the file 30 minutes old and drops the one of 125. Zero stands
  // for a default of seven days, between the files of six and eight days, and -1 removes nothing.
  const Case cases[] = {
      {60, {"app.log.202403031330"}},
      {0, {"app.log.202403031330", "app.log.202403031200", "app.log.202402260000"}},  // seven days
      {-1, {"app.log.202403031330", "app.log.202403031200", "app.log.202402260000", "app.log.202402250000"}},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty directory, since the case before has already removed files.
    fs::remove_all(dir_ + "/logs");
    fs::create_directories(dir_ + "/logs");
    OldFile("app.log.202403031330", now_ - minutes(30));
    OldFile("app.log.202403031200", now_ - minutes(125));
    OldFile("app.log.202402260000", now_ - std::chrono::hours(24 * 6));
    OldFile("app.log.202402250000", now_ - std::chrono::hours(24 * 8));
    auto o = Opts();
    o.MaxAge = c.maxAge;
    auto f = Open(o);
    std::set<std::string> want = c.kept;
    // Opening adds the current file and the link in every case.
    want.insert({"app.log", "app.log.202403031405"});
    EXPECT_EQ(Files(), want) << c.maxAge;
  }
}

TEST_F(RotatingFileTest, ConflictingOptionsAndUnusablePathsFailTheSetup) {
  auto o = Opts();
  o.MaxAge = 60;
  o.RotationCount = 5;
  auto f = logger::RotatingFile::Open(o);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "options MaxAge and RotationCount cannot be both set");
  // The refusal comes before the log directory is created.
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));

  std::ofstream(dir_ + "/plain") << "x";
  // Fresh options drop the conflicting pair, so what fails next is the path alone.
  o = Opts();
  o.OutputFile = dir_ + "/plain/app.log";  // a file where the directory should be
  EXPECT_FALSE(logger::RotatingFile::Open(o).ok());
  // The trailing slash leaves no file name to add a period to.
  o.OutputFile = dir_ + "/logs/";
  f = logger::RotatingFile::Open(o);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "log file \"" + dir_ + "/logs/\" names a directory");
}

TEST_F(RotatingFileTest, SinkFallsBackToStandardErrorWhenTheFileIsGone) {
  auto sink = logger::NewRotatingFileSink(Opts());
  ASSERT_TRUE(sink.ok());
  spdlog::logger sinkLog("t", *sink);
  sinkLog.set_pattern("%v");
  sinkLog.info("one");
  // A file already open can still be written after its name is removed, so this alone would not
  // make the next write fail; the clock has to reach a new period too.
  fs::remove_all(dir_ + "/logs");
  // A plain file in the directory's place keeps the sink from simply creating the directory again.
  std::ofstream(dir_ + "/logs") << "now a file";  // the next period cannot be opened
  now_ = At(14, 6);
  testing::internal::CaptureStderr();
  sinkLog.info("two");
  const std::string err = testing::internal::GetCapturedStderr();
  // The entry that could not go to the file is not lost, and the logging call returns normally.
  EXPECT_NE(err.find("two\n"), std::string::npos) << err;
}

}  // namespace
