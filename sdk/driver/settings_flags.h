#pragma once
// The settings loader's command line: the flags it knows, their defaults and how they are read.

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "sdk/driver/settings.h"

namespace sdk::driver {

struct FlagDef {
  const char* name;
  const char* def;
  const char* usage;
};

// The flags in the order the usage lists them (by name).
std::span<const FlagDef> FlagDefs();
const FlagDef* FindFlag(std::string_view name);

// The flag naming the settings directory: it comes from the command line alone.
inline constexpr char kConfigFlag[] = "config";
// The error text of a request for help (-h, --help).
inline constexpr char kHelpRequested[] = "help requested";

// A settings key as keys are compared: in lower case.
std::string LowerKey(std::string_view s);

// Fills set with the flags given (lower-cased name -> value). Arguments that are not flags are
// ignored; "--" ends the flags.
SettingsError ParseFlags(int argc, const char* const argv[], std::map<std::string, std::string>& set);

}  // namespace sdk::driver
