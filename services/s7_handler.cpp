#include "services/s7_handler.h"

#include <algorithm>
#include <map>

#include "base/sprintf.h"
#include "logger/logger.h"
#include "s7/packed_read.h"
#include "services/areas.h"

namespace services {

const std::string kOK = s7::ErrorText(s7::errNone);

std::string HandlerKey(const models::Settings& settings) {
  return base::Sprintf("%s$%d$%d", settings.Ip, settings.Rack, settings.Slot);
}

s7HandlerConfig s7HandlerConfig::From(const models::Settings& s) {
  return s7HandlerConfig{s.Ip,   s.Rack, s.Slot, std::chrono::seconds(s.Timeout), std::chrono::seconds(s.IdleTimeout),
                         s.Pdu};
}

base::Result<std::shared_ptr<S7Handler>> NewS7Handler(const std::string& address, int64_t rack, int64_t slot,
                                                      std::chrono::seconds timeout, std::chrono::seconds idleTimeout,
                                                      int64_t pdu, std::shared_ptr<s7::ExchangeStats> stats) {
  auto handler = s7::NewTCPClientHandler(address, rack, slot);
  if (stats) handler->Stats = std::move(stats);
  handler->Timeout = timeout;
  handler->IdleTimeout = idleTimeout;
  if (pdu > 0) handler->RequestedPDULength = pdu;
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

namespace {

// The timing line every device read leaves, however it read.
class TimingLog {
 public:
  TimingLog(const std::string& uid, size_t given) : uid_(uid), given_(given) {}
  ~TimingLog() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    logger::Debugf("uid:%s 应读取items数:%d,实际读取items:%d,用时:%dms", uid_, static_cast<int64_t>(given_), read,
                   static_cast<int64_t>(ms.count()));
  }
  int64_t read = 0;

 private:
  const std::string& uid_;
  size_t given_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// An item whose area the driver does not know fails the whole read before anything is read.
base::Error CheckAreas(const std::vector<s7::S7DataItem*>& items) {
  for (auto* item : items) {
    if (!FindArea(item->Area)) {
      const std::string text = base::Sprintf("数据点区域错误:%+v", *item);
      logger::Errorf("%s", text);
      return base::Error(text);
    }
  }
  return {};
}

// Records one item's outcome as a single-area read gives it; a read that says "OK" succeeded.
void Settle(s7::S7DataItem& item, const std::string& error, int64_t& readCount) {
  if (error.empty() || error == kOK) {
    item.ReadSuccess = true;
    ++readCount;
  } else if (item.Error.empty()) {
    item.Error = error;
  }
}

bool SameRequests(const std::vector<s7::ReadRequest>& a, const std::vector<s7::ReadRequest>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const s7::ReadRequest& x, const s7::ReadRequest& y) {
    return x.area == y.area && x.dbNumber == y.dbNumber && x.start == y.start && x.size == y.size;
  });
}

}  // namespace

std::shared_ptr<const s7::ReadPlan> PackedPlans::For(const std::vector<s7::ReadRequest>& requests, int64_t pdu) {
  std::lock_guard lock(mu_);
  if (!plan_ || plan_->pdu != pdu || !SameRequests(requests, requests_)) {
    plan_ = std::make_shared<const s7::ReadPlan>(s7::PlanReads(requests, pdu));
    requests_ = requests;
  }
  return plan_;
}

base::Error S7Handler::ReadHeld(const std::vector<s7::S7DataItem*>& items, const std::string& uid) {
  TimingLog timing(uid, items.size());
  if (auto err = CheckAreas(items)) return err;

  // Items of one area, data block and size are read one after another.
  std::map<std::string, std::vector<s7::S7DataItem*>> multiItemsMap;
  for (auto* item : items)
    multiItemsMap[base::Sprintf("%x#%d#%d", item->Area, item->DBNumber, item->Amount)].push_back(item);

  base::Error globalErr;
  for (auto& [key, group] : multiItemsMap) {
    const auto read = FindArea(group.front()->Area)->read;
    if (!read) continue;  // accepted codes without a read function stay unread, without error
    for (auto* item : group) {
      const auto err = read(*Client, *item, item->Data);
      if (err && ConnectionLost(err)) globalErr = err;
      else Settle(*item, err ? err.Text() : std::string(), timing.read);
    }
  }
  return globalErr;
}

base::Error S7Handler::ReadPacked(const std::vector<s7::S7DataItem*>& items, const std::string& uid,
                                  PackedPlans& plans) {
  auto hold = Hold();
  if (packer_ && !multiReadRefused_) {
    if (auto done = tryPacked(items, uid, plans)) return *done;
    multiReadRefused_ = true;
  }
  return ReadHeld(items, uid);
}

std::optional<base::Error> S7Handler::tryPacked(const std::vector<s7::S7DataItem*>& items, const std::string& uid,
                                                PackedPlans& plans) {
  TimingLog timing(uid, items.size());
  if (auto err = CheckAreas(items)) return err;
  std::vector<s7::S7DataItem*> readable;  // accepted codes without a read function stay unread
  std::vector<s7::ReadRequest> requests;
  for (auto* item : items) {
    if (!FindArea(item->Area)->read) continue;
    readable.push_back(item);
    requests.push_back({FindArea(item->Area)->s7Area, item->DBNumber, item->Start, item->Amount, 0});
  }
  if (requests.empty()) return base::Error();

  const auto plan = plans.For(requests, packer_->pduLength());
  s7::PackedReadResult result = s7::ReadPacked(*packer_, requests, *plan);
  switch (result.status) {
    case s7::PackedReadStatus::kConnectionLost:
      return result.err;
    case s7::PackedReadStatus::kMultiReadRefused:
      logger::Warnf("PLC(%s)拒绝多变量读取:%s,此连接改为逐项读取", Handler->Address, result.err);
      return std::nullopt;
    case s7::PackedReadStatus::kOk:
      break;
  }
  for (std::size_t k = 0; k < readable.size(); ++k) {
    s7::RequestOutcome& outcome = result.outcomes[k];
    readable[k]->Data = std::move(outcome.data);
    Settle(*readable[k], outcome.error, timing.read);
  }
  return base::Error();
}

}  // namespace services
