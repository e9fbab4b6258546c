#pragma once
// The one way S7 requests are built, the mirror of ByteReader: big-endian fields appended to a
// telegram of a size fixed up front. A length that is only known once the telegram is complete is
// reserved as a field where it stands and filled in at the end.
//
// A write that would pass the reserved size writes nothing and marks the telegram overrun; Finish
// then gives an error instead of the telegram. Overrunning is a fault of the builder, never of
// the caller's input, so it is reported instead of being sent, and memory stays untouched.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/any.h"
#include "base/error.h"

namespace s7 {

class TelegramWriter {
 public:
  // A field written now as zeros and filled in later: its offset and its width in bytes.
  struct Field {
    std::size_t at = 0;
    std::size_t width = 0;
  };

  explicit TelegramWriter(std::size_t capacity) : out_(capacity) {}

  std::size_t size() const { return size_; }
  bool overrun() const { return overrun_; }

  void U8(uint8_t v) {
    if (room(1)) out_[size_++] = v;
  }
  void U16(uint16_t v) { put(2, v); }
  void U24(uint32_t v) { put(3, v); }  // the low 24 bits
  void Bytes(std::span<const uint8_t> b) {
    if (!room(b.size())) return;
    std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += b.size();
  }
  void Zeros(std::size_t n) {
    if (!room(n)) return;
    std::fill_n(out_.begin() + static_cast<std::ptrdiff_t>(size_), n, 0);
    size_ += n;
  }

  // Reserves a big-endian field of width bytes (1 to 4) at the current end.
  Field Reserve(std::size_t width) {
    const Field f{size_, width};
    if (width == 0 || width > sizeof(uint32_t)) overrun_ = true;
    else Zeros(width);
    return f;
  }
  // Fills a reserved field; a value wider than the field overruns the telegram.
  void Fill(Field f, uint64_t value) {
    const bool inside = f.width <= sizeof(uint32_t) && f.at <= size_ && f.width <= size_ - f.at;
    if (!inside || (value >> (8 * f.width)) != 0) {
      overrun_ = true;
      return;
    }
    store(f.at, f.width, value);
  }
  // Fills f with the count of bytes written from offset `from` to the current end.
  void FillWithSizeSince(Field f, std::size_t from) { Fill(f, size_ - from); }

  // The telegram, or kRequestOverrun when any write or fill overran.
  base::Result<base::Bytes> Finish() &&;

 private:
  // Room for n more bytes; marks the telegram overrun when there is none.
  bool room(std::size_t n) {
    if (!overrun_ && n <= out_.size() - size_) [[likely]] return true;
    overrun_ = true;
    return false;
  }
  // Appends value big-endian in width bytes.
  void put(std::size_t width, uint64_t value) {
    if (!room(width)) return;
    store(size_, width, value);
    size_ += width;
  }
  void store(std::size_t at, std::size_t width, uint64_t value) {
    for (std::size_t i = 0; i < width; ++i) out_[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  }

  base::Bytes out_;
  std::size_t size_ = 0;
  bool overrun_ = false;
};

}  // namespace s7
