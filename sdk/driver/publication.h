#pragma once
// Inside the host only: the conversion settings of a data point field's tag, read once per
// distinct tag instead of once per sample.
//
// A driver hands the JSON form of each tag as one shared, immutable document and reuses it for
// every poll, so the document's identity names the tag. The host reads the settings the way it
// always has (write the tag as JSON, read that text into the conversion Tag) but only the first
// time it meets a document; every later sample of that tag finds the result here.

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "json/json.h"
#include "sdk/driver/entity/tag.h"

namespace sdk::driver {

// What the host knows of one tag document.
struct compiledTag {
  base::Error writeErr;  // the tag could not be written as JSON
  base::Error readErr;   // its JSON could not be read as a conversion Tag
  entity::Tag tag;
  bool blankId = false;  // the tag's id is empty after trimming white space
  // No scaling, clamping, rounding, factor or range rule: a number is published as the nearest
  // double to its decimal value, which needs no decimal arithmetic.
  bool plain = false;
  std::string invalidName;      // "<id>__invalid"
  std::string invalidTypeName;  // "<id>__invalid__type"
};

// Reads a tag document into its settings (the slow path the cache saves).
std::shared_ptr<const compiledTag> compileTag(const json::Doc& doc);

// Tag document → its settings, keyed by the document's identity. An entry remembers its document
// weakly: once the driver drops a document (a new configuration), the entry is stale, never
// matched again (even when a new document reuses the address) and swept out as the map grows.
class tagCache {
 public:
  std::shared_ptr<const compiledTag> Get(const std::shared_ptr<const json::Doc>& doc);
  size_t Size() const;

 private:
  struct entry {
    std::weak_ptr<const json::Doc> doc;
    std::shared_ptr<const compiledTag> tag;
  };
  static bool same(const entry& e, const std::shared_ptr<const json::Doc>& doc);
  void sweepLocked();

  mutable std::shared_mutex mu_;
  std::unordered_map<const json::Doc*, entry> map_;
  size_t sweepAt_ = kFirstSweep;
  static constexpr size_t kFirstSweep = 1024;
};

// True when s is empty or only white space (ASCII and the Unicode space characters).
bool blankText(std::string_view s);

}  // namespace sdk::driver
