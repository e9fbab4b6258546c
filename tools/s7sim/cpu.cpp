#include "tools/s7sim/cpu.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/sprintf.h"

namespace s7sim {
namespace {

using Bytes = std::vector<uint8_t>;
using Span = std::span<const uint8_t>;

// Framing: TPKT (4 bytes) + COTP data header (3 bytes) in front of every S7 PDU.
constexpr std::size_t kTpktHeaderSize = 4;
constexpr uint8_t kTpktVersion = 3;
constexpr uint8_t kCotpConnectRequest = 0xE0;
constexpr uint8_t kCotpConnectConfirm = 0xD0;
constexpr uint8_t kCotpDisconnectRequest = 0x80;
constexpr uint8_t kCotpData = 0xF0;

// S7 header: protocol id, message type (ROSCTR).
constexpr uint8_t kS7Protocol = 0x32;
constexpr uint8_t kRosctrJob = 0x01;
constexpr uint8_t kRosctrAckData = 0x03;
constexpr uint8_t kRosctrUserData = 0x07;
constexpr std::size_t kJobHeaderSize = 10;     // job and user data
constexpr std::size_t kAckHeaderSize = 12;     // ack data: + error class and code

// Job functions.
constexpr uint8_t kFnSetup = 0xF0;
constexpr uint8_t kFnRead = 0x04;
constexpr uint8_t kFnWrite = 0x05;
constexpr uint8_t kFnStart = 0x28;
constexpr uint8_t kFnStop = 0x29;

// Item return codes.
constexpr uint8_t kRcOk = 0xFF;
constexpr uint8_t kRcAccess = 0x03;
constexpr uint8_t kRcAddress = 0x05;
constexpr uint8_t kRcTransportSize = 0x06;
constexpr uint8_t kRcDataSize = 0x07;
constexpr uint8_t kRcNotAvailable = 0x0A;

// Error class/code pairs of ack headers and user-data error codes.
constexpr uint16_t kErrNotAvailable = 0x8104;  // function not available
constexpr uint16_t kErrAlreadyInState = 0x8402;
constexpr uint16_t kErrMalformed = 0x8404;
constexpr uint16_t kErrBusy = 0x8000;  // "interface is busy": a job beyond the granted parallel jobs
constexpr uint16_t kErrPduSize = 0x8500;
constexpr uint16_t kErrParameter = 0xD202;
constexpr uint16_t kErrBlockName = 0xD201;
constexpr uint16_t kErrBlockType = 0xD203;
constexpr uint16_t kErrNoBlock = 0xD209;
constexpr uint16_t kErrProtection = 0xD241;
constexpr uint16_t kErrSzlId = 0xD401;
constexpr uint16_t kErrSzlIndex = 0xD402;
constexpr uint16_t kErrWrongPassword = 0xD602;
constexpr uint16_t kErrNoJob = 0xD802;
constexpr uint16_t kErrBadTime = 0xDC01;

// User-data function groups and methods.
constexpr uint8_t kMethodRequest = 0x11;
constexpr uint8_t kMethodFollowUp = 0x12;
constexpr uint8_t kGroupBlock = 0x3;
constexpr uint8_t kGroupCpu = 0x4;
constexpr uint8_t kGroupSecurity = 0x5;
constexpr uint8_t kGroupTime = 0x7;
constexpr uint8_t kSubfnBlockList = 0x02;
constexpr std::size_t kBlockEntrySize = 4;  // block number, flags, language
constexpr std::size_t kUserDataAnswerOverhead = kJobHeaderSize + 12 + 4;  // header, param, data head

// Control answers carry the function and a status byte: done, already in that state, refused.
constexpr uint8_t kControlDone = 0x00;
constexpr uint8_t kControlAlready = 0x02;
constexpr uint8_t kControlRefused = 0x03;

constexpr std::size_t kMaxDbSize = 0xFFFF;

uint16_t Be16(Span b, std::size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
void Append16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Append32(Bytes& b, uint32_t v) {
  Append16(b, static_cast<uint16_t>(v >> 16));
  Append16(b, static_cast<uint16_t>(v));
}
void AppendText(Bytes& b, const std::string& text, std::size_t width, uint8_t pad = ' ') {
  for (std::size_t i = 0; i < width; ++i) b.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : pad);
}
uint8_t Bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

// TPKT + COTP data header around an S7 PDU. The header is written whole, not patched after a
// brace-initialised vector: GCC 12 at -O3 misreports the patch as out of bounds.
Bytes Frame(const Bytes& s7) {
  constexpr std::size_t kHeader = 7;
  const std::size_t len = kHeader + s7.size();
  Bytes t;
  t.reserve(len);
  t = {kTpktVersion, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0x02, kCotpData, 0x80};
  t.insert(t.end(), s7.begin(), s7.end());
  return t;
}

Bytes AckData(uint16_t ref, uint16_t error, const Bytes& param, const Bytes& data) {
  Bytes s7{kS7Protocol, kRosctrAckData, 0, 0};
  Append16(s7, ref);
  Append16(s7, static_cast<uint16_t>(param.size()));
  Append16(s7, static_cast<uint16_t>(data.size()));
  Append16(s7, error);
  s7.insert(s7.end(), param.begin(), param.end());
  s7.insert(s7.end(), data.begin(), data.end());
  return Frame(s7);
}

Bytes ErrorAck(uint16_t ref, uint16_t error) { return AckData(ref, error, {}, {}); }

// The S7 PDU behind the COTP header of a data telegram (empty for a bare data header); nullopt
// when the telegram is not COTP data or its COTP header overruns it.
std::optional<Span> S7Pdu(Span t) {
  if (t.size() < kTpktHeaderSize + 2 || t[kTpktHeaderSize + 1] != kCotpData) return std::nullopt;
  const std::size_t cotp_end = kTpktHeaderSize + 1 + t[kTpktHeaderSize];
  if (cotp_end > t.size()) return std::nullopt;
  return t.subspan(cotp_end);
}

// A header this CPU can answer: protocol id 0x32, a parameter, and parameter and data inside the PDU.
bool WellFormed(Span s7) {
  if (s7.size() < kJobHeaderSize || s7[0] != kS7Protocol) return false;
  const std::size_t param_len = Be16(s7, 6), data_len = Be16(s7, 8);
  return param_len != 0 && kJobHeaderSize + param_len + data_len <= s7.size();
}

// A user-data answer: 12-byte parameter (sequence number at telegram offset 24, last-unit flag at
// 26, error code at 27-28), then return code, transport size, length and data (from offset 33).
// `length` is the value of the data length field; normally data.size().
Bytes UserDataAnswer(uint16_t ref, uint8_t group, uint8_t subfn, uint8_t seq, bool more, uint16_t error,
                     const Bytes& data, uint16_t length) {
  const bool ok = error == 0;
  Bytes s7{kS7Protocol, kRosctrUserData, 0, 0};
  Append16(s7, ref);
  Append16(s7, 12);
  Append16(s7, static_cast<uint16_t>(4 + data.size()));
  const Bytes param{0x00, 0x01, 0x12, 0x08, kMethodFollowUp, static_cast<uint8_t>(0x80 | group), subfn, seq,
                    0x00, static_cast<uint8_t>(more ? 1 : 0)};
  s7.insert(s7.end(), param.begin(), param.end());
  Append16(s7, error);
  s7.push_back(ok ? kRcOk : kRcNotAvailable);
  s7.push_back(ok ? 0x09 : 0x00);  // octet string, or nothing
  Append16(s7, length);
  s7.insert(s7.end(), data.begin(), data.end());
  return Frame(s7);
}

// Element size of a transport size in an address specification (0: not supported).
std::size_t ElementSize(uint8_t ts) {
  switch (ts) {
    case 0x01: case 0x02: case 0x03: return 1;
    case 0x04: case 0x05: case 0x1C: case 0x1D: return 2;
    case 0x06: case 0x07: case 0x08: return 4;
    default: return 0;
  }
}

// The transport size of read data in an answer and whether its length counts bits.
std::pair<uint8_t, bool> DataTransport(uint8_t ts) {
  switch (ts) {
    case 0x01: return {0x03, false};              // bit: length 1
    case 0x05: case 0x07: return {0x05, true};    // integer
    case 0x08: return {0x07, false};              // real
    case 0x1C: case 0x1D: return {0x09, false};   // octet string
    default: return {0x04, true};                 // byte, word, dword
  }
}

// The byte count a write data item declares: bit, real and octet string count bytes, the others bits.
std::size_t DeclaredBytes(uint8_t ts, uint16_t length) {
  switch (ts) {
    case 0x04: case 0x05: case 0x06: return (length + 7u) / 8u;
    default: return length;
  }
}

// Where one item of a read or write job points.
struct Target {
  std::size_t offset = 0;  // byte offset in the image
  std::size_t size = 0;    // bytes
  bool bit = false;
  uint8_t bit_number = 0;
  uint8_t ts = 0;
  uint8_t area = 0;
  uint16_t db = 0;
};

}  // namespace

Cpu::Cpu(const Options& o)
    : pdu_(o.pdu),
      tsaps_(o.tsaps),
      connection_types_(o.connectionTypes),
      max_jobs_(o.maxJobs),
      password_(o.password),
      identity_(o.identity),
      inputs_(o.inputs),
      outputs_(o.outputs),
      flags_(o.flags),
      timers_(o.timers * 2),
      counters_(o.counters * 2),
      running_(o.running) {
  for (const auto& [number, size] : o.dbs) dbs_[number].resize(std::min(size, kMaxDbSize));
}

Reply Cpu::Handle(Span t, Session& session) {
  Reply closed{Exchange::kAny, {}, true};
  if (t.size() < kTpktHeaderSize + 2 || kTpktHeaderSize + 1 + t[kTpktHeaderSize] > t.size()) return closed;
  if (t[kTpktHeaderSize + 1] == kCotpConnectRequest) return HandleCotpConnect(t);
  const std::optional<Span> s7 = S7Pdu(t);
  if (!s7) return closed;  // disconnect request or anything else: hang up
  if (s7->empty()) return Reply{};  // a bare COTP data header: nothing to answer
  if (!WellFormed(*s7)) return closed;
  if ((*s7)[1] == kRosctrJob) return HandleJob(*s7, session);
  if ((*s7)[1] == kRosctrUserData) return HandleUserData(*s7, session);
  return closed;
}

bool Cpu::IsJob(Span t) {
  const std::optional<Span> s7 = S7Pdu(t);
  return s7 && WellFormed(*s7) && ((*s7)[1] == kRosctrJob || (*s7)[1] == kRosctrUserData);
}

Bytes Cpu::Busy(Span job) { return ErrorAck(Be16(*S7Pdu(job), 4), kErrBusy); }

// The connection confirm echoes the request's TPDU size and both TSAPs (22 bytes, PDU type 0xD0).
Reply Cpu::HandleCotpConnect(Span t) {
  const std::size_t end = kTpktHeaderSize + 1 + t[kTpktHeaderSize];
  if (end < 12) return Reply{Exchange::kCotp, {}, true};
  uint8_t tpdu = 0x0A;
  uint8_t calling[2] = {0x01, 0x00}, called[2] = {0x01, 0x02};
  for (std::size_t p = 11; p + 2 <= end;) {  // parameters: code, length, value
    const uint8_t code = t[p], len = t[p + 1];
    if (p + 2 + len > end) break;
    if (code == 0xC0 && len >= 1) tpdu = std::min<uint8_t>(t[p + 2], 0x0A);
    if (code == 0xC1 && len >= 2) std::memcpy(calling, &t[p + 2], 2);
    if (code == 0xC2 && len >= 2) std::memcpy(called, &t[p + 2], 2);
    p += 2 + len;
  }
  if (!Accepts(static_cast<uint16_t>(calling[0] << 8 | calling[1]), static_cast<uint16_t>(called[0] << 8 | called[1]))) {
    // Disconnect request (PDU type 0x80, 7 bytes after the TPKT): the request's source reference
    // as destination, ours as source, reason 0x03 "address unknown". Then the CPU hangs up.
    Bytes dr{kTpktVersion, 0, 0x00, 0x0B, 0x06, kCotpDisconnectRequest, t[8], t[9], 0x00, 0x01, 0x03};
    return Reply{Exchange::kCotp, std::move(dr), true};
  }
  Bytes c{kTpktVersion, 0, 0x00, 0x16, 0x11, kCotpConnectConfirm, t[8], t[9], 0x00, 0x01, 0x00,
          0xC0, 0x01, tpdu, 0xC1, 0x02, calling[0], calling[1], 0xC2, 0x02, called[0], called[1]};
  return Reply{Exchange::kCotp, std::move(c), false};
}

bool Cpu::Accepts(uint16_t calling, uint16_t called) const {
  if (tsaps_ && (tsaps_->first != calling || tsaps_->second != called)) return false;
  return connection_types_.empty() || std::find(connection_types_.begin(), connection_types_.end(), called >> 8) !=
                                          connection_types_.end();
}

Reply Cpu::HandleJob(Span s7, Session& session) {
  const uint16_t ref = Be16(s7, 4);
  const Span param = s7.subspan(kJobHeaderSize, Be16(s7, 6));
  const Span data = s7.subspan(kJobHeaderSize + param.size(), Be16(s7, 8));
  const std::size_t limit = session.pdu ? session.pdu : pdu_;
  switch (param[0]) {
    case kFnSetup:
      return Reply{Exchange::kSetup, Setup(ref, param, session), false};
    case kFnRead:
      if (s7.size() > limit) return Reply{Exchange::kRead, ErrorAck(ref, kErrPduSize), false};
      return Reply{Exchange::kRead, ReadVar(ref, param, session), false};
    case kFnWrite:
      if (s7.size() > limit) return Reply{Exchange::kWrite, ErrorAck(ref, kErrPduSize), false};
      return Reply{Exchange::kWrite, WriteVar(ref, param, data, session), false};
    case kFnStart:
    case kFnStop:
      return Reply{Exchange::kControl, Control(ref, param, session), false};
    default:
      return Reply{Exchange::kAny, ErrorAck(ref, kErrNotAvailable), false};
  }
}

// Setup communication grants, as a real CPU does, the smaller of what was asked and what the CPU
// has: parallel jobs each way (asking 0 counts as 1), and the PDU size (a request that names none
// gets the CPU's). The client may then have the granted calling-side number of jobs in flight.
Bytes Cpu::Setup(uint16_t ref, Span param, Session& session) {
  if (param.size() < 8) return ErrorAck(ref, kErrMalformed);
  auto grant = [this](uint16_t asked) { return std::min(std::max<uint16_t>(asked, 1), max_jobs_); };
  const uint16_t calling = grant(Be16(param, 2)), called = grant(Be16(param, 4)), asked_pdu = Be16(param, 6);
  session.jobs = calling;
  session.pdu = asked_pdu == 0 ? pdu_ : std::min(asked_pdu, pdu_);
  Bytes p{kFnSetup, 0x00};
  Append16(p, calling);
  Append16(p, called);
  Append16(p, session.pdu);
  return AckData(ref, 0, p, {});
}

// Item decoding shared by reads and writes; returns 0xFF or the item's return code.
static uint8_t Resolve(Span item, Target& t) {
  if (item[0] != 0x12 || item[1] != 0x0A || item[2] != 0x10) return kRcAddress;
  t.ts = item[3];
  const std::size_t amount = Be16(item, 4);
  t.db = Be16(item, 6);
  t.area = item[8];
  const std::size_t address = static_cast<std::size_t>(item[9]) << 16 | item[10] << 8 | item[11];
  const std::size_t element = ElementSize(t.ts);
  if (element == 0) return kRcTransportSize;
  const bool cell_area = t.area == static_cast<uint8_t>(Area::kCounters) || t.area == static_cast<uint8_t>(Area::kTimers);
  const bool cell_ts = t.ts == 0x1C || t.ts == 0x1D;
  if (cell_area != cell_ts || (cell_area && t.ts != t.area)) return kRcTransportSize;
  if (amount == 0) return kRcAddress;
  if (cell_area) {  // counters and timers: the address is the element number, 2 bytes each
    t.offset = address * 2;
    t.size = amount * 2;
  } else if (t.ts == 0x01) {  // one bit, addressed as byte * 8 + bit
    if (amount != 1) return kRcTransportSize;
    t.bit = true;
    t.offset = address >> 3;
    t.bit_number = static_cast<uint8_t>(address & 7);
    t.size = 1;
  } else {  // a byte address times 8
    if (address & 7) return kRcAddress;
    t.offset = address >> 3;
    t.size = amount * element;
  }
  return kRcOk;
}

Bytes Cpu::ReadVar(uint16_t ref, Span param, Session& session) {
  const std::size_t count = param.size() >= 2 ? param[1] : 0;
  if (count == 0 || param.size() < 2 + 12 * count) return ErrorAck(ref, kErrMalformed);
  const std::size_t limit = session.pdu ? session.pdu : pdu_;
  const std::size_t room = limit > kAckHeaderSize + 2 ? limit - kAckHeaderSize - 2 : 0;
  Bytes out;
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < count; ++i) {
    Target t;
    uint8_t rc = Resolve(param.subspan(2 + 12 * i, 12), t);
    const Bytes* image = nullptr;
    if (rc == kRcOk) {
      image = Image(static_cast<Area>(t.area), t.db);
      if (!image) rc = t.area == static_cast<uint8_t>(Area::kDB) ? kRcNotAvailable : kRcAddress;
      else if (t.offset + t.size > image->size()) rc = kRcAddress;
      else if (const ReturnCode* r = RuleFor(t.area, t.db, t.offset, t.size); r && r->code != kRcOk) rc = r->code;
    }
    if (rc != kRcOk) {
      out.insert(out.end(), {rc, 0x00, 0x00, 0x00});
      continue;
    }
    const bool fill = (t.size & 1) && i + 1 < count;
    if (out.size() + 4 + t.size + (fill ? 1 : 0) > room) return ErrorAck(ref, kErrPduSize);
    const auto [ts, bits] = DataTransport(t.ts);
    out.push_back(kRcOk);
    out.push_back(ts);
    Append16(out, static_cast<uint16_t>(bits ? t.size * 8 : t.size));
    if (t.bit) {
      out.push_back(((*image)[t.offset] >> t.bit_number) & 1);
    } else {
      out.insert(out.end(), image->begin() + static_cast<std::ptrdiff_t>(t.offset),
                 image->begin() + static_cast<std::ptrdiff_t>(t.offset + t.size));
    }
    if (fill) out.push_back(0x00);
  }
  return AckData(ref, 0, {kFnRead, static_cast<uint8_t>(count)}, out);
}

