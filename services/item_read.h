#pragma once
// A device's read item by item: each item with the single-area read of its area (AGReadDB, ...),
// as telegram rounds that the engine runs for a poll and the blocking client for a command.
//
// Items are read grouped by area, data block and size; an item whose area has no read stays
// unread without an error, and the read goes on through every item after any failure. An item
// refused by the PLC carries the refusal in its Error; a lost connection is the read's own error.

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "s7/area_read.h"
#include "s7/client.h"
#include "s7/telegram_batch.h"

namespace services {

// The telegrams of reading a list of items, made once per list and PDU size.
struct ItemProgram {
  int64_t pdu = 0;
  std::vector<std::size_t> order;       // the items read, by index into the list, in read order
  std::vector<s7::AreaReadPlan> plans;  // per entry of order (its requests are in `requests`)
  std::vector<base::Bytes> requests;
  std::vector<std::pair<std::size_t, std::size_t>> chunkOf;  // per request: entry of order, chunk
};
ItemProgram MakeItemProgram(std::span<s7::S7DataItem* const> items, int64_t pdu);

// An item whose area the driver does not know fails the whole read before anything is read.
base::Error CheckAreas(std::span<s7::S7DataItem* const> items);

// Records one item's outcome as a single-area read gives it; a read that says "OK" succeeded.
void Settle(s7::S7DataItem& item, const std::string& error, int64_t& readCount);

class ItemRead final : public s7::TelegramBatch {
 public:
  // The program must have been made for these items; both must outlive the read.
  ItemRead(std::span<s7::S7DataItem* const> items, const ItemProgram& program);

  std::span<const base::Bytes> NextRound() override;
  bool Wanted(std::size_t i) const override { return !failed_[program_.chunkOf[i].first]; }
  void Take(std::size_t i, s7::SendResult answer) override;

  // Once NextRound has come back empty: the last connection-level error, if any, and the count of
  // items read.
  const base::Error& Result() const { return lost_; }
  int64_t ReadCount() const { return readCount_; }

 private:
  void finish();

  std::span<s7::S7DataItem* const> items_;
  const ItemProgram& program_;
  bool started_ = false;
  std::vector<bool> failed_;           // per entry of the program's order
  std::vector<base::Error> errors_;    // the refusal of each failed entry
  std::vector<base::Bytes> cells_;     // timers and counters: what their telegrams carry
  base::Error lost_;
  int64_t readCount_ = 0;
};

}  // namespace services
