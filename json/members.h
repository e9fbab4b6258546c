#pragma once
// Reading a large document while it is parsed: the members of its root object are handed over one
// by one as each completes, and the elements of chosen array members one by one as well, each
// dropped once handed over. So the tree of a whole large document never exists at once.
//
// nlohmann's parser callback could do the same, but after every closed object it rescans the
// parent container for discarded values, which makes an array of tens of thousands of objects
// quadratic; this reader builds the tree itself and never rescans.

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace json {

class MemberSink {
 public:
  virtual ~MemberSink() = default;
  // Whether the elements of root member key's array go to Element one by one (then ElementsEnd
  // follows them instead of Member).
  virtual bool StreamsElements(const std::string& key) = 0;
  virtual void Element(Doc& element) = 0;
  virtual void ElementsEnd() = 0;
  // A root member that was not streamed, complete.
  virtual void Member(const std::string& key, Doc& value) = 0;
};

// Parses text, handing a root object's members to sink in document order. Returns the tree of a
// document whose root is not an object (the sink saw nothing of it), else an empty object. A
// syntax error fails with the text Parse gives; the sink may have seen members before it.
base::Result<Doc> ParseMembers(std::string_view text, MemberSink& sink);

}  // namespace json
