/*
 * Checks how JSON settings turn a raw reading into a value to publish. FromJson reads an
 * entity::Tag or entity::Range from text; convert::Value applies a tag's scaling, clamping,
 * rounding and factor, and convert::Range judges a value against limits or conditions, with the
 * previous value where a rule needs it. Readings go through Decimal, so limits and sums behave as
 * written in decimal and not as nearby doubles. Range tables go through CheckRange, whose expected
 * RangeResult says what to publish, which raw value to keep, the type of invalidity and the save
 * flag.
 */
#include "sdk/driver/convert/convert_tag.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/sprintf.h"
#include "json/json.h"

namespace sdk::driver::convert {

// Lives in RangeResult's own namespace because googletest finds PrintTo by argument-dependent
// lookup; elsewhere a failed comparison would fall back to another form of output.
void PrintTo(const RangeResult& r, std::ostream* os) {
  *os << base::Sprintf("{newValue:%v rawValue:%v invalidType:%q isSave:%v}", r.newValue, r.rawValue, r.invalidType,
                       r.isSave);
}

}  // namespace sdk::driver::convert

namespace {

using sdk::driver::convert::Decimal;
using sdk::driver::convert::RangeResult;
namespace convert = sdk::driver::convert;
namespace entity = sdk::driver::entity;
using std::nullopt;

Decimal D(double v) { return *Decimal::FromDouble(v); }

template <class T>
T FromJson(const std::string& text) {
  // A failed read marks the test as failed, with the error and the text, but still returns the
  // record as far as it was filled, so the caller runs on.
  T out;
  const auto err = json::Unmarshal(text, out);
  EXPECT_FALSE(err) << err.Text() << " in " << text;
  return out;
}

// --- the records -------------------------------------------------------------------------------

TEST(ConversionTag, OptionalNumbersAreAbsentWhenMissingOrNull) {
  // minRaw 0 and maxRaw null show the difference that matters: zero is a set limit, null an absent
  // one. The unknown key extra is skipped without an error.
  const auto tag = FromJson<entity::Tag>(
      R"({"id":"t1","name":"Temp","tagValue":{"minRaw":0,"maxRaw":null,"MINVALUE":1.5},"fixed":null,"mod":0.1,
          "range":{"method":"valid","conditions":null,"active":"boundary","fixedValue":null}, "extra":[1,2]})");
  EXPECT_EQ(tag.ID, "t1");
  EXPECT_EQ(tag.Name, "Temp");
  ASSERT_TRUE(tag.TagValue.has_value());
  EXPECT_EQ(tag.TagValue->MinRaw, 0.0);
  EXPECT_FALSE(tag.TagValue->MaxRaw.has_value());
  EXPECT_EQ(tag.TagValue->MinValue, 1.5);  // keys match without regard to case
  EXPECT_FALSE(tag.TagValue->MaxValue.has_value());
  EXPECT_FALSE(tag.Fixed.has_value());
  EXPECT_EQ(tag.Mod, 0.1);
  ASSERT_TRUE(tag.Range.has_value());
  EXPECT_TRUE(tag.Range->Conditions.empty());
  EXPECT_EQ(tag.Range->Active, "boundary");
  EXPECT_FALSE(tag.Range->FixedValue.has_value());

  const auto bare = FromJson<entity::Tag>(R"({"id":"t2"})");
  EXPECT_FALSE(bare.TagValue || bare.Fixed || bare.Mod || bare.Range);

  const auto cond = FromJson<entity::RangeCondition>(
      R"({"mode":"rate","condition":"range","minValue":-10,"maxValue":10,"defaultCondition":true,"invalidType":"jump"})");
  EXPECT_EQ(cond.Mode, "rate");
  EXPECT_EQ(cond.Condition, "range");
  EXPECT_EQ(cond.MinValue, -10.0);
  EXPECT_FALSE(cond.Value.has_value());
  EXPECT_TRUE(cond.DefaultCondition);
  EXPECT_EQ(cond.InvalidType, "jump");
}

