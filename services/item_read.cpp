/*
 * Turns a list of items into telegrams and spreads the answers back over the items. A program is
 * built once for a list and PDU size, and an ItemRead then runs it for one read. Its requests go
 * out as a single round, answers are matched to items through chunkOf, and outcomes are written to
 * the items only after that round, when NextRound is called again.
 */
#include "services/item_read.h"

#include <map>
#include <tuple>

#include "base/sprintf.h"
#include "logger/logger.h"
#include "services/areas.h"
#include "services/s7_handler.h"

namespace services {

ItemProgram MakeItemProgram(std::span<s7::S7DataItem* const> items, int64_t pdu) {
  ItemProgram program;
  program.pdu = pdu;
  // Items of one area, data block and size are read one after another, in list order.
  std::map<std::tuple<int64_t, int64_t, int64_t>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const s7::S7DataItem& item = *items[i];
    // The map sorts by area, block, then size: amounts 4, 2, 4 in one block give the read order 1,
    // 0, 2.
    groups[{item.Area, item.DBNumber, item.Amount}].push_back(i);
  }
  for (const auto& [key, group] : groups) {
    const AreaAccess* area = FindArea(items[group.front()]->Area);
    if (area == nullptr || area->s7Area == 0) continue;  // accepted codes without a read stay unread
    for (const std::size_t i : group) {
      const s7::S7DataItem& item = *items[i];
      s7::AreaReadPlan plan =
          s7::PlanAgRead(area->s7Area, item.DBNumber, item.Start, item.Amount, item.Data.size(), pdu);
      for (std::size_t k = 0; k < plan.requests.size(); ++k) {
        program.requests.push_back(std::move(plan.requests[k]));
        // Runs before order grows, so order.size() is the index this item is about to get: a third
        // entry with two requests adds (2,0) and (2,1).
        program.chunkOf.emplace_back(program.order.size(), k);
      }
      plan.requests.clear();
      program.order.push_back(i);
      program.plans.push_back(std::move(plan));
    }
  }
  return program;
}

// Must pass before a read is planned: MakeItemProgram skips an unknown area silently, and
// Poll::readPacked uses the FindArea result without a null check.
base::Error CheckAreas(std::span<s7::S7DataItem* const> items) {
  for (auto* item : items) {
    if (!FindArea(item->Area)) {
      const std::string text = base::Sprintf("数据点区域错误:%+v", *item);
      logger::Errorf("%s", text);
      return base::Error(text);
    }
  }
  return {};
}

void Settle(s7::S7DataItem& item, const std::string& error, int64_t& readCount) {
  if (error.empty() || error == kOK) {
    item.ReadSuccess = true;
    ++readCount;
  } else if (item.Error.empty()) {
    // The first error stays; a later one does not replace it.
    item.Error = error;
  }
}

ItemRead::ItemRead(std::span<s7::S7DataItem* const> items, const ItemProgram& program)
    : items_(items), program_(program), failed_(program.order.size()), errors_(program.order.size()),
      cells_(program.order.size()) {
  for (std::size_t e = 0; e < program.order.size(); ++e) {
    const s7::AreaReadPlan& plan = program.plans[e];
    if (plan.err) {
      // Marked failed from the start, so Wanted turns down its requests and finish reports the
      // plan's error.
      failed_[e] = true;
      errors_[e] = plan.err;
    } else if (plan.firstByteOfCells) {
      cells_[e].resize(plan.transferBytes);
    }
  }
}

std::span<const base::Bytes> ItemRead::NextRound() {
  if (!started_) {
    started_ = true;
    if (!program_.requests.empty()) return program_.requests;
  }
  // Reached at once when there are no requests. A further call after the empty round would count
  // the items again.
  finish();
  return {};
}

void ItemRead::Take(std::size_t i, s7::SendResult answer) {
  const auto [entry, chunk] = program_.chunkOf[i];
  const s7::AreaReadPlan& plan = program_.plans[entry];
  s7::S7DataItem& item = *items_[program_.order[entry]];
  const std::span<uint8_t> transfer = plan.firstByteOfCells ? std::span<uint8_t>(cells_[entry]) : item.Data;
  base::Error err = s7::TakeAreaReadAnswer(answer, plan.chunks[chunk], transfer);
  if (!err) return;
  // One failed chunk fails the whole item, and Wanted then refuses its remaining chunks.
  failed_[entry] = true;
  if (s7::ConnectionLost(err)) lost_ = std::move(err);  // the item stays unmarked
  else errors_[entry] = std::move(err);
}

void ItemRead::finish() {
  for (std::size_t e = 0; e < program_.order.size(); ++e) {
    s7::S7DataItem& item = *items_[program_.order[e]];
    if (failed_[e]) {
      // No stored error here means the connection was lost.
      if (errors_[e]) Settle(item, errors_[e].Text(), readCount_);
      continue;
    }
    if (program_.plans[e].firstByteOfCells) s7::KeepFirstBytesOfCells(cells_[e], item.Data);
    Settle(item, std::string(), readCount_);
  }
}

}  // namespace services
