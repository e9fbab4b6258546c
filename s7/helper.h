#pragma once
// Small conversions of the client: big-endian values, packed BCD and the S7 date-and-time field.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "base/sprintf.h"

namespace s7 {

// Two-digit packed BCD.
int64_t decodeBcd(uint8_t b);
uint8_t encodeBcd(int64_t v);

// A block date: the day that lies `days` after 1 January 1984, written DD.MM.YYYY.
std::string siemensTimestamp(int64_t days);

namespace detail {

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
constexpr bool kFixedSize = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// Bytes a fixed-size value occupies on the wire.
template <class T>
std::size_t WireSize(const T& v) {
  if constexpr (kFixedSize<T>) {
    return sizeof(T);
  } else if constexpr (IsStdArray<T>::value) {
    std::size_t n = 0;
    for (const auto& e : v) n += WireSize(e);
    return n;
  } else if constexpr (base::HasFields<T>) {
    std::size_t n = 0;
    T::Fields(v, [&](const char*, const auto& f) { n += WireSize(f); });
    return n;
  } else {
    static_assert(sizeof(T) == 0, "GetValueAt decodes fixed-size values only");
    return 0;
  }
}

template <class T>
void DecodeBigEndian(const uint8_t*& p, T& out) {
  if constexpr (kFixedSize<T>) {
    using U = std::conditional_t<sizeof(T) == 1, uint8_t,
              std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>((v << 8) | p[i]);
    std::memcpy(&out, &v, sizeof(T));
    p += sizeof(T);
  } else if constexpr (IsStdArray<T>::value) {
    for (auto& e : out) DecodeBigEndian(p, e);
  } else {
    T::Fields(out, [&](const char*, auto& f) { DecodeBigEndian(p, f); });
  }
}

void ReportValueFailure(const std::string& error);

}  // namespace detail

// The client's helper operations, grouped as the protocol code uses them.
struct Helper {
  // Decodes a fixed-size value of dest's type (integers, floats, and arrays or records of them)
  // from buffer at pos, big-endian. A buffer too short leaves dest unchanged and reports on stdout.
  template <class T>
  void GetValueAt(std::span<const uint8_t> buffer, int64_t pos, T& dest) const {
    const std::size_t need = detail::WireSize(dest);
    const std::size_t avail =
        (pos < 0 || static_cast<uint64_t>(pos) >= buffer.size()) ? 0 : buffer.size() - static_cast<std::size_t>(pos);
    if (avail < need) {
      detail::ReportValueFailure(avail == 0 ? "EOF" : "unexpected EOF");
      return;
    }
    const uint8_t* p = buffer.data() + pos;
    T value = dest;
    detail::DecodeBigEndian(p, value);
    dest = value;
  }

  // An 8-byte S7 date-and-time field at pos, read as UTC. A field that does not fit the buffer
  // gives the zero time point.
  std::chrono::system_clock::time_point GetDateTimeAt(std::span<const uint8_t> buffer, int64_t pos) const;

  // Writes t's calendar fields, in the zone utcOffset east of UTC, as an S7 date-and-time field at
  // pos. A field that does not fit the buffer writes nothing.
  void SetDateTimeAt(std::span<uint8_t> buffer, int64_t pos, std::chrono::system_clock::time_point t,
                     std::chrono::seconds utcOffset) const;
  // The same in the process's local time zone.
  void SetDateTimeAt(std::span<uint8_t> buffer, int64_t pos, std::chrono::system_clock::time_point t) const;
};

// The offset of the local time zone at t (what SetDateTimeAt without an offset uses).
std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t);

}  // namespace s7
