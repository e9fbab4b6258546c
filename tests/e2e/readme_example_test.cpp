// The README's example, run for real: the device of its configuration document on a simulated CPU
// holding its seed, the real s7-driver and mosquitto. The data point and the two log records it
// publishes must be the README's blocks, byte for byte but for the times, so the documentation
// cannot drift from what goes out.

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/driver_fixture.h"

namespace {

using e2e::ReadAll;

// The fenced block that follows the line "<!-- example:NAME -->" in the README, without its fences.
std::string ReadmeBlock(const std::string& name) {
  std::istringstream in(ReadAll(README));
  const std::string marker = "<!-- example:" + name + " -->";
  std::string line, block;
  while (std::getline(in, line) && line != marker) {
  }
  if (!std::getline(in, line) || line.rfind("```", 0) != 0) return "";
  while (std::getline(in, line) && line.rfind("```", 0) != 0) block += line + "\n";
  return block;
}

// Times differ from run to run: the point's milliseconds, the point's time inside a log message,
// and a log record's local time.
std::string WithoutTimes(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex(R"("time":\d{13})"), R"("time":T)");
  out = std::regex_replace(out, std::regex(R"( Time:\d+ )"), " Time:T ");
  return std::regex_replace(out, std::regex(R"("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")"), R"("time":"T")");
}

class ReadmeExample : public e2e::DriverFixture {};

TEST_F(ReadmeExample, PublishesExactlyThePointAndLogRecordsTheReadmeShows) {
  std::string document = ReadmeBlock("document");
  const std::string seed = ReadmeBlock("seed");
  ASSERT_FALSE(document.empty() || seed.empty()) << "the README lost its example blocks";
  const std::string plc = "192.168.0.10";
  ASSERT_NE(document.find(plc), std::string::npos);
  document.replace(document.find(plc), plc.size(), sim_->Address());
  ASSERT_FALSE(sim_->Seed(seed));

  Launch(document, "plant1");
  for (const char* name : {"point", "log-info", "log-error"}) {
    SCOPED_TRACE(name);
    const std::string shown = ReadmeBlock(name);
    const auto topicEnd = shown.find('\n');
    ASSERT_NE(topicEnd, std::string::npos) << "block " << name << " must be a topic line, then the payload";
    const std::string topic = shown.substr(0, topicEnd);
    const auto sent = WaitMessage(topic, [](const std::string&) { return true; });
    ASSERT_TRUE(sent) << ReadAll(dir_ + "/mqtt");
    EXPECT_EQ(WithoutTimes(*sent + "\n"), WithoutTimes(shown.substr(topicEnd + 1)));
  }
}

}  // namespace
