#pragma once
// A read position over a byte image, the way the decoders consume a tag's bytes. It does not own
// the bytes: they must outlive the buffer. Every read is checked against the end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace utils {

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::span<const uint8_t> data) : data_(data) {}
  explicit Buffer(const std::vector<uint8_t>& data) : data_(data) {}

  // The bytes from the read position to the end.
  std::span<const uint8_t> Unread() const { return data_.subspan(pos_); }
  size_t Len() const { return data_.size() - pos_; }

  // Takes the next n bytes and advances the position; false (position unchanged) when fewer remain.
  bool Next(size_t n, std::span<const uint8_t>& out) {
    if (n > Len()) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace utils