TEST(ConversionTag, WrongJsonTypesFailTheRead) {
  // fixed takes whole numbers only, so 2.5 fails, and 4294967296, which is 2^32, is too large for
  // it; the others put a string, boolean, array or object where another type belongs.
  for (const char* text : {R"({"fixed":2.5})", R"({"fixed":"2"})", R"({"fixed":4294967296})", R"({"mod":"x"})",
                           R"({"range":{"conditions":{}}})", R"({"tagValue":[]})", R"({"range":{"minValue":true}})"}) {
    entity::Tag tag;
    EXPECT_TRUE(json::Unmarshal(text, tag)) << text;
  }
}

// --- Value -------------------------------------------------------------------------------------

TEST(Value, ScalesClampsRoundsAndMultipliesInThatOrder) {
  // With all four limits the value is minValue + (raw - minRaw) * (maxValue - minValue) / (maxRaw
  // - minRaw): for 4..20 onto 100..0, raw 8 gives 100 - 4 * 100 / 16 = 75, so a falling scale
  // works. In the row with fixed 3, 1/3 rounds to 0.333 before the factor 100, giving 33.3;
  // multiplying first would give 33.333.
  struct {
    const char* tag;
    double raw;
    // Compared as text, so 1.005 becoming 1.01 shows that rounding works on the decimal digits;
    // the nearest double lies just below 1.005 and would round down to 1.00.
    const char* want;  // the exact decimal
  } const cases[] = {
      // Scaling from the unclamped raw value: outside the raw range it extrapolates.
      {R"({"tagValue":{"minRaw":0,"maxRaw":27648,"minValue":0,"maxValue":100}})", 13824, "50"},
      {R"({"tagValue":{"minRaw":0,"maxRaw":27648,"minValue":0,"maxValue":100}})", 30000, "108.50694444444444"},
      {R"({"tagValue":{"minRaw":0,"maxRaw":27648,"minValue":0,"maxValue":100}})", -2764.8, "-10"},
      {R"({"tagValue":{"minRaw":4,"maxRaw":20,"minValue":100,"maxValue":0}})", 8, "75"},
      // Without all four limits only the raw clamp applies.
      {R"({"tagValue":{"minRaw":0,"maxRaw":27648}})", 30000, "27648"},
      {R"({"tagValue":{"minRaw":0,"maxRaw":27648}})", -5, "0"},
      {R"({"tagValue":{"minRaw":0,"maxRaw":27648,"minValue":0}})", 30000, "27648"},
      {R"({"tagValue":{"maxRaw":10}})", 12.5, "10"},
      {R"({"tagValue":{"minValue":0,"maxValue":100}})", 12.5, "12.5"},
      // An empty raw range cannot scale: clamped instead.
      {R"({"tagValue":{"minRaw":5,"maxRaw":5,"minValue":0,"maxValue":100}})", 7, "5"},
      {R"({"tagValue":{"minRaw":5,"maxRaw":5,"minValue":0,"maxValue":100}})", 3, "5"},
      // Rounding half away from zero, also to tens.
      {R"({"fixed":2})", 1.005, "1.01"},
      {R"({"fixed":2})", -1.005, "-1.01"},
      {R"({"fixed":-1})", 1234, "1230"},
      {R"({"fixed":-2})", 1250, "1300"},
      // The factor comes after rounding and can bring places back.
      {R"({"fixed":0,"mod":0.1})", 123.456, "12.3"},
      {R"({"mod":0.1})", 3, "0.3"},
      {R"({"tagValue":{"minRaw":0,"maxRaw":3,"minValue":0,"maxValue":1},"fixed":3,"mod":100})", 1, "33.3"},
      {R"({})", 0.1, "0.1"},
  };
  for (const auto& c : cases) {
    const auto tag = FromJson<entity::Tag>(c.tag);
    const Decimal got = convert::Value(tag, D(c.raw));
    EXPECT_EQ(got.String(), c.want) << c.tag << " raw " << c.raw;
  }
  const auto tag = FromJson<entity::Tag>(R"({"tagValue":{"minRaw":0,"maxRaw":27648,"minValue":0,"maxValue":100}})");
  EXPECT_EQ(convert::Value(tag, D(30000)).ToDouble(), 108.50694444444444);
}

