#include "services/s7_handler.h"

#include <algorithm>

#include "base/sprintf.h"
#include "logger/logger.h"
#include "s7/address.h"
#include "s7/engine/blocking_transporter.h"
#include "s7/telegram_batch.h"
#include "services/item_read.h"

namespace services {

const std::string kOK = s7::ErrorText(s7::errNone);

std::string HandlerKey(const models::Settings& settings) {
  return base::Sprintf("%s$%d$%d", settings.Ip, settings.Rack, settings.Slot);
}

s7HandlerConfig s7HandlerConfig::From(const models::Settings& s) {
  return s7HandlerConfig{s.Ip,  s.Rack, s.Slot, std::chrono::seconds(s.Timeout), std::chrono::seconds(s.IdleTimeout),
                         s.Pdu, std::max<int64_t>(s.MaxJobs, 1)};
}

s7::engine::ConnectionOptions s7HandlerConfig::Options(std::shared_ptr<s7::ExchangeStats> stats) const {
  s7::engine::ConnectionOptions o;
  o.address = s7::WithIsoPort(Ip);
  o.localTsap = 0x0100;
  o.remoteTsap = static_cast<uint16_t>(0x0100 + Rack * 32 + Slot);
  // A rack or slot beyond its bits would select another CPU; such a connection never opens.
  o.paramsErr = s7::CheckRackSlot(Rack, Slot);
  o.timeout = Timeout;
  o.idleTimeout = IdleTimeout;
  if (Pdu > 0) o.requestedPdu = Pdu;
  o.maxJobs = MaxJobs;
  if (stats) o.stats = std::move(stats);
  return o;
}

S7Handler::S7Handler(std::shared_ptr<s7::engine::Connection> connection)
    : Connection(std::move(connection)),
      Client(s7::NewClient(std::make_shared<s7::engine::BlockingTransporter>(Connection))) {}

bool ConnectionLost(const base::Error& err) { return s7::ConnectionLost(err); }

base::Error S7Handler::close() {
  Connection->Close();
  return {};
}

int64_t S7Handler::PduLength() const {
  return std::min(Connection->PduLength(), Connection->RequestedPduLength());
}

base::Error S7Handler::ReadHeld(const std::vector<s7::S7DataItem*>& items, const std::string& uid) {
  const auto started = std::chrono::steady_clock::now();
  int64_t readCount = 0;
  base::Error err = CheckAreas(items);
  if (!err) {
    const ItemProgram program = MakeItemProgram(items, PduLength());
    ItemRead read(items, program);
    s7::RunBlocking(dynamic_cast<s7::client&>(*Client), read);
    err = read.Result();
    readCount = read.ReadCount();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logger::Debugf("uid:%s 应读取items数:%d,实际读取items:%d,用时:%dms", uid, static_cast<int64_t>(items.size()), readCount,
                 static_cast<int64_t>(ms.count()));
  return err;
}

namespace {

bool SameRequests(const std::vector<s7::ReadRequest>& a, const std::vector<s7::ReadRequest>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const s7::ReadRequest& x, const s7::ReadRequest& y) {
    return x.area == y.area && x.dbNumber == y.dbNumber && x.start == y.start && x.size == y.size;
  });
}

}  // namespace

std::shared_ptr<const s7::PackedProgram> PackedPlans::For(const std::vector<s7::ReadRequest>& requests, int64_t pdu) {
  std::lock_guard lock(mu_);
  if (!program_ || program_->plan.pdu != pdu || !SameRequests(requests, requests_)) {
    program_ = std::make_shared<const s7::PackedProgram>(s7::MakePackedProgram(s7::PlanReads(requests, pdu)));
    requests_ = requests;
  }
  return program_;
}

}  // namespace services
