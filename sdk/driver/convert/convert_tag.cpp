/*
 * Turns a raw tag reading into the number to publish, then judges it against the tag's range
 * rules. Value scales or clamps, rounds and applies the factor; Range picks between a plain
 * min/max check and a list of conditions, in which the first one that holds decides. Limits are
 * compared in Decimal and results leave as double. No tag state is kept here: the caller passes
 * the previous value in, and isSave tells it whether the new one takes its place.
 */
#include "sdk/driver/convert/convert_tag.h"

#include <cmath>

namespace sdk::driver::convert {
namespace {

using entity::RangeCondition;

// A configured number as a decimal; absent when not set or not finite.
std::optional<Decimal> Dec(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return Decimal::FromDouble(*v);
}

// A configured number as it is published: absent when not set or not finite.
std::optional<double> Num(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

const Decimal& Hundred() {
  static const Decimal kHundred = Decimal::FromInt(100);
  return kHundred;
}

// The quantity a condition tests; absent when the condition is skipped.
std::optional<Decimal> Tested(const RangeCondition& c, const std::optional<Decimal>& prev, const Decimal& raw) {
  if (c.Mode == entity::kModeNumber) return raw;
  if (c.Mode == entity::kModeDelta) {
    if (!prev) return std::nullopt;
    return raw - *prev;
  }
  // The change in percent of the previous value: from 80 to 100 is 20 ÷ 80 × 100 = 25. A previous
  // value of zero has no rate, so the condition is skipped.
  if (c.Mode == entity::kModeRate) {
    if (!prev || prev->IsZero()) return std::nullopt;
    return (raw - *prev).Div(*prev) * Hundred();
  }
  return std::nullopt;
}

// The test of a condition on x; a condition without the numbers it needs never holds.
bool Holds(const RangeCondition& c, const Decimal& x) {
  // Both limits belong to the range, while greater and less are strict: a value equal to their
  // limit does not hold.
  if (c.Condition == entity::kConditionRange) {
    const auto min = Dec(c.MinValue), max = Dec(c.MaxValue);
    return min && max && *min <= x && x <= *max;
  }
  if (c.Condition == entity::kConditionGreater) {
    const auto value = Dec(c.Value);
    return value && x > *value;
  }
  if (c.Condition == entity::kConditionLess) {
    const auto value = Dec(c.Value);
    return value && x < *value;
  }
  return false;
}

// The first condition of the list that holds, or null.
const RangeCondition* FirstHolding(const entity::Range& r, const std::optional<Decimal>& prev, const Decimal& raw) {
  // List order matters, as later conditions are not tested after a hit. The returned pointer
  // refers into r.Conditions and lives no longer than r.
  for (const auto& c : r.Conditions) {
    const auto x = Tested(c, prev, raw);
    if (x && Holds(c, *x)) return &c;
  }
  return nullptr;
}

std::optional<double> ToDouble(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return d->ToDouble();
}

// p × (1 + limit ÷ 100): the value at a rate limit from the previous value.
std::optional<double> AtRate(const Decimal& p, const std::optional<Decimal>& limit) {
  if (!limit) return std::nullopt;
  // With p = 80 and a limit of 25 this is 80 × 1.25 = 100, the inverse of the rate computed in
  // Tested.
  return (p * (Decimal::FromInt(1) + limit->Div(Hundred()))).ToDouble();
}

// The "boundary" replacement of an invalid value, from the default condition d.
std::optional<double> Boundary(const RangeCondition* d, const std::optional<Decimal>& prev, const Decimal& raw,
                               double v) {
  if (d == nullptr) return std::nullopt;
  // Called only when no condition held, d included. With both limits set, the tested quantity is
  // therefore below min or above max, and the returns after those two tests are mere fall-backs.
  const bool range = d->Condition == entity::kConditionRange;
  const bool threshold = d->Condition == entity::kConditionGreater || d->Condition == entity::kConditionLess;
  const auto min = Dec(d->MinValue), max = Dec(d->MaxValue);
  if (d->Mode == entity::kModeNumber) {
    if (range) {
      if (!min || !max) return std::nullopt;
      if (raw < *min) return min->ToDouble();
      if (raw > *max) return max->ToDouble();
      return std::nullopt;
    }
    if (threshold) return ToDouble(Dec(d->Value));
    return std::nullopt;
  }
  if (d->Mode == entity::kModeDelta) {
    // Without a previous value there is nothing to add the limit to, so the value goes out as it
    // is.
    if (!prev) return v;
    const Decimal& p = *prev;
    if (range) {
      if (!min || !max) return std::nullopt;
      // Limits are relative here: with a previous value of 50, a max of 10 and a raw value of 75,
      // the delta 25 is too large and 10 + 50 = 60 is published.
      const Decimal delta = raw - p;
      if (delta < *min) return (*min + p).ToDouble();
      if (delta > *max) return (*max + p).ToDouble();
      return std::nullopt;
    }
    if (threshold) {
      const auto value = Dec(d->Value);
      if (!value) return std::nullopt;
      return (*value + p).ToDouble();
    }
    return std::nullopt;
  }
  if (d->Mode == entity::kModeRate) {
    if (!prev || prev->IsZero()) return v;
    const Decimal& p = *prev;
    if (range) {
      if (!min || !max) return std::nullopt;
      // For p = 200, max = 10 and raw = 260 the rate is 30, so AtRate gives 200 × 1.1 = 220.
      const Decimal rate = (raw - p).Div(p) * Hundred();
      if (rate < *min) return AtRate(p, min);
      if (rate > *max) return AtRate(p, max);
      return std::nullopt;
    }
    if (threshold) return AtRate(p, Dec(d->Value));
    return std::nullopt;
  }
  return std::nullopt;
}

// The replacement of an invalid value by Active; "boundary" is handled by the caller.
std::optional<double> Replacement(const entity::Range& r, const std::optional<Decimal>& prev, double v) {
  if (r.Active == entity::kActiveFixed) return Num(r.FixedValue);
  // The first value of a tag has no predecessor and passes unchanged; SimpleRange publishes
  // nothing in that case.
  if (r.Active == entity::kActiveLatest) return prev ? prev->ToDouble() : v;
  return std::nullopt;
}

RangeResult SimpleRange(const entity::Range& r, const Decimal& min, const Decimal& max,
                        const std::optional<Decimal>& prev, const Decimal& raw, double v) {
  RangeResult out;  // isSave stays false: this mode never stores a previous value
  if (min <= raw && raw <= max) {
    out.newValue = v;
  } else if (r.Active == entity::kActiveFixed) {
    const auto fixed = Num(r.FixedValue);
    // A missing fixed value falls back to v here, whereas Replacement then publishes nothing.
    out.newValue = fixed ? *fixed : v;
  } else if (r.Active == entity::kActiveLatest) {
    out.newValue = ToDouble(prev);
  } else if (r.Active == entity::kActiveDiscard) {
    // nothing is published
  } else if (r.Active == entity::kActiveBoundary) {
    // Num cannot be empty here: the caller made min and max from these same two fields, and Dec
    // and Num both accept exactly the finite numbers.
    out.newValue = raw < min ? *Num(r.MinValue) : *Num(r.MaxValue);
  } else {
    out.newValue = v;
  }
  return out;
}

}  // namespace

Decimal Value(const entity::Tag& tagTemp, const Decimal& raw) {
  Decimal val = raw;
  if (tagTemp.TagValue) {
    const auto& tv = *tagTemp.TagValue;
    const auto minRaw = Dec(tv.MinRaw), maxRaw = Dec(tv.MaxRaw);
    const auto minValue = Dec(tv.MinValue), maxValue = Dec(tv.MaxValue);
    // Scaling needs all four limits and a raw span other than zero, as Div returns zero for a zero
    // divisor and would turn every reading into minValue. With raw 0 to 1000 mapped to 0 to 50, a
    // reading of 250 gives 0.25 × 50 + 0 = 12.5.
    if (minRaw && maxRaw && minValue && maxValue && *maxRaw != *minRaw) {
      // Scaled from the unclamped raw value, so a reading outside the raw range extrapolates.
      val = (raw - *minRaw).Div(*maxRaw - *minRaw) * (*maxValue - *minValue) + *minValue;
    } else {
      // Each raw limit works alone, so one may be unset. The result stays in raw units.
      if (minRaw && raw < *minRaw) val = *minRaw;
      if (maxRaw && val > *maxRaw) val = *maxRaw;
    }
  }
  // Rounding comes before the factor, so the order shows in the result: 12.345 with Fixed 1 and
  // Mod 10 becomes 12.3, then 123.
  if (tagTemp.Fixed) val = val.Round(*tagTemp.Fixed);
  if (const auto mod = Dec(tagTemp.Mod)) val = val * *mod;
  return val;
}

namespace {

RangeResult validMethod(const entity::Range& tagRange, const std::optional<Decimal>& preVal, const Decimal& raw,
                        double v) {
  RangeResult out;
  // Set for valid and replaced values alike, so a fixed or boundary replacement is what the next
  // delta or rate is measured from.
  out.isSave = true;
  if (tagRange.Conditions.empty() || FirstHolding(tagRange, preVal, raw) != nullptr) {
    out.newValue = v;
    return out;
  }
  // Invalid: the last condition marked as default gives the limits for "boundary".
  const RangeCondition* d = nullptr;
  for (const auto& c : tagRange.Conditions) {
    if (c.DefaultCondition) d = &c;
  }
  if (tagRange.InvalidAction == entity::kInvalidActionSave) out.rawValue = v;
  if (tagRange.Active == entity::kActiveBoundary) out.newValue = Boundary(d, preVal, raw, v);
  else out.newValue = Replacement(tagRange, preVal, v);
  return out;
}

RangeResult invalidMethod(const entity::Range& tagRange, const std::optional<Decimal>& preVal, const Decimal& raw,
                          double v) {
  RangeResult out;
  out.isSave = true;
  // An empty list marks nothing as invalid, so the value passes.
  const RangeCondition* hit = tagRange.Conditions.empty() ? nullptr : FirstHolding(tagRange, preVal, raw);
  if (hit == nullptr) {
    out.newValue = v;
    return out;
  }
  if (tagRange.InvalidAction == entity::kInvalidActionSave) out.rawValue = v;
  out.invalidType = hit->InvalidType;
  out.newValue = Replacement(tagRange, preVal, v);  // "boundary" has no meaning here: nothing
  return out;
}

}  // namespace

RangeResult conditions(const entity::Range& tagRange, const std::optional<Decimal>& preVal, const Decimal& raw) {
  // Goes straight to the rule method, without the dispatch on Method and the min/max check in
  // Range.
  return validMethod(tagRange, preVal, raw, raw.ToDouble());
}

RangeResult invalidConditions(const entity::Range& tagRange, const std::optional<Decimal>& preVal,
                              const Decimal& raw) {
  return invalidMethod(tagRange, preVal, raw, raw.ToDouble());
}

RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw) {
  if (!raw) return {};
  const double v = raw->ToDouble();
  if (!tagRange) return RangeResult{v, std::nullopt, {}, false};
  const auto& r = *tagRange;
  const auto min = Dec(r.MinValue), max = Dec(r.MaxValue);
  // Two limits on the range itself take precedence over Method and its conditions; with just one
  // of them set, Method decides.
  if (min && max) return SimpleRange(r, *min, *max, preVal, *raw, v);
  if (r.Method == entity::kMethodValid) return validMethod(r, preVal, *raw, v);
  if (r.Method == entity::kMethodInvalid) return invalidMethod(r, preVal, *raw, v);
  // With no known method the value passes unchanged and is not stored as the previous one.
  return RangeResult{v, std::nullopt, {}, false};
}

}  // namespace sdk::driver::convert
