#pragma once
// The records that travel between a driver and the host.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/any.h"
#include "json/json.h"
#include "json/writer.h"

namespace sdk::driver {
class PublishFilter;
}

namespace sdk::driver::entity {

// The JSON form of a driver's tag record, kept as its text made once: the tag never changes, and
// every poll's log record prints it. The tree is not kept (a plant holds hundreds of thousands of
// these); Doc reads it again for the few that ask.
class TagDocument {
 public:
  explicit TagDocument(const json::Doc& doc) : null_(doc.is_null()) {
    json::AppendEscaped(escaped_, doc.dump());
    if (auto written = json::Marshal(doc); !written.ok()) writeError_ = written.error();
  }
  json::Doc Doc() const {
    auto doc = json::Parse(FormattedText());
    return doc.ok() ? std::move(*doc) : json::Doc();
  }
  bool IsNull() const { return null_; }
  // Why the document cannot be written as JSON (a number that is not finite), or nothing.
  const base::Error& WriteError() const { return writeError_; }
  // What %v prints: the document's JSON text (made again from the escaped one: only failures and
  // the host's first reading of a tag print it).
  std::string FormattedText() const {
    auto text = json::Parse("\"" + escaped_ + "\"");
    return text.ok() && text->is_string() ? text->get<std::string>() : escaped_;
  }
  // That text escaped for a JSON string, as a log record that prints the tag carries it.
  const std::string& EscapedText() const { return escaped_; }

  // What the host reads from the document, made by `make` (a shared_ptr<const T>) at its first
  // publication and kept with it: the document never changes, so neither does that. However many
  // threads ask at once, make runs once.
  template <class T, class Make>
  const T& Derived(Make make) const {
    std::call_once(derivedOnce_, [&] { derived_ = make(); });
    return *static_cast<const T*>(derived_.get());
  }

 private:
  std::string escaped_;
  bool null_ = false;
  base::Error writeError_;
  mutable std::once_flag derivedOnce_;
  mutable std::shared_ptr<const void> derived_;
};

// One sampled value. The tag is the JSON form of the driver's own tag record: the host reads the
// conversion settings ("id", "name", "tagValue", "fixed", "mod", "range") from it. It is shared and
// immutable, so a driver builds it once per tag and hands the same one to every poll.
struct Field {
  std::shared_ptr<const TagDocument> Tag;
  base::Any Value;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("tag", s.Tag);
    v("value", s.Value);
  }
};

// The document of a tag record's JSON text; null when the text is not JSON.
inline std::shared_ptr<const TagDocument> TagDocOf(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return nullptr;
  return std::make_shared<const TagDocument>(std::move(*doc));
}

// The JSON form of a driver's tag record, for Field::Tag.
template <class T>
std::shared_ptr<const TagDocument> TagDoc(const T& tag) {
  auto text = json::Marshal(tag);
  if (!text.ok()) return nullptr;
  return TagDocOf(*text);
}

// One sample of one record (device). A member cannot share its name with the field visitor or its
// record, so the fields list is `Fields_` and a command's payload `Command_`.
struct Point {
  std::string Table;
  std::string ID;
  std::string CID;
  std::vector<Field> Fields_;
  int64_t UnixTime = 0;  // milliseconds since 1970-01-01 UTC; 0 means now
  std::map<std::string, std::string> FieldTypes;
  // What of the point goes out, kept by the driver from point to point; null: every field.
  PublishFilter* Filter = nullptr;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("table", s.Table);
    v("id", s.ID);
    v("cid", s.CID);
    v("fields", s.Fields_);
    v("time", s.UnixTime);
    v("fieldTypes", s.FieldTypes);
  }
};

struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  int64_t UnixTime = 0;
  base::Any Data;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("table", s.Table);
    v("id", s.ID);
    v("eventId", s.EventID);
    v("time", s.UnixTime);
    v("data", s.Data);
  }
};

// The run log of a command.
struct Log {
  std::string SerialNo;
  std::string Status;
  int64_t UnixTime = 0;
  std::string Desc;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("serialNo", s.SerialNo);
    v("status", s.Status);
    v("time", s.UnixTime);
    v("desc", s.Desc);
  }
};

struct TableData {
  std::string TableID;
  std::string ID;
  base::AnyMap Data;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("table", s.TableID);
    v("id", s.ID);
    v("data", s.Data);
  }
};

// A run or write-tag request of the platform.
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  base::Bytes Command_;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("table", s.Table);
    v("id", s.Id);
    v("serialNo", s.SerialNo);
    v("command", s.Command_);
  }
};

struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  base::Bytes Command_;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("table", s.Table);
    v("ids", s.Ids);
    v("serialNo", s.SerialNo);
    v("command", s.Command_);
  }
};

}  // namespace sdk::driver::entity