TEST(Value, NonFiniteSettingsCountAsUnset) {
  entity::Tag tag;
  tag.Mod = INFINITY;
  // The NaN leaves one of the four limits unset, so nothing is scaled: 12 is clamped to the upper
  // raw limit 10, and the infinite factor does not multiply it.
  tag.TagValue = entity::TagValue{0.0, 100.0, NAN, 10.0};
  EXPECT_EQ(convert::Value(tag, D(12)).String(), "10");
}

// --- Range -------------------------------------------------------------------------------------

struct RangeCase {
  // Points to text it does not own: rows made from strings built at run time need those strings to
  // live until CheckRange has read them, which is why the tests below keep them in a texts array.
  const char* range;  // JSON of the Range
  std::optional<double> prev;
  double raw;
  RangeResult want;
};

void CheckRange(const RangeCase& c) {
  const auto range = FromJson<entity::Range>(c.range);
  // Stays empty unless the row has a previous value, because turning a missing number into 0 would
  // make latest, delta and rate act on a value that never existed.
  std::optional<Decimal> prev;
  if (c.prev) prev = D(*c.prev);
  EXPECT_EQ(convert::Range(range, prev, D(c.raw)), c.want)
      << c.range << " prev " << (c.prev ? base::Sprintf("%v", *c.prev) : "none") << " raw " << c.raw;
}

// save is the isSave flag. In these tests it is false without a usable rule and for a simple
// min/max range, and true once the valid or invalid method is applied.
RangeResult Publish(double v, bool save) { return RangeResult{v, nullopt, "", save}; }
RangeResult Nothing(bool save) { return RangeResult{nullopt, nullopt, "", save}; }

TEST(Range, WithoutUsableRulesAValueIsPublishedAsItIsAndNoValueGivesNothing) {
  EXPECT_EQ(convert::Range(std::nullopt, std::nullopt, std::nullopt), Nothing(false));
  EXPECT_EQ(convert::Range(std::nullopt, D(1), D(0.1)), Publish(0.1, false));
  EXPECT_EQ(convert::Range(entity::Range{}, std::nullopt, std::nullopt), Nothing(false));
  // 0 fails the condition greater than 1 yet is published, because an unknown method leaves the
  // conditions unapplied.
  CheckRange({R"({"method":"other","conditions":[{"mode":"number","condition":"greater","value":1}]})", nullopt, 0,
              Publish(0, false)});
  // Method words are case-sensitive, unlike the JSON keys, so VALID counts as unknown.
  CheckRange({R"({"method":"VALID","conditions":[{"mode":"number","condition":"greater","value":1}]})", nullopt, 0,
              Publish(0, false)});
}

