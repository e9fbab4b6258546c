#pragma once
// Decoding of S7 byte images into typed values, by the tag's data type name (compared exactly,
// case-sensitively). Multi-byte numbers are big-endian. Stateless, safe from any thread.
//
//   "BOOL"                    bit bitIndex (0..7) of the first unread byte → int64 0/1; not consumed
//   "BYTE" "USINT" / "SINT"   1 byte  → uint8 / int8
//   "INT" / "UINT" "WORD"     2 bytes → int16 / uint16
//   "DINT" / "UDINT" "DWORD"  4 bytes → int32 / uint32
//   "LINT" / "ULINT" "LWORD"  8 bytes → int64 / uint64
//   "REAL"                    4 bytes IEEE 754 single → float (NaN and infinities as they are)
//   "STRING"                  unread bytes: max and current length (1 byte each), characters → the
//                             text up to the current length, control characters dropped; not consumed
//   "WSTRING"                 the same with 2-byte lengths and UTF-16BE characters → UTF-8 text
//   "TIME"                    exactly 2 bytes, S5TIME → int64 milliseconds; not consumed
//   "TIMEOFDAY"               exactly 8 bytes: BCD date, uint32 seconds → int64 Unix seconds; not consumed
//   "DATE_AND_TIME"           exactly 8 bytes, BCD date and time → text "2006-01-02 15:04:05"; not consumed
//   "S5TIME"                  the same as "TIME"
//   the S7-1200/1500 types    LREAL CHAR WCHAR DATE TOD TIME_OF_DAY LTOD DTL LDT IEC_TIME LTIME: see iec_types.h
// The fixed-width numbers are consumed from the read position; bytes behind them are ignored.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/any.h"
#include "base/error.h"
#include "utils/buffer.h"
#include "utils/data_types.h"

namespace utils {

// Error texts of the decoder.
inline constexpr char kErrNoReturnType[] = "无相应返回类型";
inline constexpr char kErrBoolEmpty[] = "BOOL值转换失败,字节长度为0";
// A BOOL tag's bit index must address one of the eight bits of its byte; %d is the index.
inline constexpr char kErrBoolBitIndex[] = "BOOL值转换失败,位索引%d超出范围0-7";
inline constexpr char kErrStringEmpty[] = "STRING读取字节长度为0";
inline constexpr char kErrTimeLength[] = "不是标准的16位TIME格式";
inline constexpr char kErrTimeOfDayLength[] = "TIMEOFDAY读取字节长度错误";
// DATE_AND_TIME needs exactly its 8 bytes, named like the TIMEOFDAY length error.
inline constexpr char kErrDateAndTimeLength[] = "DATE_AND_TIME读取字节长度错误";
inline constexpr char kErrBcdEmpty[] = "bytes转BCD(8421码)转十进制数,字节数组为空";
// A fixed-width number with too few bytes: nothing left, or some but not enough.
inline constexpr char kErrEOF[] = "EOF";
inline constexpr char kErrUnexpectedEOF[] = "unexpected EOF";

base::Result<base::Any> Buf2TypeValue(std::string_view tagType, int64_t bitIndex, Buffer& buf);
// The same for a type looked up already; null (an unknown name) gives kErrNoReturnType.
base::Result<base::Any> Buf2TypeValue(const DataType* type, int64_t bitIndex, Buffer& buf);
// The same over a whole image.
base::Result<base::Any> Buf2TypeValue(std::string_view tagType, int64_t bitIndex, std::span<const uint8_t> bytes);
base::Result<base::Any> Buf2TypeValue(const DataType* type, int64_t bitIndex, std::span<const uint8_t> bytes);

// A 16-bit S5TIME word (exactly 2 bytes) to milliseconds: time base in bits 12-13 (10 ms, 100 ms,
// 1 s, 10 s), three BCD digits of count below (not checked: a nibble of 10 to 15 counts its value).
base::Result<int64_t> byte2STime(std::span<const uint8_t> b);
// Packed BCD to decimal digits, high nibble first; a nibble of 10 to 15 writes two digits.
base::Result<std::string> byte2Bcd2Str(std::span<const uint8_t> b);

}  // namespace utils
