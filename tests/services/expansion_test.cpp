/*
 * Feeds JSON documents to the parser and on to Models2Devices, then compares the expanded devices
 * with settings, tags, amounts and error texts worked out by hand. Parse and Expand carry the
 * tests that expect success; tests of a refusal call Models2Devices or the parser directly,
 * because they need the error itself. Where a value may come from the settings file, a test
 * overwrites the process-wide sdk::driver::C.S7, which it saves beforehand and puts back after its
 * cases. The last part of the chain, the default amounts, is also checked against the byte codecs
 * that later use them.
 */
#include "services/expansion.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "json/json.h"
#include "json/writer.h"
#include "models/siemens_configs.h"
#include "sdk/driver/config.h"
#include "utils/buf2value.h"
#include "utils/layout.h"
#include "utils/value2Byte.h"

namespace {

// A parse failure is recorded but does not stop the test: ASSERT cannot be used in a function that
// returns a value. The caller then goes on with an empty document.
models::SiemensConfigs Parse(const std::string& doc) {
  auto parsed = models::ParseSiemensConfigs(doc);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Text();
  return parsed.ok() ? *parsed : models::SiemensConfigs{};
}

// Returns an empty list after recording a failure, so callers assert the size before they index
// into it. An empty list can also be a success, as for a model without devices.
std::vector<models::Device> Expand(const std::string& doc) {
  auto devices = services::Models2Devices(Parse(doc));
  EXPECT_TRUE(devices.ok()) << devices.error().Text();
  return devices.ok() ? *devices : std::vector<models::Device>{};
}

// The search resumes one character after the start of each hit, so overlapping hits count too:
// "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A missing list of models and an empty one are both accepted by the parser; it is the expansion
// that refuses them, with the same text.
TEST(Models2Devices, EmptyTablesIsAnError) {
  for (const char* doc : {R"({"tables":[]})", "{}"}) {
    auto devices = services::Models2Devices(Parse(doc));
    ASSERT_FALSE(devices.ok());
    EXPECT_EQ(devices.error().Text(), "模型数组长度为0");
  }
}

// Unlike an empty list of models, a model with an empty list of devices is valid. Stderr is
// captured because the inheritance lines go there, and here no device exists to inherit the ip.
TEST(Models2Devices, ModelWithoutDevicesContributesNothingAndLogsNothing) {
  testing::internal::CaptureStderr();
  auto devices = Expand(R"({"tables":[{"id":"m","device":{"settings":{"ip":"1.2.3.4"}},"devices":[]}]})");
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Models2Devices, EmptySettingsEverywhereGetDefaultsAndSixInheritLines) {
  testing::internal::CaptureStderr();
  // The device names another table on purpose: the expansion replaces it with the id of the model
  // that holds the device. Neither level has settings, so every setting ends at its built-in
  // default.
  auto devices = Expand(R"({"tables":[{"id":"m","devices":[{"id":"d1","table":"other"}]}]})");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(devices.size(), 1u);
  const auto& s = devices[0].Device_.Settings_;
  // The other two times follow from this interval of 5: 20 times it is the idle time of 100, and 3
  // times it the time-out of 15.
  EXPECT_EQ(s.Interval, 5);
  EXPECT_EQ(s.IdleTimeout, 100);
  EXPECT_EQ(s.Timeout, 15);
  EXPECT_EQ(s.Ip, "");
  EXPECT_EQ(s.Rack, 0);
  EXPECT_EQ(s.Slot, 0);
  EXPECT_EQ(s.Model, "m");
  EXPECT_EQ(devices[0].Table, "m");
  // The total of six, together with one hit for each of the six names below, rules out both a
  // repeated line and a seventh for some other setting.
  EXPECT_EQ(Count(log, "设备=d1配置从模型继承"), 6u);
  for (const char* what : {"ip", "Rack", "Slot", "读取间隔", "空闲时间", "超时时间"})
    EXPECT_EQ(Count(log, std::string("设备=d1配置从模型继承") + what), 1u) << what;
}

// An unset time-out is never below one second (none at all would let a silent PLC stall its
// exchanges for ever); explicit values stay as given.
TEST(Models2Devices, TimeoutDefaultsFollowTheInterval) {
  struct Case {
    const char* settings;
    int64_t idle, timeout;
  };
  // Expected values fit 20 and 3 times the interval, cut to whole numbers: 2.5 gives 50 and 7
  // (from 7.5). At 0.5 the idle time is 60, not 10, and the time-out 1 (from 1.5); at 0.2 the
  // product 0.6 would be cut to 0 and is raised to 1. The negative interval gets the same 60 and
  // 1. 1e300 must stop at INT64_MAX, as converting a double beyond the range of int64_t is
  // undefined. The last two cases show that a given time-out is kept, even a negative one.
  for (const Case& c : {Case{R"("interval":0.5)", 60, 1}, Case{R"("interval":0.2)", 60, 1},
                        Case{R"("interval":2.5)", 50, 7}, Case{R"("interval":-3)", 60, 1},
                        Case{R"("interval":1e300)", INT64_MAX, INT64_MAX}, Case{R"("interval":0.5,"timeout":-2)", 60, -2},
                        Case{R"("interval":0.5,"timeout":3)", 60, 3}}) {
    auto devices = Expand(std::string(R"({"tables":[{"id":"m","devices":[{"id":"d","device":{"settings":{)") +
                          c.settings + "}}}]}]}");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].Device_.Settings_.IdleTimeout, c.idle) << c.settings;
    EXPECT_EQ(devices[0].Device_.Settings_.Timeout, c.timeout) << c.settings;
  }
}