TEST(Range, MinAndMaxTogetherApplyTheirActiveRule) {
  // Both limits are inclusive. Outside them fixed publishes its fixedValue or, lacking one, the
  // reading itself; latest publishes the previous value or nothing; discard publishes nothing;
  // boundary takes the nearer limit, so 150 becomes 100 and -0.5 becomes 0. An unknown or missing
  // active lets 150 through unchanged.
  const RangeCase cases[] = {
      {R"({"minValue":0,"maxValue":100,"active":"discard"})", nullopt, 100, Publish(100, false)},
      {R"({"minValue":0,"maxValue":100,"active":"discard"})", nullopt, 0, Publish(0, false)},
      {R"({"minValue":0,"maxValue":100,"active":"fixed","fixedValue":-1})", nullopt, 150, Publish(-1, false)},
      {R"({"minValue":0,"maxValue":100,"active":"fixed"})", nullopt, 150, Publish(150, false)},
      {R"({"minValue":0,"maxValue":100,"active":"latest"})", 90, 150, Publish(90, false)},
      {R"({"minValue":0,"maxValue":100,"active":"latest"})", nullopt, 150, Nothing(false)},
      {R"({"minValue":0,"maxValue":100,"active":"discard"})", nullopt, 150, Nothing(false)},
      {R"({"minValue":0,"maxValue":100,"active":"boundary"})", nullopt, 150, Publish(100, false)},
      {R"({"minValue":0,"maxValue":100,"active":"boundary"})", nullopt, -0.5, Publish(0, false)},
      {R"({"minValue":0,"maxValue":100,"active":"Boundary"})", nullopt, 150, Publish(150, false)},
      {R"({"minValue":0,"maxValue":100})", nullopt, 150, Publish(150, false)},
      // Limits compare exactly in decimal.
      {R"({"minValue":0.1,"maxValue":0.3,"active":"discard"})", nullopt, 0.1, Publish(0.1, false)},
      {R"({"minValue":0.1,"maxValue":0.3,"active":"discard"})", nullopt, 0.30000000000000004, Nothing(false)},
      // Both limits make it a simple range whatever the method says; one limit alone does not.
      {R"({"method":"invalid","minValue":0,"maxValue":100,"active":"discard",
          "conditions":[{"mode":"number","condition":"greater","value":10,"invalidType":"x"}]})",
       nullopt, 50, Publish(50, false)},
      {R"({"method":"invalid","minValue":0,"active":"discard",
          "conditions":[{"mode":"number","condition":"greater","value":10,"invalidType":"x"}]})",
       nullopt, 50, RangeResult{nullopt, nullopt, "x", true}},
  };
  for (const auto& c : cases) CheckRange(c);
  // A float reading against a decimal limit: 0.1f is exactly 0.1 here.
  const auto range = FromJson<entity::Range>(R"({"minValue":0,"maxValue":0.1,"active":"discard"})");
  // Widened to a double first, 0.1f would be 0.10000000149011612, above the limit, and discard
  // would drop it.
  EXPECT_EQ(convert::Range(range, std::nullopt, *Decimal::FromFloat(0.1f)), Publish(0.1, false));
}

