// What the s7-driver program does with its first argument before any settings are loaded:
// --version, help, and check, each with its exit status.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/process.h"

namespace {

using namespace std::chrono_literals;
using e2e::ReadAll;

struct Ran {
  int status = -1;
  std::string out, err;
};

class Entry : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/s7-driver-entry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs s7-driver in an empty directory, so that no settings file is found.
  Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), S7_DRIVER);
    e2e::Process p;
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    const bool spawned = p.Spawn(args, dir_ + "/out", dir_ + "/err");
    std::filesystem::current_path(cwd);
    if (!spawned) return {};
    Ran r;
    r.status = p.WaitExit(20s);
    r.out = ReadAll(dir_ + "/out");
    r.err = ReadAll(dir_ + "/err");
    return r;
  }

  std::string dir_;
};

TEST_F(Entry, VersionPrintsTheBuildsVersionAndRevisionWithoutSettings) {
  const Ran r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(std::string("s7-driver v") + S7_VERSION, 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(Entry, HelpPrintsTheFlagsThenTheEnglishTextAndExitsTwo) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const Ran r = Run({"--project", "p", flag});
    EXPECT_EQ(r.status, 2);
    const auto usage = r.err.find("--serviceId string");
    const auto english = r.err.find("s7-driver check DOC.json [--json] [--config DIR]");
    EXPECT_NE(usage, std::string::npos) << r.err;
    EXPECT_NE(english, std::string::npos) << r.err;
    EXPECT_LT(usage, english);
  }
  // An unknown flag gets the usage alone.
  const Ran r = Run({"--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown flag: --bogus"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s7-driver check"), std::string::npos) << r.err;
}

// The library's own test covers the findings; this is the program's dispatch and exit status.
TEST_F(Entry, CheckRunsWithoutSettingsAndExitsWithItsStatus) {
  const std::string good = dir_ + "/good.json", refused = dir_ + "/refused.json";
  std::ofstream(good) << R"({"tables":[{"id":"m","device":{"settings":{"ip":"10.0.0.1","slot":1},"tags":[
                           {"id":"t","area":132,"dBNumber":1,"start":0,"dataType":"STRING","amount":4}]},
                           "devices":[{"id":"d1"}]}]})";
  std::ofstream(refused) << R"({"tables":[{"id":"m","device":{"settings":{"ip":"10.0.0.1","slot":1},"tags":[
                              {"id":"t","area":132,"dBNumber":1,"start":0,"dataType":"STRING"}]},
                              "devices":[{"id":"d1"}]}]})";
  Ran r = Run({"check", good});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("device d1 (table m)"), std::string::npos) << r.out;
  // What the expansion tells the operator stays out of the JSON on standard output.
  r = Run({"check", refused, "--json"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind(R"({"devices":[{"id":"d1")", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("uid=d1,STRING,WSTRING,TIME必须配置字长度"), std::string::npos) << r.err;
  r = Run({"check", dir_ + "/missing.json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("missing.json"), std::string::npos) << r.err;
}

}  // namespace