TEST(Models2Devices, SettingsInheritFromModelThenDriverLevel) {
  // Device a has no settings and takes ip and slot from the model, rack and interval from the
  // driver level. Device b sets its own ip, interval and time-out, which must not leak into a or
  // be overwritten by the levels above.
  auto devices = Expand(R"({"device":{"settings":{"interval":10,"ip":"9.9.9.9","rack":1}},
    "tables":[{"id":"m","device":{"settings":{"ip":"1.1.1.1","slot":2,"value":7}},
               "devices":[{"id":"a"},{"id":"b","device":{"settings":{"ip":"2.2.2.2","interval":1,"timeout":9}}}]}]})");
  ASSERT_EQ(devices.size(), 2u);
  const auto& a = devices[0].Device_.Settings_;
  EXPECT_EQ(a.Ip, "1.1.1.1");  // the model's own value wins over the driver level
  EXPECT_EQ(a.Rack, 1);
  EXPECT_EQ(a.Slot, 2);
  EXPECT_EQ(a.Interval, 10);
  // A JSON number in this untyped setting arrives as a double, so it is compared with 7.0 and not
  // with an integer.
  EXPECT_EQ(a.ModelValue, base::Any(7.0));
  const auto& b = devices[1].Device_.Settings_;
  EXPECT_EQ(b.Ip, "2.2.2.2");
  EXPECT_EQ(b.Interval, 1);
  EXPECT_EQ(b.Timeout, 9);
  // Derived from the device's own interval, 20 times 1. Had the idle time been worked out from the
  // driver's interval of 10 before the device's value was applied, it would be 200.
  EXPECT_EQ(b.IdleTimeout, 20);
}

TEST(Models2Devices, TagsMergeByIdAndCommandsAreAllOrNothing) {
  // Tag b exists at both levels and the device's start of 20 wins, while a comes from the model
  // and c from the device. Commands do not merge: the single x displaces c1 to c3, and only the
  // device without commands gets the model's three.
  auto devices = Expand(R"({"tables":[{"id":"m","device":{
      "tags":[{"id":"a","start":1},{"id":"b","start":2}],
      "commands":[{"id":"c1"},{"id":"c2"},{"id":"c3"}]},
    "devices":[{"id":"own","device":{"tags":[{"id":"b","start":20},{"id":"c","start":3}],"commands":[{"id":"x"}]}},
               {"id":"inherits"}]}]})");
  ASSERT_EQ(devices.size(), 2u);
  // Keyed by id so that the check does not depend on the order in which merged tags come out.
  std::map<std::string, int64_t> starts;
  for (const auto& t : devices[0].Device_.Tags) starts[t.ID] = t.Start;
  EXPECT_EQ(starts, (std::map<std::string, int64_t>{{"a", 1}, {"b", 20}, {"c", 3}}));
  ASSERT_EQ(devices[0].Device_.Commands.size(), 1u);
  EXPECT_EQ(devices[0].Device_.Commands[0].ID, "x");
  EXPECT_EQ(devices[1].Device_.Commands.size(), 3u);
}

