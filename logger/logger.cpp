#include "logger/logger.h"

#include <atomic>
#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace logger {
namespace {

std::atomic<int> g_level{kInfo};

spdlog::level::level_enum ToSpd(int level) {
  switch (level) {
    case kPanic:
    case kFatal: return spdlog::level::critical;
    case kError: return spdlog::level::err;
    case kWarn: return spdlog::level::warn;
    case kInfo: return spdlog::level::info;
    case kDebug: return spdlog::level::debug;
    default: return spdlog::level::trace;
  }
}

std::shared_ptr<spdlog::logger> Instance() {
  static auto log = [] {
    auto l = std::make_shared<spdlog::logger>("driver", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return log;
}

}  // namespace

bool Enabled(int level) { return level <= g_level.load(std::memory_order_relaxed); }

void Write(int level, std::string_view message) {
  if (!Enabled(level)) return;
  Instance()->log(ToSpd(level), message);
}

void FatalExit(std::string_view message) {
  Write(kFatal, message);
  Instance()->flush();
  std::exit(1);
}

}  // namespace logger
