#pragma once
// Every request telegram the client sends, each built whole by one function from what varies in
// it. The functions only build: sizing against the PDU and checking the caller's values happen
// before them. An error means the builder overran what it reserved (kRequestOverrun), a fault of
// this client that is reported rather than sent.

#include <chrono>
#include <cstdint>
#include <span>

#include "base/any.h"
#include "base/error.h"
#include "s7/telegram_parts.h"

namespace s7 {

// One item's data in a write: its transport size, the length as the PLC counts it (bits or bytes
// by transport size) and its bytes. `bytes` shorter than `size` is padded with zeros.
struct WriteData {
  uint8_t transportSize = 0;
  uint16_t length = 0;
  std::size_t size = 0;
  std::span<const uint8_t> bytes;
};

// Connection set-up.
base::Result<base::Bytes> ConnectionRequest(uint8_t tpduSizeCode, uint16_t localTsap, uint16_t remoteTsap);
// jobs: the telegrams each side may have in flight at once; 1 unless the connection pipelines.
base::Result<base::Bytes> SetupRequest(uint16_t pduLength, uint16_t jobs = 1);

// Variable access: one item, or several in one telegram (where every data item of odd length is
// filled to even).
base::Result<base::Bytes> ReadRequest(const ItemAddress& item);
base::Result<base::Bytes> WriteRequest(const ItemAddress& item, const WriteData& data);
base::Result<base::Bytes> MultiReadRequest(std::span<const ItemAddress> items);
base::Result<base::Bytes> MultiWriteRequest(std::span<const ItemAddress> items, std::span<const WriteData> data);

// User data. A follow-up asks for the data unit after `sequence` of the job it continues, under
// that job's reference.
inline constexpr uint16_t kSzlRequestReference = 0x0001;
base::Result<base::Bytes> SzlRequest(uint16_t id, uint16_t index);
base::Result<base::Bytes> StatusRequest();
base::Result<base::Bytes> FollowUpRequest(uint16_t reference, UserdataFunction f, uint8_t sequence);
inline constexpr uint16_t kBlockRequestReference = 0x0500;
base::Result<base::Bytes> BlockListRequest(uint8_t blockType);
// The block number travels as five decimal digits, its lowest five.
base::Result<base::Bytes> BlockInfoRequest(uint8_t blockType, uint64_t blockNumber);
base::Result<base::Bytes> ReadClockRequest();
// The date and time are written in the process's local time.
base::Result<base::Bytes> SetClockRequest(std::chrono::system_clock::time_point t);
base::Result<base::Bytes> SetPasswordRequest(std::span<const uint8_t, 8> encoded);
base::Result<base::Bytes> ClearPasswordRequest();

// CPU control.
base::Result<base::Bytes> HotStartRequest();
base::Result<base::Bytes> ColdStartRequest();
base::Result<base::Bytes> StopRequest();

}  // namespace s7
