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

std::string TagPart(const Field& field) { return Escaped(base::Sprintf("{Tag:%+v Value:", field.Tag)); }

}  // namespace

ReadRecord::ReadRecord(const Point& head, const DeviceReads& reads)
    : head_(Escaped(base::Sprintf("读取成功:{Table:%+v Id:%+v Cid:%+v Fields:[", head.Table, head.ID, head.CID))) {
  for (const TypedTag& typed : reads.Tags()) {
    docs_.push_back(typed.doc.get());
    parts_.push_back(TagPart(Field{typed.doc, {}}));
  }
}

std::string_view ReadRecord::tagPart(const Field& field, std::size_t& next) {
  for (std::size_t i = next; i < docs_.size(); ++i) {
    if (docs_[i] == field.Tag.get()) {
      next = i + 1;
      return parts_[i];
    }
  }
  // A field of no tag of the reads: made for this once.
  text_ = TagPart(field);
  return text_;
}

std::string_view ReadRecord::Message(const Point& point) {
  out_.assign(head_);
  base::Printer printer(text_);
  std::size_t next = 0;
  for (std::size_t i = 0; i < point.Fields_.size(); ++i) {
    const Field& field = point.Fields_[i];
    if (i > 0) out_ += ' ';
    out_.append(tagPart(field, next));
    text_.clear();
    base::FormatValue(printer, kPlusV, field.Value);
    json::AppendEscaped(out_, text_);
    out_ += '}';
  }
  out_ += "] Time:";
  text_.clear();
  base::FormatValue(printer, kPlusV, point.UnixTime);
  text_ += " FieldTypes:";
  base::FormatValue(printer, kPlusV, point.FieldTypes);
  text_ += '}';
  json::AppendEscaped(out_, text_);
  return out_;
}

}  // namespace services
