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

std::string_view ReadRecord::Message(const Point& point) {
  out_.assign(head_);
  base::Printer printer(text_);
  for (std::size_t i = 0; i < point.Fields_.size(); ++i) {
    const Field& field = point.Fields_[i];
    out_ += i > 0 ? " {Tag:" : "{Tag:";
    text_.clear();
    if (field.Tag) out_ += field.Tag->EscapedText();
    else base::FormatValue(printer, kPlusV, field.Tag);
    text_ += " Value:";
    base::FormatValue(printer, kPlusV, field.Value);
    text_ += '}';
    json::AppendEscaped(out_, text_);
  }
  text_.assign("] Time:");
  base::FormatValue(printer, kPlusV, point.UnixTime);
  text_ += " FieldTypes:";
  base::FormatValue(printer, kPlusV, point.FieldTypes);
  text_ += '}';
  json::AppendEscaped(out_, text_);
  return out_;
}

}  // namespace services
