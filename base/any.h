#pragma once
// The any-typed value: what decoded tags, write values and published fields carry. The width of an
// integer and float-versus-double matter downstream, so every kind stays distinct.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace base {

using Bytes = std::vector<uint8_t>;

class Any;
using AnyList = std::vector<Any>;
using AnyMap = std::map<std::string, Any>;

class Any {
 public:
  using Storage = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                               uint32_t, uint64_t, float, double, std::string, Bytes, AnyList, AnyMap>;

  Any() = default;
  template <class T>
    requires std::is_constructible_v<Storage, T&&> && (!std::is_same_v<std::decay_t<T>, Any>) &&
             (!std::is_same_v<std::decay_t<T>, const char*>)
  Any(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)
  Any(const char* s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool Is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* Get() const { return std::get_if<T>(&v_); }
  template <class T>
  T* Get() { return std::get_if<T>(&v_); }
  const Storage& Value() const { return v_; }
  Storage& Value() { return v_; }

  friend bool operator==(const Any& a, const Any& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

// The Go spelling of the kind a value holds, as %T prints it.
const char* TypeName(const Any& v);

}  // namespace base
