#pragma once
// The ISO-on-TCP session rules that do no I/O, shared by every carrier of telegrams (the blocking
// transport and the engine's connection): where a connection dials, what it asks for at set-up and
// how it judges the answers, how the received bytes are cut into telegrams, and how an answer is
// tied to its request.
//
//   client                                PLC
//     |-- TCP connect ------------------->|   SplitIsoAddress
//     |-- COTP connection request (CR) -->|   TSAPs select rack and slot; TpduSizeCode
//     |<-- connection confirm (CC) -------|   JudgeConnectionConfirm
//     |-- S7 setup communication -------->|   we ask for a PDU (480 bytes unless told otherwise)
//     |<-- ack with the granted PDU ------|   JudgeSetupAnswer
//     |-- job --------->|<-- answer ------|   NextTpktFrame; each job carries its own PDU
//                                             reference and its answer must echo it

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/any.h"
#include "base/error.h"

namespace s7 {

inline constexpr uint16_t kIsoTcpPort = 102;

// The PDU size a negotiation asks for unless the owner of the connection says otherwise.
inline constexpr int64_t kRequestedPduLength = 480;
// The PDU sizes a connection may ask for: the range S7 CPUs grant.
inline constexpr int64_t kMinRequestedPduLength = 240;
inline constexpr int64_t kMaxRequestedPduLength = 960;

// What a carrier's failed wait for the PLC says after the operation it names.
inline constexpr const char* kIoTimeout = "i/o timeout";

// ---- where a connection dials -------------------------------------------------------------------

// The address with the ISO-on-TCP port appended when it names none (no colon).
std::string WithIsoPort(const std::string& address);

struct IsoAddress {
  std::string host;  // a host name or an IP literal, without brackets; never empty
  uint16_t port = kIsoTcpPort;
};

// Where a connection to address dials: the address as WithIsoPort makes it, split at its last
// colon. The port is decimal, 1 to 65535, nothing else; an IPv6 literal is written in brackets
// with its port ([fe80::1]:102). An empty host is the local one. Anything else is refused with a
// text that names the address ("dial tcp 10.0.0.5:70000: invalid port ...").
base::Result<IsoAddress> SplitIsoAddress(std::string_view address);

// ---- the set-up ---------------------------------------------------------------------------------

// The TPDU size code to ask for: 1024 bytes (0A), which every connection request has always asked
// for and which carries any PDU up to 960, or larger should a PDU need it. PLCs and tools in the
// field are used to 0A; a smaller TPDU would gain nothing.
uint8_t TpduSizeCode(int64_t pdu);

// The answer to the connection request, judged by its length alone, whatever the exchange
// reported: a confirm of the request's size opens the session; one of another COTP type is
// refused ("errIsoConnect"); anything else is an invalid PDU that names both telegrams.
base::Error JudgeConnectionConfirm(std::span<const uint8_t> request, const base::Result<base::Bytes>& answer);

struct SetupGrant {
  int64_t pdu = 0;   // the PDU size granted, more than 0
  int64_t jobs = 1;  // the jobs in flight granted, the fewer of calling and called
};

// The answer to the setup communication: an acknowledgement without error that grants a PDU.
base::Result<SetupGrant> JudgeSetupAnswer(const base::Result<base::Bytes>& answer);

// ---- telegrams on the stream ------------------------------------------------------------------

// What the received bytes begin with.
struct TpktFrame {
  enum class Kind {
    kIncomplete,  // not all of it is there yet; length is known once the TPKT header is
    kPadding,     // a bare COTP header ahead of an answer: skip length bytes
    kTelegram,    // a telegram of length bytes
    kInvalid,     // a length no answer can have: the stream cannot be trusted any more
  };
  Kind kind = Kind::kIncomplete;
  std::size_t length = 0;  // 0 while the TPKT header is incomplete
};

// Reads the TPKT header at the front of received. Until a PDU is granted, the answers are those of
// the set-up, well within what was asked for: maxPdu is the granted size, else the requested one.
TpktFrame NextTpktFrame(std::span<const uint8_t> received, int64_t maxPdu);

// Whether a request is an S7 data telegram, whose answer carries the request's PDU reference.
bool CarriesPduReference(std::span<const uint8_t> telegram);
// The PDU reference of a data telegram; nullopt when it is too short to carry one.
std::optional<uint16_t> PduReferenceOf(std::span<const uint8_t> telegram);

// ---- what a carrier counts ------------------------------------------------------------------------

// Counts of one PLC's exchanges, readable at any time without the exchange lock. Whoever owns a
// PLC's connection can hand the same record to every carrier it opens for that PLC, so that the
// counts run on across reconnects.
struct ExchangeStats {
  // Upper bounds of the exchange-time buckets in seconds; one more bucket takes the rest.
  static constexpr std::array<double, 12> kTimeBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,   0.5,   1,    2.5};

  std::atomic<uint64_t> Exchanges{0}, Failures{0}, BytesSent{0}, BytesReceived{0};
  std::array<std::atomic<uint64_t>, kTimeBounds.size() + 1> TimeCounts{};  // not cumulative
  std::atomic<uint64_t> TimeNanos{0};

  void Record(std::chrono::nanoseconds took, bool failed);
};

}  // namespace s7
