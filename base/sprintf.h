#pragma once
// Sprintf understands the Go verbs our log and error texts are written with:
//   %s %d %v %+v %x %X % x %f %g %e %t %q %T %%, with optional width and precision (%02x, %.2f).
// Records take part by declaring their fields once:
//   template <class Self, class V> static void Fields(Self& s, V&& v) { v("ip", s.Ip); ... }
// %v prints {a b}, %+v prints {Ip:a Rack:b} (the key with its first letter upper-cased).

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/type_traits.h"

namespace base {

struct FmtSpec {
  char verb = 'v';
  bool plus = false;   // '+': sign on numbers
  bool plusV = false;  // %+v: field names in records
  bool space = false;  // ' ': blanks between hex bytes
  bool minus = false;  // '-': pad on the right
  bool zero = false;   // '0': pad with zeros
  bool sharp = false;  // '#'
  int width = -1;
  int precision = -1;
};

// One formatted output; each argument kind knows how to append itself under a spec.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}
  std::string& out() { return out_; }

  void Null(const FmtSpec& s);
  void Bool(const FmtSpec& s, bool v);
  void Int(const FmtSpec& s, int64_t v, const char* type);
  void Uint(const FmtSpec& s, uint64_t v, const char* type);
  void Float(const FmtSpec& s, double v, int bits);
  void Str(const FmtSpec& s, std::string_view v);
  void ByteList(const FmtSpec& s, const Bytes& v);
  void Value(const FmtSpec& s, const Any& v);
  void BadVerb(const FmtSpec& s, const char* type, const std::string& plain);
  void Pad(const FmtSpec& s, std::string_view body);

 private:
  std::string& out_;
};

template <class T>
concept HasFields = requires(T& t) { T::Fields(t, [](const char*, auto&) {}); };

template <class T>
concept HasTypeName = requires { T::kTypeName; };

template <class T>
void FormatValue(Printer& p, const FmtSpec& s, const T& v);

namespace detail {

std::string FieldLabel(const char* key);

template <class T>
std::string PlainText(const T& v) {
  std::string s;
  Printer p(s);
  FormatValue(p, FmtSpec{}, v);
  return s;
}

}  // namespace detail

template <class T>
std::string GoTypeName() {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) return "bool";
  else if constexpr (std::is_same_v<D, int8_t>) return "int8";
  else if constexpr (std::is_same_v<D, int16_t>) return "int16";
  else if constexpr (std::is_same_v<D, int32_t>) return "int32";
  else if constexpr (std::is_same_v<D, int64_t> || std::is_same_v<D, long long>) return "int64";
  else if constexpr (std::is_same_v<D, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<D, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<D, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<D, uint64_t> || std::is_same_v<D, unsigned long long>) return "uint64";
  else if constexpr (std::is_same_v<D, float>) return "float32";
  else if constexpr (std::is_same_v<D, double>) return "float64";
  else if constexpr (std::is_convertible_v<D, std::string_view>) return "string";
  else if constexpr (std::is_same_v<D, Error>) return "*errors.errorString";
  // append, not "literal" + string: GCC 12 at -O3 reports a false -Wrestrict overlap for the latter.
  else if constexpr (IsVector<D>::value) return std::string("[]").append(GoTypeName<typename D::value_type>());
  else if constexpr (IsStringMap<D>::value) return std::string("map[string]").append(GoTypeName<typename D::mapped_type>());
  else if constexpr (IsOptional<D>::value) return std::string("*").append(GoTypeName<typename D::value_type>());
  else if constexpr (IsSharedPtr<D>::value) return std::string("*").append(GoTypeName<typename D::element_type>());
  else if constexpr (IsBoxed<D>::value) return GoTypeName<std::decay_t<decltype(std::declval<D>().get())>>();
  else if constexpr (std::is_same_v<D, Any>) return "interface {}";
  else if constexpr (HasTypeName<D>) return D::kTypeName;
  else return "struct";
}

template <class T>
void FormatValue(Printer& p, const FmtSpec& s, const T& v) {
  using D = std::decay_t<T>;
  if (s.verb == 'T') {
    if constexpr (std::is_same_v<D, Any>) p.Pad(s, TypeName(v));
    else p.Pad(s, GoTypeName<D>());
    return;
  }
  if constexpr (std::is_same_v<D, bool>) {
    p.Bool(s, v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    p.Int(s, static_cast<int64_t>(v), GoTypeName<D>().c_str());
  } else if constexpr (std::is_integral_v<D>) {
    p.Uint(s, static_cast<uint64_t>(v), GoTypeName<D>().c_str());
  } else if constexpr (std::is_same_v<D, float>) {
    p.Float(s, v, 32);
  } else if constexpr (std::is_same_v<D, double>) {
    p.Float(s, v, 64);
  } else if constexpr (std::is_convertible_v<D, std::string_view>) {
    p.Str(s, std::string_view(v));
  } else if constexpr (std::is_same_v<D, Error>) {
    if (v) p.Str(s, v.Text());
    else p.Null(s);
  } else if constexpr (std::is_same_v<D, Bytes>) {
    p.ByteList(s, v);
  } else if constexpr (std::is_same_v<D, Any>) {
    p.Value(s, v);
  } else if constexpr (IsOptional<D>::value || IsSharedPtr<D>::value) {
    if (v) FormatValue(p, s, *v);
    else p.Null(s);
  } else if constexpr (IsBoxed<D>::value) {
    FormatValue(p, s, v.get());
  } else if constexpr (IsVector<D>::value) {
    p.out() += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) p.out() += ' ';
      first = false;
      FormatValue(p, s, e);
    }
    p.out() += ']';
  } else if constexpr (IsStringMap<D>::value) {
    p.out() += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) p.out() += ' ';
      first = false;
      p.out() += k;
      p.out() += ':';
      FormatValue(p, s, e);
    }
    p.out() += ']';
  } else if constexpr (HasFields<D>) {
    p.out() += '{';
    bool first = true;
    D::Fields(v, [&](const char* key, const auto& field) {
      if (!first) p.out() += ' ';
      first = false;
      if (s.plusV) {
        p.out() += detail::FieldLabel(key);
        p.out() += ':';
      }
      FormatValue(p, s, field);
    });
    p.out() += '}';
  } else if constexpr (requires { p.Str(s, v.FormattedText()); }) {
    p.Str(s, v.FormattedText());  // a document that keeps its JSON text
  } else if constexpr (requires { std::string(v.dump()); }) {
    p.Str(s, v.dump());  // a document prints as its JSON text
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted");
  }
}

// A type-erased reference to one argument.
struct FmtArg {
  const void* ptr;
  void (*format)(Printer&, const FmtSpec&, const void*);
  std::string (*type)();
};

template <class T>
FmtArg MakeFmtArg(const T& v) {
  return FmtArg{&v, [](Printer& p, const FmtSpec& s, const void* ptr) { FormatValue(p, s, *static_cast<const T*>(ptr)); },
                [] { return GoTypeName<T>(); }};
}

std::string VSprintf(std::string_view format, const FmtArg* args, size_t count);

// A quoted text that stays on one line, as %q writes it: quotes, backslashes and control
// characters escaped.
void AppendQuoted(std::string& out, std::string_view text);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return VSprintf(format, nullptr, 0);
  } else {
    const FmtArg list[] = {MakeFmtArg(args)...};
    return VSprintf(format, list, sizeof...(Args));
  }
}

// Operands separated by blanks, as the "ln" log functions write them.
template <class... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += detail::PlainText(args), first = false), ...);
  return out;
}

// An error whose text is made with Sprintf.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Sprintf(format, args...));
}

}  // namespace base
