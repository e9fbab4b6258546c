#pragma once
// The "读取成功" record of a device's polls: the point as "读取成功:%+v" prints it, escaped for the
// record's JSON string. The tags' texts, which make up most of it, never change for the job's
// document, so their escaped parts are made once; a poll escapes only its values, into a buffer
// the job keeps.

#include <string>
#include <string_view>
#include <vector>

#include "sdk/driver/entity/records.h"
#include "services/device_reads.h"

namespace services {

class ReadRecord {
 public:
  ReadRecord(const sdk::driver::entity::Point& head, const DeviceReads& reads);

  // The escaped message for point, whose fields are the reads' tags in their order (any of them
  // may be missing); valid until the next call.
  std::string_view Message(const sdk::driver::entity::Point& point);

 private:
  // The escaped "{Tag:<the tag's text> Value:" of a field's tag.
  std::string_view tagPart(const sdk::driver::entity::Field& field, std::size_t& next);

  std::string head_;  // "读取成功:{Table:... Id:... Cid:... Fields:[", escaped
  std::vector<const sdk::driver::entity::TagDocument*> docs_;
  std::vector<std::string> parts_;  // by index into docs_
  std::string out_;
  std::string text_;  // a value's text before it is escaped
};

}  // namespace services
