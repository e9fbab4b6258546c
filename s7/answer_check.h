#pragma once
// What every answer goes through before a client function reads it: a failed exchange becomes
// "s7: response data is empty" (keeping the kind of the failure, so that the caller can tell a lost
// connection), and a frame whose TPKT reserved byte announces an error becomes that error.

#include "base/any.h"
#include "base/error.h"
#include "s7/transport.h"

namespace s7 {

struct SendResult {
  ProtocolDataUnit answer;
  base::Error err;
};

SendResult CheckAnswer(base::Result<base::Bytes> exchanged);

// Whether an error means the connection is gone (rather than one request or item refused).
bool ConnectionLost(const base::Error& err);

}  // namespace s7
