/*
 * Turns the command line into a map of lower-cased flag names to values and builds the usage text,
 * both from one table of flags. ParseFlags matches names through FindFlag and stores them through
 * LowerKey, so the keys fit the settings loader's look-ups. Defaults are not written into the map:
 * it holds the flags given and nothing else.
 */
#include "sdk/driver/settings_flags.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/sprintf.h"

namespace sdk::driver {
namespace {

constexpr FlagDef kFlagDefs[] = {
    {"config", "./etc/", "配置文件"},
    {"project", "default", "项目id"},
    {"serviceId", "", "服务id"},
};

}  // namespace

std::span<const FlagDef> FlagDefs() { return kFlagDefs; }

const FlagDef* FindFlag(std::string_view name) {
  for (const auto& f : kFlagDefs)
    if (name == f.name) return &f;
  return nullptr;
}

std::string LowerKey(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

SettingsError ParseFlags(int argc, const char* const argv[], std::map<std::string, std::string>& set) {
  auto usage = [](std::string text) { return SettingsError{SettingsStage::kUsage, std::move(text)}; };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (arg.size() < 2 || arg[0] != '-') continue;
    if (arg == "--") break;
    if (arg[1] != '-') {
      if (arg[1] == 'h') return usage(kHelpRequested);
      return usage(base::Sprintf("unknown shorthand flag: '%s' in %s", arg.substr(1, 1), arg));
    }
    std::string_view name = arg.substr(2);
    // Tells "--project=" (an empty value is given) from "--project" (the value is the next
    // argument).
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name.empty() || name[0] == '-') return usage(base::Sprintf("bad flag syntax: %s", arg));
    const FlagDef* def = FindFlag(name);
    if (def == nullptr) {
      if (name == "help") return usage(kHelpRequested);
      return usage(base::Sprintf("unknown flag: --%s", name));
    }
    if (!value) {
      if (i + 1 >= argc || argv[i + 1] == nullptr) return usage(base::Sprintf("flag needs an argument: %s", arg));
      // Taken whatever it looks like: "--project --config" sets project to "--config".
      value = argv[++i];
    }
    // The table's spelling is matched exactly but stored in lower case: serviceId becomes
    // serviceid. A flag given twice keeps its last value.
    set[LowerKey(def->name)] = std::string(*value);
  }
  return {};
}

std::string SettingsUsage(std::string_view program) {
  std::string out = base::Sprintf("Usage of %s:\n", program);
  size_t width = 0;
  for (const auto& f : kFlagDefs) width = std::max(width, std::strlen(f.name));
  for (const auto& f : kFlagDefs) {
    std::string line = std::string("      --") + f.name + " string";
    // Pads to the longest name plus three: with serviceId (9) the widest, config (6) gets 6
    // spaces.
    line.append(width - std::strlen(f.name) + 3, ' ');
    line += f.usage;
    if (*f.def != '\0') line += base::Sprintf(" (default %q)", f.def);
    out += line + "\n";
  }
  return out;
}

}  // namespace sdk::driver
