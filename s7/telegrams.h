#pragma once
// The framing every S7 telegram shares and the offsets answers are read at. Requests are built by
// s7/requests.h; this header names what both directions agree on.
//
// Every S7 data telegram starts with the same seven bytes 03 00 LL LL 02 F0 80: the TPKT header
// (version 3, reserved, big-endian total length) and the COTP data header (length 2, type F0, last
// unit 80).

#include <cstddef>
#include <cstdint>

namespace s7 {

inline constexpr std::size_t kTpktHeaderSize = 4;
inline constexpr std::size_t kIsoHeaderSize = 7;  // TPKT + COTP data header
inline constexpr int64_t kMinTelegramLength = 16;

// The S7 header of a data telegram: protocol id at 7, PDU reference at 11-12. The PLC answers a
// job with the job's reference, which is what ties an answer to its request.
inline constexpr std::size_t kS7ProtocolIdOffset = 7;
inline constexpr uint8_t kS7ProtocolId = 0x32;
inline constexpr std::size_t kPduReferenceOffset = 11;
inline constexpr std::size_t kCotpPduTypeOffset = 5;
inline constexpr uint8_t kCotpData = 0xF0;

// Offsets that every acknowledgement shares.
inline constexpr std::size_t kAckErrorClass = 17;
inline constexpr std::size_t kAckErrorCode = 18;

// COTP PDU types; a connection confirm is as long as the request it confirms.
inline constexpr uint8_t kCotpConnectionConfirm = 0xD0;
inline constexpr std::size_t kConnectionConfirmSize = 22;

// The connection request's TPDU size parameter (C0 01 xx): xx is the base-2 logarithm of the
// largest TPDU, header included, from 128 (07) to 2048 (0B) bytes.
inline constexpr uint8_t kUsualTpduSizeCode = 0x0A;
inline constexpr uint8_t kMaxTpduSizeCode = 0x0B;
inline constexpr std::size_t kCotpDataHeaderSize = 3;

// Setup communication: the jobs in flight granted each way and the PDU size granted, in the answer.
inline constexpr std::size_t kGrantedCallingJobsOffset = 21;
inline constexpr std::size_t kGrantedCalledJobsOffset = 23;
inline constexpr std::size_t kGrantedPduOffset = 25;
inline constexpr std::size_t kSetupAnswerSize = 27;

}  // namespace s7
