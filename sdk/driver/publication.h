#pragma once
// Inside the host only: the conversion settings of a data point field's tag, read once per tag
// document instead of once per sample.
//
// A driver hands the JSON form of each tag as one shared, immutable document and reuses it for
// every poll. The host reads the settings the way it always has (write the tag as JSON, read that
// text into the conversion Tag) but only the first time it meets a document, and keeps them with
// it; every later sample of that tag finds them there.

#include <memory>
#include <string>

#include "base/error.h"
#include "json/json.h"
#include "sdk/driver/entity/records.h"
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

// Reads a tag document into its settings (done once per document).
std::shared_ptr<const compiledTag> compileTag(const entity::TagDocument& doc);

// True when s is empty or only white space (ASCII and the Unicode space characters).
bool blankText(std::string_view s);

}  // namespace sdk::driver
