/*
 * Turns a filled writer into its telegram or an error.
 */
#include "s7/telegram_writer.h"

#include "s7/errors.h"

namespace s7 {

base::Result<base::Bytes> TelegramWriter::Finish() && {
  if (overrun_) return base::Error(kRequestOverrun);
  // Drops capacity never written, so the length matches the content.
  out_.resize(size_);
  return std::move(out_);
}

}  // namespace s7
