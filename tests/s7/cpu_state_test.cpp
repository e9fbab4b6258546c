// The CPU state from SZL 0x0424: the mode nibble named where the code is sure, kept as its number
// where it is not; the same answer reads the same through the batch as through PLCGetStatus.

#include "s7/cpu_state.h"

#include <gtest/gtest.h>

#include "s7/requests.h"

namespace {

TEST(CpuState, ModeCodesAreNamedOrKeptAsTheirNumber) {
  const struct {
    uint8_t code;
    const char* text;
  } cases[] = {{0x08, "RUN"},     {0x04, "STOP"},    {0x01, "STOP"},         {0x03, "STOP"},
               {0x05, "STARTUP"}, {0x07, "STARTUP"}, {0x0A, "HOLD"},         {0x00, "unknown (0x00)"},
               {0x09, "unknown (0x09)"}, {0x0D, "unknown (0x0D)"}, {0xF8, "RUN"}};  // only the low nibble counts
  for (const auto& c : cases) EXPECT_EQ(s7::CpuStateOf(c.code).Text(), c.text) << int(c.code);
}

// The answer of a CPU in STOP, then one the CPU refused, and one too short.
TEST(CpuState, BatchReadsTheStatusByteOrTheRefusal) {
  base::Bytes answer(45, 0);
  answer[44] = 0x04;
  s7::CpuStateRead read;
  auto round = read.NextRound();
  ASSERT_EQ(round.size(), 1u);
  EXPECT_EQ(round[0], *s7::StatusRequest());
  read.Take(0, s7::SendResult{s7::ProtocolDataUnit{answer}, {}});
  EXPECT_TRUE(read.NextRound().empty());
  ASSERT_TRUE(read.Result().ok());
  EXPECT_EQ(read.Result()->mode, s7::CpuMode::kStop);

  answer[27] = 0xD4;
  answer[28] = 0x01;
  EXPECT_FALSE(s7::CpuStatusByte(answer).ok());
  EXPECT_EQ(s7::CpuStatusByte(base::Bytes(30, 0)).error().Text(), "ISO : Invalid PDU received");
}

}  // namespace
