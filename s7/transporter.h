#pragma once
// What the client sends its telegrams through: a carrier that exchanges one complete request
// telegram (TPKT header first) for its answer. Both carriers implement it (the blocking transport
// and the engine's facade), and so do tests and fuzzers that play the PLC.

#include <cstdint>

#include "base/any.h"
#include "base/error.h"
#include "s7/iso_session.h"

namespace s7 {

// A complete telegram, TPKT header first.
struct ProtocolDataUnit {
  base::Bytes Data;
};

// Sends one request telegram and returns the answer telegram. A failed exchange gives an error
// and no answer.
class Transporter {
 public:
  virtual ~Transporter() = default;
  virtual base::Result<base::Bytes> Send(const base::Bytes& request) = 0;
  // The PDU size the PLC granted (0 until negotiated) and the size asked for; requests are sized
  // from the smaller of the two.
  virtual int64_t PduLength() const = 0;
  virtual int64_t RequestedPduLength() const { return kRequestedPduLength; }
};

// Checks an answer against its request.
class Packager {
 public:
  virtual ~Packager() = default;
  virtual base::Error Verify(const base::Bytes& request, const base::Bytes& answer) = 0;
};

class ClientHandler : public Packager, public Transporter {};

}  // namespace s7