TEST(Range, ValidMethodPublishesWhatTheFirstHoldingConditionAllows) {
  // The valid method without conditions accepts the reading. delta is the difference to the
  // previous value, 104 - 100 = 4; rate is the change in percent of it, (3.2 - 3) * 100 / 3 =
  // 6.67, below 10. A missing previous value, or 0 for rate, makes the condition not hold instead
  // of raising an error, so the active rule discard applies.
  const RangeCase cases[] = {
      {R"({"method":"valid","active":"discard"})", nullopt, 5, Publish(5, true)},
      {R"({"method":"valid","conditions":[],"active":"discard"})", 1, 5, Publish(5, true)},
      // greater and less are strict, range is inclusive.
      {R"({"method":"valid","active":"discard","conditions":[{"mode":"number","condition":"greater","value":10}]})",
       nullopt, 11, Publish(11, true)},
      {R"({"method":"valid","active":"discard","conditions":[{"mode":"number","condition":"greater","value":10}]})",
       nullopt, 10, Nothing(true)},
      {R"({"method":"valid","active":"discard","conditions":[{"mode":"number","condition":"less","value":10}]})",
       nullopt, 9.5, Publish(9.5, true)},
      {R"({"method":"valid","active":"discard","conditions":[{"mode":"number","condition":"less","value":10}]})",
       nullopt, 10, Nothing(true)},
      {R"({"method":"valid","active":"discard",
          "conditions":[{"mode":"number","condition":"range","minValue":0,"maxValue":10}]})",
       nullopt, 10, Publish(10, true)},
      {R"({"method":"valid","active":"discard",
          "conditions":[{"mode":"number","condition":"range","minValue":0,"maxValue":10}]})",
       nullopt, 10.5, Nothing(true)},
      // The first condition that holds decides.
      {R"({"method":"valid","active":"discard","conditions":[{"mode":"number","condition":"greater","value":100},
          {"mode":"number","condition":"less","value":0},{"mode":"number","condition":"range","minValue":40,"maxValue":60}]})",
       nullopt, 50, Publish(50, true)},
      // delta and rate need a previous value; rate also a non-zero one.
      {R"({"method":"valid","active":"discard",
          "conditions":[{"mode":"delta","condition":"range","minValue":-5,"maxValue":5}]})",
       100, 104, Publish(104, true)},
      {R"({"method":"valid","active":"discard",
          "conditions":[{"mode":"delta","condition":"range","minValue":-5,"maxValue":5}]})",
       nullopt, 104, Nothing(true)},
      {R"({"method":"valid","active":"discard",
          "conditions":[{"mode":"rate","condition":"range","minValue":-10,"maxValue":10}]})",
       100, 110, Publish(110, true)},
      {R"({"method":"valid","active":"discard",
          "conditions":[{"mode":"rate","condition":"range","minValue":-10,"maxValue":10}]})",
       0, 0, Nothing(true)},
      {R"({"method":"valid","active":"discard",
          "conditions":[{"mode":"rate","condition":"less","value":10}]})",
       3, 3.2, Publish(3.2, true)},  // 6.666...%
      // Unknown words and missing numbers never hold.
      {R"({"method":"valid","active":"discard","conditions":[{"mode":"Number","condition":"greater","value":0}]})",
       nullopt, 5, Nothing(true)},
      {R"({"method":"valid","active":"discard","conditions":[{"mode":"number","condition":"above","value":0}]})",
       nullopt, 5, Nothing(true)},
      {R"({"method":"valid","active":"discard","conditions":[{"mode":"number","condition":"range","minValue":0}]})",
       nullopt, 5, Nothing(true)},
      {R"({"method":"valid","active":"discard","conditions":[{"mode":"number","condition":"greater"}]})", nullopt, 5,
       Nothing(true)},
  };
  for (const auto& c : cases) CheckRange(c);
}

TEST(Range, ValidMethodReplacesAFailingValueAsItsActiveRuleSays) {
  // Less than 10 is false for the reading 20 in each row below, so only the active rule and
  // invalidAction decide the result.
  constexpr const char* kCond = R"("conditions":[{"mode":"number","condition":"less","value":10}])";
  // rest is placed directly behind the conditions array and so starts with a comma.
  auto range = [&](const char* rest) { return std::string(R"({"method":"valid",)") + kCond + rest + "}"; };
  const std::string texts[] = {
      range(R"(,"active":"fixed","fixedValue":7)"),      range(R"(,"active":"fixed")"),
      range(R"(,"active":"latest")"),                    range(R"(,"active":"discard","invalidAction":"save")"),
      range(R"(,"active":"whatever","invalidAction":"save")"), range(R"(,"active":"discard","invalidAction":"Save")"),
  };
  // Two fallbacks are the reverse of the simple range: fixed without fixedValue publishes nothing,
  // and latest without a previous value publishes the reading. invalidAction save additionally
  // keeps 20 as rawValue, even with an unknown active, but the word has to be in lower case.
  const RangeCase cases[] = {
      {texts[0].c_str(), nullopt, 20, Publish(7, true)},
      {texts[1].c_str(), nullopt, 20, Nothing(true)},
      {texts[2].c_str(), 5, 20, Publish(5, true)},
      {texts[2].c_str(), nullopt, 20, Publish(20, true)},
      {texts[3].c_str(), nullopt, 20, RangeResult{nullopt, 20, "", true}},
      {texts[4].c_str(), nullopt, 20, RangeResult{nullopt, 20, "", true}},
      {texts[5].c_str(), nullopt, 20, Nothing(true)},
  };
  for (const auto& c : cases) CheckRange(c);
}

