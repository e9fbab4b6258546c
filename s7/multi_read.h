#pragma once
// A multi-variable read in its two halves, so that the request can be made once and sent by the
// blocking client or the event-driven engine alike.

#include <cstdint>
#include <span>

#include "base/any.h"
#include "base/error.h"
#include "s7/answer_check.h"
#include "s7/client.h"

namespace s7 {

// The request reading every item in one telegram, refused when it or its answer would not fit
// the PDU (the checks of readVariables).
base::Result<base::Bytes> VariablesReadRequest(std::span<const S7DataItem> items, int64_t pdu);

// Walks the answer into the items: their data, or the error text of each item the PLC refused.
// An error is the telegram's failure as a whole.
base::Error TakeVariablesAnswer(const SendResult& answer, std::span<S7DataItem> items);

}  // namespace s7
