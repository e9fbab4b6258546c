// Data point publication and the log operations of the application object, against an in-memory
// message queue.

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "sdk/driver/app.h"
#include "sdk/driver/config.h"
#include "sdk/driver/publication.h"
#include "tests/app/mem_mq.h"
#include "tests/link/log_capture.h"

namespace sdk::driver {
namespace {

using apptest::MemMQ;
using entity::Field;
using entity::Point;
using Parts = std::vector<std::string>;

std::shared_ptr<const entity::TagDocument> TagOf(const std::string& text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return std::make_shared<const entity::TagDocument>(std::move(*doc));
}

// A tag without conversion rules.
std::shared_ptr<const entity::TagDocument> Plain(const std::string& id) { return TagOf(R"({"id":")" + id + R"("})"); }

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = C;
    C.Project = "p1";
    mq_ = std::make_shared<MemMQ>();
    app_ = std::make_unique<app>(mq_, [this] { ++cleaned_; });
  }
  void TearDown() override { C = saved_; }

  // A point of record d1 in table t1 at time 1000.
  static Point PointOf(std::vector<Field> fields, const std::string& table = "t1") {
    Point p;
    p.Table = table;
    p.ID = "d1";
    p.CID = "c1";
    p.UnixTime = 1000;
    p.Fields_ = std::move(fields);
    return p;
  }

  // Publishes one point and returns the "fields" object of its payload as JSON text.
  std::string FieldsOf(std::vector<Field> fields) {
    mq_->Clear();
    const auto err = app_->WritePoints(PointOf(std::move(fields)));
    EXPECT_FALSE(err) << err.Text();
    const auto msgs = mq_->Messages();
    if (msgs.size() != 1) {
      ADD_FAILURE() << "published " << msgs.size();
      return "";
    }
    const std::string& p = msgs[0].payload;
    const auto from = p.find("\"fields\":") + 9, to = p.find(",\"time\":");
    return p.substr(from, to - from);
  }

  // The link's table listing as a start request with this document leaves it.
  void Listing(const std::string& document) {
    entity::Instance instance;
    ASSERT_FALSE(json::Unmarshal(document, instance));
    app_->Link().cacheConfig.Rebuild(instance);
  }

  Config saved_;
  std::shared_ptr<MemMQ> mq_;
  std::unique_ptr<app> app_;
  int cleaned_ = 0;
};

