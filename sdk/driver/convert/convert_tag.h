#pragma once
// Tag value conversion: the scaling, clamping, rounding and factor of a tag (Value) and its range
// rules (Range). Both are pure functions of one tag's settings, safe from any thread; the previous
// value of each tag is kept by the caller.
//
// All arithmetic is decimal (see decimal.h). Configured numbers enter as the decimal of their
// shortest round-trip text; a configured number that is NaN or infinite has no decimal form and
// counts as not set (JSON cannot carry one, so this only concerns records built in code).

#include <optional>
#include <string>

#include "sdk/driver/convert/decimal.h"
#include "sdk/driver/entity/tag.h"

namespace sdk::driver::convert {

// Scales raw from the raw range to the engineering range (from the unclamped raw; only without
// scaling is raw clamped to the raw range), rounds it to Fixed places and multiplies it by Mod.
Decimal Value(const entity::Tag& tagTemp, const Decimal& raw);

// What Range decides for one value.
struct RangeResult {
  std::optional<double> newValue;  // the value to publish; absent: publish nothing
  std::optional<double> rawValue;  // the value that broke the rules, published beside
  std::string invalidType;         // label of the condition that marked the value invalid
  bool isSave = false;             // newValue becomes the tag's previous value

  friend bool operator==(const RangeResult&, const RangeResult&) = default;
};

// Applies the tag's range rules to raw (the result of Value). preVal is the tag's previous value.
RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw);

// The two rule methods, exposed for tests: "valid" (conditions describe valid values; invalidType
// stays empty) and "invalid" (conditions describe invalid values).
RangeResult conditions(const entity::Range& tagRange, const std::optional<Decimal>& preVal, const Decimal& raw);
RangeResult invalidConditions(const entity::Range& tagRange, const std::optional<Decimal>& preVal,
                              const Decimal& raw);

}  // namespace sdk::driver::convert
