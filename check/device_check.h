#pragma once
// A configuration document read as the driver's start reads it (parse, then expand the models into
// devices), without connecting: for every device the connection it would share, its tags, what a
// start would refuse of it, and the read telegrams one poll sends in each read mode.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace check {

// What of a device a start would refuse, by kind:
//   "connection"  no ip, an address whose port is not 1 to 65535 (or an IPv6 literal without
//                 brackets), or a rack or slot no connection request can carry
//   "area"        an area code the driver does not know (every read of the device fails), or one
//                 it accepts but never reads (the tag never gives a value)
//   "address"     a byte count, start or data block number the telegrams cannot carry
//   "type"        a data type name the decoder does not know
//   "amount"      a STRING or WSTRING without amount: only its length bytes are read
struct Refusal {
  std::string tag;  // empty: the device as a whole
  std::string kind;
  std::string text;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("tag", s.tag);
    v("kind", s.kind);
    v("text", s.text);
  }
};

struct TagLine {
  std::string id;
  int64_t area = 0;
  int64_t dbNumber = 0;
  int64_t start = 0;
  std::string dataType;
  int64_t bytes = 0;  // what a poll reads for it

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("id", s.id);
    v("area", s.area);
    v("dBNumber", s.dbNumber);
    v("start", s.start);
    v("dataType", s.dataType);
    v("bytes", s.bytes);
  }
};

// Read telegrams per poll, at the connection's PDU size.
struct Telegrams {
  int64_t item = 0;
  int64_t packed = 0;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("item", s.item);
    v("packed", s.packed);
  }
};

struct DeviceCheck {
  std::string id;
  std::string table;
  std::string key;        // the connection's registry key, ip$rack$slot
  int64_t sharedBy = 0;   // devices on that connection, this one included
  std::string readPlan;   // the mode its polls use
  int64_t pdu = 0;        // asked for by the connection's first device; a PLC may grant less
  std::vector<TagLine> tags;
  std::vector<Refusal> refusals;
  Telegrams telegrams;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("id", s.id);
    v("table", s.table);
    v("key", s.key);
    v("sharedBy", s.sharedBy);
    v("readPlan", s.readPlan);
    v("pdu", s.pdu);
    v("tags", s.tags);
    v("refusals", s.refusals);
    v("telegrams", s.telegrams);
  }
};

// The devices of the document in the order a start expands them, or the error with which a start
// would refuse the whole document (unreadable JSON, a value of the wrong type, no models, an
// invalid read mode or PDU size).
base::Result<std::vector<DeviceCheck>> CheckDocument(std::string_view document);

}  // namespace check