TEST_F(PublicationTest, PayloadIsTheWritePointRecordByteForByte) {
  Point p = PointOf({{Plain("b"), int16_t{-7}}, {Plain("a"), std::string("x<y")}, {Plain("c"), true}});
  p.FieldTypes = {{"a", "string"}};
  ASSERT_FALSE(app_->WritePoints(p));
  auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].topic, (Parts{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(msgs[0].payload,
            R"({"id":"d1","cid":"c1","source":"device","fields":{"a":"x\u003cy","b":-7,"c":1},"time":1000,)"
            R"("fieldTypes":{"a":"string"}})");
  EXPECT_EQ(msgs[0].exchange, "");  // no exchange configured: the context carries nothing

  // No field types: null; time 0: now.
  p.FieldTypes.clear();
  p.UnixTime = 0;
  mq_->Clear();
  const int64_t before = NowMillis();
  ASSERT_FALSE(app_->WritePoints(p));
  const int64_t after = NowMillis();
  const std::string payload = mq_->Messages().at(0).payload;
  EXPECT_NE(payload.find(R"(,"fieldTypes":null})"), std::string::npos) << payload;
  auto doc = json::Parse(payload);
  ASSERT_TRUE(doc.ok());
  const int64_t t = (*doc)["time"].get<int64_t>();
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST_F(PublicationTest, TableComesFromThePointOrTheLinksCaches) {
  Listing(R"({"tables":[{"id":"t1","devices":[{"id":"one"},{"id":"two"}]},{"id":"t2","devices":[{"id":"two"}]}]})");
  struct Case {
    std::string table, id;
    std::string wantErr;    // empty: published
    std::string wantTable;  // where it went
  };
  const Case cases[] = {
      {"", "one", "", "t1"},
      {"", "two", std::string(kTableAmbiguous), ""},
      {"", "none", std::string(kTableNotFound), ""},
      {"", "", std::string(kTableNotFound), ""},
      {"t9", "two", "", "t9"},  // a given table wins over the caches
      {"t9", "", std::string(kRecordIdEmpty), ""},
  };
  for (const auto& c : cases) {
    mq_->Clear();
    Point p = PointOf({{Plain("a"), 1.5}}, c.table);
    p.ID = c.id;
    const auto err = app_->WritePoints(p);
    EXPECT_EQ(err.Text(), c.wantErr) << c.table << "/" << c.id;
    const auto msgs = mq_->Messages();
    if (c.wantErr.empty()) {
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(msgs[0].topic, (Parts{"data", "p1", c.wantTable, c.id}));
    } else {
      EXPECT_TRUE(msgs.empty());
    }
  }
  EXPECT_EQ(app_->WritePoints(PointOf({})).Text(), kFieldsEmpty);
}

TEST_F(PublicationTest, NullFieldsAreSkippedAndAnEmptyResultIsRejected) {
  linktest::LogCapture log;
  EXPECT_EQ(app_->WritePoints(PointOf({{Plain("a"), base::Any()}})).Text(), kPointEmpty);
  EXPECT_EQ(app_->WritePoints(PointOf({{nullptr, 1.0}, {TagOf("null"), 2.0}})).Text(), kPointEmpty);
  EXPECT_TRUE(mq_->Messages().empty());
  EXPECT_EQ(log.Count("表 t1 资产 d1 数据点为空"), 3);
  // One good field is enough.
  EXPECT_EQ(FieldsOf({{Plain("a"), base::Any()}, {Plain("b"), 2.0}}), R"({"b":2})");
}

TEST_F(PublicationTest, EveryValueKindWithoutRulesIsWrittenExactly) {
  struct Case {
    base::Any value;
    const char* want;
  };
  const Case cases[] = {
      {base::Bytes{0x01, 0xab, 0x00}, R"("hex__01ab00")"},
      {base::Bytes{}, R"("hex__")"},
      // Integers go out exact, never through a double.
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {uint64_t{0x0123456789abcdef}, "81985529216486895"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {int64_t{9007199254740993}, "9007199254740993"},
      {uint8_t{255}, "255"},
      {int16_t{-7}, "-7"},
      {0.1f, "0.1"},  // the float's shortest text, not 0.10000000149011612
      {-0.0f, "0"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {std::string("abc"), R"("abc")"},
      {true, "1"},
      {false, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldsOf({{Plain("v"), c.value}}), std::string(R"({"v":)") + c.want + "}") << c.want;
  }
}

TEST_F(PublicationTest, TextAndTruthValuesBypassTheRules) {
  // Out of range and a fixed replacement: a number would become 7.
  auto ranged = TagOf(R"({"id":"v","range":{"minValue":5,"maxValue":10,"active":"fixed","fixedValue":7}})");
  EXPECT_EQ(FieldsOf({{ranged, 20.0}}), R"({"v":7})");
  EXPECT_EQ(FieldsOf({{ranged, std::string("abc")}}), R"({"v":"abc"})");
  EXPECT_EQ(FieldsOf({{ranged, true}}), R"({"v":1})");
  // Bytes are never converted either.
  EXPECT_EQ(FieldsOf({{ranged, base::Bytes{0xff}}}), R"({"v":"hex__ff"})");
}

TEST_F(PublicationTest, NumbersGoThroughScalingRoundingAndRangeRules) {
  // Unsigned 64-bit values reach the rules as themselves: read as -1 this would be invalid.
  auto positive = TagOf(
      R"({"id":"u","range":{"method":"valid","conditions":[{"mode":"number","condition":"greater","value":0}],
          "active":"discard"}})");
  EXPECT_EQ(FieldsOf({{positive, std::numeric_limits<uint64_t>::max()}}), R"({"u":18446744073709552000})");
  // With rules a 64-bit integer keeps the decimal path and leaves it as a double.
  auto factor = TagOf(R"({"id":"l","mod":1})");
  EXPECT_EQ(FieldsOf({{factor, uint64_t{0x0123456789abcdef}}}), R"({"l":81985529216486900})");

  auto scaled = TagOf(R"({"id":"s","tagValue":{"minRaw":0,"maxRaw":27648,"minValue":0,"maxValue":100}})");
  EXPECT_EQ(FieldsOf({{scaled, int16_t{13824}}}), R"({"s":50})");
  EXPECT_EQ(FieldsOf({{scaled, int32_t{30000}}}), R"({"s":108.50694444444444})");
  auto rounded = TagOf(R"({"id":"r","fixed":2})");
  EXPECT_EQ(FieldsOf({{rounded, 1.005}}), R"({"r":1.01})");
  EXPECT_EQ(FieldsOf({{rounded, 0.1f}}), R"({"r":0.1})");

  // Marked invalid with only the raw value and its label published.
  auto invalid = TagOf(
      R"({"id":"x","range":{"method":"invalid","conditions":[{"mode":"number","condition":"greater","value":100,
          "invalidType":"high"}],"active":"discard","invalidAction":"save"}})");
  EXPECT_EQ(FieldsOf({{invalid, 150.0}}), R"({"x__invalid":150,"x__invalid__type":"high"})");
  EXPECT_EQ(FieldsOf({{invalid, 50.0}}), R"({"x":50})");
}

