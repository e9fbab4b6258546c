#pragma once
// The project's JSON codec. Reading goes through nlohmann's DOM and fills our records the way the
// platform's standard codec does: keys matched exactly first, then without regard to case, unknown
// keys ignored, a value of the wrong JSON type fails the whole read with a text naming the key.
// Writing produces byte-for-byte what that codec writes (see writer.h).

#include <cstdint>
#include <limits>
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
#include "json/writer.h"

namespace json {

using Doc = nlohmann::ordered_json;

// Documents nested deeper than this are refused: a hostile document must not exhaust the stack.
inline constexpr int kMaxDepth = 512;
inline constexpr char kTooDeep[] = "json: exceeded max depth";

base::Result<Doc> Parse(std::string_view text);
base::Any ToAny(const Doc& d);
bool EqualFold(std::string_view a, std::string_view b);
base::Result<base::Bytes> DecodeBase64(std::string_view text);

namespace detail {

// Whether arrays and objects nest deeper than limit anywhere outside strings.
bool NestsDeeperThan(std::string_view text, int limit);
std::string KindOf(const Doc& d);
base::Error TypeError(const Doc& d, const std::string& path, const std::string& type);
std::string Join(const std::string& path, const char* key);

}  // namespace detail

// A record with keys it reads from a document but never writes or prints: settings that must not
// change the JSON form a record is published with.
template <class T>
concept HasInputFields = requires(T& t) { T::InputFields(t, [](const char*, auto&) {}); };

// Fills out from d. On failure out may be partly filled; callers discard it.
template <class T>
base::Error Decode(const Doc& d, T& out, const std::string& path = "") {
  using detail::TypeError;
  if constexpr (std::is_same_v<T, base::Any>) {
    out = ToAny(d);
    return {};
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const Doc>>) {
    out = d.is_null() ? nullptr : std::make_shared<const Doc>(d);
    return {};
  } else if constexpr (base::IsOptional<T>::value) {
    if (d.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return Decode(d, *out, path);
  } else if constexpr (base::IsBoxed<T>::value) {
    base::Error err = Decode(d, out.Mutable(), path);
    out.Compact();
    return err;
  } else if constexpr (base::IsSharedPtr<T>::value) {
    if (d.is_null()) {
      out.reset();
      return {};
    }
    out = std::make_shared<typename T::element_type>();
    return Decode(d, *out, path);
  } else {
    // A null leaves a plain value as it was, as the standard codec does.
    if (d.is_null()) {
      if constexpr (base::IsVector<T>::value || base::IsStringMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!d.is_boolean()) return TypeError(d, path, "bool");
      out = d.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!d.is_string()) return TypeError(d, path, "string");
      out = d.get_ref<const std::string&>();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      if (d.is_number_unsigned()) {
        const auto v = d.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(d, path, base::GoTypeName<T>());
        out = static_cast<T>(v);
      } else if (d.is_number_integer()) {
        const auto v = d.get<int64_t>();
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
          return TypeError(d, path, base::GoTypeName<T>());
        out = static_cast<T>(v);
      } else {
        return TypeError(d, path, base::GoTypeName<T>());
      }
    } else if constexpr (std::is_integral_v<T>) {
      if (!d.is_number_unsigned()) return TypeError(d, path, base::GoTypeName<T>());
      const auto v = d.get<uint64_t>();
      if (v > std::numeric_limits<T>::max()) return TypeError(d, path, base::GoTypeName<T>());
      out = static_cast<T>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!d.is_number()) return TypeError(d, path, base::GoTypeName<T>());
      const double v = d.get<double>();
      if constexpr (std::is_same_v<T, float>) {
        if (v > std::numeric_limits<float>::max() || v < -std::numeric_limits<float>::max())
          return TypeError(d, path, "float32");
      }
      out = static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, base::Bytes>) {
      if (!d.is_string()) return TypeError(d, path, "[]uint8");
      auto bytes = DecodeBase64(d.get_ref<const std::string&>());
      if (!bytes.ok()) return bytes.error();
      out = std::move(*bytes);
    } else if constexpr (base::IsVector<T>::value) {
      if (!d.is_array()) return TypeError(d, path, base::GoTypeName<T>());
      out.clear();
      out.resize(d.size());
      for (size_t i = 0; i < d.size(); ++i) {
        if (auto err = Decode(d[i], out[i], path)) return err;
      }
    } else if constexpr (base::IsStringMap<T>::value) {
      if (!d.is_object()) return TypeError(d, path, base::GoTypeName<T>());
      out.clear();
      for (auto it = d.begin(); it != d.end(); ++it) {
        if (auto err = Decode(it.value(), out[it.key()], detail::Join(path, it.key().c_str()))) return err;
      }
    } else if constexpr (base::HasFields<T>) {
      if (!d.is_object()) return TypeError(d, path, base::GoTypeName<T>());
      // Each document key, in document order, goes to the field of exactly that name, else to
      // the first field whose name matches without regard to case; a later key overwrites. The
      // keys a record only reads (InputFields) come after its own.
      for (auto it = d.begin(); it != d.end(); ++it) {
        const std::string& key = it.key();
        bool done = false;
        base::Error err;
        auto visit = [&](int pass) {
          return [&, pass](const char* name, auto& field) {
            if (done) return;
            if (pass == 0 ? key == name : EqualFold(key, name)) {
              done = true;
              err = Decode(it.value(), field, detail::Join(path, name));
            }
          };
        };
        for (int pass = 0; pass < 2 && !done; ++pass) {
          T::Fields(out, visit(pass));
          if constexpr (HasInputFields<T>) {
            if (!done) T::InputFields(out, visit(pass));
          }
        }
        if (err) return err;
      }
    } else {
      static_assert(sizeof(T) == 0, "type cannot be read from JSON");
    }
    return {};
  }
}

template <class T>
base::Error Unmarshal(std::string_view text, T& out) {
  auto doc = Parse(text);
  if (!doc.ok()) return doc.error();
  return Decode(*doc, out);
}

}  // namespace json