Bytes Cpu::WriteVar(uint16_t ref, Span param, Span data, Session& session) {
  const std::size_t count = param.size() >= 2 ? param[1] : 0;
  if (count == 0 || param.size() < 2 + 12 * count) return ErrorAck(ref, kErrMalformed);
  Bytes codes;
  std::size_t pos = 0;
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < count; ++i) {
    if (pos + 4 > data.size()) {  // the data items ran out: this one and the rest cannot be written
      codes.resize(count, kRcDataSize);
      break;
    }
    Target t;
    uint8_t rc = Resolve(param.subspan(2 + 12 * i, 12), t);
    const uint8_t data_ts = data[pos + 1];
    const uint16_t length = Be16(data, pos + 2);
    std::size_t bytes = DeclaredBytes(data_ts, length);
    // Counter and timer cells may state their length in bytes under a bit-counting transport size.
    if (rc == kRcOk && (t.ts == 0x1C || t.ts == 0x1D) && length == t.size) bytes = length;
    if (pos + 4 + bytes > data.size()) {
      codes.resize(count, kRcDataSize);
      break;
    }
    const Span payload = data.subspan(pos + 4, bytes);
    pos += 4 + bytes + ((bytes & 1) && i + 1 < count ? 1 : 0);

    Bytes* image = nullptr;
    if (rc == kRcOk) {
      image = Image(static_cast<Area>(t.area), t.db);
      if (!image) rc = t.area == static_cast<uint8_t>(Area::kDB) ? kRcNotAvailable : kRcAddress;
      else if (t.offset + t.size > image->size()) rc = kRcAddress;
      else if (const ReturnCode* r = RuleFor(t.area, t.db, t.offset, t.size); r && r->code != kRcOk) rc = r->code;
    }
    if (rc == kRcOk && bytes != t.size) rc = kRcDataSize;
    if (rc == kRcOk && WriteProtected(session)) rc = kRcAccess;
    if (rc == kRcOk) {
      uint8_t& target = (*image)[t.offset];
      if (t.bit) {
        target = static_cast<uint8_t>((payload[0] & 1) ? target | (1u << t.bit_number) : target & ~(1u << t.bit_number));
      } else {
        std::copy_n(payload.begin(), t.size, image->begin() + static_cast<std::ptrdiff_t>(t.offset));
      }
    }
    codes.push_back(rc);
  }
  return AckData(ref, 0, {kFnWrite, static_cast<uint8_t>(count)}, codes);
}

