#pragma once
// The PLC data types a tag or op may name, in one table: how many bytes one value takes and how the
// value sits in them. Names are compared exactly (case-sensitively); every module that acts on a
// data type looks it up here once and then works with the record.

#include <cstdint>
#include <span>
#include <string_view>

namespace utils {

// How a value sits in its bytes: what the decoder and the encoder do with it. Numbers are big-endian.
enum class Layout {
  kBit,                 // one bit (bitIndex) of a byte
  kInt8, kUint8,        // whole bytes, two's complement or unsigned
  kInt16, kUint16,
  kInt32, kUint32,
  kInt64, kUint64,
  kReal,                // IEEE 754 single
  kString,              // max and current length (1 byte each), then 1-byte characters
  kWString,             // max and current length (2 bytes each), then UTF-16BE characters
  kS5Time,              // the 16-bit S5TIME word
  kTimeOfDay,           // BCD date, uint32 seconds of that day
  kDateAndTime,         // BCD date and time; read-only
  // The types of the S7-1200/1500 (iec_types.h has their images and text forms).
  kLReal,               // IEEE 754 double
  kChar,                // one Latin-1 character
  kWChar,               // one UTF-16 code unit
  kDate,                // uint16 days since 1990-01-01
  kTimeOfDayMs,         // uint32 milliseconds since midnight
  kDtl,                 // uint16 year, month, day, weekday, hour, minute, second, uint32 nanoseconds
  kIecTime,             // int32 milliseconds, the IEC duration
  kLTime,               // int64 nanoseconds
  kLTimeOfDay,          // uint64 nanoseconds since midnight
  kLDateAndTime,        // int64 nanoseconds since 1970-01-01
};

struct DataType {
  std::string_view name;
  int64_t size;  // bytes of one value; 0 where the tag's amount sets it (STRING, WSTRING)
  Layout layout;
};

// Every data type, in the order the help texts list them.
std::span<const DataType> DataTypes();

// The data type of a name, or null when the name is none the driver knows.
const DataType* FindDataType(std::string_view name);

// Whether a tag or op of this type must give its amount (a string's maximum length); an unknown
// type (null) does not.
inline bool NeedsAmount(const DataType* type) { return type != nullptr && type->size == 0; }

}  // namespace utils
