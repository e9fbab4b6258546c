#pragma once
// Number coercion: turns an any-typed value into the value of a declared field type before it is
// published. It knows signed and unsigned integers of 8 to 64 bits, single and double floats,
// booleans and text; every other kind is refused. Stateless, safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/any.h"
#include "base/error.h"

namespace sdk::utils::numberx {

// The names of the declared field types.
inline constexpr std::string_view kFieldString = "string";
inline constexpr std::string_view kFieldBoolean = "boolean";
inline constexpr std::string_view kFieldInteger = "integer";
inline constexpr std::string_view kFieldFloat = "float";

// A declared field type, by name.
struct FieldType {
  std::string name;

  // The name for the four known types, "UNKNOWN" for any other text.
  std::string_view String() const;
};

// By type: "string" → text, "boolean" → int64 0 or 1, "integer" → int64, "float" → double. Any other
// type name keeps a text as it is and turns a number or boolean into a double.
base::Result<base::Any> GetValueByType(std::string_view valueType, const base::Any& v);

// Text form: integers in decimal, floats in their shortest positional form (no exponent), booleans
// as "1" or "0".
base::Result<std::string> GetString(const base::Any& v);
// A text is parsed as a decimal double; a boolean gives 1 or 0.
base::Result<double> GetFloat(const base::Any& v);
// A text is parsed as a decimal int64; floats are truncated toward zero (NaN or out of range gives
// the smallest int64); a uint64 keeps its 64 bits.
base::Result<int64_t> GetInt(const base::Any& v);
// 1 for true or non-zero (NaN included), 0 for false or zero; the texts "true" and "false", other
// texts are parsed as a double.
base::Result<int64_t> GetBool(const base::Any& v);

}  // namespace sdk::utils::numberx
