/*
 * Prepares a device's tags for polling. TagMapOf sorts them by id, and the DeviceReads constructor
 * walks that list once to build the items and each tag's index into them. Refresh then only reads
 * these tables to set a poll's items back.
 */
#include "services/device_reads.h"

#include <algorithm>

#include "base/sprintf.h"
#include "sdk/driver/entity/records.h"
#include "services/items.h"
#include "utils/layout.h"

namespace services {

TagMap TagMapOf(const std::vector<models::Tag>& tags) {
  TagMap map;
  map.reserve(tags.size());
  for (const models::Tag& tag : tags) map.emplace_back(tag.ID, &tag);
  // Stable: among equal ids the order of the tags stays, and the last of each run is kept.
  std::stable_sort(map.begin(), map.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Run backwards, unique packs the kept entries at the end, and last.base() is the first of them:
  // a1 a2 b leaves a2 b once the front is erased.
  auto last = std::unique(map.rbegin(), map.rend(), [](const auto& a, const auto& b) { return a.first == b.first; });
  map.erase(map.begin(), last.base());
  map.shrink_to_fit();
  return map;
}

DeviceReads::DeviceReads(std::shared_ptr<const TagMap> tags, const TagDocs& docs) : tags_(std::move(tags)) {
  if (!tags_) return;
  typed_.reserve(tags_->size());
  std::map<std::string, size_t> boolItems;  // the item of each byte range BOOL tags read
  for (const auto& [id, held] : *tags_) {
    const models::Tag& tag = *held;
    const utils::DataType* type = utils::FindDataType(tag.DataType);
    auto doc = docs.find(id);
    TypedTag& typed = typed_.emplace_back(
        TypedTag{&tag, type, doc == docs.end() ? sdk::driver::entity::TagDoc(tag) : doc->second, items_.size()});
    int64_t bytes = tag.Amount;
    if (type != nullptr && type->layout == utils::Layout::kBit) {
      const std::string boolKey = base::Sprintf("%x#%d#%d#%d", tag.Area, tag.DBNumber, tag.Start, tag.Amount);
      auto [shared, made] = boolItems.try_emplace(boolKey, items_.size());
      if (!made) {
        // Replaces the index set above, which would name the next item made.
        typed.item = shared->second;
        continue;
      }
    } else {
      bytes = utils::CoveredBytes(type, tag.Amount);
    }
    items_.emplace_back(&tag, bytes);
    // An item that does not fit stays in items_, because tags find theirs by index.
    if (ItemBytesFit(bytes)) toRead_.push_back(items_.size() - 1);
  }
  items_.shrink_to_fit();
  toRead_.shrink_to_fit();
}

void DeviceReads::Refresh(PollItems& poll) const {
  if (poll.items.size() != items_.size()) {
    poll.items.assign(items_.size(), s7::S7DataItem{});
    poll.toRead.clear();
    poll.toRead.reserve(toRead_.size());
    // These pointers lead into poll.items, so they are taken after assign; resizing items later
    // would leave them dangling.
    for (size_t index : toRead_) poll.toRead.push_back(&poll.items[index]);
  }
  // Set back in place, so that the buffers keep their room.
  for (size_t i = 0; i < items_.size(); ++i) ResetItem(poll.items[i], *items_[i].first, items_[i].second);
}

}  // namespace services
