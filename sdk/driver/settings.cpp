// The settings loader's steps in order: the flags (settings_flags), the settings file, environment
// and defaults (settings_sources), the record filled from them (settings_decoder); and what a
// failed start writes.

#include "sdk/driver/settings.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/local_time.h"
#include "sdk/driver/settings_decoder.h"
#include "sdk/driver/settings_flags.h"
#include "sdk/driver/settings_sources.h"

namespace sdk::driver {
namespace {

// The prefixes of the one line a failed start writes; the error text follows after a blank.
constexpr char kFlagsFailed[] = "读取命令行参数错误,";
constexpr char kReadFailed[] = "读取配置错误,";
constexpr char kDecodeFailed[] = "配置解析错误: ";

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

SettingsError LoadSettings(int argc, const char* const argv[], Config& out, const EnvLookup& env) {
  std::map<std::string, std::string> flags;
  if (auto err = ParseFlags(argc, argv, flags)) return err;
  // The settings directory comes from the flag alone, never from the environment or the file.
  const auto dir = flags.find(kConfigFlag);
  SettingsNode file;
  if (auto err = ReadSettingsFile(dir != flags.end() ? dir->second : FindFlag(kConfigFlag)->def, file)) return err;
  return DecodeSettings(MakeSources(file, &env, std::move(flags)), out);
}

SettingsError ReadSettingsText(std::string_view text, Config& out) {
  SettingsNode file;
  if (auto err = ParseSettingsText(text, file)) return err;
  return DecodeSettings(MakeSources(file, nullptr), out);
}

std::string SettingsFailureText(const SettingsError& err) {
  const char* prefix = err.stage == SettingsStage::kFlags  ? kFlagsFailed
                       : err.stage == SettingsStage::kRead ? kReadFailed
                                                           : kDecodeFailed;
  std::string line = std::string(prefix) + " " + err.text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';  // one line, whatever the error text holds
  return line;
}

// Ending the process on a failed load, with the line and the status of each stage, is required
// of the loader itself.
void MustLoadSettings(int argc, const char* const argv[], std::string_view help) {
  Config cfg;
  const SettingsError err = LoadSettings(argc, argv, cfg);
  if (!err) {
    C = std::move(cfg);
    return;
  }
  if (err.stage == SettingsStage::kUsage) {
    std::fprintf(stderr, "%s\n%s", err.text.c_str(), SettingsUsage(argc > 0 && argv[0] ? argv[0] : "s7-driver").c_str());
    if (err.text == kHelpRequested && !help.empty()) std::fprintf(stderr, "\n%.*s", static_cast<int>(help.size()), help.data());
    std::exit(2);
  }
  std::fprintf(stderr, "%s %s\n", base::LocalTimeText(base::TimeLayout::kSlashDateTime).c_str(), SettingsFailureText(err).c_str());
  std::exit(1);
}

}  // namespace sdk::driver
