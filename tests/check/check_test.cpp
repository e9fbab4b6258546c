// s7-driver check over a table of documents: what it prints (as JSON) and its exit status for a
// usable document, for each kind of refusal, and for documents a start refuses whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check/command.h"
#include "sdk/driver/config.h"

namespace {

// Builds one tag as JSON text by plain joining, so id and type must need no escaping. An amount
// left out is written as 0, which the STRING refusal case relies on.
std::string Tag(const std::string& id, int area, int db, int start, const std::string& type, int amount = 0) {
  return R"({"id":")" + id + R"(","area":)" + std::to_string(area) + R"(,"dBNumber":)" + std::to_string(db) +
         R"(,"start":)" + std::to_string(start) + R"(,"dataType":")" + type + R"(","amount":)" + std::to_string(amount) + "}";
}

// One model of two devices on one PLC; `settings` goes into the model's settings.
std::string Document(const std::string& tags, const std::string& settings = "", const std::string& ip = "10.0.0.1") {
  // The extra settings follow "slot":1 directly, so a non-empty string has to begin with a comma.
  // Both devices fall under the same settings and tags, hence one refusal is reported twice.
  return R"({"tables":[{"id":"m","device":{"settings":{"ip":")" + ip + R"(","slot":1)" + settings +
         R"(},"tags":[)" + tags + R"(]},"devices":[{"id":"d1"},{"id":"d2"}]}]})";
}

// Each check writes the document to a temporary file, runs the command in-process on it and leaves
// both output texts in out_ and err_ for the test to examine.
class CheckCommand : public testing::Test {
 protected:
  void SetUp() override { path_ = testing::TempDir() + "check_test_doc.json"; }
  // Removing a path that does not exist is no error, so tests that never write the document can
  // use this too.
  void TearDown() override { std::filesystem::remove(path_); }

  int Check(const std::string& document, std::vector<std::string> args = {"--json"}) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Run opens it.
    std::ofstream(path_, std::ios::binary) << document;
    args.insert(args.begin(), path_);
    // Cleared so that a second call in the same test cannot match text left by the first.
    out_.clear();
    err_.clear();
    return check::Run(args, out_, err_);
  }

  std::string path_, out_, err_;
};

struct RefusalCase {
  const char* name;
  std::string tags;
  std::string settings;
  const char* kind;
  const char* tag;   // empty: the device as a whole
  const char* text;  // a part of the text
  // Telegrams expected per poll in item mode, counted although the document is refused. The good
  // tag alone gives 1; an unknown type or a missing amount gives 2, as that tag is still counted;
  // an unknown area gives 0 because it fails the whole read.
  int64_t itemTelegrams;
  std::string ip = "10.0.0.1";
};

