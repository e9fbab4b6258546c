/*
 * Turns the values that vary in a request into a finished telegram, mostly by handing S7Telegram a
 * payload size and two writers, one for the parameters and one for the data. User-data jobs pass
 * through a shared wrapper that adds their parameters and data head; the connection request frames
 * itself, as it has no S7 header. The payload sizes are added up separately from what the writers
 * append, so a change to one needs the same change to the other. Nothing is kept between calls.
 */
#include "s7/requests.h"

#include <algorithm>

#include "s7/helper.h"

namespace s7 {
namespace {

// The PDU reference each job carries as built. The transport stamps a reference of its own on every
// data telegram it sends; these are what the jobs have always carried before that.
constexpr uint16_t kSetupReference = 0x0400;
constexpr uint16_t kVariableReference = 0x0500;
constexpr uint16_t kStatusReference = 0x2C00;
constexpr uint16_t kReadClockReference = 0x3800;
constexpr uint16_t kSetClockReference = 0x8903;
constexpr uint16_t kSetPasswordReference = 0x2700;
constexpr uint16_t kClearPasswordReference = 0x2900;
constexpr uint16_t kHotStartReference = 0x0C00;
constexpr uint16_t kColdStartReference = 0x0F00;
constexpr uint16_t kStopReference = 0x0E00;

// The status is the first record of this system status list.
constexpr uint16_t kSzlCpuStatus = 0x0424;

// A block's type travels as two characters, '0' and the type's own code; block information names
// the block in the PLC's active file system.
constexpr uint8_t kBlockTypeLead = '0';
constexpr uint8_t kActiveFileSystem = 'A';
constexpr std::size_t kBlockNumberDigits = 5;

// The clock's data ahead of its date and time: a reserved byte and the century.
constexpr uint8_t kClockLead[] = {0x00, 0x19};
constexpr std::size_t kDateTimeSize = 8;

// An array of two characters rather than a string literal, whose terminating zero would be counted
// by sizeof and sent.
constexpr uint8_t kColdStartArgument[] = {'C', ' '};

constexpr uint8_t kFirstUnit = 0x00;

// A user-data job: its parameters, then a data part of `payload` bytes that `data` writes.
template <class Data>
base::Result<base::Bytes> userdataJob(uint16_t reference, UserdataFunction f, std::size_t payload, Data&& data) {
  return S7Telegram(
      kMessageUserdata, reference, kUserdataParamsSize + kUserdataDataHeadSize + payload,
      [&](TelegramWriter& w) { UserdataParams(w, f, kFirstUnit); },
      [&](TelegramWriter& w) {
        const auto length = UserdataDataHead(w);
        data(w);
        // Counts from just after the length field, so the return code, the transport size and the
        // field itself stay out. A system status list request with its two 16-bit values gets 4
        // here.
        w.FillWithSizeSince(length, length.at + length.width);
      });
}

base::Result<base::Bytes> userdataJobWithoutData(uint16_t reference, UserdataFunction f) {
  return S7Telegram(
      kMessageUserdata, reference, kUserdataParamsSize + kUserdataDataHeadSize,
      [&](TelegramWriter& w) { UserdataParams(w, f, kFirstUnit); }, UserdataNoData);
}

void variableParams(TelegramWriter& w, uint8_t function, std::span<const ItemAddress> items) {
  w.U8(function);
  // The count travels in one byte, so the caller must keep to at most 255 items.
  w.U8(static_cast<uint8_t>(items.size()));
  for (const ItemAddress& item : items) ItemAddressPart(w, item);
}

void writeData(TelegramWriter& w, const WriteData& d, bool fillToEven) {
  WriteDataHead(w, d.transportSize, d.length);
  // Exactly d.size bytes go out whatever the span holds: a longer span is cut, a shorter one
  // padded. With size 4 and 3 bytes given, one zero follows.
  const auto bytes = d.bytes.first(std::min(d.bytes.size(), d.size));
  w.Bytes(bytes);
  w.Zeros(d.size - bytes.size());
  // The fill byte is not part of the length already written in the head; it only moves the next
  // item to an even offset.
  if (fillToEven && d.size % 2 == 1) w.U8(0x00);
}

}  // namespace

base::Result<base::Bytes> ConnectionRequest(uint8_t tpduSizeCode, uint16_t localTsap, uint16_t remoteTsap) {
  // 4 bytes of TPKT and 18 of COTP make 22, which is also the total filled in below.
  TelegramWriter w(kTpktHeaderSize + kCotpConnectionRequestSize);
  const auto total = Tpkt(w);
  CotpConnectionRequest(w, tpduSizeCode, localTsap, remoteTsap);
  w.FillWithSizeSince(total, 0);
  return std::move(w).Finish();
}

base::Result<base::Bytes> SetupRequest(uint16_t pduLength, uint16_t jobs) {
  return S7Telegram(
      kMessageJob, kSetupReference, kSetupParamsSize, [&](TelegramWriter& w) { SetupParams(w, pduLength, jobs); },
      NoData);
}

base::Result<base::Bytes> ReadRequest(const ItemAddress& item) { return MultiReadRequest({&item, 1}); }

base::Result<base::Bytes> WriteRequest(const ItemAddress& item, const WriteData& data) {
  // A lone item gets no fill byte, so the payload counts data.size as it is, even when odd.
  return S7Telegram(
      kMessageJob, kVariableReference, kVariableParamsHead + kItemAddressSize + kWriteDataHeadSize + data.size,
      [&](TelegramWriter& w) { variableParams(w, kFunctionWriteVar, {&item, 1}); },
      [&](TelegramWriter& w) { writeData(w, data, false); });
}

base::Result<base::Bytes> MultiReadRequest(std::span<const ItemAddress> items) {
  return S7Telegram(
      kMessageJob, kVariableReference, kVariableParamsHead + kItemAddressSize * items.size(),
      [&](TelegramWriter& w) { variableParams(w, kFunctionReadVar, items); }, NoData);
}

// Addresses come first and data after them, both in the order given, so data[i] must belong to
// items[i]. The item count sent is taken from `items` alone, so both spans must have the same
// length.
base::Result<base::Bytes> MultiWriteRequest(std::span<const ItemAddress> items, std::span<const WriteData> data) {
  std::size_t dataSize = 0;
  // Mirrors what writeData appends with filling on: an item of 3 bytes takes 4 + 3 + 1 = 8.
  for (const WriteData& d : data) dataSize += kWriteDataHeadSize + d.size + d.size % 2;
  return S7Telegram(
      kMessageJob, kVariableReference, kVariableParamsHead + kItemAddressSize * items.size() + dataSize,
      [&](TelegramWriter& w) { variableParams(w, kFunctionWriteVar, items); },
      [&](TelegramWriter& w) {
        for (const WriteData& d : data) writeData(w, d, true);
      });
}

namespace {
base::Result<base::Bytes> szlRequest(uint16_t reference, uint16_t id, uint16_t index) {
  return userdataJob(reference, kReadSzl, 4, [&](TelegramWriter& w) {
    w.U16(id);
    w.U16(index);
  });
}
}  // namespace

base::Result<base::Bytes> SzlRequest(uint16_t id, uint16_t index) { return szlRequest(kSzlRequestReference, id, index); }

base::Result<base::Bytes> StatusRequest() { return szlRequest(kStatusReference, kSzlCpuStatus, 0); }

// Carries no data of its own, only the 12 parameter bytes and an empty 4-byte data part.
base::Result<base::Bytes> FollowUpRequest(uint16_t reference, UserdataFunction f, uint8_t sequence) {
  return S7Telegram(
      kMessageUserdata, reference, kUserdataFollowUpParamsSize + kUserdataDataHeadSize,
      [&](TelegramWriter& w) { UserdataFollowUpParams(w, f, sequence); }, UserdataNoData);
}

base::Result<base::Bytes> BlockListRequest(uint8_t blockType) {
  return userdataJob(kBlockRequestReference, kListBlocksOfType, 2, [&](TelegramWriter& w) {
    w.U8(kBlockTypeLead);
    w.U8(blockType);
  });
}

base::Result<base::Bytes> BlockInfoRequest(uint8_t blockType, uint64_t blockNumber) {
  return userdataJob(kBlockRequestReference, kGetBlockInfo, 3 + kBlockNumberDigits, [&](TelegramWriter& w) {
    w.U8(kBlockTypeLead);
    w.U8(blockType);
    // Writes one digit per power of ten until the scale divides down to zero, five passes to match
    // kBlockNumberDigits. Leading zeros are kept: 1234 goes out as 01234, and 123456 as 23456.
    for (uint64_t scale = 10000; scale > 0; scale /= 10) w.U8(static_cast<uint8_t>('0' + (blockNumber / scale) % 10));
    w.U8(kActiveFileSystem);
  });
}

base::Result<base::Bytes> ReadClockRequest() { return userdataJobWithoutData(kReadClockReference, kReadClock); }

base::Result<base::Bytes> SetClockRequest(std::chrono::system_clock::time_point t) {
  uint8_t dateTime[kDateTimeSize] = {};
  Helper{}.SetDateTimeAt(dateTime, 0, t);
  // The writer captures dateTime by reference, which holds because the telegram is complete before
  // this call returns.
  return userdataJob(kSetClockReference, kSetClock, sizeof kClockLead + kDateTimeSize, [&](TelegramWriter& w) {
    w.Bytes(kClockLead);
    w.Bytes(dateTime);
  });
}

// The eight bytes go out unchanged, so the caller must have encoded the password already.
base::Result<base::Bytes> SetPasswordRequest(std::span<const uint8_t, 8> encoded) {
  return userdataJob(kSetPasswordReference, kSetPassword, encoded.size(),
                     [&](TelegramWriter& w) { w.Bytes(encoded); });
}

base::Result<base::Bytes> ClearPasswordRequest() {
  return userdataJobWithoutData(kClearPasswordReference, kClearPassword);
}

base::Result<base::Bytes> HotStartRequest() {
  // An empty argument still leaves its two length bytes in the telegram, and kStartParamsSize
  // includes them.
  return S7Telegram(
      kMessageJob, kHotStartReference, kStartParamsSize, [](TelegramWriter& w) { StartParams(w, {}); }, NoData);
}

base::Result<base::Bytes> ColdStartRequest() {
  return S7Telegram(
      kMessageJob, kColdStartReference, kStartParamsSize + sizeof kColdStartArgument,
      [](TelegramWriter& w) { StartParams(w, kColdStartArgument); }, NoData);
}

base::Result<base::Bytes> StopRequest() {
  return S7Telegram(kMessageJob, kStopReference, kStopParamsSize, StopParams, NoData);
}

}  // namespace s7
