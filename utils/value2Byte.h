#pragma once
// Encoding of a write value into the bytes written to the PLC, by the op's data type name (compared
// exactly, case-sensitively). The value is first brought to its text form (text as it is, floats in
// their shortest positional form, booleans "true"/"false", int64 in decimal; other kinds are
// refused) and the text is then parsed for the type:
//
//   "BOOL"                     1 byte: oldByte with bit bitIndex set or cleared (index 8+: unchanged)
//   "BYTE" "USINT" / "SINT"    1 byte, 0..255 / -128..127
//   "INT" / "UINT" "WORD"      2 bytes big-endian
//   "DINT" / "UDINT" "DWORD"   4 bytes big-endian
//   "LINT" / "ULINT" "LWORD"   8 bytes big-endian
//   "REAL"                     4 bytes IEEE 754 single, nearest to the decimal text
//   "TIME"                     2 bytes S5TIME of a duration in milliseconds (S5Time2Byte)
//   "TIMEOFDAY"                8 bytes of Unix seconds: UTC date in BCD (YYYYMMDD), uint32 seconds of
//                              that day; years 0..9999
//   "STRING"                   amount + 2 bytes: max length (amount, 0..254), current length, the
//                              text's bytes, zero padding; a longer text is refused
//   "WSTRING"                  4 + 2·amount bytes: the same with 2-byte lengths (amount 0..16382) and
//                              the UTF-8 text as UTF-16BE characters
//   "DATE_AND_TIME"            read-only: refused like an unknown type name
//   "S5TIME"                   the same as "TIME"
//   the S7-1200/1500 types     the texts and numbers of iec_types.h; a refused value's error ends
//                              with the form the type takes
// Every image is what the decoder reads back as the value written (TIME keeps whole units of its
// base only), and it covers exactly CoveredBytes(type, amount) bytes for the strings.
// Stateless, safe from any thread.

#include <cstdint>
#include <string_view>

#include "base/any.h"
#include "base/error.h"

namespace utils {

// Error texts of the encoder (device id first, then the value or type name).
inline constexpr char kErrNoValue[] = "输入的指令错误";
inline constexpr char kErrValueKind[] = "设备资产编号:%s,写入命令,值转换,无相应的数据类型:%+v";
inline constexpr char kErrConvert[] = "设备资产编号:%s,写入类型转换失败:%+v到%s";
inline constexpr char kErrConvertEither[] = "设备资产编号:%s,写入类型转换失败:%+v到(%s或者%s)";
inline constexpr char kErrConvertCause[] = "设备资产编号:%s,写入类型转换失败:%+v到%s:%s";
inline constexpr char kErrNoSuchType[] = "设备资产编号:%s,writeTypeConvertFromString无相应类型:%+v";
inline constexpr char kErrS5TimeRange[] = "时间范围错误";
inline constexpr char kErrS5TimeLength[] = "时间范围转换后长度错误";
inline constexpr char kErrS5TimeDigit[] = "时间范围转换错误";
inline constexpr char kLogBoolConverted[] = "设备资产编号:%s,执行指令读取BOOL值读取数据后转换成功:%+v\n";

// The bytes to write for value; their length is the list's size. oldByte is the PLC's current byte
// for "BOOL" and ignored otherwise; amount is the maximum length of a "STRING" or "WSTRING" and
// ignored otherwise; deviceUid only names the device in messages.
base::Result<base::Bytes> WriteTypeConvert(std::string_view dateType, const base::Any& value, uint8_t oldByte,
                                           uint64_t bitIndex, int64_t amount, std::string_view deviceUid);

// The same for a write op: its BitIndex and Amount are read.
template <class Op>
  requires requires(const Op& op) {
    static_cast<uint64_t>(op.BitIndex);
    static_cast<int64_t>(op.Amount);
  }
base::Result<base::Bytes> WriteTypeConvert(std::string_view dateType, const base::Any& value, uint8_t oldByte,
                                           const Op& op, std::string_view deviceUid) {
  return WriteTypeConvert(dateType, value, oldByte, static_cast<uint64_t>(op.BitIndex),
                          static_cast<int64_t>(op.Amount), deviceUid);
}

// A duration in milliseconds as an S5TIME word (2 bytes, big-endian). The base is 10 ms below 1 s,
// 1 s below 10 s and 10 s up to 9989999 ms; the count keeps whole units of the base only.
base::Result<base::Bytes> S5Time2Byte(int64_t v);

}  // namespace utils
