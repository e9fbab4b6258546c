#include "s7/telegram_writer.h"

#include "s7/errors.h"

namespace s7 {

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
  store(f.at, f.width, value);
}

base::Result<base::Bytes> TelegramWriter::Finish() && {
  if (overrun_) return base::Error(kRequestOverrun);
  out_.resize(size_);
  return std::move(out_);
}

}  // namespace s7
