#include "services/s7_handler.h"

#include <algorithm>

#include "base/sprintf.h"
#include "logger/logger.h"
#include "s7/address.h"
#include "s7/engine/blocking_transporter.h"
#include "s7/iso_session.h"
#include "s7/telegram_batch.h"
#include "s7/tsap.h"
#include "services/item_read.h"

namespace services {

const std::string kOK = s7::ErrorText(s7::errNone);

std::string HandlerKey(const models::Settings& settings) {
  std::string key = base::Sprintf("%s$%d$%d", settings.Ip, settings.Rack, settings.Slot);
  // Only what a document sets beyond rack and slot lengthens the key, so that the keys (and the
  // log lines naming them) of documents without it stay as they were.
  const auto type = s7::ParseConnectionType(settings.ConnectionType);
  if (type && *type != s7::ConnectionType::kPg) key += "$" + settings.ConnectionType;
  if (const auto local = s7::ParseTsap(settings.LocalTsap)) key += "$L" + s7::TsapText(*local);
  if (const auto remote = s7::ParseTsap(settings.RemoteTsap)) key += "$R" + s7::TsapText(*remote);
  return key;
}

s7HandlerConfig s7HandlerConfig::From(const models::Settings& s) {
  return s7HandlerConfig{s.Ip,
                         s.Rack,
                         s.Slot,
                         std::chrono::seconds(s.Timeout),
                         std::chrono::seconds(s.IdleTimeout),
                         s.Pdu,
                         std::max<int64_t>(s.MaxJobs, 1),
                         s7::ParseConnectionType(s.ConnectionType).value_or(s7::ConnectionType::kPg),
                         s7::ParseTsap(s.LocalTsap),
                         s7::ParseTsap(s.RemoteTsap)};
}

s7::engine::ConnectionOptions s7HandlerConfig::Options(std::shared_ptr<s7::ExchangeStats> stats) const {
  s7::engine::ConnectionOptions o;
  o.address = s7::WithIsoPort(Ip);
  o.localTsap = LocalTsap.value_or(s7::kDefaultLocalTsap);
  o.remoteTsap = RemoteTsap.value_or(s7::RackSlotTsap(Type, Rack, Slot));
  // An address that names no port a TCP connection can have, or a rack or slot beyond its bits
  // (it would select another CPU): such a connection never opens. A remote TSAP given whole does
  // not use rack and slot.
  if (auto split = s7::SplitIsoAddress(Ip); !split.ok())
    o.paramsErr = split.error();
  else if (!RemoteTsap)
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

bool S7Handler::FirstRefusalOf(const std::string& deviceId) {
  std::lock_guard lock(refusalsMu_);
  return refusalsTold_.insert(deviceId).second;
}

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

std::shared_ptr<const s7::PackedProgram> PackedPlans::For(const std::vector<s7::ReadRequest>& requests, int64_t pdu) {
  std::lock_guard lock(mu_);
  if (!program_ || program_->plan.pdu != pdu) {
    program_ = std::make_shared<const s7::PackedProgram>(s7::MakePackedProgram(s7::PlanReads(requests, pdu)));
  }
  return program_;
}

}  // namespace services
