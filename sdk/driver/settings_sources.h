#pragma once
// The settings loader's sources beside the command line: the settings file, read into a tree with
// lower-cased keys, the environment and the defaults, and the look-up of one key through them in
// order of precedence.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/driver/settings.h"

namespace sdk::driver {

// The settings file as a tree with lower-cased keys.
struct SettingsNode {
  enum class Kind { kNull, kScalar, kList, kMap };
  Kind kind = Kind::kNull;
  std::string text;                  // kScalar
  bool plain = false;                // an unquoted, untagged scalar: may stand for a number or a boolean
  std::vector<SettingsNode> items;   // kList
  std::vector<std::string> keys;     // kMap: lower-cased, in document order ...
  std::vector<SettingsNode> values;  // ... and the value of each

  const SettingsNode* Find(std::string_view key) const;
  // Keys that differ only in case are one key: the later one wins.
  void Set(std::string key, SettingsNode value);
};

// What a node holds, for error texts: "nothing", "a text", "a list", "a map".
const char* Describe(const SettingsNode& n);

// Reads the settings file of dir: "config" with the first of the known extensions found, whatever
// the extension parsed as YAML.
SettingsError ReadSettingsFile(const std::string& dir, SettingsNode& root);
// Parses text as the settings file's content.
SettingsError ParseSettingsText(std::string_view text, SettingsNode& root);

// One value found for a key: a text (command line, environment, default) or a file node.
struct FoundValue {
  const SettingsNode* node = nullptr;
  std::string text;
  bool found = false;
};

struct SettingsSources {
  std::map<std::string, std::string> flags;  // given on the command line
  const EnvLookup* env = nullptr;
  const SettingsNode* file = nullptr;
  std::map<std::string, std::string> defaults;
  std::map<std::string, std::string> flagDefaults;
  std::set<std::string> known;  // keys the environment is consulted for

  // The file's node at a dotted lower-case path, or null.
  const SettingsNode* FileAt(const std::string& path) const;
  // The value of a dotted lower-case path: flag, environment, file, default, flag default.
  FoundValue Lookup(const std::string& path) const;
};

// The sources over a parsed file; env may be null (no environment).
SettingsSources MakeSources(const SettingsNode& file, const EnvLookup* env,
                            std::map<std::string, std::string> flags = {});

}  // namespace sdk::driver