// PLC control (0x28, hot and cold start) and stop (0x29), both naming the program P_PROGRAM.
Bytes Cpu::Control(uint16_t ref, Span param, Session& session) {
  const uint8_t fn = param[0];
  std::size_t name_at = 0;
  if (fn == kFnStart && param.size() >= 11) name_at = 10 + Be16(param, 8);
  if (fn == kFnStop && param.size() >= 7) name_at = 6;
  auto answer = [&](uint16_t error, uint8_t status) { return AckData(ref, error, {fn, status}, {}); };
  static constexpr std::string_view kProgram = "P_PROGRAM";
  if (name_at == 0 || name_at >= param.size() || param[name_at] != kProgram.size() ||
      name_at + 1 + kProgram.size() > param.size() ||
      std::memcmp(&param[name_at + 1], kProgram.data(), kProgram.size()) != 0) {
    return answer(kErrParameter, kControlRefused);
  }
  if (WriteProtected(session)) return answer(kErrProtection, kControlRefused);
  const bool start = fn == kFnStart;
  std::lock_guard lock(mu_);
  if (running_ == start) return answer(kErrAlreadyInState, kControlAlready);
  running_ = start;
  return answer(0, kControlDone);
}

Reply Cpu::HandleUserData(Span s7, Session& session) {
  const uint16_t ref = Be16(s7, 4);
  const Span param = s7.subspan(kJobHeaderSize, Be16(s7, 6));
  const Span data = s7.subspan(kJobHeaderSize + param.size(), Be16(s7, 8));
  if (param.size() < 8 || param[0] != 0x00 || param[1] != 0x01 || param[2] != 0x12) {
    return Reply{Exchange::kUserData, {}, true};
  }
  const uint8_t method = param[4], group = param[5] & 0x0F, subfn = param[6], seq = param[7];
  Span payload;
  if (data.size() >= 4) payload = data.subspan(4, std::min<std::size_t>(Be16(data, 2), data.size() - 4));
  const std::size_t limit = session.pdu ? session.pdu : pdu_;
  const std::size_t room = limit > kUserDataAnswerOverhead ? limit - kUserDataAnswerOverhead : 0;
  auto reply = [](Bytes b) { return Reply{Exchange::kUserData, std::move(b), false}; };
  auto fail = [&](uint16_t error) { return reply(UserDataAnswer(ref, group, subfn, seq, false, error, {}, 0)); };

  // Sends `full` in as many answers as the PDU needs; the rest waits for follow-up requests.
  // SZL fragments after the first repeat the list id and index (4 bytes) in front of their data,
  // and their length field counts the data after those 4 bytes. A block list is cut between its
  // 4-byte entries, never through one.
  const std::size_t unit = group == kGroupBlock && subfn == kSubfnBlockList ? kBlockEntrySize : 1;
  auto send = [&](Bytes full, bool szl, uint16_t szl_id, uint16_t szl_index, bool first) {
    const std::size_t head = szl && !first ? 4 : 0;
    const std::size_t fits = room > head ? room - head : 0;
    const std::size_t take = std::min(full.size(), fits - fits % unit);
    const bool more = take < full.size();
    uint8_t answer_seq = seq;
    if (more) {
      session.last_seq = static_cast<uint8_t>(session.last_seq == 0xFF ? 1 : session.last_seq + 1);
      answer_seq = session.last_seq;
      session.has_pending = true;
      session.pending = Session::Pending{group, subfn, answer_seq, szl, szl_id, szl_index,
                                         Bytes(full.begin() + static_cast<std::ptrdiff_t>(take), full.end())};
    } else if (!first) {
      session.has_pending = false;  // the follow-up carried the pending sequence number: seq
    }
    Bytes chunk;
    if (head) {
      Append16(chunk, szl_id);
      Append16(chunk, szl_index);
    }
    chunk.insert(chunk.end(), full.begin(), full.begin() + static_cast<std::ptrdiff_t>(take));
    const uint16_t length = static_cast<uint16_t>(chunk.size() - head);
    return reply(UserDataAnswer(ref, group, subfn, answer_seq, more, 0, chunk, length));
  };

  if (method == kMethodFollowUp) {
    if (!session.has_pending || session.pending.group != group || session.pending.subfn != subfn ||
        session.pending.seq != seq) {
      return fail(kErrNoJob);
    }
    Session::Pending p = std::move(session.pending);
    return send(std::move(p.rest), p.szl, p.szl_id, p.szl_index, false);
  }
  if (method != kMethodRequest) return fail(kErrNotAvailable);
  session.has_pending = false;  // a new request abandons an unfinished transfer

  Bytes out;
  uint16_t error = kErrNotAvailable;
  if (group == kGroupCpu && subfn == 0x01) {
    if (payload.size() < 4) return fail(kErrMalformed);
    const uint16_t id = Be16(payload, 0), index = Be16(payload, 2);
    Bytes records;
    uint16_t record_len = 0;
    error = Szl(id, index, session, records, record_len);
    if (error) return fail(error);
    Bytes full;  // SZL header: id, index, record length, record count; then the records
    Append16(full, id);
    Append16(full, index);
    Append16(full, record_len);
    Append16(full, static_cast<uint16_t>(record_len ? records.size() / record_len : 0));
    full.insert(full.end(), records.begin(), records.end());
    return send(std::move(full), true, id, index, true);
  }
  if (group == kGroupBlock && subfn == 0x01) {
    error = BlockCount(out);
  } else if (group == kGroupBlock && subfn == kSubfnBlockList) {
    if (payload.size() < 2 || payload[0] != 0x30) return fail(kErrBlockType);
    error = BlockList(payload[1], out);
    if (!error) return send(std::move(out), false, 0, 0, true);
  } else if (group == kGroupBlock && subfn == 0x03) {
    error = BlockInfo(payload, out);
  } else if (group == kGroupTime && subfn == 0x01) {
    error = ReadClock(out);
  } else if (group == kGroupTime && subfn == 0x02) {
    error = SetClockFrom(payload);
    if (!error) return fail(0);
  } else if (group == kGroupSecurity && subfn == 0x01) {
    error = SetPassword(payload, session);
    if (!error) return fail(0);
  } else if (group == kGroupSecurity && subfn == 0x02) {
    session.authorized = false;
    return fail(0);
  }
  if (error) return fail(error);
  return reply(UserDataAnswer(ref, group, subfn, seq, false, 0, out, static_cast<uint16_t>(out.size())));
}

