/*
 * Turns JSON text into a DOM and supplies the helpers that typed decoding rests on. Parse checks
 * the nesting before nlohmann's parser runs and turns its exceptions into error values. Decode
 * then uses ToAny for untyped fields, EqualFold for its second pass over the field names,
 * DecodeBase64 for byte strings, and Join and TypeError to name the key that failed.
 */
#include "json/json.h"

#include <cctype>

namespace json {
namespace detail {

// Counted ahead of parsing, as nlohmann's parser recurses per level. (Its per-event callback could
// count too, but with a callback it rescans the parent container after every closed object.)
bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Steps over the escaped character, so an escaped quote does not end the string and a
      // bracket after it stays uncounted.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      // The limit itself is allowed: with limit 2, [[]] passes and [[[]]] does not.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') --depth;
  }
  return false;
}

}  // namespace detail

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

base::Result<Doc> Parse(std::string_view text) {
  if (detail::NestsDeeperThan(text, kMaxDepth)) return base::Error(kTooDeep);
  try {
    return Doc::parse(text);
  } catch (const std::exception& e) {
    return base::Error(std::string("json: ") + e.what());
  }
}

base::Any ToAny(const Doc& d) {
  switch (d.type()) {
    case Doc::value_t::boolean: return d.get<bool>();
    // Integers become doubles too, so beyond 2^53 neighbouring values can merge.
    case Doc::value_t::number_integer:
    case Doc::value_t::number_unsigned:
    case Doc::value_t::number_float: return d.get<double>();
    case Doc::value_t::string: return d.get<std::string>();
    case Doc::value_t::array: {
      base::AnyList list;
      list.reserve(d.size());
      for (const auto& e : d) list.push_back(ToAny(e));
      return list;
    }
    case Doc::value_t::object: {
      base::AnyMap map;
      for (auto it = d.begin(); it != d.end(); ++it) map[it.key()] = ToAny(it.value());
      return map;
    }
    default: return {};
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Without the cast a byte above 0x7f could reach tolower as a negative int, which is
    // undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

base::Result<base::Bytes> DecodeBase64(std::string_view text) {
  base::Bytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const int v = Base64Value(text[i]);
    if (v < 0) return base::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i));
    // Six bits come in per character and a byte goes out once eight are held. For "TWE=": 19 and
    // 22 make 1238 in 12 bits, giving 77 and keeping 6; then 4 makes 388 in 10 bits, giving 97.
    // The two bits left are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Padding must complete the last group of four exactly.
  const size_t pad = text.size() - i;
  // The loop stopped at the first '=', so the rest must be nothing but padding: "TQ==" passes,
  // "TQ=" fails on length and "TQ=A" on the comparison.
  if (text.size() % 4 != 0 || pad > 2 || (pad > 0 && text.substr(i) != std::string(pad, '=')))
    return base::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i));
  return out;
}

namespace detail {

std::string KindOf(const Doc& d) {
  switch (d.type()) {
    case Doc::value_t::boolean: return "bool";
    case Doc::value_t::number_integer:
    case Doc::value_t::number_unsigned:
    // The number's own text is included, so a range error shows the value that did not fit.
    case Doc::value_t::number_float: return "number " + d.dump();
    case Doc::value_t::string: return "string";
    case Doc::value_t::array: return "array";
    case Doc::value_t::object: return "object";
    default: return "null";
  }
}

base::Error TypeError(const Doc& d, const std::string& path, const std::string& type) {
  if (path.empty()) return base::Error("json: cannot unmarshal " + KindOf(d) + " into value of type " + type);
  return base::Error("json: cannot unmarshal " + KindOf(d) + " into field " + path + " of type " + type);
}

std::string Join(const std::string& path, const char* key) { return path.empty() ? key : path + "." + key; }

}  // namespace detail
}  // namespace json
