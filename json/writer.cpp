/*
 * Appends JSON text to one growing buffer. Value walks any-typed values and Document walks parsed
 * trees, both recursively, and they share the same string and float writers, so escaping and
 * number format agree between them. A NaN or infinity does not stop the writing: null goes out and
 * the first such error is kept. So the text counts only once error() has been checked, as Marshal
 * does.
 */
#include "json/writer.h"

#include "base/gofloat.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  const size_t rest = s.size() - i;
  const auto cont = [&](size_t k) { return (b(i + k) & 0xc0) == 0x80; };
  // 0xc0 and 0xc1 are left out, as they could only begin overlong forms of ASCII. The length is
  // tested before cont in each branch, so a sequence cut off at the end of s is not read past it.
  if (c >= 0xc2 && c <= 0xdf) return rest >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (rest < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(i + 1) < 0xa0) return 0;  // overlong
    if (c == 0xed && b(i + 1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (rest < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    // Below 0x90 the code point would fit in three bytes, so this is overlong too.
    if (c == 0xf0 && b(i + 1) < 0x90) return 0;
    // From 0x90 on the code point would lie above U+10FFFF.
    if (c == 0xf4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void Writer::Float(double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) {
    // A later bad value does not replace the first error.
    if (!error_) error_ = base::Error("json: unsupported value: " + base::FormatFloat(v, 'g', -1, 64));
    out_ += "null";
    return;
  }
  const double a = std::fabs(v);
  // Plain digits serve from 1e-6 up to but not including 1e21, and for zero. 32-bit values are
  // compared as float: 1e-6f widened to double lies just below 1e-6 and would get an exponent.
  const bool expo = a != 0 && (bits == 64 ? (a < 1e-6 || a >= 1e21)
                                          : (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f));
  std::string text = base::FormatFloat(v, expo ? 'e' : 'f', -1, bits);
  // e-07 becomes e-7, as the standard codec writes it.
  const size_t n = text.size();
  // In 1e-07 the 'e' is fourth from the end, so the zero goes; 1e-10 has no zero there and stays.
  if (expo && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  out_ += text;
}

namespace {
// ASCII that goes out as it is: everything but controls, quotes, backslashes and <, >, &.
bool plainAscii(uint8_t c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&'; }
}  // namespace

void Writer::String(std::string_view s) {
  out_ += '"';
  AppendEscaped(out_, s);
  out_ += '"';
}

void AppendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;  // plain text goes out in one piece
    while (run < s.size() && plainAscii(static_cast<uint8_t>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t len = Utf8Length(s, i);
    if (len == 0) {
      // Only one byte is consumed per replacement, so a cut-off sequence such as e2 82 gives two
      // of them.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals; the codec escapes them.
    if (len == 3 && c == 0xe2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) & 0xfe) == 0xa8) {
      // The two characters are e2 80 a8 and e2 80 a9; the 0xfe mask ignores the last bit, so one
      // test finds both.
      out += static_cast<uint8_t>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

void Writer::Base64(const base::Bytes& v) {
  out_ += '"';
  size_t i = 0;
  for (; i + 3 <= v.size(); i += 3) {
    // Three bytes make 24 bits, read back as four groups of six: 4d 61 6e gives 19, 22, 5, 46,
    // which is TWFu.
    const uint32_t n = (uint32_t{v[i]} << 16) | (uint32_t{v[i + 1]} << 8) | v[i + 2];
    out_ += kBase64[n >> 18];
    out_ += kBase64[(n >> 12) & 63];
    out_ += kBase64[(n >> 6) & 63];
    out_ += kBase64[n & 63];
  }
  if (v.size() - i == 1) {
    // The missing bytes count as zero bits: 4d alone gives 19 and 16, so TQ==.
    const uint32_t n = uint32_t{v[i]} << 16;
    out_ += kBase64[n >> 18];
    out_ += kBase64[(n >> 12) & 63];
    out_ += "==";
  } else if (v.size() - i == 2) {
    const uint32_t n = (uint32_t{v[i]} << 16) | (uint32_t{v[i + 1]} << 8);
    out_ += kBase64[n >> 18];
    out_ += kBase64[(n >> 12) & 63];
    out_ += kBase64[(n >> 6) & 63];
    out_ += '=';
  }
  out_ += '"';
}

void Writer::Value(const base::Any& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          Null();
        } else if constexpr (std::is_same_v<X, base::Bytes>) {
          // Called directly, as Write would turn an empty byte string into null; here it stays "".
          Base64(x);
        } else if constexpr (std::is_same_v<X, base::AnyList>) {
          // A list or map held in an any-typed value was made, not left nil: [] and {} stay.
          out_ += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out_ += ',';
            Value(x[i]);
          }
          out_ += ']';
        } else if constexpr (std::is_same_v<X, base::AnyMap>) {
          out_ += '{';
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) out_ += ',';
            first = false;
            String(k);
            out_ += ':';
            Value(e);
          }
          out_ += '}';
        } else {
          Write(x);
        }
      },
      v.Value());
}

void Writer::Document(const nlohmann::ordered_json& d) {
  using T = nlohmann::ordered_json::value_t;
  switch (d.type()) {
    case T::boolean: Bool(d.get<bool>()); break;
    // The kind the parser chose is kept, so a 64-bit integer never passes through double. A float
    // loses an empty fraction: 5.0 goes out as 5.
    case T::number_integer: Int(d.get<int64_t>()); break;
    case T::number_unsigned: Uint(d.get<uint64_t>()); break;
    case T::number_float: Float(d.get<double>(), 64); break;
    case T::string: String(d.get_ref<const std::string&>()); break;
    case T::array: {
      out_ += '[';
      bool first = true;
      for (const auto& e : d) {
        if (!first) out_ += ',';
        first = false;
        Document(e);
      }
      out_ += ']';
      break;
    }
    case T::object: {
      // A parsed document keeps its keys in the order they were written.
      out_ += '{';
      bool first = true;
      // An explicit iterator, because a range-for over a nlohmann object yields the values without
      // their keys.
      for (auto it = d.begin(); it != d.end(); ++it) {
        if (!first) out_ += ',';
        first = false;
        String(it.key());
        out_ += ':';
        Document(it.value());
      }
      out_ += '}';
      break;
    }
    // Besides null this takes in the binary and discarded kinds, which have no JSON form.
    default: Null();
  }
}

}  // namespace json