// The system status lists the client reads. Index 0 of 0x0011 and 0x001C returns every record.
uint16_t Cpu::Szl(uint16_t id, uint16_t index, const Session& session, Bytes& records, uint16_t& record_len) {
  const Identity& i = identity_;
  auto select = [&](const std::vector<Bytes>& all) -> uint16_t {
    for (const Bytes& r : all) {
      if (index == 0 || Be16(r, 0) == index) records.insert(records.end(), r.begin(), r.end());
    }
    return records.empty() ? kErrSzlIndex : 0;
  };
  switch (id) {
    case 0x0011: {  // module identification: the order number in record 1, the firmware version in record 7
      record_len = 28;
      Bytes r1{0x00, 0x01}, r7{0x00, 0x07};
      AppendText(r1, i.order_code, 20);
      r1.insert(r1.end(), {0x00, 0xC0, 0x00, 0x01, 0x00, 0x01});
      AppendText(r7, "", 20);
      r7.insert(r7.end(), {0x00, 0xC0, 'V', i.version[0], i.version[1], i.version[2]});
      return select({r1, r7});
    }
    case 0x001C: {  // component identification: 34-byte records, an index and a blank-padded text
      record_len = 34;
      const std::vector<std::pair<uint16_t, std::string>> texts = {
          {1, i.as_name}, {2, i.module_name}, {3, i.plant_id}, {4, i.copyright}, {5, i.serial_number},
          {7, i.module_type_name}, {8, ""}, {9, ""}, {10, ""}, {11, ""}};
      std::vector<Bytes> all;
      for (const auto& [n, text] : texts) {
        Bytes r;
        Append16(r, n);
        AppendText(r, text, 32);
        all.push_back(std::move(r));
      }
      return select(all);
    }
    case 0x0131: {  // communication capabilities, index 1 (general): PDU, connections, MPI and bus rates
      if (index != 1) return kErrSzlIndex;
      record_len = 40;
      Bytes r{0x00, 0x01};
      Append16(r, pdu_);
      Append16(r, i.max_connections);
      Append32(r, i.max_mpi_rate);
      Append32(r, i.max_bus_rate);
      r.resize(record_len, 0);
      records = r;
      return 0;
    }
    case 0x0232: {  // protection: key switch, parameter, effective level, mode switch, start switch
      if (index != 4) return kErrSzlIndex;
      record_len = 40;
      std::lock_guard lock(mu_);
      Bytes r{0x00, 0x04};
      Append16(r, 1);
      Append16(r, password_.empty() ? 1 : 3);
      Append16(r, WriteProtected(session) ? 3 : 1);
      Append16(r, running_ ? 1 : 3);
      Append16(r, 0);
      r.resize(40, 0);
      records = r;
      return 0;
    }
    case 0x0424: {  // operating state: the fourth byte is 0x08 in RUN, 0x04 in STOP
      if (index != 0) return kErrSzlIndex;
      record_len = 20;
      std::lock_guard lock(mu_);
      Bytes r{0x51, 0x44, 0xFF, static_cast<uint8_t>(running_ ? 0x08 : 0x04)};
      r.resize(20, 0);
      records = r;
      return 0;
    }
    default:
      return kErrSzlId;
  }
}

