#pragma once
// The one way S7 answers are read: a bounds-checked view over the received telegram. Every access
// checks offset + width against the telegram's length first and fails instead of reading past it.
// Values are built big-endian with shifts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace s7 {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  std::size_t size() const { return data_.size(); }

  // True when n bytes starting at off lie inside the data.
  bool Has(std::size_t off, std::size_t n) const { return off <= data_.size() && n <= data_.size() - off; }

  std::optional<uint8_t> U8(std::size_t off) const {
    if (!Has(off, 1)) return std::nullopt;
    return data_[off];
  }
  std::optional<uint16_t> U16BE(std::size_t off) const {
    if (!Has(off, 2)) return std::nullopt;
    return static_cast<uint16_t>((data_[off] << 8) | data_[off + 1]);
  }
  std::optional<uint32_t> U32BE(std::size_t off) const {
    if (!Has(off, 4)) return std::nullopt;
    return (uint32_t{data_[off]} << 24) | (uint32_t{data_[off + 1]} << 16) | (uint32_t{data_[off + 2]} << 8) |
           uint32_t{data_[off + 3]};
  }
  std::optional<std::span<const uint8_t>> Bytes(std::size_t off, std::size_t n) const {
    if (!Has(off, n)) return std::nullopt;
    return data_.subspan(off, n);
  }

  // A cursor for walking variable-length records.
  std::size_t pos() const { return pos_; }
  bool Seek(std::size_t off) {
    if (off > data_.size()) return false;
    pos_ = off;
    return true;
  }
  bool Skip(std::size_t n) { return Has(pos_, n) && Seek(pos_ + n); }
  bool ReadU8(uint8_t& out) {
    auto v = U8(pos_);
    if (!v) return false;
    out = *v;
    ++pos_;
    return true;
  }
  bool ReadU16BE(uint16_t& out) {
    auto v = U16BE(pos_);
    if (!v) return false;
    out = *v;
    pos_ += 2;
    return true;
  }
  bool ReadBytes(std::size_t n, std::span<const uint8_t>& out) {
    auto v = Bytes(pos_, n);
    if (!v) return false;
    out = *v;
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace s7
