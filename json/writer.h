#pragma once
// JSON text exactly as the platform's standard codec writes it: record fields in declaration order,
// map keys sorted, "<", ">", "&" and U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD, bytes
// as Base64, numbers in their shortest round-trip form, absent values (and empty lists, maps and
// byte strings of a record, which the codec sees as nil) as null. NaN and infinities are errors.

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/any.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/type_traits.h"

namespace json {

// Appends s as the inside of a JSON string (without its quotes), escaped as Writer::String does.
// Escaping is done character by character, so texts escaped apart and joined equal the escaped join.
void AppendEscaped(std::string& out, std::string_view s);

class Writer {
 public:
  void Null() { out_ += "null"; }
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Int(int64_t v) { out_ += std::to_string(v); }
  void Uint(uint64_t v) { out_ += std::to_string(v); }
  void Float(double v, int bits);
  void String(std::string_view v);
  void Base64(const base::Bytes& v);
  void Value(const base::Any& v);
  void Document(const nlohmann::ordered_json& d);
  void Raw(std::string_view v) { out_ += v; }

  base::Error error() const { return error_; }
  std::string Take() { return std::move(out_); }
  // For a writer kept to write one text after another: the text so far, and starting anew with the
  // buffer (and its capacity) kept.
  std::string_view Text() const { return out_; }
  void Clear() {
    out_.clear();
    error_ = {};
  }

  template <class T>
  void Write(const T& v);

 private:
  std::string out_;
  base::Error error_;
};


template <class T>
void Writer::Write(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    Float(v, 32);
  } else if constexpr (std::is_same_v<T, double>) {
    Float(v, 64);
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    String(v);
  } else if constexpr (std::is_same_v<T, base::Bytes>) {
    if (v.empty()) Null();
    else Base64(v);
  } else if constexpr (std::is_same_v<T, base::Any>) {
    Value(v);
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    Document(v);
  } else if constexpr (base::IsOptional<T>::value || base::IsSharedPtr<T>::value) {
    if (v) Write(*v);
    else Null();
  } else if constexpr (base::IsBoxed<T>::value) {
    Write(v.get());
  } else if constexpr (base::IsVector<T>::value) {
    if (v.empty()) {
      Null();
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_ += ',';
      Write(v[i]);
    }
    out_ += ']';
  } else if constexpr (base::IsStringMap<T>::value) {
    if (v.empty()) {
      Null();
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out_ += ',';
      first = false;
      String(k);
      out_ += ':';
      Write(e);
    }
    out_ += '}';
  } else if constexpr (base::HasFields<T>) {
    out_ += '{';
    bool first = true;
    T::Fields(v, [&](const char* key, const auto& field) {
      if (!first) out_ += ',';
      first = false;
      String(key);
      out_ += ':';
      Write(field);
    });
    out_ += '}';
  } else {
    static_assert(sizeof(T) == 0, "type cannot be written as JSON");
  }
}

template <class T>
base::Result<std::string> Marshal(const T& v) {
  Writer w;
  w.Write(v);
  if (auto err = w.error()) return err;
  return w.Take();
}

}  // namespace json