TEST(Models2Devices, DefaultAmountsByExactTypeName) {
  testing::internal::CaptureStdout();
  // The lower-case "real" is a different, unknown name and gets 1, as does the empty type, while
  // REAL gets 4. Tag 5 gives its amount of 8 explicitly and keeps it.
  auto devices = Expand(R"({"tables":[{"id":"m","devices":[{"id":"d","device":{"tags":[
      {"id":"1","dataType":"REAL"},{"id":"2","dataType":"real"},{"id":"3","dataType":"TIMEOFDAY"},
      {"id":"4","dataType":"DATE_AND_TIME"},{"id":"5","dataType":"DATE_AND_TIME","amount":8},
      {"id":"6","dataType":"STRING"},{"id":"7","dataType":"TIME"},{"id":"8","dataType":""}],
      "commands":[{"ops":[{"dataType":"WSTRING"},{"dataType":"INT"}]}]}}]}]})");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(devices.size(), 1u);
  std::map<std::string, int64_t> amounts;
  for (const auto& t : devices[0].Device_.Tags) amounts[t.ID] = t.Amount;
  EXPECT_EQ(amounts, (std::map<std::string, int64_t>{
                         {"1", 4}, {"2", 1}, {"3", 8}, {"4", 8}, {"5", 8}, {"6", 0}, {"7", 2}, {"8", 1}}));
  const auto& ops = devices[0].Device_.Commands[0].Ops;
  // The text types have no default, since their length is the user's choice, so the amount stays 0
  // and a message is printed.
  EXPECT_EQ(ops[0].Amount, 0);
  EXPECT_EQ(ops[1].Amount, 2);
  // Two lines match the two entries left at 0, the STRING tag and the WSTRING op. TIME is named in
  // the text but gets 2, so it adds no third line.
  EXPECT_EQ(out, "uid=d,STRING,WSTRING,TIME必须配置字长度\nuid=d,STRING,WSTRING,TIME必须配置字长度\n");
  // Expanding again gives the same amounts.
  auto again = services::Models2Devices(Parse(R"({"tables":[{"id":"m","devices":[{"id":"d","device":{"tags":[{"id":"1","dataType":"REAL"}]}}]}]})"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[0].Device_.Tags[0].Amount, 4);
}

TEST(SiemensConfigs, ReadsKeysWithoutCaseAndRefusesWrongTypes) {
  // Keys are spelt in mixed case at every level, and the member "unknown" must be skipped without
  // an error.
  auto doc = Parse(R"({"TABLES":[{"ID":"m","Devices":[{"Id":"d","DEVICE":{"Settings":{"IP":"1.2.3.4:1102","Rack":0,
    "SLOT":1,"Interval":0.25,"idleTimeout":3},"tags":[{"ID":"t","DBNumber":5,"DataType":"INT","bitindex":3,
    "range":{"active":true},"unknown":[1,2]}]}}]}]})");
  ASSERT_EQ(doc.Tables.size(), 1u);
  const auto& d = doc.Tables[0].Devices[0];
  EXPECT_EQ(d.ID, "d");
  EXPECT_EQ(d.Device_.Settings_.Ip, "1.2.3.4:1102");
  EXPECT_EQ(d.Device_.Settings_.Slot, 1);
  EXPECT_EQ(d.Device_.Settings_.Interval, 0.25);
  EXPECT_EQ(d.Device_.Tags[0].DBNumber, 5);
  EXPECT_EQ(d.Device_.Tags[0].BitIndex, 3);
  // The range has no fixed shape in the model, so an object is kept as a generic map.
  EXPECT_TRUE(d.Device_.Tags[0].Range.get().Is<base::AnyMap>());

  // In order: a string for a number, a fraction for a whole number (the interval does take
  // fractions, as 0.25 above), a negative bit index, an object for the list of models, a list at
  // the top, and two texts that are not JSON.
  for (const char* bad : {R"({"tables":[{"devices":[{"device":{"settings":{"rack":"0"}}}]}]})",
                          R"({"tables":[{"devices":[{"device":{"settings":{"timeout":1.5}}}]}]})",
                          R"({"tables":[{"devices":[{"device":{"commands":[{"ops":[{"bitIndex":-1}]}]}}]}]})",
                          R"({"tables":{}})", "[]", "not json", ""}) {
    EXPECT_FALSE(models::ParseSiemensConfigs(bad).ok()) << bad;
  }
  // The message gives the path of the field without the position of the model in its list.
  EXPECT_EQ(models::ParseSiemensConfigs(R"({"tables":[{"id":5}]})").error().Text(),
            "json: cannot unmarshal number 5 into field tables.id of type string");
}

