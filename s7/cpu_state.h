#pragma once
// The CPU's operating state, read from SZL 0x0424 (index 0): the low nibble of the fourth byte of
// its record is the mode. RUN (8) and STOP (4) hold on every family; the other codes below are the
// common S7 ones, and any code not listed is kept as its number rather than guessed.
//
//   1 2 3 4   STOP (update, memory reset, self-initialisation, stop)
//   5 6 7     STARTUP (cold restart, warm restart, hot restart)
//   8         RUN
//   10        HOLD

#include <cstdint>
#include <span>
#include <string>

#include "base/any.h"
#include "base/error.h"
#include "s7/telegram_batch.h"

namespace s7 {

enum class CpuMode { kUnknown, kRun, kStop, kStartup, kHold };

struct CpuState {
  uint8_t code = 0;  // the mode nibble as the CPU sent it
  CpuMode mode = CpuMode::kUnknown;

  // "RUN", "STOP", "STARTUP", "HOLD", or "unknown (0x0B)".
  std::string Text() const;
  bool operator==(const CpuState&) const = default;
};

CpuState CpuStateOf(uint8_t code);

// The status byte of an answer to the SZL 0x0424 request (StatusRequest): "ISO : Invalid PDU
// received" for an answer too short, the CPU's error for one it refused.
base::Result<uint8_t> CpuStatusByte(const base::Bytes& answer);

// One telegram: the CPU's state, run on the blocking client or the engine.
class CpuStateRead final : public TelegramBatch {
 public:
  std::span<const base::Bytes> NextRound() override;
  bool Wanted(std::size_t) const override { return true; }
  void Take(std::size_t i, SendResult answer) override;

  // Once NextRound has come back empty.
  const base::Result<CpuState>& Result() const { return result_; }

 private:
  bool sent_ = false;
  base::Bytes request_;
  base::Result<CpuState> result_ = base::Error("s7: CPU state not read");
};

}  // namespace s7