TEST_F(PublicationTest, SavedValuesAreKeptPerTableRecordAndTag) {
  auto latest = TagOf(
      R"({"id":"v","range":{"method":"valid","conditions":[{"mode":"number","condition":"range","minValue":0,
          "maxValue":100}],"active":"latest"}})");
  EXPECT_EQ(FieldsOf({{latest, 150.0}}), R"({"v":150})");  // invalid, nothing saved yet: itself
  EXPECT_EQ(FieldsOf({{latest, 40.0}}), R"({"v":40})");
  EXPECT_EQ(FieldsOf({{latest, 150.0}}), R"({"v":40})");  // the saved value
  // "latest" returns the previous value and saves it again.
  EXPECT_EQ(FieldsOf({{latest, 170.0}}), R"({"v":40})");

  // Another record of the same table has a value of its own.
  Point other = PointOf({{latest, 150.0}});
  other.ID = "d2";
  mq_->Clear();
  ASSERT_FALSE(app_->WritePoints(other));
  EXPECT_NE(mq_->Messages().at(0).payload.find(R"("fields":{"v":150})"), std::string::npos);

  // The simple range never saves: "latest" finds nothing of its own.
  auto simple = TagOf(R"({"id":"w","range":{"minValue":0,"maxValue":100,"active":"latest"}})");
  EXPECT_EQ(FieldsOf({{simple, 50.0}}), R"({"w":50})");
  mq_->Clear();
  EXPECT_EQ(app_->WritePoints(PointOf({{simple, 150.0}})).Text(), kPointEmpty);
}