// Models are read one by one while the document is parsed; the result (or the error) is exactly
// what reading the whole parse tree gives, also where the models' key repeats or is oddly placed.
TEST(SiemensConfigs, ReadingModelsWhileParsingMatchesReadingTheWholeTree) {
  for (const char* doc : {
           R"({"id":"x","tables":[{"id":"a"},{"id":"b","devices":[{"id":"d"}]}],"name":"n"})",
           R"({"tables":[{"id":"a"}],"TABLES":[{"id":"b"}]})",   // a later key replaces the models
           R"({"tables":[{"id":"a"}],"Tables":null})",             // ... also by nothing
           R"({"tables":null,"tables":[{"id":"b"}]})",
           R"({"tables":[null,{"id":"b"},[]]})",                   // an element of the wrong type
           R"({"tables":[{"id":5}],"id":7})",                      // two errors: the models' is first
           R"({"id":7,"tables":[{"id":5}]})",
           R"({"tables":[{"id":"a","device":{"tags":[{"id":"t","tables":[1]}]}}]})",
           R"({"device":{"settings":{"tables":[{"id":"x"}]}},"tables":[{"id":"a"}]})",
           R"({"tables":{"id":"a"}})",
           R"([{"tables":[{"id":"a"}]}])",
       }) {
    SCOPED_TRACE(doc);
    models::SiemensConfigs whole;
    // Reading the whole tree serves as the reference, so no expected result has to be written out
    // for these documents.
    const base::Error wholeErr = json::Unmarshal(doc, whole);
    auto streamed = models::ParseSiemensConfigs(doc);
    ASSERT_EQ(streamed.ok(), !wholeErr) << (wholeErr ? wholeErr.Text() : streamed.error().Text());
    // After an error there is no value to compare, only the text, which also shows which of two
    // errors was reported first.
    if (wholeErr) {
      EXPECT_EQ(streamed.error().Text(), wholeErr.Text());
      continue;
    }
    EXPECT_EQ(json::Marshal(*streamed).value(), json::Marshal(whole).value());
  }
}

TEST(SiemensConfigs, LargeAndDeepDocumentsGiveAResultOrAnError) {
  std::string big = R"({"tables":[{"id":"m","devices":[{"id":"d"}],"device":{"tags":[)";
  // Grows the text to 4 MiB. A tag takes about 73 bytes, which makes some 57,000 tags, well above
  // the 40,000 asked for below. They sit on the model, so the expansion must also hand them down
  // to the device.
  for (int i = 0; big.size() < 4u << 20; ++i) {
    if (i) big += ',';
    big += R"({"id":"t)" + std::to_string(i) + R"(","area":132,"dBNumber":1,"dataType":"REAL","start":)" + std::to_string(i * 4) + "}";
  }
  big += "]}}]}";
  auto devices = services::Models2Devices(Parse(big));
  ASSERT_TRUE(devices.ok());
  EXPECT_GT((*devices)[0].Device_.Tags.size(), 40000u);

  // The brackets balance, so the text is well-formed JSON and it is the nesting that gets refused.
  // The parser must return an error here and not exhaust the stack.
  std::string deep = R"({"tables":[{"id":"m","device":{"settings":{"value":)" + std::string(10000, '[') +
                     std::string(10000, ']') + "}}}]}";
  EXPECT_FALSE(models::ParseSiemensConfigs(deep).ok());
}

