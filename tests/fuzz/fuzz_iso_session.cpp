// The session rules both carriers share, over arbitrary bytes from the PLC's side: the stream is cut
// into frames as a carrier cuts what it received (the first two input bytes pick the PDU size the
// frames are judged at), every whole telegram is judged as a connection confirm and a setup answer
// and its PDU reference read, and the input as text is split as an address. Nothing may crash or
// read out of bounds, and every frame must keep within what was received and the bounds it was
// judged at.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "s7/iso_session.h"
#include "s7/requests.h"
#include "s7/telegrams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)s7::SplitIsoAddress(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size < 2) return 0;
  const int64_t maxPdu = (data[0] << 8) | data[1];
  std::span<const uint8_t> stream(data + 2, size - 2);
  static const base::Bytes request = *s7::ConnectionRequest(s7::TpduSizeCode(480), 0x0100, 0x0101);

  while (!stream.empty()) {
    const s7::TpktFrame frame = s7::NextTpktFrame(stream, maxPdu);
    if (frame.kind == s7::TpktFrame::Kind::kInvalid || frame.kind == s7::TpktFrame::Kind::kIncomplete) {
      if (frame.kind == s7::TpktFrame::Kind::kIncomplete && frame.length <= stream.size() && frame.length != 0)
        std::abort();  // a frame that is all there is not incomplete
      break;
    }
    if (frame.length > stream.size()) std::abort();
    const std::span<const uint8_t> telegram = stream.first(frame.length);
    if (frame.kind == s7::TpktFrame::Kind::kTelegram) {
      if (frame.length < static_cast<std::size_t>(s7::kMinTelegramLength) ||
          frame.length > s7::kIsoHeaderSize + static_cast<std::size_t>(maxPdu))
        std::abort();
      const base::Bytes answer(telegram.begin(), telegram.end());
      (void)s7::JudgeConnectionConfirm(request, answer);
      (void)s7::JudgeSetupAnswer(answer);
      if (!s7::PduReferenceOf(answer) || s7::CarriesPduReference(answer) != s7::CarriesPduReference(telegram))
        std::abort();
    }
    stream = stream.subspan(frame.length);
  }
  return 0;
}
