#include "services/s7_handler.h"

#include <map>

#include "base/sprintf.h"
#include "logger/logger.h"
#include "services/areas.h"

namespace services {

const std::string kOK = s7::ErrorText(s7::errNone);

std::string HandlerKey(const models::Settings& settings) {
  return base::Sprintf("%s$%d$%d", settings.Ip, settings.Rack, settings.Slot);
}

s7HandlerConfig s7HandlerConfig::From(const models::Settings& s) {
  return s7HandlerConfig{s.Ip, s.Rack, s.Slot, std::chrono::seconds(s.Timeout), std::chrono::seconds(s.IdleTimeout)};
}

base::Result<std::shared_ptr<S7Handler>> NewS7Handler(const std::string& address, int64_t rack, int64_t slot,
                                                      std::chrono::seconds timeout, std::chrono::seconds idleTimeout,
                                                      std::shared_ptr<s7::ExchangeStats> stats) {
  auto handler = s7::NewTCPClientHandler(address, rack, slot);
  if (stats) handler->Stats = std::move(stats);
  handler->Timeout = timeout;
  handler->IdleTimeout = idleTimeout;
  if (auto err = handler->Connect()) return err;
  return std::make_shared<S7Handler>(s7::NewClient(handler), handler);
}

bool ConnectionLost(const base::Error& err) {
  return err.Text() == s7::kConnNil || err.Text() == s7::kResponseDataEmpty;
}

base::Error S7Handler::close() { return Handler->Close(); }

base::Error S7Handler::Read(const std::vector<s7::S7DataItem*>& items, const std::string& uid) {
  auto hold = Hold();
  return ReadHeld(items, uid);
}

base::Error S7Handler::ReadHeld(const std::vector<s7::S7DataItem*>& items, const std::string& uid) {
  const auto started = std::chrono::steady_clock::now();
  int64_t readCount = 0;
  struct TimingLog {
    const std::string& uid;
    size_t given;
    const int64_t& read;
    std::chrono::steady_clock::time_point started;
    ~TimingLog() {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      logger::Debugf("uid:%s 应读取items数:%d,实际读取items:%d,用时:%dms", uid, static_cast<int64_t>(given), read,
                     static_cast<int64_t>(ms.count()));
    }
  } timing{uid, items.size(), readCount, started};

  // Items of one area, data block and size are read one after another.
  std::map<std::string, std::vector<s7::S7DataItem*>> multiItemsMap;
  for (auto* item : items) {
    if (!FindArea(item->Area)) {
      const std::string text = base::Sprintf("数据点区域错误:%+v", *item);
      logger::Errorf("%s", text);
      return base::Error(text);
    }
    multiItemsMap[base::Sprintf("%x#%d#%d", item->Area, item->DBNumber, item->Amount)].push_back(item);
  }

  base::Error globalErr;
  for (auto& [key, group] : multiItemsMap) {
    const auto read = FindArea(group.front()->Area)->read;
    if (!read) continue;  // accepted codes without a read function stay unread, without error
    for (auto* item : group) {
      const auto err = read(*Client, *item, item->Data);
      if (!err || err.Text() == kOK) {
        item->ReadSuccess = true;
        ++readCount;
      } else if (ConnectionLost(err)) {
        globalErr = err;
      } else if (item->Error.empty()) {
        item->Error = err.Text();
      }
    }
  }
  return globalErr;
}

}  // namespace services