// A tag without an amount reads exactly the bytes its decoder needs, and an op without one
// sends exactly the bytes its encoder makes.
TEST(DefaultAmount, EveryDefaultIsWhatTheCodecsNeed) {
  struct Case {
    const char* type;
    base::Bytes image;  // a valid image of the type
    base::Any write;    // a value to write; null: read-only
  };
  // The value to write need not correspond to the image: decoding only has to succeed, and of the
  // encoded bytes only the number is compared. STRING and WSTRING are absent because their default
  // is 0.
  const Case cases[] = {
      {"BOOL", {0x01}, true},
      {"BYTE", {0x01}, int64_t{1}},
      {"USINT", {0x01}, int64_t{1}},
      {"SINT", {0x01}, int64_t{1}},
      {"INT", {0x00, 0x01}, int64_t{1}},
      {"UINT", {0x00, 0x01}, int64_t{1}},
      {"WORD", {0x00, 0x01}, int64_t{1}},
      {"DINT", {0, 0, 0, 1}, int64_t{1}},
      {"UDINT", {0, 0, 0, 1}, int64_t{1}},
      {"DWORD", {0, 0, 0, 1}, int64_t{1}},
      {"REAL", {0x3f, 0x80, 0, 0}, 1.0},
      {"LINT", {0, 0, 0, 0, 0, 0, 0, 1}, int64_t{1}},
      {"ULINT", {0, 0, 0, 0, 0, 0, 0, 1}, int64_t{1}},
      {"LWORD", {0, 0, 0, 0, 0, 0, 0, 1}, int64_t{1}},
      {"TIME", {0x21, 0x23}, int64_t{500}},
      {"TIMEOFDAY", {0x20, 0x23, 0x01, 0x15, 0x00, 0x00, 0x0e, 0x10}, int64_t{1673744400}},
      {"DATE_AND_TIME", {0x23, 0x01, 0x15, 0x13, 0x45, 0x30, 0x12, 0x34}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const int64_t amount = services::DefaultAmount(utils::FindDataType(c.type));
    ASSERT_EQ(amount, static_cast<int64_t>(c.image.size()));
    // For these types the amount is already the full byte count. Text types differ, as their
    // length fields come on top of the amount.
    ASSERT_EQ(utils::CoveredBytes(c.type, amount), amount);
    auto value = utils::Buf2TypeValue(c.type, 0, c.image);
    EXPECT_TRUE(value.ok()) << value.error().Text();
    if (c.write.IsNull()) continue;
    auto bytes = utils::WriteTypeConvert(c.type, c.write, 0, 0, amount, "d");
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    EXPECT_EQ(static_cast<int64_t>(bytes->size()), amount);
  }
}

}  // namespace

// The settings file's read defaults.
sdk::driver::S7Defaults File(const std::string& readPlan, int64_t pdu) {
  // Fields other than these two keep their defaults, so a case varies nothing else.
  sdk::driver::S7Defaults file;
  file.ReadPlan = readPlan;
  file.Pdu = pdu;
  return file;
}

TEST(Models2Devices, ReadPlanAndPduInheritDriverThenModelThenSettingsFile) {
  struct Case {
    // JSON members placed between the braces of a settings object; an empty string leaves that
    // object empty, so the level sets nothing.
    const char *driver, *model, *device;
    sdk::driver::S7Defaults file;
    std::string readPlan;
    int64_t pdu;
  };
  // The nearest level that sets a value wins, separately for each setting: in the fourth case the
  // plan comes from the model while the pdu of 240 still comes from the driver. In the last case
  // the device's 480 beats both the model's 960 and the file's 240.
  const Case cases[] = {
      {"", "", "", {}, "item", 480},  // nothing anywhere, no settings file loaded
      {"", "", "", File("packed", 960), "packed", 960},
      {R"("readPlan":"packed","pdu":240)", "", "", File("item", 480), "packed", 240},
      {R"("readPlan":"packed","pdu":240)", R"("readPlan":"item")", "", {}, "item", 240},
      {"", R"("pdu":960)", R"("readPlan":"packed","pdu":480)", File("item", 240), "packed", 480},
  };
  const sdk::driver::S7Defaults saved = sdk::driver::C.S7;
  for (const Case& c : cases) {
    sdk::driver::C.S7 = c.file;
    auto devices = Expand(std::string(R"({"device":{"settings":{)") + c.driver +
                          R"(}},"tables":[{"id":"m","device":{"settings":{)" + c.model +
                          R"(}},"devices":[{"id":"d","device":{"settings":{)" + c.device + "}}}]}]}");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].Device_.Settings_.ReadPlan, c.readPlan) << c.driver << c.model << c.device;
    EXPECT_EQ(devices[0].Device_.Settings_.Pdu, c.pdu) << c.driver << c.model << c.device;
  }
  sdk::driver::C.S7 = saved;
}

