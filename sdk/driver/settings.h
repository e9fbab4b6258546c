#pragma once
// The settings loader: fills the settings record from the command line, the environment, the
// settings file and the defaults, in that order of precedence, before anything else runs.
//
//   flags       --project, --serviceId, --config (the settings directory), "--name=value" or
//               "--name value"
//   environment the whole dotted key in upper case, e.g. LOG.LEVEL or MQ.MQTT.HOST, consulted only
//               for keys known from a default, a flag or the settings file
//   file        "config" with the first of the known extensions found in the settings directory,
//               whatever the extension parsed as YAML
//   defaults    the host's settings defaults, then the flags' own defaults
//
// Keys match without regard to case; text values from the command line and the environment are
// converted to the field's type.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/driver/config.h"

namespace sdk::driver {

// Where loading stopped. It decides what the process prints and its exit status.
enum class SettingsStage {
  kOk,
  kUsage,   // unknown or malformed flag, or help: usage and the error, status 2
  kFlags,   // the flags could not be bound: status 1
  kRead,    // the settings file is missing, unreadable or not YAML: status 1
  kDecode,  // a value does not fit its field: status 1
};

struct SettingsError {
  SettingsStage stage = SettingsStage::kOk;
  std::string text;

  explicit operator bool() const { return stage != SettingsStage::kOk; }
};

// An environment look-up: the variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> ProcessEnv(const std::string& name);

// Loads the settings into out (argv[0] is the program name). On failure out is unspecified.
SettingsError LoadSettings(int argc, const char* const argv[], Config& out, const EnvLookup& env = ProcessEnv);

// Loads the settings into C; on failure writes what LoadSettings reported to standard error and
// ends the process (status 2 after the usage, else status 1 after one dated line). A request for
// help prints the driver's own help text after the usage.
void MustLoadSettings(int argc, const char* const argv[], std::string_view help = {});

// The line written for a failure of stages kFlags, kRead and kDecode, without the time stamp and
// the newline: the stage's prefix, a blank and the error text.
std::string SettingsFailureText(const SettingsError& err);

// The usage message of the command line.
std::string SettingsUsage(std::string_view program);

// Decodes text as the content of the settings file, with the defaults and without flags or
// environment. Arbitrary bytes give an error or a result.
SettingsError ReadSettingsText(std::string_view text, Config& out);

}  // namespace sdk::driver
