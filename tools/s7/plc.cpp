#include "tools/s7/plc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/sprintf.h"
#include "s7/errors.h"
#include "s7/tsap.h"
#include "tools/s7/plan.h"
#include "utils/buf2value.h"
#include "utils/value2Byte.h"

namespace s7cli {
namespace {

// The client reports a few diagnostics on standard output (the block list it is building, the
// multi-variable write telegram). The tool's own output there must stay clean for scripts, so
// those go to /dev/null while such a call runs.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

// The write op the encoder reads: the bit of a BOOL and the amount of a string.
struct WriteOp {
  uint64_t BitIndex = 0;
  int64_t Amount = 0;
};

// A timer or counter cell as a multi-variable item: its number is its address, its length one cell.
s7::S7DataItem cellItem(const Address& a) {
  s7::S7DataItem item;
  item.Area = a.area;
  item.WordLen = a.area;  // the cell areas share their codes with their word lengths
  item.Start = a.start;
  item.Amount = 1;
  return item;
}

s7::S7DataItem byteItem(const Address& a) {
  s7::S7DataItem item;
  item.Area = a.area;
  item.WordLen = s7::s7wlbyte;
  item.DBNumber = a.db;
  item.Start = a.start * 8;  // multi-variable items carry the bit address
  item.Amount = a.bytes();
  return item;
}

// The value into `into`, or the error.
template <class T>
base::Error take(base::Result<T> result, T& into) {
  if (!result.ok()) return result.error();
  into = std::move(*result);
  return {};
}

ReadResult decode(const Address& a, const base::Bytes& data) {
  auto value = utils::Buf2TypeValue(a.dataType, a.bit, std::span<const uint8_t>(data));
  if (!value.ok()) return {{}, value.error().Text()};
  return {std::move(*value), {}};
}

}  // namespace

Plc::Plc(std::shared_ptr<s7::TCPClientHandler> handler) : handler_(handler), client_(handler, handler) {}

std::string PlcAddress(const ConnectOptions& options) {
  if (options.host.find(':') != std::string::npos) return options.host;  // the port given with the host
  return base::Sprintf("%s:%d", options.host, options.port);
}

base::Result<std::unique_ptr<Plc>> Plc::Connect(const ConnectOptions& options) {
  // Rack and slot are checked by the command line; a TSAP given whole replaces what they make.
  const auto type = s7::ParseConnectionType(options.type).value_or(s7::ConnectionType::kPg);
  const s7::Tsaps tsaps{s7::ParseTsap(options.localTsap).value_or(s7::kDefaultLocalTsap),
                        s7::ParseTsap(options.remoteTsap).value_or(s7::RackSlotTsap(type, options.rack, options.slot))};
  auto handler = s7::NewTCPClientHandler(PlcAddress(options), tsaps);
  handler->Timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(options.timeoutSeconds));
  handler->IdleTimeout = std::chrono::nanoseconds(0);  // the tool holds the connection as long as it runs
  handler->RequestedPDULength = options.pdu;
  if (auto err = handler->Connect()) return err;
  return std::unique_ptr<Plc>(new Plc(std::move(handler)));
}

base::Error Plc::Reconnect() {
  if (!lost_) return {};
  handler_->Close();
  if (auto err = handler_->Connect()) return err;
  lost_ = false;
  return {};
}

std::vector<ReadResult> Plc::Read(std::span<const Address> addresses) {
  std::vector<ReadResult> out(addresses.size());
  const ReadPlan plan = PlanReads(addresses, Pdu());
  for (const auto& telegram : plan.telegrams) readTelegram(addresses, telegram, out);
  for (const std::size_t i : plan.singles) out[i] = readSingle(addresses[i]);
  for (const auto& r : out)
    if (r.error == s7::kResponseDataEmpty) lost_ = true;
  return out;
}

