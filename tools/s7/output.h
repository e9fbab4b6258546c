#pragma once
// What the tool prints: aligned tables for people, JSON for scripts, hex dumps and times.

#include <ostream>
#include <string>
#include <vector>

#include "base/any.h"
#include "s7/client.h"

namespace s7cli {

// One address with its value or its error, as read, watched or written.
struct ValueRow {
  std::string address;
  std::string type;
  base::Any value;
  std::string error;  // empty on success

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("address", s.address);
    v("type", s.type);
    v("value", s.value);
    v("error", s.error);
  }
};

// A value as people read it: numbers in their shortest form, texts as they are.
std::string FormatValue(const base::Any& value);

// Columns padded to their widest cell; an empty header prints no header line.
void PrintTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows);
// ADDRESS TYPE <valueHeader>, an error in place of the value.
void PrintValueRows(std::ostream& out, const std::vector<ValueRow>& rows, const std::string& valueHeader);
// The rows as one JSON array; a float that is not finite becomes its text.
std::string ValueRowsJson(const std::vector<ValueRow>& rows);
// One watch line as a JSON object: the time, then the row's fields.
std::string WatchLineJson(const std::string& time, const ValueRow& row);

// 16 bytes a line: offset, hex, printable characters.
std::string HexDump(const base::Bytes& data);

// A clock reading as the PLC holds it ("2006-01-02 15:04:05.000"; the client gives it as UTC).
std::string ClockText(s7::TimePoint t);
// The local time now, to the millisecond, for watch lines.
std::string LocalNow();

}  // namespace s7cli