TEST_F(PublicationTest, BadFieldsAreLoggedAndLeftOutOfTheSample) {
  linktest::LogCapture log;
  json::Doc nan = json::Doc::object();
  nan["id"] = "n";
  nan["mod"] = std::nan("");
  const std::vector<Field> fields = {
      {Plain("ok"), 1.0},
      {TagOf(R"({"id":" \t"})"), 2.0},
      {TagOf(R"({"id":"　"})"), 2.0},  // U+3000, an ideographic space
      {TagOf(R"("abc")"), 3.0},
      {TagOf(R"({"id":"f","fixed":"2"})"), 4.0},
      {std::make_shared<const entity::TagDocument>(nan), 5.0},
      {Plain("list"), base::AnyList{1.0}},
      {Plain("nan"), std::nan("")},
      {Plain("inf"), -std::numeric_limits<float>::infinity()},
      {TagOf(R"({"id":"big","mod":1e308})"), 1e308},  // scaled beyond the double range
  };
  EXPECT_EQ(FieldsOf(fields), R"({"ok":1})");
  EXPECT_EQ(log.Count("表 t1 资产 d1 数据点标识为空"), 2);
  EXPECT_EQ(log.Count("表 t1 资产 d1 数据点序列化tag结构体错误: "), 2);
  EXPECT_EQ(log.Count("表 t1 资产 d1 数据点序列化错误: json: unsupported value: NaN"), 1);
  EXPECT_EQ(log.Count("表 t1 资产 d1 数据点转类型错误: "), 1);
  EXPECT_EQ(log.Count("表 t1 资产 d1 数据点 nan 值不是有限数: NaN"), 1);
  EXPECT_EQ(log.Count("表 t1 资产 d1 数据点 inf 值不是有限数: -Inf"), 1);
  EXPECT_EQ(log.Count("表 t1 资产 d1 数据点 big 值不是有限数: +Inf"), 1);
}

TEST_F(PublicationTest, SameTagIdTwiceKeepsTheLaterField) {
  EXPECT_EQ(FieldsOf({{Plain("a"), 1.0}, {Plain("b"), 2.0}, {Plain("a"), 3.0}}), R"({"a":3,"b":2})");
  // A later field that publishes nothing leaves the earlier value.
  auto discard = TagOf(R"({"id":"a","range":{"minValue":0,"maxValue":1,"active":"discard"}})");
  EXPECT_EQ(FieldsOf({{Plain("a"), 1.0}, {discard, 5.0}}), R"({"a":1})");
}

// Tags without rules skip the decimal arithmetic; what they publish must not change by that. A
// factor of 1 takes the decimal path without changing the value. (Integers a double cannot hold
// differ on purpose: without rules they go out exact, with rules as the decimal path's double.)
TEST_F(PublicationTest, TagsWithoutRulesPublishWhatTheDecimalPathWould) {
  auto plain = Plain("v");
  auto decimal = TagOf(R"({"id":"v","mod":1})");
  const base::Any values[] = {
      0.1f, 1.0f / 3, -0.0f, FLT_MIN, FLT_TRUE_MIN, FLT_MAX, 16777217.0f, 3.4e-38f, 123456.789f,
      0.1 + 0.2, -0.0, DBL_MIN, 5e-324, DBL_MAX, 1e-7, 123456789.123456789, 9007199254740993.0,
      int64_t{9007199254740992}, int64_t{-9007199254740992}, int8_t{-128}, uint32_t{4294967295u},
  };
  for (const auto& v : values) {
    const std::string fast = FieldsOf({{plain, v}});
    EXPECT_EQ(fast, FieldsOf({{decimal, v}})) << base::Sprintf("%v", v);
  }
}

TEST_F(PublicationTest, PublishFailureIsTheResult) {
  mq_->FailWith(base::Error("broker gone"));
  EXPECT_EQ(app_->WritePoints(PointOf({{Plain("a"), 1.0}})).Text(), "broker gone");
}

TEST_F(PublicationTest, ConfiguredExchangeTravelsInThePublicationContext) {
  C.MQ.Rabbit.Exchange = "amq.topic";
  app withExchange(mq_, nullptr);
  ASSERT_FALSE(withExchange.WritePoints(PointOf({{Plain("a"), 1.0}})));
  withExchange.LogInfo("t1", "d1", "m");
  const auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].exchange, "amq.topic");
  EXPECT_EQ(msgs[1].exchange, "amq.topic");
}

