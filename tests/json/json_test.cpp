/*
 * Checks the JSON reader and writer on small structs that list their own keys. Each struct's
 * static Fields hands a visitor its keys and members, and json::Unmarshal and json::Marshal both
 * rely on that list, so one declaration serves both directions. Unmarshal returns an error that
 * tests true on failure, so EXPECT_FALSE around it means success, while Marshal returns a result
 * holding either the text or an error. The cases cover key matching, error texts, nesting depth,
 * exact output and boxed fields.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include "base/boxed.h"

namespace {

struct Leaf {
  std::string Id;
  int64_t Start = 0;
  uint64_t Bit = 0;
  double Interval = 0;
  std::optional<double> Min;
  base::Any Value;
  base::Bytes Buffer;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    // The order of these calls is the order of the keys written, which MatchesStandardCodec
    // compares as exact text.
    v("id", s.Id);
    v("start", s.Start);
    v("bitIndex", s.Bit);
    v("interval", s.Interval);
    v("min", s.Min);
    v("Value", s.Value);
    v("buffer", s.Buffer);
  }
};

struct Root {
  std::vector<Leaf> Tags;
  std::map<std::string, base::Any> Params;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("tags", s.Tags);
    v("params", s.Params);
  }
};

TEST(JsonRead, KeysMatchExactFirstThenWithoutCase) {
  Root r;
  ASSERT_FALSE(json::Unmarshal(R"({"TAGS":[{"ID":"a","Start":3,"bitindex":2,"unknown":1,"min":null,"value":1}],
                                  "params":{"x":[1,"y",{"z":true}]}})",
                               r));
  ASSERT_EQ(r.Tags.size(), 1u);
  EXPECT_EQ(r.Tags[0].Id, "a");
  EXPECT_EQ(r.Tags[0].Start, 3);
  EXPECT_EQ(r.Tags[0].Bit, 2u);
  EXPECT_FALSE(r.Tags[0].Min.has_value());
  EXPECT_EQ(r.Tags[0].Value, base::Any(1.0));  // JSON numbers in any-typed slots are doubles
  const auto* list = r.Params["x"].Get<base::AnyList>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size(), 3u);
}

TEST(JsonRead, WrongTypesFailNamingTheKey) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // Paths join keys with dots and carry no array index: a bad start in the first tag is reported
  // as tags.start. Numbers must fit the member exactly, so 1.5 is not truncated to 1 and -1 does
  // not wrap in the unsigned bitIndex.
  const Case cases[] = {
      {R"({"tags":[{"start":"1"}]})", "json: cannot unmarshal string into field tags.start of type int64"},
      {R"({"tags":[{"start":1.5}]})", "json: cannot unmarshal number 1.5 into field tags.start of type int64"},
      {R"({"tags":[{"bitIndex":-1}]})", "json: cannot unmarshal number -1 into field tags.bitIndex of type uint64"},
      {R"({"tags":{}})", "json: cannot unmarshal object into field tags of type []struct"},
      {R"([1])", "json: cannot unmarshal array into value of type struct"},
      {R"({"tags":[{"buffer":"!!"}]})", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    Root r;
    auto err = json::Unmarshal(c.doc, r);
    EXPECT_EQ(err.Text(), c.want) << c.doc;
  }
  Root r;
  EXPECT_TRUE(json::Unmarshal("{not json", r));
}

TEST(JsonRead, DeepNestingIsRefusedNotCrashed) {
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  base::Any a;
  auto err = json::Unmarshal(deep, a);
  EXPECT_EQ(err.Text(), "json: exceeded max depth");

  // The limit counts real nesting: brackets inside strings, escaped quotes included, do not count.
  auto nested = [](int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  EXPECT_FALSE(json::Unmarshal(nested(json::kMaxDepth, "1"), a));
  EXPECT_EQ(json::Unmarshal(nested(json::kMaxDepth + 1, "1"), a).Text(), "json: exceeded max depth");
  // One level is left unused here, and the string holds six openers after an escaped quote. A scan
  // that took that quote for the end of the string would count kMaxDepth + 5 levels and refuse the
  // document.
  EXPECT_FALSE(json::Unmarshal(nested(json::kMaxDepth - 1, R"("\"[[[{{{")"), a));
}

TEST(JsonWrite, MatchesStandardCodec) {
  Leaf l;
  l.Id = "<a&b>\u2028";
  l.Start = -1;
  l.Interval = 0.1;
  // Map keys come out sorted, whatever their order here: a, m, z. The float 0.1f must print as
  // 0.1, not as the longer digits it gets when widened to double.
  l.Value = base::AnyMap{{"z", base::Any(1e21)}, {"a", base::Any(0.1f)}, {"m", base::Any(1e-7)}};
  l.Buffer = {1, 2, 3, 4};
  auto out = json::Marshal(l);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"id":"\u003ca\u0026b\u003e\u2028","start":-1,"bitIndex":0,"interval":0.1,"min":null,)"
            R"("Value":{"a":0.1,"m":1e-7,"z":1e+21},"buffer":"AQIDBA=="})");
  // The byte 0xff is not valid UTF-8, so it is written as the replacement character instead of
  // failing the call.
  EXPECT_EQ(*json::Marshal(std::string("\x01\xff\"\\\n")), R"("\u0001\ufffd\"\\\n")");
  EXPECT_EQ(json::Marshal(base::Any(std::nan(""))).error().Text(), "json: unsupported value: NaN");
}

TEST(JsonWrite, RoundTripsThroughReader) {
  Leaf in;
  in.Id = "x";
  in.Min = -2.5;
  in.Buffer = {0, 255};
  in.Value = base::AnyList{base::Any(true), base::Any("s")};
  Leaf out;
  ASSERT_FALSE(json::Unmarshal(*json::Marshal(in), out));
  EXPECT_EQ(out.Min, in.Min);
  EXPECT_EQ(out.Buffer, in.Buffer);
  EXPECT_EQ(out.Value, in.Value);
}

// A boxed field reads, writes and prints as the plain field it replaces, and holds no box for a
// value that is absent, null or its default.
struct Boxes {
  base::Boxed<base::Any> Value;
  base::Boxed<base::Bytes> Buffer;
  base::Boxed<std::string> Err;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Value", s.Value);
    v("buffer", s.Buffer);
    v("err", s.Err);
  }
};

TEST(JsonBoxed, BehavesAsThePlainFieldAndBoxesOnlyWhatDiffersFromTheDefault) {
  struct Case {
    const char* in;
    const char* written;
    const char* printed;
    bool boxed;
  } cases[] = {
      {R"({})", R"({"Value":null,"buffer":null,"err":""})", "{Value:<nil> Buffer:[] Err:}", false},
      {R"({"Value":null,"buffer":null,"err":""})", R"({"Value":null,"buffer":null,"err":""})",
       "{Value:<nil> Buffer:[] Err:}", false},
      {R"({"value":{"b":1,"a":[2.5]},"buffer":"AQI=","err":"x"})", R"({"Value":{"a":[2.5],"b":1},"buffer":"AQI=","err":"x"})",
       "{Value:map[a:[2.5] b:1] Buffer:[1 2] Err:x}", true},
  };
  for (const Case& c : cases) {
    Boxes b;
    ASSERT_FALSE(json::Unmarshal(c.in, b)) << c.in;
    EXPECT_EQ(*json::Marshal(b), c.written) << c.in;
    EXPECT_EQ(base::Sprintf("%+v", b), c.printed) << c.in;
    // Compares addresses, not values: without a box, get() refers to a default object shared
    // between instances, so a fresh Boxes yields the same address.
    EXPECT_EQ(&b.Value.get() != &Boxes{}.Value.get(), c.boxed) << c.in;
    EXPECT_EQ(Boxes(b).Err, b.Err);  // copies are deep and equal
  }
  Boxes b;
  EXPECT_FALSE(json::Unmarshal(R"({"err":1})", b).Text().empty());  // a wrong type still fails naming the key
}

}  // namespace
