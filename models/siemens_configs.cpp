#include "models/siemens_configs.h"

#include "json/json.h"

namespace models {

// A large plant's document is mostly its models. The document is read while it is parsed: each
// top-level key as soon as its value is complete, and each model of the models' array on its own,
// every part dropped from the parse tree once read. So the tree of the whole document never sits
// beside its records, and keys still apply in document order (the first error is the one the
// whole tree would give).
base::Result<SiemensConfigs> ParseSiemensConfigs(std::string_view document) {
  using Event = json::Doc::parse_event_t;
  static const std::string kTablesPath = json::detail::Join("", "tables");
  SiemensConfigs configs;
  base::Error err;
  bool rootIsObject = false;
  std::string key;          // the top-level key whose value is being parsed
  bool inTables = false;    // inside an array of models
  std::vector<Model> tables;
  auto read = [&](int depth, Event event, json::Doc& parsed) {
    if (depth == 0) {
      if (event == Event::object_start) rootIsObject = true;
      return true;
    }
    if (!rootIsObject) return true;  // left to the whole-tree read below, which refuses it
    if (depth == 1) {
      if (event == Event::key) {
        key = parsed.get<std::string>();
      } else if (event == Event::array_start && json::EqualFold(key, "tables")) {
        inTables = true;
        tables.clear();
      } else if (event == Event::array_end && inTables) {
        inTables = false;
        if (!err) configs.Tables = std::move(tables);  // a later key naming the models replaces these
        return false;
      } else if (event != Event::object_start && event != Event::array_start) {
        json::Doc one = json::Doc::object();
        one[key] = std::move(parsed);
        if (!err) err = json::Decode(one, configs);
        return false;
      }
      return true;
    }
    if (!inTables || depth != 2 || event == Event::object_start || event == Event::array_start) return true;
    if (!err) err = json::Decode(parsed, tables.emplace_back(), kTablesPath);
    return false;
  };
  auto tree = json::Parse(document, read);
  if (!tree.ok()) return tree.error();
  if (!rootIsObject) err = json::Decode(*tree, configs);
  if (err) return err;
  return configs;
}

}  // namespace models
