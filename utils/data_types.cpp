/*
 * Keeps the data types in one constant table and hands out views into it. FindDataType scans the
 * table from the front and returns a pointer to the matching record, or null, which NeedsAmount
 * and the decoder test for. The table is static, so spans and pointers into it stay valid for the
 * whole run and need no freeing.
 */
#include "utils/data_types.h"

#include <algorithm>
#include <iterator>

namespace utils {
namespace {

// Size and layout must agree: IecValue takes exactly size bytes before the layout's fixed offsets
// are read, so DTL needs its full 12. A size of 0 makes NeedsAmount true.
constexpr DataType kDataTypes[] = {
    {"BOOL", 1, Layout::kBit},          {"BYTE", 1, Layout::kUint8},        {"USINT", 1, Layout::kUint8},
    {"SINT", 1, Layout::kInt8},         {"INT", 2, Layout::kInt16},         {"UINT", 2, Layout::kUint16},
    {"WORD", 2, Layout::kUint16},       {"DINT", 4, Layout::kInt32},        {"UDINT", 4, Layout::kUint32},
    {"DWORD", 4, Layout::kUint32},      {"REAL", 4, Layout::kReal},         {"LINT", 8, Layout::kInt64},
    {"ULINT", 8, Layout::kUint64},      {"LWORD", 8, Layout::kUint64},      {"TIME", 2, Layout::kS5Time},
    {"TIMEOFDAY", 8, Layout::kTimeOfDay}, {"DATE_AND_TIME", 8, Layout::kDateAndTime},
    {"STRING", 0, Layout::kString},     {"WSTRING", 0, Layout::kWString},
    // The S7-1200/1500 types. "TIME" above stays the S5TIME word; the 32-bit IEC duration that
    // those CPUs call TIME goes by IEC_TIME, and S5TIME names the word explicitly.
    {"S5TIME", 2, Layout::kS5Time},     {"LREAL", 8, Layout::kLReal},       {"CHAR", 1, Layout::kChar},
    {"WCHAR", 2, Layout::kWChar},       {"DATE", 2, Layout::kDate},         {"TOD", 4, Layout::kTimeOfDayMs},
    {"TIME_OF_DAY", 4, Layout::kTimeOfDayMs}, {"DTL", 12, Layout::kDtl},    {"IEC_TIME", 4, Layout::kIecTime},
    {"LTIME", 8, Layout::kLTime},       {"LTOD", 8, Layout::kLTimeOfDay},   {"LDT", 8, Layout::kLDateAndTime},
};

}  // namespace

std::span<const DataType> DataTypes() { return kDataTypes; }

const DataType* FindDataType(std::string_view name) {
  const auto* found = std::find_if(std::begin(kDataTypes), std::end(kDataTypes),
                                   [name](const DataType& type) { return type.name == name; });
  return found == std::end(kDataTypes) ? nullptr : found;
}

}  // namespace utils
