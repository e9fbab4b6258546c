#pragma once
// The S7 string layouts, read and written alike:
//
//   STRING   [max length: 1 byte] [current length: 1 byte] [max length characters, 1 byte each]
//   WSTRING  [max length: 2 bytes] [current length: 2 bytes] [max length characters, UTF-16BE]
//
// Lengths count characters (bytes for STRING, 16-bit code units for WSTRING) and are big-endian.
// The characters behind the current length are left-overs of earlier values: a read stops at the
// current length, a write pads them with zeros. The `amount` of a tag or op is the maximum length.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/any.h"
#include "base/error.h"

namespace utils {

// The longest strings an S7 CPU holds.
inline constexpr int64_t kStringMaxChars = 254;
inline constexpr int64_t kWStringMaxChars = 16382;

// Why a text does not fit its string (the encoder names the device, value and type before it).
inline constexpr char kErrStringTooLong[] = "长度%d超过最大长度%d";
inline constexpr char kErrStringAmount[] = "最大长度%d超出范围0-%d";
inline constexpr char kErrNotUtf8[] = "不是有效的UTF-8文本";

// A code point appended to a UTF-8 text.
void AppendUtf8(std::string& out, uint32_t cp);
// The UTF-16 code units of a UTF-8 text appended to out; false when the text is not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF included).
bool Utf16Of(std::string_view s, std::vector<uint16_t>& out);

// The text of a STRING image: its characters up to the current length (never beyond the image),
// without control characters (0x00-0x1F, 0x7F); other bytes as they are.
std::string StringText(std::span<const uint8_t> image);
// The text of a WSTRING image as UTF-8, with the same two rules; an unpaired surrogate reads as U+FFFD.
std::string WStringText(std::span<const uint8_t> image);

// The image of a STRING of `amount` characters holding text (its bytes): CoveredBytes("STRING", amount) bytes.
base::Result<base::Bytes> StringImage(std::string_view text, int64_t amount);
// The image of a WSTRING of `amount` characters holding the UTF-8 text: CoveredBytes("WSTRING", amount) bytes.
base::Result<base::Bytes> WStringImage(std::string_view utf8, int64_t amount);

}  // namespace utils