// A strict condition gives its own limit as the boundary, although that limit would not satisfy
// it: with greater than 10, a reading of 5 becomes 10. Without a condition marked as default there
// is no boundary to take and nothing is published.
TEST(Range, ValidMethodBoundaryFromDefaultCondition) {
  auto boundary = [](const char* cond) {
    return std::string(R"({"method":"valid","active":"boundary","conditions":[)") + cond + "]}";
  };
  const std::string texts[] = {
      boundary(R"({"mode":"number","condition":"range","minValue":0,"maxValue":10})"),  // no default
      boundary(R"({"mode":"number","condition":"range","minValue":0,"maxValue":10,"defaultCondition":true})"),
      boundary(R"({"mode":"number","condition":"greater","value":10,"defaultCondition":true})"),
      boundary(R"({"mode":"number","condition":"less","value":10,"defaultCondition":true})"),
      boundary(R"({"mode":"delta","condition":"range","minValue":-5,"maxValue":5,"defaultCondition":true})"),
      boundary(R"({"mode":"delta","condition":"greater","value":5,"defaultCondition":true})"),
      boundary(R"({"mode":"rate","condition":"range","minValue":-10,"maxValue":10,"defaultCondition":true})"),
      boundary(R"({"mode":"rate","condition":"greater","value":10,"defaultCondition":true})"),
      boundary(R"({"mode":"rate","condition":"less","value":-10,"defaultCondition":true})"),
      boundary(R"({"mode":"slope","condition":"range","minValue":0,"maxValue":1,"defaultCondition":true},
                  {"mode":"number","condition":"less","value":0})"),
      // The last condition marked as default is the one.
      boundary(R"({"mode":"number","condition":"range","minValue":0,"maxValue":10,"defaultCondition":true},
                  {"mode":"number","condition":"range","minValue":0,"maxValue":20,"defaultCondition":true})"),
      boundary(R"({"mode":"number","condition":"range","minValue":0,"defaultCondition":true})"),
      boundary(R"({"mode":"delta","condition":"range","minValue":-0.1,"maxValue":0.2,"defaultCondition":true})"),
      boundary(R"({"mode":"delta","condition":"less","value":-5,"defaultCondition":true})"),
      // A condition without the number it needs never holds, and gives no boundary either.
      boundary(R"({"mode":"number","condition":"greater","defaultCondition":true})"),
      boundary(R"({"mode":"delta","condition":"less","defaultCondition":true})"),
      boundary(R"({"mode":"rate","condition":"greater","defaultCondition":true})"),
      boundary(R"({"mode":"number","condition":"between","minValue":0,"maxValue":10,"defaultCondition":true})"),
  };
  // For number the boundary is the limit itself; for delta it is the previous value plus the
  // limit, 100 + 5 = 105; for rate it is the previous value changed by the percentage, 200 less
  // 10% = 180. A range takes the limit on the side that was crossed, so 120 gives 105 and 90 gives
  // 95. A complete delta or rate condition without a usable previous value lets the reading
  // through, while one that lacks its number publishes nothing.
  const RangeCase cases[] = {
      {texts[0].c_str(), nullopt, 15, Nothing(true)},
      {texts[1].c_str(), nullopt, 15, Publish(10, true)},
      {texts[1].c_str(), nullopt, -5, Publish(0, true)},
      {texts[2].c_str(), nullopt, 5, Publish(10, true)},
      {texts[3].c_str(), nullopt, 15, Publish(10, true)},
      {texts[4].c_str(), 100, 120, Publish(105, true)},
      {texts[4].c_str(), 100, 90, Publish(95, true)},
      {texts[4].c_str(), nullopt, 120, Publish(120, true)},
      {texts[5].c_str(), 100, 103, Publish(105, true)},
      {texts[6].c_str(), 100, 150, Publish(110, true)},
      {texts[6].c_str(), 100, 50, Publish(90, true)},
      {texts[6].c_str(), nullopt, 150, Publish(150, true)},
      {texts[6].c_str(), 0, 150, Publish(150, true)},
      {texts[7].c_str(), 100, 105, Publish(110, true)},
      {texts[8].c_str(), 200, 190, Publish(180, true)},
      {texts[9].c_str(), nullopt, 5, Nothing(true)},
      {texts[10].c_str(), nullopt, 25, Publish(20, true)},
      {texts[11].c_str(), nullopt, 25, Nothing(true)},
      {texts[12].c_str(), 0.1, 0.5, Publish(0.3, true)},  // 0.2 + 0.1 in decimal
      {texts[13].c_str(), 100, 110, Publish(95, true)},
      {texts[14].c_str(), nullopt, 5, Nothing(true)},
      {texts[15].c_str(), 100, 110, Nothing(true)},
      {texts[16].c_str(), 100, 110, Nothing(true)},
      {texts[17].c_str(), nullopt, 5, Nothing(true)},
  };
  for (const auto& c : cases) CheckRange(c);
}