TEST_F(CheckCommand, EachRefusalIsNamedWithItsKindAndTheDocumentExitsOne) {
  const std::string good = Tag("good", 132, 1, 0, "INT");
  const std::vector<RefusalCase> cases = {
      {"unknown area", good + "," + Tag("x", 99, 0, 0, "INT"), "", "area", "x", "every read of the device fails", 0},
      {"area never read", good + "," + Tag("x", 129, 0, 0, "INT"), "", "area", "x", "never read", 1},
      {"byte count", good + "," + Tag("x", 132, 1, 0, "BYTE", 70000), "", "address", "x", "70000", 1},
      {"start past the address field", good + "," + Tag("x", 131, 0, 3000000, "INT"), "", "address", "x", "start", 1},
      {"data block number", good + "," + Tag("x", 132, 70000, 0, "INT"), "", "address", "x", "70000", 1},
      {"unknown type", good + "," + Tag("x", 132, 1, 2, "real"), "", "type", "x", R"("real")", 2},
      {"string without amount", good + "," + Tag("x", 132, 1, 10, "STRING"), "", "amount", "x", "STRING", 2},
      {"rack", good, R"(,"rack":9)", "connection", "", "rack", 1},
      {"no ip", good, "", "connection", "", "no ip", 1, ""},
      {"port past 65535", good, "", "connection", "", R"(dial tcp 10.0.0.1:70000: invalid port "70000")", 1,
       "10.0.0.1:70000"},
      {"IPv6 without brackets", good, "", "connection", "", "too many colons", 1, "fe80::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Check(Document(c.tags, c.settings, c.ip)), check::kRefused) << out_ << err_;
    const auto found = nlohmann::json::parse(out_);
    ASSERT_EQ(found["devices"].size(), 2u);
    EXPECT_EQ(found["refusals"], 2);  // once for each device
    const auto& device = found["devices"][0];
    ASSERT_EQ(device["refusals"].size(), 1u) << device.dump();
    const auto& refusal = device["refusals"][0];
    EXPECT_EQ(refusal["kind"], c.kind);
    EXPECT_EQ(refusal["tag"], c.tag);
    EXPECT_NE(refusal["text"].get<std::string>().find(c.text), std::string::npos) << refusal.dump();
    EXPECT_EQ(device["telegrams"]["item"], c.itemTelegrams);
    // The same refusal as people read it, and the totals.
    ASSERT_EQ(Check(Document(c.tags, c.settings, c.ip), {}), check::kRefused);
    // *c.tag looks at the first character: with a tag the line reads "[area] x: ", and for a
    // refusal of the whole device the tag part is left out.
    EXPECT_NE(out_.find("    [" + std::string(c.kind) + "] " + (*c.tag ? std::string(c.tag) + ": " : "")), std::string::npos)
        << out_;
    EXPECT_NE(out_.find("2 device(s) on 1 connection(s): 2 refusal(s) in 2 device(s)\n"), std::string::npos) << out_;
  }
}

TEST_F(CheckCommand, AUsableDocumentShowsConnectionTagsAndTelegramsPerModeAndExitsZero) {
  // 1000 bytes of a data block, 300 timer cells (600 bytes on the wire) and a flag word.
  const std::string tags = Tag("block", 132, 1, 0, "BYTE", 1000) + "," + Tag("timers", 31, 0, 0, "WORD", 300) + "," +
                           Tag("flags", 131, 0, 10, "INT") + "," + Tag("b0", 132, 1, 0, "BOOL") + "," +
                           Tag("b1", 132, 1, 0, "BOOL") + "," + Tag("name", 132, 2, 0, "STRING", 20);
  // At PDU 240 a telegram carries 222 bytes or 111 cells, so 1000 bytes take 5 and 300 timers take
  // 3; the flag word, the shared BOOL byte and the string add 1 each, 11 in all. At 480 the limits
  // are 462 and 231, giving 3 + 2 + 3 = 8.
  struct Case {
    int pdu;
    int64_t item, packed;
  };
  // Item: each item cut into telegrams of PDU - 18 bytes (cells: half as many). BOOLs on one byte
  // share an item.
  for (const Case& c : {Case{240, 5 + 3 + 1 + 1 + 1, 8}, Case{480, 3 + 2 + 1 + 1 + 1, 4}, Case{960, 2 + 1 + 1 + 1 + 1, 2}}) {
    SCOPED_TRACE(c.pdu);
    ASSERT_EQ(Check(Document(tags, R"(,"pdu":)" + std::to_string(c.pdu))), check::kUsable) << out_ << err_;
    const auto found = nlohmann::json::parse(out_);
    EXPECT_EQ(found["refusals"], 0);
    for (const auto& device : found["devices"]) {
      // Both devices have the same ip and slot and therefore the same key, which is why sharedBy
      // is 2.
      EXPECT_EQ(device["key"], "10.0.0.1$0$1");
      EXPECT_EQ(device["sharedBy"], 2);
      EXPECT_EQ(device["pdu"], c.pdu);
      EXPECT_EQ(device["readPlan"], "item");
      EXPECT_EQ(device["tags"].size(), 6u);
      // No refusals is written as null, not as an empty array.
      EXPECT_TRUE(device["refusals"].is_null());
      EXPECT_EQ(device["telegrams"]["item"], c.item);
      EXPECT_EQ(device["telegrams"]["packed"], c.packed);
    }
  }
  // The same in text, with the totals.
  ASSERT_EQ(Check(Document(tags), {}), check::kUsable);
  // Without a pdu setting the text must match the 480 row above: item 8, packed 4.
  EXPECT_NE(out_.find("connection 10.0.0.1$0$1, shared by 2 device(s); read plan item, PDU 480"), std::string::npos) << out_;
  EXPECT_NE(out_.find("telegrams per poll: item 8, packed 4"), std::string::npos) << out_;
  EXPECT_NE(out_.find("name    area 132 DB2.0"), std::string::npos) << out_;
  EXPECT_NE(out_.find("2 device(s) on 1 connection(s): usable"), std::string::npos) << out_;
}

TEST_F(CheckCommand, ADocumentAStartRefusesWholeExitsTwoWithTheStartsError) {
  struct Case {
    const char* name;
    std::string document;
    const char* error;
  };
  // Empty error text is found in any string, so the first row asks only that an error is present;
  // its wording is left open.
  const std::vector<Case> cases = {
      {"not JSON", "{\"tables\":[", ""},
      {"a value of the wrong type", Document(Tag("t", 132, 1, 0, "INT"), R"(,"interval":"5")"), "interval"},
      {"no models", R"({"tables":[]})", "模型数组长度为0"},
      {"read mode", Document(Tag("t", 132, 1, 0, "INT"), R"(,"readPlan":"fast")"), "readPlan=fast"},
      {"PDU size", Document(Tag("t", 132, 1, 0, "INT"), R"(,"pdu":100)"), "pdu=100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Check(c.document), check::kUnreadable) << out_;
    const auto found = nlohmann::json::parse(out_);
    EXPECT_NE(found["error"].get<std::string>().find(c.error), std::string::npos) << out_;
    ASSERT_EQ(Check(c.document, {}), check::kUnreadable);
    // rfind from position 0 tests for a prefix. In text mode the error goes to err_, behind the
    // path, whereas --json puts it into out_.
    EXPECT_EQ(err_.rfind(path_ + ": ", 0), 0u) << err_;
  }
}

TEST_F(CheckCommand, AMissingFileOrWrongArgumentsExitTwoWithoutFindings) {
  std::string out, err;
  EXPECT_EQ(check::Run({"/nonexistent/doc.json"}, out, err), check::kUnreadable);
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a.json", "b.json"}, {"a.json", "--fast"},
                                                {"a.json", "--config"}}) {
    out.clear();
    err.clear();
    EXPECT_EQ(check::Run(args, out, err), check::kUnreadable);
    EXPECT_TRUE(out.empty());
    EXPECT_NE(err.find(check::kUsage), std::string::npos) << err;
  }
}

