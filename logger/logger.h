#pragma once
// The process-wide levelled logger every module writes to. Levels follow the platform's numbering:
// 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace; an entry is written when its level
// is at most the configured one. Messages are formatted with the Go verbs of base::Sprintf.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sprintf.h"
#include "logger/log_config.h"

namespace logger {

enum Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// Until NewLogger runs, entries up to info go to standard error as text lines.
//
// NewLogger sets the level, the line format (SetFormatter) and the output: "stdout", "stderr", or
// "file" with a non-empty OutputFile for the rotating file (rotating_file.h); anything else keeps
// standard error. It fails only when the rotating file cannot be set up. The release operation it
// returns has nothing to release (every entry is written through at once) and may be dropped.
using Release = std::function<void()>;
base::Result<Release> NewLogger(const Log& cfg);

// Exactly "json" gives one JSON object per entry ({"level":...,"msg":...,"time":...}); any other
// value one text line (time="..." level=... msg="..."). Both carry the local time, the level name
// and the message.
void SetFormatter(std::string_view format);

// True when an entry of this level would be written; lets callers skip formatting.
bool Enabled(int level);
// Writes one entry; safe from any thread.
void Write(int level, std::string_view message);
// Writes what the output still holds (it gathers lines below warning for up to 100 ms). Runs at
// exit by itself; call it before ending the process without exit handlers (_Exit).
void Flush();

template <class... Args>
void Debugf(std::string_view f, const Args&... a) {
  if (Enabled(kDebug)) Write(kDebug, base::Sprintf(f, a...));
}
template <class... Args>
void Debugln(const Args&... a) {
  if (Enabled(kDebug)) Write(kDebug, base::Sprintln(a...));
}
template <class... Args>
void Infof(std::string_view f, const Args&... a) {
  if (Enabled(kInfo)) Write(kInfo, base::Sprintf(f, a...));
}
template <class... Args>
void Infoln(const Args&... a) {
  if (Enabled(kInfo)) Write(kInfo, base::Sprintln(a...));
}
template <class... Args>
void Warnf(std::string_view f, const Args&... a) {
  if (Enabled(kWarn)) Write(kWarn, base::Sprintf(f, a...));
}
template <class... Args>
void Errorf(std::string_view f, const Args&... a) {
  if (Enabled(kError)) Write(kError, base::Sprintf(f, a...));
}
template <class... Args>
void Errorln(const Args&... a) {
  if (Enabled(kError)) Write(kError, base::Sprintln(a...));
}
// Writes at fatal level and ends the process with status 1, as the platform's loggers do.
template <class... Args>
[[noreturn]] void Fatalf(std::string_view f, const Args&... a);

[[noreturn]] void FatalExit(std::string_view message);

template <class... Args>
void Fatalf(std::string_view f, const Args&... a) {
  FatalExit(base::Sprintf(f, a...));
}

}  // namespace logger