// The CPU holds OB1 and its data blocks; every other block type is empty.
uint16_t Cpu::BlockList(uint8_t type, Bytes& out) {
  if (type == 0x38) {
    out = {0x00, 0x01, 0x22, 0x01};
    return 0;
  }
  if (type == 0x41) {
    std::lock_guard lock(mu_);
    for (const auto& entry : dbs_) {
      Append16(out, entry.first);
      out.insert(out.end(), {0x22, 0x05});
    }
    return 0;
  }
  static constexpr uint8_t kTypes[] = {0x42, 0x43, 0x44, 0x45, 0x46};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes) ? 0 : kErrBlockType;
}

uint16_t Cpu::BlockCount(Bytes& out) {
  std::lock_guard lock(mu_);
  for (uint8_t type : {0x38, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46}) {
    out.insert(out.end(), {0x30, type});
    Append16(out, static_cast<uint16_t>(type == 0x38 ? 1 : type == 0x41 ? dbs_.size() : 0));
  }
  return 0;
}

// Block info: request payload 30 <type> <five ASCII digits> 41. The answer data (from telegram
// offset 33) places flags at 42, language 43, sub-block type 44, number 45-46, load size 47-50,
// code and interface dates (days since 1984) at 59-60 and 65-66, SBB length 67-68, local data
// 71-72, MC7 size 73-74, author, family and name at 75, 83 and 91 (8 bytes each), version 99,
// checksum 101-102.
uint16_t Cpu::BlockInfo(Span payload, Bytes& out) {
  if (payload.size() < 7 || payload[0] != 0x30) return kErrBlockName;
  const uint8_t type = payload[1];
  unsigned number = 0;
  for (std::size_t k = 2; k < 7; ++k) {
    if (payload[k] < '0' || payload[k] > '9') return kErrBlockName;
    number = number * 10 + (payload[k] - '0');
  }
  if (number > 0xFFFF) return kErrBlockName;
  uint16_t mc7 = 0, checksum = 0;
  uint8_t lang = 0, subtype = 0;
  std::string name;
  {
    std::lock_guard lock(mu_);
    if (type == 0x41) {
      auto it = dbs_.find(static_cast<uint16_t>(number));
      if (it == dbs_.end()) return kErrNoBlock;
      mc7 = static_cast<uint16_t>(it->second.size());
      for (uint8_t b : it->second) checksum = static_cast<uint16_t>(checksum + b);
      lang = 0x05;
      subtype = 0x0A;
      name = "DB" + std::to_string(number);
    } else if (type == 0x38 && number == 1) {
      mc7 = 38;
      lang = 0x01;
      subtype = 0x08;
      name = "OB1";
    } else {
      return kErrNoBlock;
    }
  }
  constexpr uint16_t kDate = 14610;  // 2024-01-01
  out.assign(78, 0);
  out[0] = 0x01;
  out[1] = 0x01;
  out[9] = 0x01;
  out[10] = lang;
  out[11] = subtype;
  out[12] = static_cast<uint8_t>(number >> 8);
  out[13] = static_cast<uint8_t>(number);
  const uint32_t load = mc7 + 92u;
  for (int k = 0; k < 4; ++k) out[14 + k] = static_cast<uint8_t>(load >> (24 - 8 * k));
  out[26] = out[32] = kDate >> 8;
  out[27] = out[33] = kDate & 0xFF;
  out[35] = 20;  // SBB length
  out[40] = static_cast<uint8_t>(mc7 >> 8);
  out[41] = static_cast<uint8_t>(mc7);
  Bytes texts;
  AppendText(texts, "S7SIM", 8);
  AppendText(texts, "SIM", 8);
  AppendText(texts, name, 8);
  std::copy(texts.begin(), texts.end(), out.begin() + 42);
  out[66] = 0x01;  // version 0.1
  out[68] = static_cast<uint8_t>(checksum >> 8);
  out[69] = static_cast<uint8_t>(checksum);
  return 0;
}

