#include "s7/client.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/strconv.h"
#include "s7/address.h"
#include "s7/answer_check.h"
#include "s7/area_read.h"
#include "s7/byte_reader.h"
#include "s7/requests.h"
#include "s7/telegrams.h"

namespace s7 {
namespace {

// Header bytes around the data of one single-item telegram: an answer carries its data from offset
// 25 and the read request's 18 bytes of overhead bound the data per telegram; a write request
// carries 35 bytes before its data.
constexpr int64_t kReadOverhead = 18;
constexpr int64_t kWriteOverhead = 35;
constexpr std::size_t kReadAnswerData = 25;
constexpr std::size_t kReadReturnCode = 21;
constexpr std::size_t kWriteAnswerSize = 22;
constexpr uint8_t kItemOk = 0xFF;

bool isCell(int64_t wordLen) { return wordLen == s7wlcounter || wordLen == s7wltimer; }

// The shape of one area transfer after the word length has been normalised.
struct areaPlan {
  int64_t wordLen = 0;
  int64_t elementSize = 0;
  int64_t amount = 0;
};

base::Result<areaPlan> planArea(int64_t area, int64_t amount, int64_t wordLen) {
  if (area == s7areatm) wordLen = s7wltimer;
  if (area == s7areact) wordLen = s7wlcounter;
  areaPlan p{wordLen, dataSizeByte(wordLen), amount};
  if (p.elementSize == 0) return ClientError(errIsoInvalidBuffer);
  if (wordLen == s7wlbit) {
    p.amount = 1;  // one bit per call
  } else if (wordLen != s7wlcounter && wordLen != s7wltimer) {
    // Byte transfer: the amount becomes a byte count. A count beyond any buffer is caught below.
    p.amount = amount > std::numeric_limits<int64_t>::max() / p.elementSize ? std::numeric_limits<int64_t>::max()
                                                                             : amount * p.elementSize;
    p.elementSize = 1;
    p.wordLen = s7wlbyte;
  }
  return p;
}

// The item a chunk of n elements from `address` travels as. Bytes are addressed by bit, timer and
// counter cells by number; a data block's number travels only for a data block.
ItemAddress itemAddress(int64_t area, int64_t dbNumber, int64_t wordLen, int64_t n, uint64_t address) {
  const bool elements = addressesElements(wordLen);
  return ItemAddress{static_cast<uint8_t>(elements ? wordLen : s7wlbyte), static_cast<uint16_t>(n),
                     static_cast<uint16_t>(area == s7areadb ? dbNumber : 0), static_cast<uint8_t>(area),
                     static_cast<uint32_t>(elements ? address : address * 8)};
}

// A chunk's data as a write carries it: a bit alone, timer cells as an octet string, everything
// else (counters too) as bytes; the length counts bits unless the elements are addressed one by one.
WriteData writeData(int64_t wordLen, std::span<const uint8_t> data) {
  const uint8_t transport = wordLen == s7wlbit ? kDataBit : wordLen == s7wltimer ? kDataOctets : kDataBytes;
  const std::size_t length = addressesElements(wordLen) ? data.size() : data.size() * 8;
  return WriteData{transport, static_cast<uint16_t>(length), data.size(), data};
}

// The caller's buffer must hold what the transfer moves.
bool bufferHolds(std::size_t bufferSize, const areaPlan& p) {
  if (p.amount <= 0) return true;
  return static_cast<uint64_t>(p.amount) <= bufferSize / static_cast<uint64_t>(p.elementSize);
}

// The answer's error class and code (an acknowledgement's bytes 17-18), checked before its item:
// a PLC that refuses the whole job may send the header alone, or an item beside the refusal.
base::Error answerHeaderError(const ByteReader& in) {
  const auto code = in.U16BE(kAckErrorClass);
  if (!code || *code == 0) return {};
  // Codes the table maps to "OK" would pass as success; they still refuse the job.
  if (const int64_t mapped = CPUError(*code); mapped != errNone) return ClientError(mapped);
  return base::Error(S7Error{static_cast<uint8_t>(*code >> 8), static_cast<uint8_t>(*code)}.Error());
}

// The caller's buffer must hold what the transfer moves, and the protocol must reach all of it.
base::Error checkTransfer(std::size_t bufferSize, int64_t area, int64_t dbNumber, int64_t start, const areaPlan& p) {
  if (!bufferHolds(bufferSize, p)) return ClientError(errCliBufferTooSmall);
  return CheckAreaAddress(area, dbNumber, start, p.amount, addressesElements(p.wordLen));
}

// A decimal number of the address reader: a text that is not [+-]digits counts as 0 (even where
// the digits before the fault would overflow), and a value beyond the 16-bit range is clamped to it.
int64_t parseInt16(std::string_view s) {
  const std::string_view digits = s.substr(!s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  const auto v = base::ParseInt(s, 16);
  if (v.ok()) return *v;
  // All digits: only the range can have failed.
  return s[0] == '-' ? std::numeric_limits<int16_t>::min() : std::numeric_limits<int16_t>::max();
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const auto at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

std::string_view prefix(std::string_view s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }
std::string_view after(std::string_view s, std::size_t n) { return n >= s.size() ? std::string_view() : s.substr(n); }

}  // namespace

int64_t dataSizeByte(int64_t wordLength) {
  switch (wordLength) {
    case s7wlbit:
    case s7wlbyte:
    case s7wlchar:
      return 1;
    case s7wlword:
    case s7wlint:
    case s7wlcounter:
    case s7wltimer:
      return 2;
    case s7wldword:
    case s7wldint:
    case s7wlreal:
      return 4;
    default:
      return 0;
  }
}

std::shared_ptr<Client> NewClient(std::shared_ptr<ClientHandler> handler) {
  return std::make_shared<client>(handler, handler);
}

int64_t client::pduLength() const {
  // A PLC should never grant more than was asked for; requests stay within what this client asked
  // for whatever it grants.
  return std::min(transporter->PduLength(), transporter->RequestedPduLength());
}

client::sendResult client::send(const ProtocolDataUnit& request) {
  auto answer = transporter->Send(request.Data);
  if (answer.ok()) {
    if (auto err = packager->Verify(request.Data, *answer)) return sendResult{{}, err};
  }
  return CheckAnswer(std::move(answer));
}

SendResult CheckAnswer(base::Result<base::Bytes> exchanged) {
  SendResult r;
  if (!exchanged.ok()) {  // the carrier's own text is not passed on, only how it failed
    // Both carriers name how an exchange failed; a transporter that names nothing (a test's fake
    // PLC) has lost its connection.
    const base::ErrorKind kind = exchanged.error().Kind();
    r.err = base::Error(kResponseDataEmpty, kind == base::ErrorKind::kOther ? base::ErrorKind::kClosed : kind);
    return r;
  }
  r.answer.Data = std::move(*exchanged);
  if (r.answer.Data.empty()) {
    r.err = base::Error(kResponseDataEmpty, base::ErrorKind::kClosed);
    return r;
  }
  // Byte 1 is the TPKT reserved byte, 0 in every conforming frame; other values announce an error.
  const ByteReader in(r.answer.Data);
  const auto kind = in.U8(1);
  if (!kind) return r;
  switch (*kind) {
    case 1:
    case 2:
      r.err = base::Error(S7Error{0, 0}.Error());
      break;
    case 3:
      if (auto cls = in.U8(10), code = in.U8(11); cls && code) r.err = base::Error(S7Error{*cls, *code}.Error());
      else r.err = ClientError(errIsoInvalidPDU);
      break;
    case 7:
      if (auto cls = in.U8(2), code = in.U8(3); cls && code) r.err = base::Error(S7Error{*cls, *code}.Error());
      else r.err = ClientError(errIsoInvalidPDU);
      break;
    default:
      break;
  }
  return r;
}

bool ConnectionLost(const base::Error& err) {
  switch (err.Kind()) {
    case base::ErrorKind::kTimeout:
    case base::ErrorKind::kClosed:
    case base::ErrorKind::kProtocol:
      return true;
    default:
      return false;
  }
}

AreaReadPlan PlanAreaRead(int64_t area, int64_t dbNumber, int64_t start, int64_t amount, int64_t wordLen,
                          std::size_t bufferSize, int64_t pdu) {
  AreaReadPlan out;
  auto plan = planArea(area, amount, wordLen);
  if (!plan.ok()) {
    out.err = plan.error();
    return out;
  }
  const areaPlan p = *plan;
  const int64_t maxElements = (pdu - kReadOverhead) / p.elementSize;
  if ((out.err = checkTransfer(bufferSize, area, dbNumber, start, p))) return out;
  int64_t remaining = p.amount;
  if (remaining > 0 && maxElements <= 0) {
    out.err = ClientError(errCliSizeOverPDU);
    return out;
  }

  uint64_t address = static_cast<uint64_t>(start);
  std::size_t offset = 0;
  while (remaining > 0) {
    const int64_t n = std::min(maxElements, remaining);
    auto request = ReadRequest(itemAddress(area, dbNumber, p.wordLen, n, address));
    if (!request.ok()) {
      out.err = request.error();
      return out;
    }
    const auto size = static_cast<std::size_t>(n * p.elementSize);
    out.requests.push_back(std::move(*request));
    out.chunks.push_back(AreaChunk{offset, size});
    offset += size;
    remaining -= n;
    // Timer and counter addresses number cells, not bytes: the next chunk starts n cells on.
    address += static_cast<uint64_t>(isCell(p.wordLen) ? n : n * p.elementSize);
  }
  out.transferBytes = offset;
  return out;
}

AreaReadPlan PlanAgRead(int64_t area, int64_t dbNumber, int64_t start, int64_t size, std::size_t bufferSize,
                        int64_t pdu) {
  switch (area) {
    case s7areadb:
      return PlanAreaRead(area, dbNumber, start, size, s7wlbyte, bufferSize, pdu);
    case s7areamk:
    case s7areape:
    case s7areapa:
      return PlanAreaRead(area, 0, start, size, s7wlbyte, bufferSize, pdu);
    case s7areact:
    case s7areatm: {
      // Timers and counters travel as two-byte cells; the caller's buffer holds one byte per cell.
      AreaReadPlan out;
      if (size > 0 && static_cast<uint64_t>(size) > bufferSize) {
        out.err = ClientError(errCliBufferTooSmall);
        return out;
      }
      const std::size_t cells = size > 0 ? static_cast<std::size_t>(size) * 2 : 0;
      out = PlanAreaRead(area, 0, start, size, area, cells, pdu);
      out.firstByteOfCells = true;
      out.transferBytes = cells;
      return out;
    }
    default: {
      AreaReadPlan out;
      out.err = ClientError(errCliInvalidParams);
      return out;
    }
  }
}

base::Error TakeAreaReadAnswer(const SendResult& r, const AreaChunk& chunk, std::span<uint8_t> transfer) {
  if (r.err) return r.err;
  const ByteReader in(r.answer.Data);
  if (auto err = answerHeaderError(in)) return err;
  if (in.size() < kReadAnswerData) return base::Error(ErrorText(errIsoInvalidBuffer) + base::Sprintf("'%v'", in.size()));
  const uint8_t rc = *in.U8(kReadReturnCode);
  if (rc != kItemOk) return ClientError(ItemError(rc));
  // An answer that carries less data than was asked for is refused, not padded.
  const auto data = in.Bytes(kReadAnswerData, chunk.size);
  if (!data) return ClientError(errCliInvalidDataSizeRecvd);
  std::copy(data->begin(), data->end(), transfer.begin() + static_cast<std::ptrdiff_t>(chunk.offset));
  return {};
}

void KeepFirstBytesOfCells(std::span<const uint8_t> cells, std::span<uint8_t> buffer) {
  for (std::size_t i = 0; i * 2 < cells.size() && i < buffer.size(); ++i) buffer[i] = cells[i * 2];
}

base::Error client::readArea(int64_t area, int64_t dbNumber, int64_t start, int64_t amount, int64_t wordLen,
                             std::span<uint8_t> buffer) {
  return runAreaRead(PlanAreaRead(area, dbNumber, start, amount, wordLen, buffer.size(), pduLength()), buffer);
}

base::Error client::runAreaRead(const AreaReadPlan& plan, std::span<uint8_t> buffer) {
  if (plan.err) return plan.err;
  base::Bytes cells(plan.firstByteOfCells ? plan.transferBytes : 0);
  const std::span<uint8_t> transfer = plan.firstByteOfCells ? std::span<uint8_t>(cells) : buffer;
  for (std::size_t k = 0; k < plan.requests.size(); ++k) {
    if (auto err = TakeAreaReadAnswer(send(ProtocolDataUnit{plan.requests[k]}), plan.chunks[k], transfer)) return err;
  }
  if (plan.firstByteOfCells) KeepFirstBytesOfCells(cells, buffer);
  return {};
}

base::Error client::writeArea(int64_t area, int64_t dbNumber, int64_t start, int64_t amount, int64_t wordLen,
                              std::span<const uint8_t> buffer) {
  auto plan = planArea(area, amount, wordLen);
  if (!plan.ok()) return plan.error();
  const areaPlan p = *plan;
  const int64_t maxElements = (pduLength() - kWriteOverhead) / p.elementSize;
  if (auto err = checkTransfer(buffer.size(), area, dbNumber, start, p)) return err;
  int64_t remaining = p.amount;
  if (remaining > 0 && maxElements <= 0) return ClientError(errCliSizeOverPDU);

  uint64_t address = static_cast<uint64_t>(start);
  std::size_t offset = 0;
  while (remaining > 0) {
    const int64_t n = std::min(maxElements, remaining);
    const auto size = static_cast<std::size_t>(n * p.elementSize);
    const auto data = buffer.subspan(offset, size);
    auto request = WriteRequest(itemAddress(area, dbNumber, p.wordLen, n, address), writeData(p.wordLen, data));
    if (!request.ok()) return request.error();

    auto r = send(ProtocolDataUnit{std::move(*request)});
    if (r.err) return r.err;
    if (auto err = answerHeaderError(ByteReader(r.answer.Data))) return err;
    if (r.answer.Data.size() != kWriteAnswerSize) return ClientError(errIsoInvalidPDU);
    const uint8_t rc = r.answer.Data[kReadReturnCode];
    if (rc != kItemOk) return ClientError(ItemError(rc));
    remaining -= n;
    address += isCell(p.wordLen) ? static_cast<uint64_t>(n) : size;
    offset += size;
  }
  return {};
}

base::Error client::AGReadDB(int64_t dbNumber, int64_t start, int64_t size, std::span<uint8_t> buffer) {
  return runAreaRead(PlanAgRead(s7areadb, dbNumber, start, size, buffer.size(), pduLength()), buffer);
}
base::Error client::AGReadMB(int64_t start, int64_t size, std::span<uint8_t> buffer) {
  return runAreaRead(PlanAgRead(s7areamk, 0, start, size, buffer.size(), pduLength()), buffer);
}
base::Error client::AGReadEB(int64_t start, int64_t size, std::span<uint8_t> buffer) {
  return runAreaRead(PlanAgRead(s7areape, 0, start, size, buffer.size(), pduLength()), buffer);
}
base::Error client::AGReadAB(int64_t start, int64_t size, std::span<uint8_t> buffer) {
  return runAreaRead(PlanAgRead(s7areapa, 0, start, size, buffer.size(), pduLength()), buffer);
}
base::Error client::AGWriteDB(int64_t dbNumber, int64_t start, int64_t size, std::span<const uint8_t> buffer) {
  return writeArea(s7areadb, dbNumber, start, size, s7wlbyte, buffer);
}
base::Error client::AGWriteMB(int64_t start, int64_t size, std::span<const uint8_t> buffer) {
  return writeArea(s7areamk, 0, start, size, s7wlbyte, buffer);
}
base::Error client::AGWriteEB(int64_t start, int64_t size, std::span<const uint8_t> buffer) {
  return writeArea(s7areape, 0, start, size, s7wlbyte, buffer);
}
base::Error client::AGWriteAB(int64_t start, int64_t size, std::span<const uint8_t> buffer) {
  return writeArea(s7areapa, 0, start, size, s7wlbyte, buffer);
}

namespace {

template <class WriteFn>
base::Error writeCells(int64_t amount, std::span<const uint8_t> buffer, WriteFn&& write) {
  if (amount > 0 && static_cast<uint64_t>(amount) > buffer.size()) return ClientError(errCliBufferTooSmall);
  base::Bytes cells(amount > 0 ? static_cast<std::size_t>(amount) * 2 : 0);
  for (std::size_t i = 0; i * 2 < cells.size(); ++i) cells[i * 2] = buffer[i];
  return write(std::span<const uint8_t>(cells));
}

}  // namespace

base::Error client::AGReadTM(int64_t start, int64_t amount, std::span<uint8_t> buffer) {
  return runAreaRead(PlanAgRead(s7areatm, 0, start, amount, buffer.size(), pduLength()), buffer);
}
base::Error client::AGReadCT(int64_t start, int64_t amount, std::span<uint8_t> buffer) {
  return runAreaRead(PlanAgRead(s7areact, 0, start, amount, buffer.size(), pduLength()), buffer);
}
base::Error client::AGWriteTM(int64_t start, int64_t amount, std::span<const uint8_t> buffer) {
  return writeCells(amount, buffer, [&](std::span<const uint8_t> cells) {
    return writeArea(s7areatm, 0, start, amount, s7wltimer, cells);
  });
}
base::Error client::AGWriteCT(int64_t start, int64_t amount, std::span<const uint8_t> buffer) {
  return writeCells(amount, buffer, [&](std::span<const uint8_t> cells) {
    return writeArea(s7areact, 0, start, amount, s7wlcounter, cells);
  });
}

// Read takes an address in S7 syntax (DB1.DBW4, DB1.DBX0.3, C5, T2). Byte, word and double-word
// addresses of the I/Q/M areas are accepted and read nothing. The value comes back as uint8 (DBB),
// uint16 (DBW, and the whole cell of a counter or timer), uint32 (DBD) or bool (DBX).
base::Result<base::Any> client::Read(const std::string& variable) {
  std::string v;
  for (char c : variable) {
    if (c != ' ') v += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (v.empty()) return base::Error(kReadEmptyVariable);

  static constexpr std::string_view kIgnored[] = {"AB", "AD", "AW", "EB", "ED", "EW", "MB", "MD", "MW"};
  const std::string_view head = prefix(v, 2);
  for (auto ignored : kIgnored) {
    if (head == ignored) return base::Any();
  }

  if (head == "DB") {
    const auto parts = split(v, '.');
    if (parts.size() < 2) return base::Error(kReadDbEmpty);
    const int64_t dbNumber = parseInt16(after(parts[0], 2));
    const std::string_view type = prefix(parts[1], 3);
    const int64_t start = parseInt16(after(parts[1], 3));
    uint8_t buf[4] = {};
    if (type == "DBB") {
      if (auto err = readArea(s7areadb, dbNumber, start, 1, s7wlbyte, buf)) return err;
      return base::Any(buf[0]);
    }
    if (type == "DBW") {
      if (auto err = readArea(s7areadb, dbNumber, start, 2, s7wlbyte, buf)) return err;
      return base::Any(static_cast<uint16_t>((buf[0] << 8) | buf[1]));
    }
    if (type == "DBD") {
      if (auto err = readArea(s7areadb, dbNumber, start, 4, s7wlbyte, buf)) return err;
      return base::Any((uint32_t{buf[0]} << 24) | (uint32_t{buf[1]} << 16) | (uint32_t{buf[2]} << 8) | buf[3]);
    }
    if (type == "DBX") {
      if (parts.size() < 3) return base::Error(kReadDbBitInvalid);
      const int64_t bit = parseInt16(parts[2]);
      if (bit < 0 || bit > 7) return base::Error(kReadDbBitInvalid);
      if (auto err = readArea(s7areadb, dbNumber, start, 1, s7wlbyte, buf)) return err;
      return base::Any(((buf[0] >> bit) & 1) != 0);
    }
    return base::Error(kReadDbType);
  }

  switch (v[0]) {
    case 'C':
    case 'T': {
      // The same telegram AGReadCT/AGReadTM send; the value is the whole two-byte cell.
      const int64_t area = v[0] == 'C' ? s7areact : s7areatm;
      uint8_t cell[2] = {};
      if (auto err = readArea(area, 0, parseInt16(after(v, 1)), 1, area, cell)) return err;
      return base::Any(static_cast<uint16_t>((cell[0] << 8) | cell[1]));
    }
    case 'E':
    case 'I':
    case 'M':
    case 'Z':
    case 'A':
    case '0':
      return base::Any();
    default:
      return base::Error(kReadArea);
  }
}

}  // namespace s7
