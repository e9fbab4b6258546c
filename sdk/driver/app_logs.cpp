// The log operations of the application object: short log records {"message", "time"} published
// under "logs", project id, level, table id, record id. A record that cannot be written or
// published is lost without a word: logging must never fail the driver.

#include <ctime>
#include <string>
#include <vector>

#include "json/writer.h"
#include "sdk/driver/app.h"
#include "sdk/driver/config.h"

namespace sdk::driver {
namespace {

constexpr char kTopicLogs[] = "logs";

// The local time as "2006-01-02 15:04:05".
std::string LocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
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

void app::LogWarn(const std::string& table, const std::string& id, const base::Any& msg) {
  publishLog({kTopicLogs, C.Project, "warn", table, id}, msg);
}

void app::LogError(const std::string& table, const std::string& id, const base::Any& msg) {
  publishLog({kTopicLogs, C.Project, "error", table, id}, msg);
}

void app::Log(const std::string& topic, const base::Any& msg) { publishLog({kTopicLogs, topic}, msg); }

}  // namespace sdk::driver
