#include "services/read_record.h"

#include "base/sprintf.h"
#include "json/writer.h"

namespace services {
namespace {

using sdk::driver::entity::Field;
using sdk::driver::entity::Point;

// How %+v prints a value inside a record.
constexpr base::FmtSpec kPlusV{.verb = 'v', .plusV = true};

std::string Escaped(std::string_view text) {
  std::string out;
  json::AppendEscaped(out, text);
  return out;
}

}  // namespace

ReadRecord::ReadRecord(const Point& head)
    : head_(Escaped(base::Sprintf("读取成功:{Table:%+v Id:%+v Cid:%+v Fields:[", head.Table, head.ID, head.CID))) {}

std::string_view ReadRecord::Message(const Point& point) const {
  thread_local std::string out, text;  // the message, and a value's text before it is escaped
  out.assign(head_);
  base::Printer printer(text);
  for (std::size_t i = 0; i < point.Fields_.size(); ++i) {
    const Field& field = point.Fields_[i];
    out += i > 0 ? " {Tag:" : "{Tag:";
    text.clear();
    if (field.Tag) out += field.Tag->EscapedText();
    else base::FormatValue(printer, kPlusV, field.Tag);
    text += " Value:";
    base::FormatValue(printer, kPlusV, field.Value);
    text += '}';
    json::AppendEscaped(out, text);
  }
  text.assign("] Time:");
  base::FormatValue(printer, kPlusV, point.UnixTime);
  text += " FieldTypes:";
  base::FormatValue(printer, kPlusV, point.FieldTypes);
  text += '}';
  json::AppendEscaped(out, text);
  return out;
}

}  // namespace services