void Plc::readTelegram(std::span<const Address> addresses, std::span<const std::size_t> which,
                       std::vector<ReadResult>& out) {
  std::vector<s7::S7DataItem> items;
  for (const std::size_t i : which) {
    const Address& a = addresses[i];
    items.push_back(a.cell() ? cellItem(a) : byteItem(a));
    items.back().Data.resize(static_cast<std::size_t>(a.bytes()));
  }
  const auto result = client_.AGReadMulti(items, static_cast<int64_t>(items.size()));
  for (std::size_t k = 0; k < which.size(); ++k) {
    ReadResult& r = out[which[k]];
    if (result.Err) r.error = result.Err.Text();
    else if (!items[k].Error.empty()) r.error = items[k].Error;
    else r = decode(addresses[which[k]], items[k].Data);
  }
}

ReadResult Plc::readSingle(const Address& a) {
  base::Bytes data(static_cast<std::size_t>(a.bytes()));
  const int64_t size = a.bytes();
  base::Error err;
  switch (a.area) {
    case s7::s7areadb: err = client_.AGReadDB(a.db, a.start, size, data); break;
    case s7::s7areamk: err = client_.AGReadMB(a.start, size, data); break;
    case s7::s7areape: err = client_.AGReadEB(a.start, size, data); break;
    case s7::s7areapa: err = client_.AGReadAB(a.start, size, data); break;
    default: err = base::Error("the PLC's PDU is too small for a timer or counter cell");
  }
  if (err) return {{}, err.Text()};
  return decode(a, data);
}

base::Result<base::Bytes> Encode(const Address& a, const std::string& value, uint8_t oldByte,
                                 const std::string& device) {
  const WriteOp op{static_cast<uint64_t>(a.bit), a.amount};
  return utils::WriteTypeConvert(a.dataType, base::Any(value), oldByte, op, device);
}

base::Error Plc::Write(const Address& a, const std::string& value) {
  uint8_t oldByte = 0;
  if (a.dataType == "BOOL") {
    // Only this bit may change: the byte it lives in is read first.
    const ReadResult current = readSingle(Address{a.name, a.area, a.db, a.start, 0, "BYTE", 1});
    if (!current.error.empty()) return base::Error(current.error);
    oldByte = *current.value.Get<uint8_t>();
  }
  auto bytes = Encode(a, value, oldByte, handler_->Address);
  if (!bytes.ok()) return bytes.error();
  return writeBytes(a, *bytes);
}

base::Error Plc::writeBytes(const Address& a, const base::Bytes& bytes) {
  const auto size = static_cast<int64_t>(bytes.size());
  switch (a.area) {
    case s7::s7areadb: return client_.AGWriteDB(a.db, a.start, size, bytes);
    case s7::s7areamk: return client_.AGWriteMB(a.start, size, bytes);
    case s7::s7areape: return client_.AGWriteEB(a.start, size, bytes);
    case s7::s7areapa: return client_.AGWriteAB(a.start, size, bytes);
    default: break;
  }
  // A timer or counter cell goes whole in a multi-variable write; the single-area write would
  // keep only the first byte of each cell.
  std::vector<s7::S7DataItem> items{cellItem(a)};
  items[0].Data = bytes;
  base::Error err;
  {
    QuietStdout quiet;
    err = client_.AGWriteMulti(items, 1);
  }
  if (err) return err;
  if (!items[0].Error.empty()) return base::Error(items[0].Error);
  return {};
}

base::Result<PlcInfo> Plc::Info() {
  PlcInfo info;
  info.pdu = Pdu();
  if (auto err = take(client_.GetOrderCode(), info.orderCode)) return err;
  if (auto err = take(client_.GetCPUInfo(), info.cpu)) return err;
  if (auto err = take(client_.GetCPInfo(), info.cp)) return err;
  if (auto err = take(client_.PLCGetStatus(), info.status)) return err;
  return info;
}

base::Result<s7::S7BlocksList> Plc::Blocks() {
  QuietStdout quiet;
  return client_.PGListBlocks();
}

base::Result<SzlAnswer> Plc::Szl(uint16_t id, uint16_t index) {
  auto szl = client_.readSzl(id, index);
  if (!szl.ok()) return szl.error();
  return SzlAnswer{szl->Header, std::move(szl->Data)};
}

base::Result<s7::TimePoint> Plc::Clock() { return client_.PGClockWrite(); }  // named the other way round

base::Error Plc::SetClock(s7::TimePoint t) { return client_.PGClockRead(t); }  // named the other way round

}  // namespace s7cli
