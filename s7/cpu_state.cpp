/*
 * Asks the CPU for its state with one telegram and maps the answer to a mode. NextRound hands out
 * the request once, Take keeps the decoded state or the error, and the next NextRound ends the
 * batch.
 */
#include "s7/cpu_state.h"

#include "base/sprintf.h"
#include "s7/requests.h"

namespace s7 {

CpuState CpuStateOf(uint8_t code) {
  // Just the low nibble counts: 0x18 gives code 8 and RUN, while 0x0B fits no range and stays
  // kUnknown with its number kept.
  code &= 0x0F;
  CpuMode mode = CpuMode::kUnknown;
  if (code >= 1 && code <= 4) mode = CpuMode::kStop;
  else if (code >= 5 && code <= 7) mode = CpuMode::kStartup;
  else if (code == 8) mode = CpuMode::kRun;
  else if (code == 10) mode = CpuMode::kHold;
  return {code, mode};
}

std::string CpuState::Text() const {
  switch (mode) {
    case CpuMode::kRun: return "RUN";
    case CpuMode::kStop: return "STOP";
    case CpuMode::kStartup: return "STARTUP";
    case CpuMode::kHold: return "HOLD";
    case CpuMode::kUnknown: break;
  }
  return base::Sprintf("unknown (0x%02X)", code);
}

std::span<const base::Bytes> CpuStateRead::NextRound() {
  if (sent_) return {};
  sent_ = true;
  auto request = StatusRequest();
  if (!request.ok()) {
    result_ = request.error();
    return {};
  }
  request_ = std::move(*request);
  return {&request_, 1};
}

void CpuStateRead::Take(std::size_t, SendResult answer) {
  if (answer.err) {
    result_ = answer.err;
    return;
  }
  auto status = CpuStatusByte(answer.answer.Data);
  if (!status.ok()) {
    result_ = status.error();
    return;
  }
  result_ = CpuStateOf(*status);
}

}  // namespace s7
