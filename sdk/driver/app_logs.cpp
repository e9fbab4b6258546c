// The log operations of the application object: short log records {"message", "time"} published
// under "logs", project id, level, table id, record id. A record that cannot be written or
// published is lost without a word: logging must never fail the driver.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/local_time.h"
#include "json/writer.h"
#include "sdk/driver/app.h"
#include "sdk/driver/config.h"

namespace sdk::driver {
namespace {

constexpr char kTopicLogs[] = "logs";

// The local time as "2006-01-02 15:04:05", made at most once a second on each thread.
std::string_view LocalTime() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != last) {
    text = base::LocalTimeText(base::TimeLayout::kDateTime, now);
    last = second;
  }
  return text;
}

}  // namespace

void app::publishLog(const std::vector<std::string>& topic, const base::Any& msg) {
  json::Writer w;
  w.Raw("{\"message\":");
  w.Value(msg);
  w.Raw(",\"time\":");
  w.String(LocalTime());
  w.Raw("}");
  if (w.error()) return;
  mq_->Publish(pubCtx_, topic, w.Take());
}

void app::LogDebug(const std::string& table, const std::string& id, const base::Any& msg) {
  publishLog({kTopicLogs, C.Project, "debug", table, id}, msg);
}

void app::LogInfo(const std::string& table, const std::string& id, const base::Any& msg) {
  publishLog({kTopicLogs, C.Project, "info", table, id}, msg);
}

void app::LogInfoEscaped(const std::string& table, const std::string& id, std::string_view escaped) {
  // A poll's record is written into the thread's buffer, which keeps its size for the next one.
  thread_local std::string record;
  record.assign("{\"message\":\"").append(escaped).append("\",\"time\":\"").append(LocalTime()).append("\"}");
  mq_->Publish(pubCtx_, pollTopic({kTopicLogs, C.Project, "info", table, id}), record);
}

const std::vector<std::string>& app::pollTopic(std::initializer_list<std::string_view> parts) {
  thread_local std::vector<std::string> topic;
  topic.resize(parts.size());
  std::size_t i = 0;
  for (std::string_view part : parts) topic[i++].assign(part);
  return topic;
}

void app::LogWarn(const std::string& table, const std::string& id, const base::Any& msg) {
  publishLog({kTopicLogs, C.Project, "warn", table, id}, msg);
}

void app::LogError(const std::string& table, const std::string& id, const base::Any& msg) {
  publishLog({kTopicLogs, C.Project, "error", table, id}, msg);
}

void app::Log(const std::string& topic, const base::Any& msg) { publishLog({kTopicLogs, topic}, msg); }

}  // namespace sdk::driver
