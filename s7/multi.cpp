// Multi-variable reads and writes: up to twenty items of any area in one telegram.
//
// Request: header (19 bytes) | one 12-byte item per variable | (writes) one data item per variable
// Answer:  ... 17-18 error class/code | 20 item count | one result per item, in request order
//   read result:  return code, transport size, length (in the transport size's unit), data,
//                 fill byte if odd
//   write result: return code

#include <algorithm>
#include <cstdio>
#include <limits>

#include "s7/address.h"
#include "s7/byte_reader.h"
#include "s7/client.h"
#include "s7/multi_read.h"
#include "s7/read_plan.h"
#include "s7/requests.h"
#include "s7/telegrams.h"

namespace s7 {
namespace {

constexpr std::size_t kMultiResults = 21;
constexpr std::size_t kMultiAnswerItemCount = 20;
constexpr std::size_t kMultiReadMinAnswer = 22;
constexpr uint8_t kItemOk = 0xFF;

// A result's length counts bytes for reals and octet strings, bits otherwise. A bit travels in a
// byte of its own, so a bit result's count of bits is also its count of data bytes.
bool lengthCountsBytes(uint8_t transportSize) {
  return transportSize == kDataBit || transportSize == kDataReal || transportSize == kDataOctets;
}

// The bytes an item's elements occupy; a word length the client does not know travels as bytes.
int64_t itemBytes(const S7DataItem& it) { return it.Amount * std::max<int64_t>(dataSizeByte(it.WordLen), 1); }

// The length a read result for `it` must state, in the unit of the result's transport size.
int64_t expectedLength(const S7DataItem& it, uint8_t transportSize) {
  if (it.Amount < 0 || it.Amount > std::numeric_limits<uint16_t>::max()) return -1;  // never sent as asked
  return lengthCountsBytes(transportSize) ? itemBytes(it) : itemBytes(it) * 8;
}

// Moves on by n, or to the end when fewer remain (the next read then fails).
void skipOrEnd(ByteReader& in, std::size_t n) {
  if (!in.Skip(n)) in.Seek(in.size());
}

base::Error checkCount(std::span<S7DataItem> items, int64_t count) {
  if (count > kMaxMultiItems) return ClientError(errCliTooManyItems);
  if (count < 0 || static_cast<uint64_t>(count) > items.size()) return ClientError(errCliInvalidParams);
  return {};
}

// The items' addresses as they travel. A write names the data block of every item, a read only of
// a data block's; the start is sent as it stands, its low 24 bits.
std::vector<ItemAddress> addressesOf(std::span<const S7DataItem> items, bool dbAlways) {
  std::vector<ItemAddress> out;
  out.reserve(items.size());
  for (const S7DataItem& it : items) {
    out.push_back(ItemAddress{static_cast<uint8_t>(it.WordLen), static_cast<uint16_t>(it.Amount),
                              static_cast<uint16_t>(dbAlways || it.Area == s7areadb ? it.DBNumber : 0),
                              static_cast<uint8_t>(it.Area), static_cast<uint32_t>(it.Start)});
  }
  return out;
}

// The whole answer's error class and code, mapped; an error unless the mapping is 0.
base::Error answerError(const ByteReader& in) {
  const auto code = in.U16BE(kAckErrorClass);
  if (!code) return ClientError(errIsoInvalidPDU);
  if (const int64_t mapped = CPUError(*code); mapped != errNone) return ClientError(mapped);
  return {};
}

struct dataItemShape {
  uint8_t transportSize;
  int64_t lengthField;
  int64_t dataBytes;
};

// Bits travel one to a byte, timer and counter cells as octet strings, everything else as bytes
// counted in bits.
dataItemShape shapeOf(const S7DataItem& it) {
  const int64_t bytes = itemBytes(it);
  switch (it.WordLen) {
    case s7wlbit:
      return {kDataBit, it.Amount, it.Amount};
    case s7wltimer:
    case s7wlcounter:
      return {kDataOctets, bytes, bytes};
    default:
      return {kDataBytes, bytes * 8, bytes};
  }
}

// Sends a read request for `items` and walks the answer into them.
MultiReadResult exchangeRead(client& c, std::span<S7DataItem> items, base::Bytes req) {
  MultiReadResult out;
  out.Request = req;
  auto r = c.send(ProtocolDataUnit{std::move(req)});
  out.Err = TakeVariablesAnswer(r, items);
  out.Answer = std::move(r.answer.Data);
  return out;
}

}  // namespace

base::Error TakeVariablesAnswer(const SendResult& r, std::span<S7DataItem> items) {
  if (r.err) return r.err;
  ByteReader in(r.answer.Data);
  if (in.size() < kMultiReadMinAnswer) return ClientError(errIsoInvalidPDU);
  if (auto err = answerError(in)) return err;
  if (*in.U8(kMultiAnswerItemCount) != static_cast<uint8_t>(items.size())) return ClientError(errCliInvalidPlcAnswer);

  // Results are walked by their own length fields; one that runs past the answer fails the call.
  in.Seek(kMultiResults);
  for (S7DataItem& it : items) {
    uint8_t rc = 0;
    if (!in.ReadU8(rc)) return ClientError(errIsoInvalidPDU);
    if (rc != kItemOk) {
      if (!in.Skip(3)) return ClientError(errIsoInvalidPDU);  // a failed item's result is just its 4 header bytes
      it.Error = ErrorText(ItemError(rc));
      continue;
    }
    uint8_t transportSize = 0;
    uint16_t rawLength = 0;
    if (!in.ReadU8(transportSize) || !in.ReadU16BE(rawLength)) return ClientError(errIsoInvalidPDU);
    if (rawLength != expectedLength(it, transportSize)) return base::Error(kReqAmountMismatch);
    const std::size_t length = lengthCountsBytes(transportSize) ? rawLength : rawLength / 8u;
    std::span<const uint8_t> data;
    if (!in.ReadBytes(length, data)) return ClientError(errIsoInvalidPDU);
    std::copy_n(data.begin(), std::min(data.size(), it.Data.size()), it.Data.begin());
    it.Error.clear();
    if (length % 2 == 1) skipOrEnd(in, 1);  // fill byte; may be missing after the last result
  }
  return {};
}

base::Result<base::Bytes> VariablesReadRequest(std::span<const S7DataItem> items, int64_t pdu) {
  if (items.empty() || items.size() > std::numeric_limits<uint8_t>::max()) return ClientError(errCliInvalidParams);
  const auto count = static_cast<int64_t>(items.size());
  // Both directions are measured as the PLC measures them: the S7 part, after TPKT and COTP.
  int64_t answer = kMultiReadAnswerHead;
  for (const S7DataItem& it : items) {
    if (it.Amount < 0 || it.Amount > pdu) return ClientError(errCliSizeOverPDU);
    const int64_t bytes = itemBytes(it);
    answer += kMultiReadAnswerItemHead + bytes + bytes % 2;
  }
  const int64_t request = kMultiReadRequestHead + kMultiReadRequestItem * count;
  if (request > pdu || answer > pdu) return ClientError(errCliSizeOverPDU);
  return MultiReadRequest(addressesOf(items, false));
}

MultiReadResult client::AGReadMulti(std::span<S7DataItem> items, int64_t count) {
  if (auto err = checkCount(items, count)) return {{}, {}, err};
  auto readAddressable = [this](std::span<S7DataItem> ok, int64_t n) { return AGReadMulti(ok, n); };
  if (auto r = sendAddressable<MultiReadResult>(items.first(static_cast<std::size_t>(count)), readAddressable)) {
    return *r;
  }
  const auto sent = items.first(static_cast<std::size_t>(count));
  auto req = MultiReadRequest(addressesOf(sent, false));
  if (!req.ok()) return {{}, {}, req.error()};
  if (static_cast<int64_t>(req->size()) > pduLength()) return {{}, {}, ClientError(errCliSizeOverPDU)};
  return exchangeRead(*this, sent, std::move(*req));
}

MultiReadResult client::readVariables(std::span<S7DataItem> items) {
  auto req = VariablesReadRequest(items, pduLength());
  if (!req.ok()) return {{}, {}, req.error()};
  return exchangeRead(*this, items, std::move(*req));
}

base::Error client::AGWriteMulti(std::span<S7DataItem> items, int64_t count) {
  if (auto err = checkCount(items, count)) return err;
  auto writeAddressable = [this](std::span<S7DataItem> ok, int64_t n) { return AGWriteMulti(ok, n); };
  if (auto r = sendAddressable<base::Error>(items.first(static_cast<std::size_t>(count)), writeAddressable)) {
    return *r;
  }
  const int64_t pdu = pduLength();
  const auto sent = items.first(static_cast<std::size_t>(count));

  // Size every data item before building any, so that an absurd amount is refused before memory
  // is allocated for it: every item carries at least Amount data bytes, so one above the PDU can
  // never fit. The telegram is held against the PDU whole, its framing included.
  auto total = static_cast<int64_t>(kIsoHeaderSize + kS7HeaderSize + kVariableParamsHead + kItemAddressSize * sent.size());
  std::vector<WriteData> data;
  data.reserve(sent.size());
  for (const S7DataItem& it : sent) {
    if (it.Amount < 0) return ClientError(errCliInvalidParams);
    if (it.Amount > pdu) return ClientError(errCliSizeOverPDU);
    const dataItemShape shape = shapeOf(it);
    const auto n = static_cast<std::size_t>(shape.dataBytes);
    total += static_cast<int64_t>(kWriteDataHeadSize + n + n % 2);
    data.push_back(WriteData{shape.transportSize, static_cast<uint16_t>(shape.lengthField), n, it.Data});
  }
  if (total > pdu) return ClientError(errCliSizeOverPDU);

  auto req = MultiWriteRequest(addressesOf(sent, true), data);
  if (!req.ok()) return req.error();
  // Required output: every multi-write request goes to standard output as a list of byte values,
  // without a line end.
  std::fputs(base::Sprintf("%v", *req).c_str(), stdout);
  std::fflush(stdout);

  auto r = send(ProtocolDataUnit{std::move(*req)});
  if (r.err) return r.err;
  const ByteReader in(r.answer.Data);
  if (auto err = answerError(in)) return err;
  const auto answered = in.U8(kMultiAnswerItemCount);
  if (!answered) return ClientError(errIsoInvalidPDU);
  if (*answered != static_cast<uint8_t>(count)) return ClientError(errCliInvalidPlcAnswer);
  if (!in.Has(kMultiResults, static_cast<std::size_t>(count))) return ClientError(errIsoInvalidPDU);
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t rc = *in.U8(kMultiResults + static_cast<std::size_t>(i));
    items[static_cast<std::size_t>(i)].Error = rc == kItemOk ? std::string() : ErrorText(ItemError(rc));
  }
  return {};
}

}  // namespace s7
