/*
 * Converts between PLC string images and UTF-8 text, in both directions. Reading stops at the
 * stated current length or at the end of the image, whichever comes first, and skips control
 * characters. Writing checks the amount and length before it fills a zeroed buffer sized by
 * CoveredBytes, so a refused text yields an error and no image. WSTRING text passes through
 * Utf16Of on the way in and AppendUtf8 on the way out.
 */
#include "utils/s7string.h"

#include <algorithm>
#include <vector>

#include "base/sprintf.h"
#include "utils/layout.h"

namespace utils {
namespace {

bool IsControl(uint32_t c) { return c < 0x20 || c == 0x7f; }

}  // namespace

// cp must already be a valid code point, as nothing is checked here; WStringText replaces lone
// surrogates before it calls. U+00E9, for example, becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The UTF-16 code units of a UTF-8 text; false when the text is not valid UTF-8 (overlong forms,
// surrogates and code points above U+10FFFF included).
bool Utf16Of(std::string_view s, std::vector<uint16_t>& out) {
  // When this returns false, out keeps the units appended so far, so the caller must discard it.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    // The lead byte sets the sequence length, the first payload bits and the smallest code point
    // that needs this length. A stray continuation byte (10xxxxxx) matches no branch and is
    // refused.
    if (c < 0x80) n = 1, cp = c;
    else if ((c & 0xe0) == 0xc0) n = 2, cp = c & 0x1f, min = 0x80;
    else if ((c & 0xf0) == 0xe0) n = 3, cp = c & 0x0f, min = 0x800;
    else if ((c & 0xf8) == 0xf0) n = 4, cp = c & 0x07, min = 0x10000;
    else return false;
    // Refuses a sequence cut off by the end of the text, before the loop below reads s[i + k].
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    // C0 80 decodes to 0, which is below its min of 0x80, and is refused as overlong.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp < 0x10000) {
      out.push_back(static_cast<uint16_t>(cp));
    } else {
      // U+1F600 leaves 0xF600 here, which splits into the pair D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xd800 | cp >> 10));
      out.push_back(static_cast<uint16_t>(0xdc00 | (cp & 0x3ff)));
    }
    i += n;
  }
  return true;
}

namespace {

base::Error CheckFits(int64_t length, int64_t amount, int64_t maxChars) {
  // The range comes first: it keeps amount small enough for the buffer size and for the header
  // fields it is written to.
  if (amount < 0 || amount > maxChars) return base::Errorf(kErrStringAmount, amount, maxChars);
  if (length > amount) return base::Errorf(kErrStringTooLong, length, amount);
  return {};
}

}  // namespace

std::string StringText(std::span<const uint8_t> image) {
  if (image.size() < static_cast<size_t>(kStringHeaderBytes)) return {};
  const auto chars = image.subspan(kStringHeaderBytes);
  std::string text;
  for (uint8_t c : chars.first(std::min<size_t>(image[1], chars.size()))) {
    if (!IsControl(c)) text += static_cast<char>(c);
  }
  return text;
}

std::string WStringText(std::span<const uint8_t> image) {
  if (image.size() < static_cast<size_t>(kWStringHeaderBytes)) return {};
  const size_t current = static_cast<size_t>(image[2]) << 8 | image[3];
  const auto chars = image.subspan(kWStringHeaderBytes);
  // Halving drops an odd last byte, so unit() never reads past the image.
  const size_t units = std::min(current, chars.size() / 2);
  auto unit = [&](size_t i) { return static_cast<uint32_t>(chars[2 * i]) << 8 | chars[2 * i + 1]; };
  std::string text;
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = unit(i);
    if (cp >= 0xd800 && cp <= 0xdfff) {
      // The low half must lie within the current length too; a pair cut by it reads as U+FFFD.
      const bool paired = cp <= 0xdbff && i + 1 < units && unit(i + 1) >= 0xdc00 && unit(i + 1) <= 0xdfff;
      if (paired) cp = 0x10000 + ((cp - 0xd800) << 10) + (unit(++i) - 0xdc00);
      else cp = 0xfffd;
    }
    if (!IsControl(cp)) AppendUtf8(text, cp);
  }
  return text;
}

base::Result<base::Bytes> StringImage(std::string_view text, int64_t amount) {
  const auto length = static_cast<int64_t>(text.size());
  if (auto err = CheckFits(length, amount, kStringMaxChars)) return err;
  base::Bytes image(static_cast<size_t>(CoveredBytes("STRING", amount)), 0);
  image[0] = static_cast<uint8_t>(amount);
  image[1] = static_cast<uint8_t>(length);
  // Bytes go in unconverted, so a two-byte UTF-8 character uses two of the amount. "AB" with
  // amount 4 gives 04 02 41 42 00 00.
  std::copy(text.begin(), text.end(), image.begin() + kStringHeaderBytes);
  return image;
}

base::Result<base::Bytes> WStringImage(std::string_view utf8, int64_t amount) {
  std::vector<uint16_t> units;
  if (!Utf16Of(utf8, units)) return base::Error(kErrNotUtf8);
  // Counts code units, not code points: a character above U+FFFF takes two of the amount.
  const auto length = static_cast<int64_t>(units.size());
  if (auto err = CheckFits(length, amount, kWStringMaxChars)) return err;
  base::Bytes image(static_cast<size_t>(CoveredBytes("WSTRING", amount)), 0);
  auto put16 = [&](size_t at, uint64_t v) {
    image[at] = static_cast<uint8_t>(v >> 8);
    image[at + 1] = static_cast<uint8_t>(v);
  };
  put16(0, static_cast<uint64_t>(amount));
  put16(2, static_cast<uint64_t>(length));
  for (size_t i = 0; i < units.size(); ++i) put16(kWStringHeaderBytes + 2 * i, units[i]);
  return image;
}

}  // namespace utils
