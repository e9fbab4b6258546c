#include "services/s7_handler.h"

#include <map>

#include "base/sprintf.h"
#include "logger/logger.h"
#include "services/s7_driver.h"

namespace services {

const std::string kOK = s7::ErrorText(s7::errNone);

std::string HandlerKey(const models::Settings& settings) {
  return base::Sprintf("%s$%d$%d", settings.Ip, settings.Rack, settings.Slot);
}

s7HandlerConfig s7HandlerConfig::From(const models::Settings& s) {
  return s7HandlerConfig{s.Ip, s.Rack, s.Slot, std::chrono::seconds(s.Timeout), std::chrono::seconds(s.IdleTimeout)};
}

base::Result<std::shared_ptr<S7Handler>> NewS7Handler(const std::string& address, int64_t rack, int64_t slot,
                                                      std::chrono::seconds timeout, std::chrono::seconds idleTimeout) {
  auto handler = s7::NewTCPClientHandler(address, rack, slot);
  handler->Timeout = timeout;
  handler->IdleTimeout = idleTimeout;
  if (auto err = handler->Connect()) return err;
  return std::make_shared<S7Handler>(s7::NewClient(handler), handler);
}

base::Error S7Handler::close() { return Handler->Close(); }

base::Error S7Handler::Read(const std::vector<s7::S7DataItem*>& items, const std::string& uid) {
  std::lock_guard lock(mu_);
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
    if (!allAreaMap().count(item->Area)) {
      const std::string text = base::Sprintf("数据点区域错误:%+v", *item);
      logger::Errorf("%s", text);
      return base::Error(text);
    }
    multiItemsMap[base::Sprintf("%x#%d#%d", item->Area, item->DBNumber, item->Amount)].push_back(item);
  }

  base::Error globalErr;
  for (auto& [key, group] : multiItemsMap) {
    const int64_t area = group.front()->Area;
    for (auto* item : group) {
      std::span<uint8_t> buf(item->Data);
      base::Error err;
      switch (area) {
        case 6: err = Client->AGReadEB(item->Start, item->Amount, buf); break;
        case 7: err = Client->AGReadAB(item->Start, item->Amount, buf); break;
        case 30: err = Client->AGReadCT(item->Start, item->Amount, buf); break;
        case 31: err = Client->AGReadTM(item->Start, item->Amount, buf); break;
        case 131: err = Client->AGReadMB(item->Start, item->Amount, buf); break;
        case 132: err = Client->AGReadDB(item->DBNumber, item->Start, item->Amount, buf); break;
        default: continue;  // accepted codes without a read function stay unread, without error
      }
      if (!err || err.Text() == kOK) {
        item->ReadSuccess = true;
        ++readCount;
      } else if (err.Text() == s7::kConnNil || err.Text() == s7::kResponseDataEmpty) {
        globalErr = err;
      } else if (item->Error.empty()) {
        item->Error = err.Text();
      }
    }
  }
  return globalErr;
}

}  // namespace services
