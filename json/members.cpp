#include "json/members.h"

#include <vector>

namespace json {
namespace {

// nlohmann's SAX interface, building the tree as its DOM parser does (a repeated key keeps its
// place and takes the later value) except where the sink takes a value over.
class Builder {
 public:
  explicit Builder(MemberSink& sink) : sink_(sink) {}

  bool null() { return put(Doc()); }
  bool boolean(bool v) { return put(Doc(v)); }
  bool number_integer(Doc::number_integer_t v) { return put(Doc(v)); }
  bool number_unsigned(Doc::number_unsigned_t v) { return put(Doc(v)); }
  bool number_float(Doc::number_float_t v, const std::string&) { return put(Doc(v)); }
  bool string(std::string& v) { return put(Doc(v)); }  // a copy: the lexer keeps its grown buffer
  bool binary(Doc::binary_t& v) { return put(Doc::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Doc::object()); }
  bool start_array(std::size_t) {
    if (atRootMember()) streaming_ = sink_.StreamsElements(keys_.back());
    return open(Doc::array());
  }
  bool key(std::string& k) {
    keys_.back() = k;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = std::string("json: ") + e.what();
    return false;
  }

  Doc& Root() { return root_; }
  const std::string& Error() const { return error_; }

 private:
  // Whether the value starting now is a member of a root object.
  bool atRootMember() const { return open_.size() == 1 && open_.front().is_object(); }

  bool open(Doc container) {
    open_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }

  bool close() {
    Doc done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    if (streaming_ && open_.size() == 1) {  // the streamed array itself
      streaming_ = false;
      sink_.ElementsEnd();
      return true;
    }
    return put(std::move(done));
  }

  bool put(Doc value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    if (streaming_ && open_.size() == 2) {
      sink_.Element(value);
      return true;
    }
    if (atRootMember()) {
      sink_.Member(keys_.back(), value);
      return true;
    }
    Doc& parent = open_.back();
    if (parent.is_object()) parent[keys_.back()] = std::move(value);
    else parent.push_back(std::move(value));
    return true;
  }

  MemberSink& sink_;
  std::vector<Doc> open_;           // the containers being filled, outermost first
  std::vector<std::string> keys_;   // per open container: the key of the member being read
  bool streaming_ = false;          // inside a root member's array whose elements go to the sink
  Doc root_;
  std::string error_;
};

}  // namespace

base::Result<Doc> ParseMembers(std::string_view text, MemberSink& sink) {
  if (detail::NestsDeeperThan(text, kMaxDepth)) return base::Error(kTooDeep);
  Builder builder(sink);
  if (!Doc::sax_parse(text, &builder)) return base::Error(builder.Error());
  return std::move(builder.Root());
}

}  // namespace json
