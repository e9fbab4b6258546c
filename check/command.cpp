#include "check/command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "check/device_check.h"
#include "check/report.h"
#include "logger/logger.h"
#include "sdk/driver/settings.h"

namespace check {
namespace {

struct Options {
  std::string document;
  std::string configDir;  // empty: no settings file
  bool json = false;
};

// Nothing when the arguments are usable, else what is wrong with them.
std::string ParseArgs(const std::vector<std::string>& args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      o.json = true;
    } else if (a == "--config" || a.rfind("--config=", 0) == 0) {
      if (a == "--config" && i + 1 == args.size()) return "--config needs a directory";
      o.configDir = a == "--config" ? args[++i] : a.substr(9);
    } else if (a.rfind("-", 0) == 0 && a != "-") {
      return "unknown option " + a;
    } else if (o.document.empty()) {
      o.document = a;
    } else {
      return "one document at a time: " + a;
    }
  }
  return o.document.empty() ? "no document given" : "";
}

// The read mode and PDU size the settings file gives devices that name none, as a start takes them.
std::string LoadReadDefaults(const std::string& dir) {
  const std::string flag = "--config=" + dir;
  const char* argv[] = {"s7-driver", flag.c_str()};
  sdk::driver::Config cfg;
  if (auto err = sdk::driver::LoadSettings(2, argv, cfg)) return sdk::driver::SettingsFailureText(err);
  sdk::driver::C = std::move(cfg);
  return "";
}

bool ReadFile(const std::string& path, std::string& text, std::string& err) {
  std::ifstream in(path == "-" ? "/dev/stdin" : path, std::ios::binary);
  if (!in) {
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  text = ss.str();
  return true;
}

// The expansion tells the operator of strings without amount on standard output, as a start does;
// here standard output carries the findings (JSON for tools), so those lines go to standard error.
class StdoutToStderr {
 public:
  StdoutToStderr() : saved_((std::fflush(stdout), dup(STDOUT_FILENO))) {
    if (saved_ >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_;
};

}  // namespace

int Run(const std::vector<std::string>& args, std::string& out, std::string& err) {
  Options o;
  if (std::string wrong = ParseArgs(args, o); !wrong.empty()) {
    err = wrong + "\n" + kUsage;
    return kUnreadable;
  }
  // The document as a whole refused, or never read.
  auto unreadable = [&](const std::string& why) {
    if (o.json) out = JsonError(why);
    else err = o.document + ": " + why + "\n";
    return kUnreadable;
  };
  if (!o.configDir.empty()) {
    if (std::string why = LoadReadDefaults(o.configDir); !why.empty()) return unreadable(why);
  }
  std::string document, why;
  if (!ReadFile(o.document, document, why)) return unreadable(why);
  auto devices = [&] {
    StdoutToStderr quiet;
    return CheckDocument(document);
  }();
  if (!devices.ok()) return unreadable(devices.error().Text());
  out = o.json ? Json(*devices) : Text(*devices);
  return RefusalCount(*devices) == 0 ? kUsable : kRefused;
}

int Main(int argc, const char* const argv[]) {
  // The check speaks for itself: the expansion's notes of inherited settings stay out of it.
  logger::Log quiet;
  quiet.Level = logger::kError;
  quiet.Output = "stderr";
  (void)logger::NewLogger(quiet);
  std::string out, err;
  const int status = Run(std::vector<std::string>(argv + 1, argv + argc), out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return status;
}

}  // namespace check
