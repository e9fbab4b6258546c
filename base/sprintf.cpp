/*
 * Carries out Go-style formatting at run time. VSprintf copies literal text, parses each directive
 * into a FmtSpec and calls the next argument's type-erased format function, which leads through
 * FormatValue to the Printer method for that kind. The Printer holds a reference to the same
 * output string VSprintf writes to, so literal and formatted text stay in order. Mistakes in a
 * format, such as an unsuitable verb or a wrong argument count, show up as markers inside the text
 * and not as errors.
 */
#include "base/sprintf.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "base/gofloat.h"

namespace base {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

std::string HexOf(std::string_view bytes, const FmtSpec& s) {
  const char* digits = s.verb == 'X' ? kHexUpper : kHexLower;
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (s.space && i > 0) out += ' ';
    // A plain char may be signed; without the cast a byte from 0x80 up would give a negative index
    // into digits.
    const auto b = static_cast<uint8_t>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

std::string Quote(std::string_view v) {
  std::string out;
  AppendQuoted(out, v);
  return out;
}

// Digits come out lowest first and are inserted at the front: 255 in base 16 yields f, then ff.
// Zero needs its own answer, since the loop would leave the text empty.
std::string UnsignedText(uint64_t v, int base, bool upper) {
  if (v == 0) return "0";
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), digits[v % static_cast<uint64_t>(base)]);
    v /= static_cast<uint64_t>(base);
  }
  return out;
}

// Int and Uint call this only after IsIntVerb has accepted the verb, so the default stands for v
// and d.
int BaseOf(char verb) {
  switch (verb) {
    case 'x':
    case 'X': return 16;
    case 'o': return 8;
    case 'b': return 2;
    default: return 10;
  }
}

bool IsIntVerb(char verb) { return verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b'; }

}  // namespace

void AppendQuoted(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast keeps bytes from 0x80 up out of this branch where char is signed, so UTF-8 text
        // passes through unescaped.
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHexLower[static_cast<uint8_t>(c) >> 4];
          out += kHexLower[c & 0x0f];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

namespace detail {

std::string FieldLabel(const char* key) {
  std::string label(key);
  if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return label;
}

}  // namespace detail

// Width counts bytes, and the unset width of -1 never pads. The minus flag wins over zero. When
// padding with zeros, a leading sign is written first, so -42 under %05d becomes -0042 and not
// 00-42.
void Printer::Pad(const FmtSpec& s, std::string_view body) {
  const int len = static_cast<int>(body.size());
  if (s.width <= len) {
    out_ += body;
    return;
  }
  const size_t fill = static_cast<size_t>(s.width - len);
  if (s.minus) {
    out_ += body;
    out_.append(fill, ' ');
  } else if (s.zero && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    out_ += body[0];
    out_.append(fill, '0');
    out_ += body.substr(1);
  } else {
    out_.append(fill, s.zero ? '0' : ' ');
    out_ += body;
  }
}

// The marker names the verb, the type and the plain value, as in %!d(string=hi). Width and flags
// are not applied to it.
void Printer::BadVerb(const FmtSpec& s, const char* type, const std::string& plain) {
  out_ += "%!";
  out_ += s.verb;
  out_ += '(';
  out_ += type;
  out_ += '=';
  out_ += plain;
  out_ += ')';
}

void Printer::Null(const FmtSpec& s) { Pad(s, "<nil>"); }

void Printer::Bool(const FmtSpec& s, bool v) {
  if (s.verb == 'v' || s.verb == 't') Pad(s, v ? "true" : "false");
  else BadVerb(s, "bool", v ? "true" : "false");
}

void Printer::Int(const FmtSpec& s, int64_t v, const char* type) {
  // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose magnitude 2^63
  // does not fit the signed type.
  const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (!IsIntVerb(s.verb)) {
    BadVerb(s, type, std::to_string(v));
    return;
  }
  // Negative numbers print as a sign and a magnitude in every base, not as two's complement: -255
  // under %#x is -0xff.
  std::string body = v < 0 ? "-" : (s.plus ? "+" : "");
  if (s.sharp && BaseOf(s.verb) == 16) body += "0x";
  body += UnsignedText(mag, BaseOf(s.verb), s.verb == 'X');
  Pad(s, body);
}

void Printer::Uint(const FmtSpec& s, uint64_t v, const char* type) {
  if (!IsIntVerb(s.verb)) {
    BadVerb(s, type, std::to_string(v));
    return;
  }
  std::string body = s.plus ? "+" : "";
  if (s.sharp && BaseOf(s.verb) == 16) body += "0x";
  body += UnsignedText(v, BaseOf(s.verb), s.verb == 'X');
  Pad(s, body);
}

void Printer::Float(const FmtSpec& s, double v, int bits) {
  std::string body;
  // An unset precision means the shortest text for v and g, but six places for e and f.
  switch (s.verb) {
    case 'v':
    case 'g': body = FormatFloat(v, 'g', s.precision, bits); break;
    case 'e': body = FormatFloat(v, 'e', s.precision < 0 ? 6 : s.precision, bits); break;
    case 'f':
    case 'F': body = FormatFloat(v, 'f', s.precision < 0 ? 6 : s.precision, bits); break;
    default: BadVerb(s, bits == 32 ? "float32" : "float64", FormatFloat(v, 'g', -1, bits)); return;
  }
  // FormatFloat already writes a sign on +Inf, so the check prevents a second one.
  if (s.plus && body[0] != '-' && body[0] != '+') body.insert(body.begin(), '+');
  Pad(s, body);
}

void Printer::Str(const FmtSpec& s, std::string_view v) {
  switch (s.verb) {
    case 'v':
    case 's':
      // Precision shortens the text for v and s only and is counted in bytes: abc under %.2s gives
      // ab.
      Pad(s, s.precision >= 0 && static_cast<size_t>(s.precision) < v.size() ? v.substr(0, s.precision) : v);
      break;
    case 'x':
    case 'X': Pad(s, HexOf(v, s)); break;
    case 'q': Pad(s, Quote(v)); break;
    default: BadVerb(s, "string", std::string(v));
  }
}

// The text verbs treat the bytes as one string. Under other verbs each byte is a number in a
// bracketed list, and width applies to each element separately: 1 and 10 under %02x would be text,
// under %03d they give [001 010].
void Printer::ByteList(const FmtSpec& s, const Bytes& v) {
  const std::string_view raw(reinterpret_cast<const char*>(v.data()), v.size());
  if (s.verb == 's' || s.verb == 'x' || s.verb == 'X' || s.verb == 'q') {
    Str(s, raw);
    return;
  }
  out_ += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out_ += ' ';
    Uint(s, v[i], "uint8");
  }
  out_ += ']';
}

