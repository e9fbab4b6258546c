#pragma once
// A device's reads, made once per device and document when its polling job is set up: each tag
// with its data type looked up, and the items that read its bytes. BOOL tags on the same bytes
// share one item; every other tag has an item of the bytes its type covers. A poll's items are made
// at its first run and set back in place at every next one (zeroed buffers, no outcome yet).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "models/siemens_configs.h"
#include "s7/client.h"
#include "sdk/driver/entity/records.h"
#include "utils/data_types.h"

namespace services {

// tag id -> tag, sorted by id, one entry per id; the tags are kept by the map's owner (the expanded
// devices hold every tag once). A sorted list of views: a map's node per tag cost 80 bytes.
using TagMap = std::vector<std::pair<std::string_view, const models::Tag*>>;
// The map of `tags`: of tags sharing an id, the last one.
TagMap TagMapOf(const std::vector<models::Tag>& tags);
// tag id -> its JSON form
using TagDocs = std::map<std::string, std::shared_ptr<const sdk::driver::entity::TagDocument>, std::less<>>;

// One tag as its polls decode and publish it.
struct TypedTag {
  const models::Tag* tag = nullptr;             // in the tag map the reads hold
  const utils::DataType* type = nullptr;        // null: a name the decoder refuses
  std::shared_ptr<const sdk::driver::entity::TagDocument> doc;  // carried by every field the tag publishes
  size_t item = 0;                              // its item, an index into a poll's items
};

// One poll's items: the copies it reads into, and those to read (the rest carry an error of their own).
struct PollItems {
  std::vector<s7::S7DataItem> items;
  std::vector<s7::S7DataItem*> toRead;
};

class DeviceReads {
 public:
  // tags: the device's tags (null: none); docs: their JSON forms, a tag missing there gets its own.
  DeviceReads(std::shared_ptr<const TagMap> tags, const TagDocs& docs);

  const std::vector<TypedTag>& Tags() const { return typed_; }  // in tag id order
  size_t ItemsToRead() const { return toRead_.size(); }
  // Makes poll's items this poll's: zeroed buffers, no outcome, those to read listed. A poll that
  // held them before keeps its buffers.
  void Refresh(PollItems& poll) const;

 private:
  std::shared_ptr<const TagMap> tags_;
  std::vector<TypedTag> typed_;
  // What each item reads, in the order they were made: the tag whose address it takes, and how
  // many bytes.
  std::vector<std::pair<const models::Tag*, int64_t>> items_;
  std::vector<size_t> toRead_;  // the distinct items without an error, in that order
};

}  // namespace services
