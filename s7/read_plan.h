#pragma once
// Packing many reads into few multi-variable read telegrams.
//
// A read request names a range of one memory area: bytes of inputs, outputs, flags or a data
// block, or cells of timers and counters (two bytes each on the wire). The planner turns a list of
// requests into telegrams of items such that
//
//   request: S7 header 10 + function, count 2 + 12 per item         <= PDU
//   answer:  S7 header 12 + function, count 2 + per item (4 + data, odd lengths filled to even)
//                                                                   <= PDU
//
// where PDU is the negotiated size of the S7 part (what follows TPKT and COTP). Ranges of one area
// and data block that overlap or touch become one item; a gap between two of them is read along
// when that saves telegrams (see ReadLowerBound); a range larger than what a telegram carries is
// cut over several. Every byte of every request is read by exactly one item.
//
// Two packings are made and the one with fewer telegrams kept: telegrams filled in address order,
// each reaching as far as it can, and, where that leaves telegrams short of item slots in some
// stretches and of bytes in others, items spread over telegrams across the whole layout.
//
// Requests the planner cannot place (an unknown area, an empty or negative range, an address past
// what an item can express) are left to single-area reads, which give them the same outcome as
// reading them alone.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace s7 {

// Fixed sizes of a multi-variable read telegram, S7 part only.
inline constexpr int64_t kMultiReadRequestHead = 12;
inline constexpr int64_t kMultiReadRequestItem = 12;
inline constexpr int64_t kMultiReadAnswerHead = 14;
inline constexpr int64_t kMultiReadAnswerItemHead = 4;

// Most items one read telegram may carry at this PDU: 19, 39, 79 at 240, 480, 960.
int64_t MaxReadItems(int64_t pdu);

// One thing the caller wants read. Timers (0x1D) and counters (0x1C) count cells, the other areas
// bytes; `dbNumber` matters for data blocks only.
struct ReadRequest {
  int64_t area = 0;
  int64_t dbNumber = 0;
  int64_t start = 0;
  int64_t size = 0;
  uint64_t id = 0;  // the caller's own tag; the planner only carries it
};

// Part of request `request` read by an item: `length` units from `itemOffset` of the item are the
// request's units from `requestOffset`.
struct PlannedSlice {
  std::size_t request = 0;
  int64_t requestOffset = 0;
  int64_t itemOffset = 0;
  int64_t length = 0;
};

// One item of a multi-variable read: `count` units of an area from `start` (bytes or cells).
struct PlannedItem {
  int64_t area = 0;
  int64_t dbNumber = 0;
  int64_t start = 0;
  int64_t count = 0;
  std::vector<PlannedSlice> slices;
};

struct PlannedTelegram {
  std::vector<PlannedItem> items;
};

struct ReadPlan {
  int64_t pdu = 0;
  std::vector<PlannedTelegram> telegrams;
  std::vector<std::size_t> singles;  // requests read on their own, by single-area reads
};

// True for timers and counters, whose units are two-byte cells.
bool IsCellArea(int64_t area);
// Bytes one unit of the area takes in an answer.
int64_t UnitBytes(int64_t area);
// The answer bytes an item of `count` units takes, header and fill byte included.
int64_t AnswerItemBytes(int64_t area, int64_t count);

ReadPlan PlanReads(std::span<const ReadRequest> requests, int64_t pdu);

// The fewest telegrams any packing of these requests can take. Touching and overlapping ranges of
// one area and data block are merged into k ranges of U bytes with gaps g1 <= g2 <= ...; reading
// the s smallest gaps along leaves k - s items, and
//   LB = min over s of max(ceil((k - s) / N), ceil((4 (k - s) + U + g1 + ... + gs) / (PDU - 14))).
// Requests the planner leaves to single-area reads are not counted.
int64_t ReadLowerBound(std::span<const ReadRequest> requests, int64_t pdu);

}  // namespace s7
