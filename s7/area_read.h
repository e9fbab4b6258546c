#pragma once
// A single-area read split into its telegrams ahead of time, so that the same read can be carried
// out by the blocking client or by the event-driven engine, telegram by telegram or several at
// once. The plan depends only on what is read and the PDU size, so its owner makes it once and
// reads with it again and again.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/any.h"
#include "base/error.h"

namespace s7 {

struct SendResult;

// One telegram's share of the transfer: `size` bytes from `offset` of the transfer buffer.
struct AreaChunk {
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct AreaReadPlan {
  base::Error err;                  // the read fails with this before any telegram goes out
  std::vector<base::Bytes> requests;
  std::vector<AreaChunk> chunks;    // one per request
  // Timers and counters read as AGReadTM and AGReadCT do: the transfer holds whole two-byte cells
  // and the caller's buffer keeps each cell's first byte.
  bool firstByteOfCells = false;
  std::size_t transferBytes = 0;    // what the telegrams carry in all
};

// The telegrams that reading `amount` units of wordLen from `start` into a buffer of bufferSize
// bytes takes at this PDU size, with readArea's checks.
AreaReadPlan PlanAreaRead(int64_t area, int64_t dbNumber, int64_t start, int64_t amount, int64_t wordLen,
                          std::size_t bufferSize, int64_t pdu);

// The telegrams of AGReadDB, AGReadMB, AGReadEB, AGReadAB, AGReadCT or AGReadTM, by area code;
// an area none of them reads gives "CLI : invalid param(s) supplied".
AreaReadPlan PlanAgRead(int64_t area, int64_t dbNumber, int64_t start, int64_t size, std::size_t bufferSize,
                        int64_t pdu);

// Takes one answer of a planned read into the transfer buffer (the caller's buffer, or the cells).
base::Error TakeAreaReadAnswer(const SendResult& answer, const AreaChunk& chunk, std::span<uint8_t> transfer);

// Moves the cells' first bytes into the caller's buffer once every answer has been taken.
void KeepFirstBytesOfCells(std::span<const uint8_t> cells, std::span<uint8_t> buffer);

}  // namespace s7
