/*
 * Pure functions that a telegram carrier calls around its own socket work. An address becomes host
 * and port, set-up answers become a grant or an error, and the front of the receive buffer is
 * classified so the carrier knows how many bytes to take or skip. Failures come back as values
 * with an error kind. Only the exchange counters keep state between calls, and they are atomic.
 */
#include "s7/iso_session.h"

#include <algorithm>
#include <charconv>

#include "base/sprintf.h"
#include "s7/byte_reader.h"
#include "s7/errors.h"
#include "s7/telegrams.h"

namespace s7 {

// Any colon counts as a port being present, so a bare fe80::1 passes unchanged and SplitIsoAddress
// then refuses it.
std::string WithIsoPort(const std::string& address) {
  return address.find(':') == std::string::npos ? address + ":" + std::to_string(kIsoTcpPort) : address;
}

base::Result<IsoAddress> SplitIsoAddress(std::string_view written) {
  const std::string address = WithIsoPort(std::string(written));
  const auto refused = [&](const std::string& why) {
    return base::Error("dial tcp " + address + ": " + why, base::ErrorKind::kClosed);
  };
  const auto colon = address.rfind(':');
  std::string_view host(address.data(), colon);
  const std::string_view port = std::string_view(address).substr(colon + 1);
  if (host.starts_with('[')) {
    // [fe80::1] without a port is split inside the brackets, leaving the host "[fe80:", which
    // fails here. The size test refuses empty brackets.
    if (!host.ends_with(']') || host.size() < 3)
      return refused("missing port in address (an IPv6 address is written as [address]:port)");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return refused("too many colons in address (an IPv6 address is written as [address]:port)");
  }
  uint32_t number = 0;  // from_chars takes digits only: no sign, no space
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The end test refuses trailing characters such as 102x. 70000 fits the 32-bit number, so the
  // range test catches it before the cast to 16 bits.
  if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535)
    return refused("invalid port \"" + std::string(port) + "\": a port is a decimal number from 1 to 65535");
  IsoAddress out;
  out.host = host.empty() ? "127.0.0.1" : std::string(host);
  out.port = static_cast<uint16_t>(number);
  return out;
}

uint8_t TpduSizeCode(int64_t pdu) {
  // Code n stands for 2^n bytes. A PDU of 2000 outgrows 1024 and moves up to code 11, 2048 bytes.
  // The loop stops at the largest code even if the PDU is bigger still.
  uint8_t code = kUsualTpduSizeCode;
  while (code < kMaxTpduSizeCode && (int64_t{1} << code) < pdu + static_cast<int64_t>(kCotpDataHeaderSize)) ++code;
  return code;
}

base::Error JudgeConnectionConfirm(std::span<const uint8_t> request, const base::Result<base::Bytes>& answer) {
  const base::Bytes empty;
  // A failed exchange is judged as an empty answer, so it takes the length branch below; only its
  // error kind is kept.
  const base::Bytes& got = answer.ok() ? *answer : empty;
  if (got.size() != kConnectionConfirmSize) {
    return base::Error(ErrorText(errIsoInvalidPDU) +
                           base::Sprintf("req:%x res:%x", base::Bytes(request.begin(), request.end()), got),
                       answer.ok() ? base::ErrorKind::kRefused : answer.error().Kind());
  }
  if (ByteReader(got).U8(kCotpPduTypeOffset) != kCotpConnectionConfirm)
    return base::Error(kErrIsoConnect, base::ErrorKind::kRefused);
  return {};
}

base::Result<SetupGrant> JudgeSetupAnswer(const base::Result<base::Bytes>& answer) {
  if (answer.ok() && answer->size() == kSetupAnswerSize) {
    const ByteReader in(*answer);
    const auto errorClass = in.U8(kAckErrorClass), errorCode = in.U8(kAckErrorCode);
    const auto pdu = in.U16BE(kGrantedPduOffset);
    const auto calling = in.U16BE(kGrantedCallingJobsOffset), called = in.U16BE(kGrantedCalledJobsOffset);
    // A field beyond the answer's end is an empty optional, which never equals 0, so it cannot
    // pass as success.
    if (errorClass == 0 && errorCode == 0 && pdu && *pdu > 0 && calling && called)
      return SetupGrant{*pdu, std::min<int64_t>(*calling, *called)};
  }
  return ClientError(errCliNegotiatingPDU).As(base::ErrorKind::kRefused);
}

TpktFrame NextTpktFrame(std::span<const uint8_t> received, int64_t maxPdu) {
  const ByteReader in(received);
  const auto length = in.U16BE(2);
  if (!length) return {};
  TpktFrame frame{TpktFrame::Kind::kIncomplete, *length};
  // Tested ahead of the range check, so a bare header is not measured against kMinTelegramLength.
  if (frame.length == kIsoHeaderSize) {
    if (in.Has(0, frame.length)) frame.kind = TpktFrame::Kind::kPadding;
    return frame;
  }
  // A negative maxPdu would wrap to a huge limit when cast to unsigned.
  const auto maxLength = static_cast<std::size_t>(kIsoHeaderSize) + static_cast<std::size_t>(std::max<int64_t>(maxPdu, 0));
  if (frame.length < static_cast<std::size_t>(kMinTelegramLength) || frame.length > maxLength) {
    frame.kind = TpktFrame::Kind::kInvalid;
  } else if (in.Has(0, frame.length)) {
    frame.kind = TpktFrame::Kind::kTelegram;
  }
  return frame;
}

bool CarriesPduReference(std::span<const uint8_t> telegram) {
  const ByteReader in(telegram);
  return in.Has(kPduReferenceOffset, 2) && in.U8(kCotpPduTypeOffset) == kCotpData &&
         in.U8(kS7ProtocolIdOffset) == kS7ProtocolId;
}

// Checks the length only; CarriesPduReference tells whether these bytes are a reference at all.
std::optional<uint16_t> PduReferenceOf(std::span<const uint8_t> telegram) {
  return ByteReader(telegram).U16BE(kPduReferenceOffset);
}

void ExchangeStats::Record(std::chrono::nanoseconds took, bool failed) {
  Exchanges.fetch_add(1, std::memory_order_relaxed);
  if (failed) Failures.fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound not below the time: 3 ms lands in bucket 3 (up to 5 ms), and anything
  // over 2.5 s in the extra bucket 12.
  const auto bucket = std::lower_bound(kTimeBounds.begin(), kTimeBounds.end(), seconds) - kTimeBounds.begin();
  TimeCounts[bucket].fetch_add(1, std::memory_order_relaxed);
  TimeNanos.fetch_add(static_cast<uint64_t>(took.count()), std::memory_order_relaxed);
}

}  // namespace s7
