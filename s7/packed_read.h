#pragma once
// Carries out a read plan on one connection: one multi-variable read per planned telegram, and
// for each request the bytes, or the error text, that reading it alone with a single-area read
// gives (timers and counters: the first byte of each cell).
//
// An item the PLC refuses may stand for several requests read together; its requests are then
// read again, each on its own item, so that only those at fault fail. A request whose refused
// part was only a piece of it is read again whole by a single-area read, so that its outcome is
// exactly that read's.

#include <span>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "s7/client.h"
#include "s7/read_plan.h"

namespace s7 {

struct RequestOutcome {
  base::Bytes data;   // `size` bytes, zero where nothing was read
  std::string error;  // empty on success
};

enum class PackedReadStatus {
  kOk,                // every request has its outcome
  kConnectionLost,    // the exchange failed: the connection is gone (error text as a read gives it)
  kMultiReadRefused,  // the PLC refused a multi-variable telegram as a whole: read item by item
};

struct PackedReadResult {
  PackedReadStatus status = PackedReadStatus::kOk;
  base::Error err;                        // the failure when status is not kOk
  std::vector<RequestOutcome> outcomes;   // one per request, in request order, when kOk
};

// `plan` must have been made from `requests` for this client's pduLength().
PackedReadResult ReadPacked(client& c, std::span<const ReadRequest> requests, const ReadPlan& plan);

}  // namespace s7
