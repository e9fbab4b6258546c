#pragma once
// How many read telegrams one poll of a device sends, in each read mode, at a PDU size.
//
//   item    every item with its own single-area read, which the client cuts into telegrams that
//           fit the PDU (timers and counters: cells of two bytes each)
//   packed  the planner's multi-variable telegrams, plus the single-area reads of what it leaves
//           to them
// An item whose address the client refuses sends nothing. What the PLC itself refuses (a data
// block it lacks, say) is not known here: a packed poll reads such items again, each alone.

#include <cstdint>
#include <vector>

#include "s7/client.h"

namespace check {

// Telegrams of one single-area read of `units` bytes (cells for timers and counters) of an S7 area:
// those the client plans for it.
int64_t SingleReadTelegrams(int64_t s7Area, int64_t dbNumber, int64_t start, int64_t units, int64_t pdu);

// The items a poll reads, by driver area code (132 data blocks, ...); areas the driver does not
// read send nothing.
int64_t ItemTelegrams(const std::vector<s7::S7DataItem>& items, int64_t pdu);
int64_t PackedTelegrams(const std::vector<s7::S7DataItem>& items, int64_t pdu);

}  // namespace check
