#include "s7/telegram_writer.h"

#include <algorithm>

#include "s7/errors.h"

namespace s7 {

bool TelegramWriter::room(std::size_t n) {
  if (!overrun_ && n <= out_.size() - size_) return true;
  overrun_ = true;
  return false;
}

void TelegramWriter::put(std::size_t at, std::size_t width, uint64_t value) {
  for (std::size_t i = 0; i < width; ++i) out_[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

void TelegramWriter::U8(uint8_t v) {
  if (room(1)) out_[size_++] = v;
}

void TelegramWriter::U16(uint16_t v) {
  if (!room(2)) return;
  put(size_, 2, v);
  size_ += 2;
}

void TelegramWriter::U24(uint32_t v) {
  if (!room(3)) return;
  put(size_, 3, v);
  size_ += 3;
}

void TelegramWriter::Bytes(std::span<const uint8_t> b) {
  if (!room(b.size())) return;
  std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(size_));
  size_ += b.size();
}

void TelegramWriter::Zeros(std::size_t n) {
  if (!room(n)) return;
  std::fill_n(out_.begin() + static_cast<std::ptrdiff_t>(size_), n, 0);
  size_ += n;
}

TelegramWriter::Field TelegramWriter::Reserve(std::size_t width) {
  const Field f{size_, width};
  if (width == 0 || width > sizeof(uint32_t)) overrun_ = true;
  else Zeros(width);
  return f;
}

void TelegramWriter::Fill(Field f, uint64_t value) {
  const bool inside = f.width <= sizeof(uint32_t) && f.at <= size_ && f.width <= size_ - f.at;
  if (!inside || (value >> (8 * f.width)) != 0) {
    overrun_ = true;
    return;
  }
  put(f.at, f.width, value);
}

base::Result<base::Bytes> TelegramWriter::Finish() && {
  if (overrun_) return base::Error(kRequestOverrun);
  out_.resize(size_);
  return std::move(out_);
}

}  // namespace s7
