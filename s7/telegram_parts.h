#pragma once
// The parts every S7 request is put together from, each written through a TelegramWriter:
//
//   TPKT 03 00 LL LL | COTP data 02 F0 80 | S7 header 32 TT 00 00 RR RR PP PP DD DD | parameters | data
//
// where LL LL counts the whole telegram, PP PP the parameters and DD DD the data. Every length is
// reserved where it stands and filled from what was written, so no builder states one by hand.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/any.h"
#include "base/error.h"
#include "s7/telegram_writer.h"
#include "s7/telegrams.h"

namespace s7 {

inline constexpr std::size_t kS7HeaderSize = 10;  // of a job or user-data telegram

// S7 message types and job functions.
inline constexpr uint8_t kMessageJob = 0x01;
inline constexpr uint8_t kMessageUserdata = 0x07;
inline constexpr uint8_t kFunctionReadVar = 0x04;
inline constexpr uint8_t kFunctionWriteVar = 0x05;
inline constexpr uint8_t kFunctionSetupCommunication = 0xF0;
inline constexpr uint8_t kFunctionStart = 0x28;
inline constexpr uint8_t kFunctionStop = 0x29;

// Transport sizes of a data part.
inline constexpr uint8_t kDataBit = 0x03;
inline constexpr uint8_t kDataBytes = 0x04;   // byte, word, dword: length in bits
inline constexpr uint8_t kDataReal = 0x07;    // length in bytes
inline constexpr uint8_t kDataOctets = 0x09;  // octet string (timer and counter cells): length in bytes

// TPKT header with its total length reserved; the length is filled once the telegram is complete.
TelegramWriter::Field Tpkt(TelegramWriter& w);
// The COTP header of a data telegram: a single, last data unit.
void CotpData(TelegramWriter& w);

struct S7Lengths {
  TelegramWriter::Field parameters, data;
};
// The S7 header of a job or user-data telegram: protocol id, message type, PDU reference and the
// two lengths, reserved.
S7Lengths S7Header(TelegramWriter& w, uint8_t messageType, uint16_t reference);

// A complete data telegram: framing and S7 header around the parameters and data the two writers
// append, every length filled from what they wrote. `payload` bounds what they may write.
template <class Parameters, class Data>
base::Result<base::Bytes> S7Telegram(uint8_t messageType, uint16_t reference, std::size_t payload,
                                     Parameters&& parameters, Data&& data) {
  TelegramWriter w(kIsoHeaderSize + kS7HeaderSize + payload);
  const auto total = Tpkt(w);
  CotpData(w);
  const S7Lengths lengths = S7Header(w, messageType, reference);
  const std::size_t parametersAt = w.size();
  parameters(w);
  w.FillWithSizeSince(lengths.parameters, parametersAt);
  const std::size_t dataAt = w.size();
  data(w);
  w.FillWithSizeSince(lengths.data, dataAt);
  w.FillWithSizeSince(total, 0);
  return std::move(w).Finish();
}

inline void NoData(TelegramWriter&) {}

// What one read/write item addresses, as it travels.
struct ItemAddress {
  uint8_t transportSize = 0;  // the word length code
  uint16_t count = 0;         // elements of that size
  uint16_t dbNumber = 0;      // 0 outside data blocks
  uint8_t area = 0;
  uint32_t address = 0;  // 24 bits: bit address for byte-based sizes, cell number for timers and counters
};
inline constexpr std::size_t kItemAddressSize = 12;
inline constexpr std::size_t kVariableParamsHead = 2;  // a read's or write's function and item count
// One item's address: the item kind (a variable address), its length, syntax id ANY, then the fields.
void ItemAddressPart(TelegramWriter& w, const ItemAddress& a);

// The head of one item's write data: return code (reserved in a request), transport size and the
// data's length in that size's unit.
inline constexpr std::size_t kWriteDataHeadSize = 4;
void WriteDataHead(TelegramWriter& w, uint8_t transportSize, uint16_t length);

// User-data functions: the function group (type request in the high nibble) and subfunction.
struct UserdataFunction {
  uint8_t group = 0;
  uint8_t subfunction = 0;
};
inline constexpr UserdataFunction kReadSzl{0x44, 0x01};
inline constexpr UserdataFunction kListBlocksOfType{0x43, 0x02};
inline constexpr UserdataFunction kGetBlockInfo{0x43, 0x03};
inline constexpr UserdataFunction kReadClock{0x47, 0x01};
inline constexpr UserdataFunction kSetClock{0x47, 0x02};
inline constexpr UserdataFunction kSetPassword{0x45, 0x01};
inline constexpr UserdataFunction kClearPassword{0x45, 0x02};

// The parameters of a user-data request, and of a follow-up that asks for the data unit after the
// one numbered `sequence` (which also carries data unit reference, last-unit flag and error code).
inline constexpr std::size_t kUserdataParamsSize = 8;
inline constexpr std::size_t kUserdataFollowUpParamsSize = 12;
void UserdataParams(TelegramWriter& w, UserdataFunction f, uint8_t sequence);
void UserdataFollowUpParams(TelegramWriter& w, UserdataFunction f, uint8_t sequence);
// A user-data data part that carries an octet string: return code OK, transport size, and the
// length reserved, to be filled with what follows it.
inline constexpr std::size_t kUserdataDataHeadSize = 4;
TelegramWriter::Field UserdataDataHead(TelegramWriter& w);
// A user-data data part without data.
void UserdataNoData(TelegramWriter& w);

// Start (hot with no argument, cold with "C ") and stop of the CPU's program service.
inline constexpr std::size_t kStartParamsSize = 20;  // without the argument
inline constexpr std::size_t kStopParamsSize = 16;
void StartParams(TelegramWriter& w, std::span<const uint8_t> argument);
void StopParams(TelegramWriter& w);

// Setup communication: the jobs in flight asked for each way, and the PDU size asked for.
inline constexpr std::size_t kSetupParamsSize = 8;
void SetupParams(TelegramWriter& w, uint16_t pduLength, uint16_t jobs);

// The COTP connection request of class 0, after the TPKT header: the largest TPDU (as a base-2
// logarithm) and the TSAPs that select the PLC's rack and slot.
inline constexpr std::size_t kCotpConnectionRequestSize = 18;
void CotpConnectionRequest(TelegramWriter& w, uint8_t tpduSizeCode, uint16_t localTsap, uint16_t remoteTsap);

// Gives a built data telegram the PDU reference its answer must echo.
void StampPduReference(base::Bytes& telegram, uint16_t reference);

}  // namespace s7
