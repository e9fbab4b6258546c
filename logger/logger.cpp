#include "logger/logger.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/local_time.h"
#include "json/writer.h"
#include "logger/buffered_sink.h"
#include "logger/rotating_file.h"

namespace logger {
namespace {

constexpr char kFormatJSON[] = "json";
constexpr char kOutputStdout[] = "stdout";
constexpr char kOutputFile[] = "file";

std::atomic<int64_t> g_level{kInfo};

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

const char* LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical: return "fatal";
    case spdlog::level::err: return "error";
    case spdlog::level::warn: return "warning";
    case spdlog::level::info: return "info";
    case spdlog::level::debug: return "debug";
    default: return "trace";
  }
}

// A line's buffer bigger than this is let go once the line is written.
constexpr std::size_t kKeptLineBytes = 64 * 1024;

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool json) : json_(json) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    // Made in a buffer of the thread's own: at info level every poll logs a line.
    thread_local std::string line;
    line.clear();
    if (json_) {
      json::Writer w;  // the keys in sorted order, as the platform's JSON lines have them
      w.Raw("{\"level\":");
      w.String(LevelName(msg.level));
      w.Raw(",\"msg\":");
      w.String(text);
      w.Raw(",\"time\":");
      w.String(base::LocalTimeText(base::TimeLayout::kRfc3339, msg.time));
      w.Raw("}\n");
      line = w.Take();
    } else {
      line += "time=\"";
      base::AppendLocalTimeText(line, base::TimeLayout::kRfc3339, msg.time);
      line += "\" level=";
      line += LevelName(msg.level);
      line += " msg=";
      base::AppendQuoted(line, text);
      line += '\n';
    }
    dest.append(line.data(), line.data() + line.size());
    if (line.capacity() > kKeptLineBytes) std::string().swap(line);  // the configuration document at info level
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(json_); }

 private:
  bool json_;
};

struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> log;
  bool json = false;
};

std::shared_ptr<spdlog::logger> MakeLogger(spdlog::sink_ptr sink, bool json) {
  auto l = std::make_shared<spdlog::logger>("driver", std::move(sink));
  l->set_level(spdlog::level::trace);  // the level is ours (g_level), checked before formatting
  l->set_formatter(std::make_unique<LineFormatter>(json));
  l->flush_on(spdlog::level::warn);  // warnings and errors are written at once
  return l;
}

State& Global() {
  static State* s = [] {
    auto* st = new State;  // never destroyed: threads may still log while the process exits
    st->log = MakeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>(), false);
    std::atexit(Flush);  // what a buffered output still holds
    return st;
  }();
  return *s;
}

std::shared_ptr<spdlog::logger> Instance() {
  State& s = Global();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.log;
}

}  // namespace

bool Enabled(int level) { return level <= g_level.load(std::memory_order_relaxed); }

void Write(int level, std::string_view message) {
  if (!Enabled(level)) return;
  Instance()->log(ToSpd(level), message);
}

void Flush() { Instance()->flush(); }

void FatalExit(std::string_view message) {
  Write(kFatal, message);
  Flush();
  std::exit(1);
}

void SetFormatter(std::string_view format) {
  State& s = Global();
  std::lock_guard<std::mutex> lock(s.mu);
  s.json = format == kFormatJSON;
  s.log->set_formatter(std::make_unique<LineFormatter>(s.json));
}

base::Result<Release> NewLogger(const Log& cfg) {
  g_level.store(cfg.Level, std::memory_order_relaxed);
  SetFormatter(cfg.Format);
  spdlog::sink_ptr sink;
  if (cfg.Output == kOutputStdout) {
    sink = std::make_shared<BufferedSink>(STDOUT_FILENO);
  } else if (cfg.Output == kOutputFile && !cfg.OutputFile.empty()) {
    auto file = NewRotatingFileSink(RotationOptions{cfg.OutputFile, cfg.MaxAge, cfg.RotationTime, cfg.RotationSize,
                                                    cfg.RotationCount, nullptr});
    if (!file.ok()) return file.error();
    sink = std::move(*file);
  } else {
    // "stderr", "file" without a name and anything unknown: the initial output.
    sink = std::make_shared<BufferedSink>(STDERR_FILENO);
  }
  State& s = Global();
  std::lock_guard<std::mutex> lock(s.mu);
  s.log = MakeLogger(std::move(sink), s.json);
  return Release([] {});
}

}  // namespace logger