// Clock answer data: a reserved byte, the century in BCD, then the 8-byte BCD date-and-time.
uint16_t Cpu::ReadClock(Bytes& out) {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(Clock());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  const int year = static_cast<int>(ymd.year());
  const int ms = static_cast<int>(hms.subseconds().count());
  out = {0x00, Bcd(year / 100), Bcd(year % 100), Bcd(static_cast<int>(static_cast<unsigned>(ymd.month()))),
         Bcd(static_cast<int>(static_cast<unsigned>(ymd.day()))), Bcd(static_cast<int>(hms.hours().count())),
         Bcd(static_cast<int>(hms.minutes().count())), Bcd(static_cast<int>(hms.seconds().count())),
         Bcd(ms / 10), static_cast<uint8_t>((ms % 10) << 4 | weekday{day}.c_encoding())};
  return 0;
}

// Set clock payload: two bytes (00 19 from the client), then the 8-byte BCD date-and-time.
uint16_t Cpu::SetClockFrom(Span payload) {
  using namespace std::chrono;
  if (payload.size() < 10) return kErrBadTime;
  const Span f = payload.subspan(2, 8);
  int v[7];
  for (int k = 0; k < 7; ++k) {
    const int hi = f[k] >> 4, lo = f[k] & 0x0F;
    if (hi > 9 || lo > 9) return kErrBadTime;
    v[k] = hi * 10 + lo;
  }
  if ((f[7] >> 4) > 9) return kErrBadTime;
  const int year = v[0] < 90 ? 2000 + v[0] : 1900 + v[0];
  const year_month_day ymd{std::chrono::year{year}, month{static_cast<unsigned>(v[1])}, day{static_cast<unsigned>(v[2])}};
  if (!ymd.ok() || v[3] > 23 || v[4] > 59 || v[5] > 59) return kErrBadTime;
  const auto t = sys_days{ymd} + hours{v[3]} + minutes{v[4]} + seconds{v[5]} + milliseconds{v[6] * 10 + (f[7] >> 4)};
  SetClock(t);
  return 0;
}

