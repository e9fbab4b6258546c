#pragma once
// Many addresses in as few telegrams as the negotiated PDU allows. Addresses are packed, first fit,
// into multi-variable reads of at most 20 items whose request and answer both fit the PDU:
//
//   request: TPKT/COTP 7 + S7 header 10 + function, count 2 + 12 per item   (the whole telegram,
//            as the client measures it before sending)
//   answer:  S7 header 12 + function, count 2 + per item (4 + data, odd lengths filled to even)
//
// An address whose answer alone would not fit is read on its own by a single-area read, which the
// client splits over as many telegrams as it needs.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/s7/address.h"

namespace s7cli {

struct ReadPlan {
  std::vector<std::vector<std::size_t>> telegrams;  // indexes into the addresses, per multi-read
  std::vector<std::size_t> singles;                 // addresses too large for a multi-read
};

ReadPlan PlanReads(std::span<const Address> addresses, int64_t pdu);

}  // namespace s7cli
