#pragma once
// The types that the S7-1200/1500 add, their PLC images (big-endian) and the values they publish.
// Points in time and times of day are ISO 8601 texts of the PLC's own clock, without a zone (the
// PLC does not say which zone its clock keeps); durations are numbers.
//
//   name                  bytes  image                                    value
//   LREAL                 8      IEEE 754 double                          double
//   CHAR                  1      one Latin-1 character                    text of that character
//   WCHAR                 2      one UTF-16 code unit                     text (a lone surrogate: U+FFFD)
//   DATE                  2      uint16 days since 1990-01-01             "2023-01-15"
//   TOD, TIME_OF_DAY      4      uint32 ms since midnight (< 1 day)       "13:45:30.250"
//   LTOD                  8      uint64 ns since midnight (< 1 day)       "13:45:30.250000000"
//   DTL                   12     uint16 year, month, day, weekday         "2023-01-15T13:45:30.250000000"
//                                (1 = Sunday), hour, minute, second,
//                                uint32 nanoseconds
//   LDT                   8      int64 ns since 1970-01-01 (>= 0)         "2023-01-15T13:45:30.250000000"
//   IEC_TIME              4      int32 milliseconds                       int32 milliseconds
//   LTIME                 8      int64 nanoseconds                        int64 nanoseconds
//
// A write takes the same texts and numbers; a time of day may give 0 to 3 (TOD) or 0 to 9 fraction
// digits, a point in time may separate date and time by "T" or a blank. The value is read from the
// read position, which advances by the type's size; bytes behind it are ignored.

#include <cstdint>
#include <string_view>

#include "base/any.h"
#include "base/error.h"
#include "utils/buffer.h"
#include "utils/data_types.h"

namespace utils {

// Too few bytes for the type: its name, the bytes it needs, the bytes there are.
inline constexpr char kErrIecLength[] = "%s读取字节长度错误:需要%d字节,只有%d字节";
// An image that holds no value of its type (month 13, a time of day of 25 hours...).
inline constexpr char kErrIecValue[] = "%s值无效:% x";
// Why a write value does not make an image of its type (the encoder names device, value, type).
inline constexpr char kErrIecText[] = "应为%s";

// The value of the image at the read position.
base::Result<base::Any> IecValue(const DataType& type, Buffer& buf);

// The image of the text form of a write value; the error says which form the type takes.
base::Result<base::Bytes> IecImage(const DataType& type, std::string_view text);

}  // namespace utils