// The password travels encoded: b0 ^ 0x55, b1 ^ 0x55, then bk ^ 0x55 ^ (encoded byte k-2).
uint16_t Cpu::SetPassword(Span payload, Session& session) {
  if (payload.size() < 8) return kErrWrongPassword;
  std::string given(8, ' ');
  for (std::size_t k = 0; k < 8; ++k) {
    given[k] = static_cast<char>(payload[k] ^ 0x55 ^ (k >= 2 ? payload[k - 2] : 0));
  }
  const std::string expected = (password_ + std::string(8, ' ')).substr(0, 8);
  session.authorized = password_.empty() || given == expected;
  return session.authorized ? 0 : kErrWrongPassword;
}

std::vector<uint8_t>* Cpu::Image(Area area, uint16_t db) {
  return const_cast<Bytes*>(static_cast<const Cpu*>(this)->Image(area, db));
}

const std::vector<uint8_t>* Cpu::Image(Area area, uint16_t db) const {
  switch (area) {
    case Area::kInputs: return &inputs_;
    case Area::kOutputs: return &outputs_;
    case Area::kFlags: return &flags_;
    case Area::kTimers: return &timers_;
    case Area::kCounters: return &counters_;
    case Area::kDB: {
      auto it = dbs_.find(db);
      return it == dbs_.end() ? nullptr : &it->second;
    }
  }
  return nullptr;
}