TEST_F(CheckCommand, TheSettingsFileGivesTheReadModeAndPduADocumentLeavesOpen) {
  // Loading settings can change this process-wide configuration. The copy is put back at the end,
  // or packed and 240 could leak into tests that expect item and 480.
  const sdk::driver::Config before = sdk::driver::C;
  const std::string dir = testing::TempDir() + "check_test_etc";
  std::filesystem::create_directories(dir);
  // Both values differ from the item and 480 seen without a settings file, so a match proves that
  // they were read.
  std::ofstream(dir + "/config.yaml") << "s7:\n  readPlan: packed\n  pdu: 240\n";
  ASSERT_EQ(Check(Document(Tag("t", 132, 1, 0, "INT")), {"--json", "--config", dir}), check::kUsable) << out_ << err_;
  const auto device = nlohmann::json::parse(out_)["devices"][0];
  EXPECT_EQ(device["readPlan"], "packed");
  EXPECT_EQ(device["pdu"], 240);
  EXPECT_EQ(Check(Document(Tag("t", 132, 1, 0, "INT")), {"--config", dir + "/missing"}), check::kUnreadable);
  EXPECT_NE(err_.find("读取配置错误"), std::string::npos) << err_;
  std::filesystem::remove_all(dir);
  sdk::driver::C = before;
}

}  // namespace
