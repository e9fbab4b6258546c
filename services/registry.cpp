// The connection registry: one connection per handler key, opened all at once on the engine at
// start and re-opened on demand by the device's polling job.

#include <condition_variable>

#include "logger/logger.h"
#include "services/s7_driver.h"

namespace services {
namespace {

using Opened = base::Result<std::shared_ptr<S7Handler>>;

// Hands an attempt's outcome to the registry and unmarks its key while the attempt's generation is
// live; a connection opened for a generation that has ended is closed instead. Returns whether the
// generation was live.
bool Settle(S7Driver& driver, Generation& generation, const std::string& key, const Opened& handler) {
  if (auto pass = generation.Enter()) {
    driver.FailedDevices.Erase(key);
    if (handler.ok()) driver.S7HandlerMap.Store(key, *handler);
    return true;
  }
  if (handler.ok()) (void)(*handler)->close();
  return false;
}

}  // namespace

void S7Driver::open(const std::string& key, const s7HandlerConfig& c, std::shared_ptr<s7::ExchangeStats> stats,
                    std::function<void(Opened)> opened) {
  logger::Infof("连接key:%s", key);
  auto connection = s7::engine::Connection::Make(Io->LoopFor(key), c.Options(std::move(stats)));
  {
    std::lock_guard lock(connectionsMu_);
    std::erase_if(connections_, [](const auto& kept) { return kept.expired(); });
    connections_.push_back(connection);
  }
  // The attempt holds its connection weakly: an open connection is kept alive by its own socket, a
  // failed one goes, and one still opening when the driver goes does not keep itself.
  connection->Open([weak = std::weak_ptr(connection), c, opened = std::move(opened)](base::Error err) {
    auto opening = weak.lock();
    if (!err && !opening) err = base::Error(s7::kConnNil, base::ErrorKind::kClosed);
    if (err) {
      logger::Errorf("%s", base::Sprintf("ip=%s,rock=%d,slot=%d 客户端链接失败:%s", c.Ip, c.Rack, c.Slot, err));
      opened(err);
      return;
    }
    opened(std::make_shared<S7Handler>(std::move(opening)));
  });
}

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

  // The attempts outlive this call when they take longer than kStartConnectWait, so what they
  // share is theirs, and they reach the driver only through their generation.
  struct Attempts {
    std::mutex mu;
    std::condition_variable done;
    size_t left = 0;
  };
  auto attempts = std::make_shared<Attempts>();
  attempts->left = keys.size();
  const auto current = generation();
  for (auto& [key, config] : keys) {
    FailedDevices.Insert(key);  // polls of this key wait for this attempt instead of making another
    open(key, config, metrics_.Exchanges(key), [this, current, attempts, key = key](Opened handler) {
      Settle(*this, *current, key, handler);
      std::lock_guard lock(attempts->mu);
      if (--attempts->left == 0) attempts->done.notify_all();
    });
  }
  std::unique_lock lock(attempts->mu);
  attempts->done.wait_for(lock, kStartConnectWait, [&] { return attempts->left == 0; });
}

void S7Driver::reconnect(const std::shared_ptr<Generation>& generation, const models::Device& device,
                         RunToken run) {
  const std::string key = HandlerKey(device.Device_.Settings_);
  logger::Infof("资产:%s key: %s开始重连", device.ID, key);
  std::shared_ptr<s7::ExchangeStats> stats;
  {
    auto pass = generation->Enter();
    if (!pass) return;
    if (!FailedDevices.Insert(key)) {
      logger::Infof("资产:%s key: %s正在重连", device.ID, key);
      return;
    }
    stats = metrics_.Exchanges(key);
  }
  open(key, s7HandlerConfig::From(device.Device_.Settings_), std::move(stats),
       [this, generation, id = device.ID, key, run = std::make_shared<RunToken>(std::move(run))](Opened handler) {
         if (Settle(*this, *generation, key, handler) && handler.ok()) {
           if (auto pass = generation->Enter()) metrics_.Reconnected(key);
           logger::Infof("资产:%s key: %s重连成功", id, key);
         }
         run->End();
       });
}

}  // namespace services