base::Error Cpu::NoImage(Area area, uint16_t db) {
  if (area == Area::kDB) return base::Errorf("s7sim: DB%d does not exist", db);
  return base::Errorf("s7sim: no memory area %x", static_cast<unsigned>(area));
}

const ReturnCode* Cpu::RuleFor(uint8_t area, uint16_t db, std::size_t start, std::size_t size) const {
  for (const ReturnCode& r : rules_) {
    if (static_cast<uint8_t>(r.area) != area || (r.area == Area::kDB && r.db != db)) continue;
    if (start < r.start + r.size && r.start < start + size) return &r;
  }
  return nullptr;
}

base::Error Cpu::Write(Area area, uint16_t db, std::size_t offset, Span data) {
  std::lock_guard lock(mu_);
  Bytes* image = Image(area, db);
  if (!image) return NoImage(area, db);
  if (offset > image->size() || data.size() > image->size() - offset) {
    return base::Errorf("s7sim: %d bytes at %d do not fit the area's %d bytes", data.size(), offset, image->size());
  }
  std::copy(data.begin(), data.end(), image->begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

base::Result<base::Bytes> Cpu::Read(Area area, uint16_t db, std::size_t offset, std::size_t size) const {
  std::lock_guard lock(mu_);
  const Bytes* image = Image(area, db);
  if (!image) return NoImage(area, db);
  if (offset > image->size() || size > image->size() - offset) {
    return base::Errorf("s7sim: %d bytes at %d do not fit the area's %d bytes", size, offset, image->size());
  }
  return Bytes(image->begin() + static_cast<std::ptrdiff_t>(offset),
               image->begin() + static_cast<std::ptrdiff_t>(offset + size));
}

base::Error Cpu::SetDB(uint16_t number, std::size_t size) {
  if (size > kMaxDbSize) return base::Errorf("s7sim: DB%d size %d above %d", number, size, kMaxDbSize);
  std::lock_guard lock(mu_);
  dbs_[number].resize(size, 0);
  return {};
}

void Cpu::RemoveDB(uint16_t number) {
  std::lock_guard lock(mu_);
  dbs_.erase(number);
}

bool Cpu::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Cpu::SetRunning(bool running) {
  std::lock_guard lock(mu_);
  running_ = running;
}

std::chrono::system_clock::time_point Cpu::Clock() const {
  std::lock_guard lock(mu_);
  return std::chrono::system_clock::now() + clock_offset_;
}

void Cpu::SetClock(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  clock_offset_ = t - std::chrono::system_clock::now();
}

void Cpu::AddReturnCode(const ReturnCode& rc) {
  std::lock_guard lock(mu_);
  rules_.push_back(rc);
}

void Cpu::ClearReturnCodes() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

}  // namespace s7sim
