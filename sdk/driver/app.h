#pragma once
// The host application: the object a driver receives as `App`, and the owner of the process's run.
// NewApp makes it once, after the settings are loaded; Start runs the platform link until the
// operating system asks the process to stop, then shuts down in order and ends the process.
//
// Every App operation is safe from any thread: the value cache, the tags' settings and the link's
// device-to-table caches are concurrent, and the message-queue client publishes concurrently.

#include <chrono>
#include <functional>
#include <memory>
#include <initializer_list>
#include <string>
#include <string_view>
#include <string_view>
#include <vector>

#include "base/any.h"
#include "base/concurrent_map.h"
#include "base/error.h"
#include "logger/logger.h"
#include "sdk/conn/mq/client.h"
#include "sdk/ctx/context.h"
#include "sdk/driver/entity/records.h"
#include "sdk/driver/interfaces.h"
#include "sdk/driver/link_client.h"
#include "sdk/metrics/registry.h"
#include "sdk/metrics/server.h"

namespace sdk::driver {

// Why WritePoints rejects a sample.
inline constexpr std::string_view kTableNotFound = "传入表id为空且未在配置中找到";
inline constexpr std::string_view kTableAmbiguous = "传入表id为空且在配置中找到多个表id";
inline constexpr std::string_view kRecordIdEmpty = "记录id为空";
inline constexpr std::string_view kFieldsEmpty = "采集数据有空值";
inline constexpr std::string_view kPointEmpty = "数据点为空值";

// The longest a shutdown takes from the stop signal to the end of the process.
inline constexpr std::chrono::milliseconds kShutdownLimit{7000};


class app final : public App {
 public:
  // An application object publishing through mq; clean releases mq at shutdown. NewApp makes
  // the one of the process; tests hand in a client of their own.
  app(std::shared_ptr<conn::mq::MQ> mq, std::function<void()> clean);
  ~app() override;
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  std::string GetProjectId() override;

  // Publish a log record under "logs", project, level, table, record id; failures are dropped.
  void LogDebug(const std::string& table, const std::string& id, const base::Any& msg) override;
  void LogError(const std::string& table, const std::string& id, const base::Any& msg) override;
  void LogInfo(const std::string& table, const std::string& id, const base::Any& msg) override;
  void LogInfoEscaped(const std::string& table, const std::string& id, std::string_view escaped) override;
  void LogWarn(const std::string& table, const std::string& id, const base::Any& msg) override;
  // A log record under "logs", topic.
  void Log(const std::string& topic, const base::Any& msg);

  // The reports, handed unchanged to the platform link.
  base::Error RunLog(const ctx::Context& c, const entity::Log& log) override;
  base::Error UpdateTableData(const ctx::Context& c, const std::string& table, const std::string& id,
                              const base::AnyMap& data) override;
  base::Error WriteEvent(const ctx::Context& c, const entity::Event& event) override;

  // Validates one sample, converts each field by its tag's rules and publishes the result under
  // "data", project, table, record id.
  base::Error WritePoints(const entity::Point& point) override;

  // Serves metrics.listen (a failure is logged, the driver runs on without it), starts the platform
  // link, waits for SIGINT or SIGTERM, stops the driver, the link and the
  // message queue, and ends the process with status 0 - within kShutdownLimit of the signal,
  // giving up (and logging) any step that does not finish in its share of that time.
  [[noreturn]] void Start(Driver& driver) override;

  // The platform link client. It exists from construction (its caches are what WritePoints
  // reads) and is started by Start.
  Client& Link() { return *cli_; }

  // The process-wide logger, forwarded unchanged for drivers that log through the application.
  template <class... Args>
  void Debugf(std::string_view f, const Args&... a) { logger::Debugf(f, a...); }
  template <class... Args>
  void Infof(std::string_view f, const Args&... a) { logger::Infof(f, a...); }
  template <class... Args>
  void Warnf(std::string_view f, const Args&... a) { logger::Warnf(f, a...); }
  template <class... Args>
  void Errorf(std::string_view f, const Args&... a) { logger::Errorf(f, a...); }
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view f, const Args&... a) { logger::Fatalf(f, a...); }
  template <class... Args>
  void Debugln(const Args&... a) { logger::Debugln(a...); }
  template <class... Args>
  void Infoln(const Args&... a) { logger::Infoln(a...); }
  template <class... Args>
  void Errorln(const Args&... a) { logger::Errorln(a...); }
  void SetFormatter(std::string_view format) { logger::SetFormatter(format); }

 private:
  // One log record {"message", "time"} under the given topic parts.
  void publishLog(const std::vector<std::string>& topic, const base::Any& msg);
  // The topic of a poll's publication, in the thread's reused vector (valid until its next call):
  // a poll publishes without allocating for it.
  static const std::vector<std::string>& pollTopic(std::initializer_list<std::string_view> parts);

  std::shared_ptr<conn::mq::MQ> mq_;
  std::function<void()> clean_;
  std::unique_ptr<Client> cli_;
  // Table id, record id and tag id ("%s__%s__%s") → the tag's last saved value.
  base::ConcurrentMap<std::string, double> cacheValue_;
  // The context of every publication. It carries the configured AMQP exchange when there is one,
  // since the AMQP transport takes the exchange from the context only.
  ctx::Context pubCtx_;
  // What /healthz checks: the platform link and the message queue. Ended before the two go.
  std::vector<metrics::Subscription> health_;
  std::unique_ptr<metrics::Server> metrics_;  // serves metrics.listen once Start runs
};

// Sets up logging from C.Log, checks the identity settings, applies the link fall-backs and makes
// the message-queue client. Ends the process with status 2 (the reason on standard error) when any
// of that fails.
std::unique_ptr<App> NewApp();

}  // namespace sdk::driver