void Printer::Value(const FmtSpec& s, const Any& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        // FormatValue has no branch for monostate and would not compile with it. Lists and maps go
        // back through FormatValue, which calls Value again for each nested element.
        if constexpr (std::is_same_v<X, std::monostate>) Null(s);
        else FormatValue(*this, s, x);
      },
      v.Value());
}

const char* TypeName(const Any& v) {
  // index() picks the name, so the order here must follow the alternatives of Any::Storage. The
  // assertion below checks the count only and would not notice two names swapped.
  static const char* const kNames[] = {"<nil>",  "bool",    "int8",    "int16",  "int32",   "int64",
                                       "uint8",  "uint16",  "uint32",  "uint64", "float32", "float64",
                                       "string", "[]uint8", "[]interface {}", "map[string]interface {}"};
  static_assert(std::variant_size_v<Any::Storage> == sizeof kNames / sizeof kNames[0]);
  return kNames[v.Value().index()];
}

std::string VSprintf(std::string_view f, const FmtArg* args, size_t count) {
  std::string out;
  out.reserve(f.size() + 16 * count);
  Printer p(out);
  size_t next = 0;
  size_t i = 0;
  while (i < f.size()) {
    const char c = f[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    FmtSpec s;
    // A zero counts as a flag only before the width begins: in %010d the first 0 sets zero padding
    // and 10 is left as the width.
    for (; i < f.size(); ++i) {
      const char flag = f[i];
      if (flag == '+') s.plus = true;
      else if (flag == '-') s.minus = true;
      else if (flag == ' ') s.space = true;
      else if (flag == '0') s.zero = true;
      else if (flag == '#') s.sharp = true;
      else break;
    }
    for (; i < f.size() && std::isdigit(static_cast<unsigned char>(f[i])); ++i) {
      // Width starts at -1, so the first digit has to begin from 0. The cap is applied after each
      // digit, which keeps a long run of digits from overflowing the int.
      s.width = (s.width < 0 ? 0 : s.width) * 10 + (f[i] - '0');
      if (s.width > 4096) s.width = 4096;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, which differs from the unset -1.
      s.precision = 0;
      for (; i < f.size() && std::isdigit(static_cast<unsigned char>(f[i])); ++i) {
        s.precision = s.precision * 10 + (f[i] - '0');
        if (s.precision > 4096) s.precision = 4096;
      }
    }
    // The format ended inside a directive: 100% gives 100%!(NOVERB). Leftover arguments are still
    // reported after the loop.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = f[i++];
    // With v the plus asks for field names, so it moves to plusV; left in place, it would also put
    // a sign on the numbers inside a record.
    if (s.verb == 'v' && s.plus) {
      s.plus = false;
      s.plusV = true;
    }
    // A doubled percent sign uses up no argument.
    if (s.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= count) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    a.format(p, s, a.ptr);
  }
  // Arguments no directive used are listed with type and plain value, so the format "done" with
  // the string x gives done%!(EXTRA string=x).
  if (next < count) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < count; ++k) {
      if (k > next) out += ", ";
      out += args[k].type();
      out += '=';
      args[k].format(p, FmtSpec{}, args[k].ptr);
    }
    out += ')';
  }
  return out;
}

}  // namespace base