// Here a condition that holds condemns the value instead of allowing it, and a value that meets
// none is published.
TEST(Range, InvalidMethodNamesTheTypeOfTheFirstConditionThatHolds) {
  // Order matters in this list: 150 exceeds both 100 and 50, and high is named because its
  // condition comes first; 70 reaches the second and is warm. Swapped, warm would hide high.
  auto invalid = [](const char* rest) {
    return std::string(R"({"method":"invalid","conditions":[)"
                       R"({"mode":"number","condition":"greater","value":100,"invalidType":"high"},)"
                       R"({"mode":"number","condition":"greater","value":50,"invalidType":"warm"}])") +
           rest + "}";
  };
  const std::string texts[] = {
      invalid(R"(,"active":"discard")"),
      invalid(R"(,"active":"latest","invalidAction":"save")"),
      invalid(R"(,"active":"boundary")"),
      invalid(R"(,"active":"fixed","fixedValue":0)"),
      invalid(R"(,"active":"fixed")"),
  };
  // After a match the active rule picks the replacement: latest gives 90, or the reading 150 when
  // there is no previous value; fixed gives 0, a real value distinct from none; boundary publishes
  // nothing here, unlike under valid. The raw 150 is kept only with invalidAction save. A rate
  // from 0 cannot be taken, so that condition does not match and 150 is published.
  const RangeCase cases[] = {
      {texts[0].c_str(), nullopt, 150, RangeResult{nullopt, nullopt, "high", true}},
      {texts[0].c_str(), nullopt, 70, RangeResult{nullopt, nullopt, "warm", true}},
      {texts[0].c_str(), nullopt, 50, Publish(50, true)},
      {texts[1].c_str(), 90, 150, RangeResult{90, 150, "high", true}},
      {texts[1].c_str(), nullopt, 150, RangeResult{150, 150, "high", true}},
      {texts[2].c_str(), 90, 150, RangeResult{nullopt, nullopt, "high", true}},
      {texts[3].c_str(), nullopt, 150, RangeResult{0, nullopt, "high", true}},
      {texts[4].c_str(), nullopt, 150, RangeResult{nullopt, nullopt, "high", true}},
      {R"({"method":"invalid","conditions":[],"active":"discard"})", nullopt, 150, Publish(150, true)},
      {R"({"method":"invalid","active":"discard","conditions":[{"mode":"rate","condition":"greater","value":10}]})",
       0, 150, Publish(150, true)},  // skipped: no rate from zero
  };
  for (const auto& c : cases) CheckRange(c);
}

}  // namespace