TEST(Models2Devices, AnUnknownReadPlanOrPduIsRefusedNamingDeviceAndValue) {
  struct Case {
    const char* settings;
    sdk::driver::S7Defaults file;
    const char* error;
  };
  // Names are compared with case, so "Packed" is unknown. The limits 240 and 960 themselves are
  // valid, as the cases of the previous test show, and 961 is the first value above them.
  const Case cases[] = {
      {R"("readPlan":"Packed")", {}, "设备=d2,readPlan=Packed无效,应为item或packed"},
      {"", File("multi", 480), "设备=d1,readPlan=multi无效,应为item或packed"},  // the first device to inherit it
      {R"("pdu":961)", {}, "设备=d2,pdu=961无效,应为240到960"},
      {R"("pdu":-480)", {}, "设备=d2,pdu=-480无效,应为240到960"},
      {"", File("item", 120), "设备=d1,pdu=120无效,应为240到960"},
  };
  const sdk::driver::S7Defaults saved = sdk::driver::C.S7;
  for (const Case& c : cases) {
    sdk::driver::C.S7 = c.file;
    // Only d2 carries the case's settings. A bad value of its own therefore names d2, while a bad
    // file default is met by d1 first. Either way the whole expansion fails, not just that device.
    auto devices = services::Models2Devices(Parse(std::string(R"({"tables":[{"id":"m","devices":[{"id":"d1"},)") +
                                                  R"({"id":"d2","device":{"settings":{)" + c.settings + "}}}]}]}"));
    ASSERT_FALSE(devices.ok()) << c.error;
    EXPECT_EQ(devices.error().Text(), c.error);
  }
  sdk::driver::C.S7 = saved;
}

TEST(Models2Devices, PublishingSettingsInheritAndABadModeOrDeadbandIsRefused) {
  const sdk::driver::S7Defaults saved = sdk::driver::C.S7;
  // Only this field is changed. It lets d1 show that the model's explicit false beats the file's
  // true, and d4, whose model sets nothing, that the file's value gets through.
  sdk::driver::C.S7.Quality = true;
  auto devices = Expand(R"({"device":{"settings":{"publish":"change","heartbeat":30}},
      "tables":[{"id":"m","device":{"settings":{"quality":false},"tags":[{"id":"t","deadband":0.5}]},
                 "devices":[{"id":"d1"},{"id":"d2","device":{"settings":{"quality":true,"publish":"always","heartbeat":-1}}},
                            {"id":"d3","device":{"settings":{"heartbeat":0}}}]},
                {"id":"n","devices":[{"id":"d4"}]}]})");
  ASSERT_EQ(devices.size(), 4u);
  const auto& d1 = devices[0].Device_.Settings_;
  EXPECT_EQ(d1.Quality, false);
  EXPECT_EQ(d1.Publish, "change");
  EXPECT_EQ(d1.Heartbeat, 30);
  ASSERT_EQ(devices[0].Device_.Tags.size(), 1u);
  EXPECT_EQ(devices[0].Device_.Tags[0].Deadband, 0.5);
  const auto& d2 = devices[1].Device_.Settings_;
  EXPECT_EQ(d2.Quality, true);
  EXPECT_EQ(d2.Publish, "always");
  EXPECT_EQ(d2.Heartbeat, -1);
  // For the heartbeat zero counts as unset and takes the driver's 30, whereas the -1 of d2 is a
  // value and is kept.
  EXPECT_EQ(devices[2].Device_.Settings_.Heartbeat, 30) << "zero inherits";
  const auto& d4 = devices[3].Device_.Settings_;  // a model of its own: driver, then the settings file
  EXPECT_EQ(d4.Quality, true);
  EXPECT_EQ(d4.Publish, "change");

  // Clears the file's defaults, including the quality set above, so that the built-in ones show:
  // no quality, "always" and a heartbeat of 60.
  sdk::driver::C.S7 = {};
  auto plain = Expand(R"({"tables":[{"id":"m","devices":[{"id":"d1"}]}]})");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].Device_.Settings_.Quality, false);
  EXPECT_EQ(plain[0].Device_.Settings_.Publish, "always");
  EXPECT_EQ(plain[0].Device_.Settings_.Heartbeat, 60);

  // The deadband is read, never written: the tag's JSON form stays as it was.
  EXPECT_EQ(json::Marshal(devices[0].Device_.Tags[0])->find("deadband"), std::string::npos);

  // Each entry is the whole device object, because the bad value sits in the settings in one case
  // and in a tag in the other. The second error names the tag as well as the device.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"settings":{"publish":"Change"}})", "设备=d1,publish=Change无效,应为always或change"},
      {R"({"tags":[{"id":"t","deadband":-1}]})", "设备=d1,Tag=t,deadband=-1无效,应不小于0"},
  };
  for (const auto& [device, error] : refused) {
    auto result = services::Models2Devices(
        Parse(std::string(R"({"tables":[{"id":"m","devices":[{"id":"d1","device":)") + device + "}]}]}"));
    ASSERT_FALSE(result.ok()) << error;
    EXPECT_EQ(result.error().Text(), error);
  }
  sdk::driver::C.S7 = saved;
}
