#pragma once
// The log settings record (the `log` section of the host settings). It declares no key names of its
// own, so its keys are its field names (matched without regard to case).

#include <cstdint>
#include <string>
#include <vector>

namespace logger {

// Names a log hook. The settings keep the name as text in `Log::Hook`; it has no effect on logging.
struct LogHook {
  std::string value;
  bool IsGorm() const { return value == "gormdb"; }
  bool IsMongo() const { return value == "mongo"; }
};

struct Log {
  int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;        // minutes
  int64_t RotationTime = 0;  // minutes
  int64_t RotationSize = 0;  // bytes; 0: no limit
  uint64_t RotationCount = 0;
  bool EnableHook = false;
  std::vector<std::string> HookLevels;
  std::string Hook;
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Level", s.Level);
    v("Format", s.Format);
    v("Output", s.Output);
    v("OutputFile", s.OutputFile);
    v("MaxAge", s.MaxAge);
    v("RotationTime", s.RotationTime);
    v("RotationSize", s.RotationSize);
    v("RotationCount", s.RotationCount);
    v("EnableHook", s.EnableHook);
    v("HookLevels", s.HookLevels);
    v("Hook", s.Hook);
    v("HookMaxThread", s.HookMaxThread);
    v("HookMaxBuffer", s.HookMaxBuffer);
  }
};

}  // namespace logger
