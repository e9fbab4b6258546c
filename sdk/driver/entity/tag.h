#pragma once
// The per-tag conversion settings the host applies before publishing a value: raw and engineering
// ranges, rounding, a factor and the range rules. They travel as JSON inside each data point field;
// an optional number is absent when its key is missing or null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sdk::driver::entity {

// Words of the range rules. They are compared exactly; an unknown word selects the fall-back rule.
using RangeMethod = std::string;
using Active = std::string;
using InvalidAction = std::string;
using ConditionMode = std::string;
using Condition = std::string;

inline constexpr std::string_view kMethodValid = "valid";
inline constexpr std::string_view kMethodInvalid = "invalid";
inline constexpr std::string_view kActiveFixed = "fixed";
inline constexpr std::string_view kActiveLatest = "latest";
inline constexpr std::string_view kActiveDiscard = "discard";
inline constexpr std::string_view kActiveBoundary = "boundary";
inline constexpr std::string_view kInvalidActionSave = "save";
inline constexpr std::string_view kModeNumber = "number";
inline constexpr std::string_view kModeDelta = "delta";
inline constexpr std::string_view kModeRate = "rate";
inline constexpr std::string_view kConditionRange = "range";
inline constexpr std::string_view kConditionGreater = "greater";
inline constexpr std::string_view kConditionLess = "less";

// Raw (PLC) range and the engineering range it maps to.
struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;

  static constexpr const char* kTypeName = "entity.TagValue";
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("minValue", s.MinValue);
    v("maxValue", s.MaxValue);
    v("minRaw", s.MinRaw);
    v("maxRaw", s.MaxRaw);
  }
};

// One test of a range rule: what is tested (Mode) and how (Condition).
struct RangeCondition {
  ConditionMode Mode;
  entity::Condition Condition;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;  // the condition whose limits "boundary" uses
  std::string InvalidType;        // label reported when this condition marks a value invalid

  static constexpr const char* kTypeName = "entity.RangeCondition";
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("mode", s.Mode);
    v("condition", s.Condition);
    v("minValue", s.MinValue);
    v("maxValue", s.MaxValue);
    v("value", s.Value);
    v("defaultCondition", s.DefaultCondition);
    v("invalidType", s.InvalidType);
  }
};

// The range rules of a tag: a simple range (both limits set) or a list of conditions that describe
// valid or invalid values, and what replaces a value that breaks them.
struct Range {
  RangeMethod Method;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::vector<RangeCondition> Conditions;
  entity::Active Active;
  std::optional<double> FixedValue;
  entity::InvalidAction InvalidAction;

  static constexpr const char* kTypeName = "entity.Range";
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("method", s.Method);
    v("minValue", s.MinValue);
    v("maxValue", s.MaxValue);
    v("conditions", s.Conditions);
    v("active", s.Active);
    v("fixedValue", s.FixedValue);
    v("invalidAction", s.InvalidAction);
  }
};

// The conversion settings of one tag (not the driver's configuration tag of the same name).
struct Tag {
  std::string ID;
  std::string Name;
  std::optional<entity::TagValue> TagValue;
  std::optional<int32_t> Fixed;  // decimal places to round to; negative rounds to tens, hundreds, ...
  std::optional<double> Mod;     // factor applied last
  std::optional<entity::Range> Range;

  static constexpr const char* kTypeName = "entity.Tag";
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("tagValue", s.TagValue);
    v("fixed", s.Fixed);
    v("mod", s.Mod);
    v("range", s.Range);
  }
};

}  // namespace sdk::driver::entity
