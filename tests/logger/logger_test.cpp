/*
 * Checks the process-wide logger by its output: a test installs a configuration, writes entries,
 * and compares what reached standard output, standard error or a file. Settings builds the
 * configuration and Use installs it, so a setup stays in force until a later one replaces it. A
 * capture starts after Use and normally ends through CapturedStdout or CapturedStderr, which flush
 * first. The test of gathered lines reads its captures directly, because such a flush would do the
 * very work it checks.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"

namespace {

namespace fs = std::filesystem;

// The last newline adds no empty element: "a\nb\n" gives two lines and empty text none, so the
// size is the number of entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

logger::Log Settings(int64_t level, const std::string& format, const std::string& output) {
  logger::Log l;
  l.Level = level;
  l.Format = format;
  l.Output = output;
  return l;
}

// ASSERT_TRUE needs a function returning void and leaves only this one; after a failed setup the
// calling test still runs on.
void Use(const logger::Log& cfg) {
  auto r = logger::NewLogger(cfg);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  (*r)();  // the release operation is harmless to call
}

// What the logger wrote since the capture began: lines below warning wait in its output up to
// 100 ms, so it is flushed first.
std::string CapturedStdout() {
  // Ending the capture first would send the waiting lines to the real stream, and the test would
  // miss them.
  logger::Flush();
  return testing::internal::GetCapturedStdout();
}
std::string CapturedStderr() {
  logger::Flush();
  return testing::internal::GetCapturedStderr();
}

void WriteEveryLevel() {
  for (int level = logger::kFatal; level <= logger::kTrace; ++level) logger::Write(level, "entry");
}

TEST(Logger, LevelFiltersEntries) {
  // Indexed by level number, so the order matters: setting 3 wants the entries up to names[3],
  // "warning".
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // Runs past both ends of the names: -1 wants no line at all, 7 wants every level written.
  for (int setting = -1; setting <= 7; ++setting) {
    Use(Settings(setting, "text", "stdout"));
    testing::internal::CaptureStdout();
    WriteEveryLevel();
    const auto lines = Lines(CapturedStdout());
    std::vector<std::string> want;
    for (int level = logger::kFatal; level <= logger::kTrace && level <= setting; ++level)
      want.push_back(std::string("level=") + names[level] + " msg=\"entry\"");
    // Stops on a wrong count, since the loop below indexes both vectors by the same i.
    ASSERT_EQ(lines.size(), want.size()) << "setting " << setting;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
  }
  // Level 3 keeps warnings and errors, drops info and debug, through the formatting front-ends.
  Use(Settings(3, "text", "stdout"));
  testing::internal::CaptureStdout();
  logger::Infof("info %d", 1);
  logger::Debugf("debug %d", 1);
  logger::Warnf("warn %d", 1);
  // Takes values instead of a format and puts a space between them: "error" and 1 become "error
  // 1".
  logger::Errorln("error", 1);
  const auto lines = Lines(CapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=warning msg=\"warn 1\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=error msg=\"error 1\""), std::string::npos) << lines[1];
}

TEST(Logger, OnlyLowerCaseJsonGivesJsonLines) {
  // Mixes multi-byte characters with a quote, a newline, angle brackets, an ampersand and a
  // backslash, which the two formats escape differently.
  const std::string message = "温度 \"hi\"\n<tag> & \\";
  for (const char* format : {"json", "JSON", "Json", "text", ""}) {
    Use(Settings(4, format, "stdout"));
    testing::internal::CaptureStdout();
    logger::Infof("%s", message);
    const auto lines = Lines(CapturedStdout());
    ASSERT_EQ(lines.size(), 1u) << format;  // a newline in the message never splits the entry
    if (std::string(format) == "json") {
      EXPECT_NE(lines[0].find("\\u003ctag\\u003e \\u0026"), std::string::npos) << lines[0];
      auto doc = json::Parse(lines[0]);
      ASSERT_TRUE(doc.ok()) << lines[0];
      EXPECT_EQ((*doc)["level"], "info");
      EXPECT_EQ((*doc)["msg"], message);
      // Pins the order of the keys, which the parsed document cannot show.
      EXPECT_EQ(lines[0].rfind("{\"level\":\"info\",\"msg\":", 0), 0u) << lines[0];
      EXPECT_TRUE((*doc)["time"].is_string());
    } else {
      EXPECT_EQ(lines[0].rfind("time=\"", 0), 0u) << lines[0];
      // Text format escapes the quote, the newline and the backslash but leaves <, > and & as they
      // are.
      EXPECT_NE(lines[0].find(" level=info msg=\"温度 \\\"hi\\\"\\n<tag> & \\\\\""), std::string::npos) << lines[0];
    }
  }
}

TEST(Logger, OnlyTheExactNameStdoutWritesToStandardOutput) {
  struct Case {
    const char* output;
    const char* file;
    bool toStdout;
  };
  // Names that match nothing, and "file" without a file name, end up on standard error. The syslog
  // case also sets a file name, which must be ignored: the check after the loop finds no x.log.
  const Case cases[] = {
      {"stdout", "", true}, {"stderr", "", false}, {"file", "", false}, {"syslog", "x.log", false}, {"STDOUT", "", false},
  };
  for (const auto& c : cases) {
    auto cfg = Settings(4, "text", c.output);
    cfg.OutputFile = c.file;
    Use(cfg);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    logger::Infof("to %s", c.output);
    const std::string out = CapturedStdout();
    const std::string err = CapturedStderr();
    EXPECT_EQ(out.empty(), !c.toStdout) << c.output << " out=" << out << " err=" << err;
    EXPECT_EQ(err.empty(), c.toStdout) << c.output << " out=" << out << " err=" << err;
  }
  EXPECT_FALSE(fs::exists("x.log"));
}

// One system call for many lines: info lines wait for a warning (written at once, after them) or
// for the output's own flush a little later, never for an explicit one.
TEST(Logger, StandardOutputGathersLinesAndWritesWarningsAtOnce) {
  Use(Settings(4, "text", "stdout"));
  testing::internal::CaptureStdout();
  logger::Infof("gathered");
  logger::Warnf("at once");
  // Read without Flush, so the info line can only be here because the warning took it along, in
  // the order written.
  auto lines = Lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=\"gathered\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("msg=\"at once\""), std::string::npos) << lines[1];

  // An info line with nothing after it is written by the output's own flush; the second comes
  // after a quiet second, in which the flusher sleeps until a line wakes it.
  for (const std::string text : {"quiet after", "after a quiet second"}) {
    testing::internal::CaptureStdout();
    logger::Infof("%s", text);
    // Ten times the 100 ms a line may wait, which leaves room for a slow machine.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    lines = Lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 1u) << "never written: " << text;
    EXPECT_NE(lines[0].find("msg=\"" + text + "\""), std::string::npos) << lines[0];
  }
}

TEST(Logger, FileOutputWritesTheRotatingFile) {
  char tmpl[] = "/tmp/logger-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto cfg = Settings(4, "json", "file");
  cfg.OutputFile = dir + "/driver.log";
  Use(cfg);
  logger::Infof("started %d", 1);
  logger::Debugf("dropped");
  // Nothing flushes before this read: the info line has to be in the file by the time Infof
  // returns.
  std::ifstream in(dir + "/driver.log");  // through the link
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line.rfind("{\"level\":\"info\",\"msg\":\"started 1\",\"time\":", 0), 0u) << line;
  EXPECT_FALSE(std::getline(in, line));
  // Moves the logger off the file before its directory goes, so later entries have somewhere to
  // go.
  Use(Settings(4, "text", "stderr"));
  fs::remove_all(dir);
}

TEST(Logger, RotatingFileSetupErrorFailsNewLogger) {
  auto cfg = Settings(4, "text", "file");
  cfg.OutputFile = "/tmp/never-created/driver.log";
  cfg.MaxAge = 60;
  cfg.RotationCount = 5;
  // Called directly because Use would report the expected error as a failure.
  auto r = logger::NewLogger(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "options MaxAge and RotationCount cannot be both set");
  // The conflict is found before anything is created on disk.
  EXPECT_FALSE(fs::exists("/tmp/never-created"));
}

}  // namespace
