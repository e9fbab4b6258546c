#pragma once
// The TSAPs a COTP connection request names: the client's own (calling, local) and the CPU's
// (called, remote). A CPU's remote TSAP carries the connection type in its high byte and rack·32 +
// slot in its low byte; CPUs keep a few connection resources per type, so one whose PG resources are
// taken by an engineering station may still accept an OP or basic connection. Devices behind a CP,
// an S7-200 SMART or a LOGO! may want TSAPs of their own configuration instead, written the way
// their engineering tools show them: "10.01" (high and low byte in hexadecimal) or "0x1001".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace s7 {

// The local TSAP every connection by rack and slot names.
inline constexpr uint16_t kDefaultLocalTsap = 0x0100;

enum class ConnectionType : uint8_t {
  kPg = 0x01,     // programming device (engineering): today's connections
  kOp = 0x02,     // operator panel (HMI)
  kBasic = 0x03,  // basic / other
};

// "pg", "op" or "basic" (exactly); nullopt for anything else.
std::optional<ConnectionType> ParseConnectionType(std::string_view name);
std::string_view ConnectionTypeName(ConnectionType type);

// "10.01" (two hexadecimal bytes, one or two digits each) or "0x1001" (up to four hexadecimal
// digits); nullopt for anything else.
std::optional<uint16_t> ParseTsap(std::string_view text);
// The form engineers read: "10.01".
std::string TsapText(uint16_t tsap);

struct Tsaps {
  uint16_t local = kDefaultLocalTsap;
  uint16_t remote = 0;
};

// The remote TSAP of a CPU in this rack and slot (CheckRackSlot holds) for this connection type.
uint16_t RackSlotTsap(ConnectionType type, int64_t rack, int64_t slot);

}  // namespace s7
