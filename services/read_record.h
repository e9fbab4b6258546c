#pragma once
// The "读取成功" record of a device's polls: the point as "读取成功:%+v" prints it, escaped for the
// record's JSON string. Its head is escaped once for the job and each tag's text once for its
// document, which make up most of it; a poll escapes only its values, into a buffer its thread
// keeps (a plant of ten thousand devices would otherwise hold ten thousand records).

#include <string>
#include <string_view>

#include "sdk/driver/entity/records.h"

namespace services {

class ReadRecord {
 public:
  // head: the device's points without their fields.
  explicit ReadRecord(const sdk::driver::entity::Point& head);

  // The escaped message for point; valid until the next call on this thread.
  std::string_view Message(const sdk::driver::entity::Point& point) const;

 private:
  std::string head_;  // "读取成功:{Table:... Id:... Cid:... Fields:[", escaped
};

}  // namespace services