TEST_F(PublicationTest, ConcurrentSamplesShareTagsAndCaches) {
  auto latest = TagOf(
      R"({"id":"v","range":{"method":"valid","conditions":[{"mode":"number","condition":"less","value":1000}],
          "active":"latest"}})");
  auto plain = Plain("p");
  mq_->KeepNothing();
  constexpr int kThreads = 4, kPoints = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPoints; ++i) {
        Point p = PointOf({{latest, double(i)}, {plain, int32_t{i}}});
        p.ID = "d" + std::to_string(t);
        EXPECT_FALSE(app_->WritePoints(p));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mq_->Count(), size_t{kThreads * kPoints});
}

// ---------------------------------------------------------------------------------------------
// A tag's settings.

// A document's settings are read once, kept with it, and never another document's.
TEST(TagSettingsTest, ReadOncePerDocumentAndNeverConfused) {
  int reads = 0;
  auto settings = [&](const std::shared_ptr<const entity::TagDocument>& doc) -> const compiledTag& {
    return doc->Derived<compiledTag>([&] {
      ++reads;
      return compileTag(*doc);
    });
  };
  auto a = TagOf(R"({"id":"a","fixed":1})");
  const compiledTag& first = settings(a);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(&settings(a), &first);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(first.tag.ID, "a");
  EXPECT_EQ(first.tag.Fixed, 1);
  EXPECT_FALSE(first.plain);
  // Equal content in another document is another tag.
  auto twin = TagOf(R"({"id":"a","fixed":1})");
  EXPECT_NE(&settings(twin), &first);
  EXPECT_EQ(reads, 2);
}

TEST(TagSettingsTest, BlankTextIsEmptyOrUnicodeWhiteSpaceOnly) {
  for (const char* s : {"", " ", "\t\n\v\f\r", "\xc2\x85", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\x8a \xe2\x80\xa8"})
    EXPECT_TRUE(blankText(s)) << s;
  for (const char* s : {"a", " a ", "\xe2\x80\x8b", "\xc2", "\xe3\x80", "\xff", "\xe0\x80\xa0"})
    EXPECT_FALSE(blankText(s)) << s;
}

// ---------------------------------------------------------------------------------------------
// Log records.

TEST_F(PublicationTest, LogOperationsPublishMessageAndLocalTime) {
  app_->LogDebug("t1", "d1", "m-debug");
  app_->LogInfo("t1", "d1", "m-info");
  app_->LogWarn("t1", "d1", "m-warn");
  app_->LogError("t1", "d1", "m-error");
  app_->Log("custom", base::AnyMap{{"k", int64_t{1}}});
  auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), 5u);
  const std::vector<Parts> topics = {{"logs", "p1", "debug", "t1", "d1"},
                                     {"logs", "p1", "info", "t1", "d1"},
                                     {"logs", "p1", "warn", "t1", "d1"},
                                     {"logs", "p1", "error", "t1", "d1"},
                                     {"logs", "custom"}};
  const std::vector<std::string> messages = {R"("m-debug")", R"("m-info")", R"("m-warn")", R"("m-error")",
                                             R"({"k":1})"};
  const std::regex time(R"("time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"\}$)");
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].topic, topics[i]);
    EXPECT_EQ(msgs[i].payload.rfind(R"({"message":)" + messages[i] + ",", 0), 0u) << msgs[i].payload;
    EXPECT_TRUE(std::regex_search(msgs[i].payload, time)) << msgs[i].payload;
  }
  // A message without JSON form is dropped; a failing publication is not reported.
  mq_->Clear();
  app_->LogInfo("t1", "d1", std::nan(""));
  EXPECT_TRUE(mq_->Messages().empty());
  mq_->FailWith(base::Error("broker gone"));
  app_->LogError("t1", "d1", "x");
  EXPECT_EQ(mq_->Messages().size(), 1u);
}

TEST_F(PublicationTest, ProjectIdIsTheSettingsProject) { EXPECT_EQ(app_->GetProjectId(), "p1"); }

}  // namespace
}  // namespace sdk::driver
