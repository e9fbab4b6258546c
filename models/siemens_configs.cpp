#include "models/siemens_configs.h"

#include "json/json.h"
#include "json/members.h"

namespace models {
namespace {

// A large plant's document is mostly its models. The document is read while it is parsed: each
// top-level key as soon as its value is complete, and each model of the models' array on its own,
// every part dropped once read. So the tree of the whole document never sits beside its records,
// and keys still apply in document order (the first error is the one the whole tree would give).
class Reader : public json::MemberSink {
 public:
  bool StreamsElements(const std::string& key) override {
    if (!json::EqualFold(key, "tables")) return false;
    tables_.clear();
    return true;
  }
  void Element(json::Doc& model) override {
    static const std::string kTablesPath = json::detail::Join("", "tables");
    if (!err_) err_ = json::Decode(model, tables_.emplace_back(), kTablesPath);
  }
  // A later key naming the models replaces these.
  void ElementsEnd() override {
    if (!err_) configs_.Tables = std::move(tables_);
  }
  void Member(const std::string& key, json::Doc& value) override {
    json::Doc one = json::Doc::object();
    one[key] = std::move(value);
    if (!err_) err_ = json::Decode(one, configs_);
  }

  base::Result<SiemensConfigs> Result() {
    if (err_) return err_;
    return std::move(configs_);
  }

 private:
  SiemensConfigs configs_;
  base::Error err_;
  std::vector<Model> tables_;
};

}  // namespace

base::Result<SiemensConfigs> ParseSiemensConfigs(std::string_view document) {
  Reader reader;
  auto tree = json::ParseMembers(document, reader);
  if (!tree.ok()) return tree.error();
  if (!tree->is_object()) {  // the reader saw nothing of it; the whole tree's read refuses it
    SiemensConfigs configs;
    if (auto err = json::Decode(*tree, configs)) return err;
    return configs;
  }
  return reader.Result();
}

}  // namespace models
