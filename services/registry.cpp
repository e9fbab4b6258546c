// The connection registry: one connection per handler key, opened in parallel at start and
// re-opened on demand by the device's polling job.

#include <condition_variable>
#include <thread>

#include "logger/logger.h"
#include "services/s7_driver.h"

namespace services {
namespace {

base::Result<std::shared_ptr<S7Handler>> Open(const std::string& key, const s7HandlerConfig& c) {
  logger::Infof("连接key:%s", key);
  auto handler = NewS7Handler(c.Ip, c.Rack, c.Slot, c.Timeout, c.IdleTimeout);
  if (!handler.ok())
    logger::Errorf("%s", base::Sprintf("ip=%s,rock=%d,slot=%d 客户端链接失败:%s", c.Ip, c.Rack, c.Slot, handler.error()));
  return handler;
}

}  // namespace

void S7Driver::InitHandlerAllClient(const std::vector<models::Device>& devices) {
  // The first device of a key decides its time-outs; later devices share that connection.
  std::vector<std::pair<std::string, s7HandlerConfig>> keys;
  std::set<std::string> seen;
  for (const auto& device : devices) {
    logger::Infof("资产:%s 开始连接....", device.ID);
    const std::string key = HandlerKey(device.Device_.Settings_);
    if (!seen.insert(key).second) {
      logger::Infof("资产:%s key已存在(%s)", device.ID, key);
      continue;
    }
    keys.emplace_back(key, s7HandlerConfig::From(device.Device_.Settings_));
  }

  std::vector<std::thread> workers;
  workers.reserve(keys.size());
  for (const auto& [key, config] : keys) {
    workers.emplace_back([this, key = key, config = config] {
      auto handler = Open(key, config);
      if (handler.ok()) S7HandlerMap.Store(key, *handler);
    });
  }
  for (auto& w : workers) w.join();
}

void S7Driver::InitOneHandlerClient(const models::Device& device) {
  const std::string key = HandlerKey(device.Device_.Settings_);
  logger::Infof("资产:%s key: %s开始重连", device.ID, key);
  if (!FailedDevices.Insert(key)) {
    logger::Infof("资产:%s key: %s正在重连", device.ID, key);
    return;
  }
  struct Unmark {
    base::ConcurrentSet<std::string>& set;
    const std::string& key;
    ~Unmark() { set.Erase(key); }
  } unmark{FailedDevices, key};

  auto handler = Open(key, s7HandlerConfig::From(device.Device_.Settings_));
  if (!handler.ok()) return;
  logger::Infof("资产:%s key: %s重连成功", device.ID, key);
  S7HandlerMap.Store(key, *handler);
}

}  // namespace services
