/*
 * Runs a read plan as a sequence of telegram rounds and sorts the answers back into one outcome
 * per request. MakePackedProgram encodes the planned telegrams up front; PackedRead then hands out
 * a round through NextRound, gets each answer through Take, and decides from the refusals what the
 * next round holds. The caller must deliver a round's answers before asking for the next round,
 * since refusals gathered in parts_ and failures_ feed it. A failure of a whole telegram ends the
 * read and drops all outcomes, while a refused item touches only its own requests.
 */
#include "s7/packed_read.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "s7/errors.h"
#include "s7/multi_read.h"

namespace s7 {
namespace {

S7DataItem toDataItem(const PlannedItem& p) {
  S7DataItem it;
  it.Area = p.area;
  it.DBNumber = p.dbNumber;
  it.Amount = p.count;
  if (IsCellArea(p.area)) {
    it.WordLen = p.area;  // the cell areas share their codes with their word lengths
    it.Start = p.start;
  } else {
    it.WordLen = s7wlbyte;
    // Byte 10 goes out as address 80.
    it.Start = p.start * 8;  // multi-variable items carry the bit address
  }
  // The buffer counts bytes, not units: three timers need 6.
  it.Data.resize(static_cast<std::size_t>(p.count * UnitBytes(p.area)));
  return it;
}

// Whole items, in order, as many to a telegram as the PDU allows.
std::vector<PlannedTelegram> packWhole(std::vector<PlannedItem> items, int64_t pdu) {
  std::vector<PlannedTelegram> out;
  int64_t answer = 0;
  for (PlannedItem& item : items) {
    const int64_t bytes = AnswerItemBytes(item.area, item.count);
    // The empty check comes first because the other tests look at the last telegram.
    if (out.empty() || static_cast<int64_t>(out.back().items.size()) == MaxReadItems(pdu) || answer + bytes > pdu) {
      out.emplace_back();
      answer = kMultiReadAnswerHead;
    }
    answer += bytes;
    out.back().items.push_back(std::move(item));
  }
  return out;
}

// A refused item that covers different ranges is split into one item per distinct range (requests
// on the very same range, like the BOOL tags of one byte, stay together).
std::vector<PlannedItem> partsOf(const PlannedItem& item) {
  // Keyed by offset and length: slices (0,1), (0,1) and (4,2) give two parts, the first serving
  // two requests. Ranges that merely overlap stay separate.
  std::map<std::pair<int64_t, int64_t>, PlannedItem> parts;
  for (const PlannedSlice& s : item.slices) {
    auto [at, fresh] = parts.try_emplace({s.itemOffset, s.length});
    if (fresh) at->second = PlannedItem{item.area, item.dbNumber, item.start + s.itemOffset, s.length, {}};
    // The part starts at the slice, so its item offset becomes 0; the request offset is kept, so a
    // piece of a cut request still lands in its place.
    at->second.slices.push_back({s.request, s.requestOffset, 0, s.length});
  }
  std::vector<PlannedItem> out;
  for (auto& [range, part] : parts) out.push_back(std::move(part));
  return out;
}

}  // namespace

// Stops at the first telegram that cannot be built and drops those already made, so the error
// alone decides and nothing is sent.
PackedProgram MakePackedProgram(ReadPlan plan) {
  PackedProgram out{std::move(plan), {}, {}};
  out.requests.reserve(out.plan.telegrams.size());
  for (const PlannedTelegram& t : out.plan.telegrams) {
    std::vector<S7DataItem> items;
    items.reserve(t.items.size());
    for (const PlannedItem& p : t.items) items.push_back(toDataItem(p));
    auto request = VariablesReadRequest(items, out.plan.pdu);
    if (!request.ok()) {
      out.err = request.error();
      out.requests.clear();
      break;
    }
    out.requests.push_back(std::move(*request));
  }
  return out;
}

// Sizes each outcome up front, a negative size counting as 0, and counts the planned slices per
// request; startAlone later tells whole requests from cut ones by that count.
PackedRead::PackedRead(std::span<const ReadRequest> requests, const PackedProgram& program)
    : requests_(requests), program_(program), failures_(requests.size()), pieces_(requests.size(), 0) {
  result_.outcomes.resize(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    result_.outcomes[i].data.resize(static_cast<std::size_t>(std::max<int64_t>(requests[i].size, 0)));
  for (const PlannedTelegram& t : program.plan.telegrams)
    for (const PlannedItem& item : t.items)
      for (const PlannedSlice& s : item.slices) ++pieces_[s.request];
}

std::span<const base::Bytes> PackedRead::NextRound() {
  for (;;) {
    // Each case moves the stage on before its round goes out, so while answers come in stage_
    // names the following stage: kParts during the planned round, kDone during the reads alone.
    switch (stage_) {
      case Stage::kPlanned:
        stage_ = Stage::kParts;
        if (program_.err) {
          fail(PackedReadStatus::kMultiReadRefused, program_.err);
          continue;
        }
        startTelegrams(program_.plan.telegrams);
        // An empty round means the end to the caller, so a plan of singles only must move on here
        // instead of returning.
        if (!program_.requests.empty()) return program_.requests;
        continue;
      case Stage::kParts:
        stage_ = Stage::kAlone;
        if (result_.status != PackedReadStatus::kOk || parts_.empty()) continue;
        // Kept in a member because telegrams_ points at it until the round's answers are in.
        partTelegrams_ = packWhole(std::move(parts_), program_.plan.pdu);
        startTelegrams(partTelegrams_);
        requestsOfRound_.clear();
        for (const auto& items : items_) {
          auto request = VariablesReadRequest(items, program_.plan.pdu);
          if (!request.ok()) {
            fail(PackedReadStatus::kMultiReadRefused, request.error());
            break;
          }
          requestsOfRound_.push_back(std::move(*request));
        }
        if (result_.status != PackedReadStatus::kOk) continue;
        return requestsOfRound_;
      case Stage::kAlone:
        stage_ = Stage::kDone;
        if (result_.status != PackedReadStatus::kOk) continue;
        startAlone();
        if (!requestsOfRound_.empty()) return requestsOfRound_;
        continue;
      case Stage::kDone:
        // Must come before the outcomes are cleared, as it writes into them. It also empties
        // alone_, so a further call finds nothing to do.
        if (!alone_.empty()) finishAlone();
        if (result_.status != PackedReadStatus::kOk) result_.outcomes.clear();
        return {};
    }
  }
}

bool PackedRead::Wanted(std::size_t i) const {
  if (result_.status != PackedReadStatus::kOk) return false;
  if (stage_ != Stage::kDone) return true;
  return !alone_[chunkOf_[i].first].err;  // a read alone stops at its first failed telegram
}

// Answers are matched by their index in the current round. Once the read as a whole has failed,
// further answers are dropped.
void PackedRead::Take(std::size_t i, SendResult answer) {
  if (result_.status != PackedReadStatus::kOk) return;
  if (stage_ != Stage::kDone) {
    takeTelegram(i, answer);
    return;
  }
  const auto [read, chunk] = chunkOf_[i];
  AloneRead& a = alone_[read];
  if (a.err) return;
  base::Bytes& data = result_.outcomes[a.request].data;
  // Cell areas go through a buffer of their own, because the outcome has room for only one byte
  // per cell.
  std::span<uint8_t> transfer = a.plan.firstByteOfCells ? std::span<uint8_t>(a.cells) : std::span<uint8_t>(data);
  a.err = TakeAreaReadAnswer(answer, a.plan.chunks[chunk], transfer);
  // Any other error stays with this request, and the remaining reads go on.
  if (a.err && ConnectionLost(a.err)) fail(PackedReadStatus::kConnectionLost, a.err);
}

// Overwrites whatever is there, so callers reach it only while the status is still kOk.
void PackedRead::fail(PackedReadStatus status, base::Error err) {
  result_.status = status;
  result_.err = std::move(err);
}

// Keeps items_ in step with the telegrams: items_[i][k] receives what item k of telegram i reads.
void PackedRead::startTelegrams(const std::vector<PlannedTelegram>& telegrams) {
  telegrams_ = &telegrams;
  items_.clear();
  for (const PlannedTelegram& t : telegrams) {
    auto& items = items_.emplace_back();
    items.reserve(t.items.size());
    for (const PlannedItem& p : t.items) items.push_back(toDataItem(p));
  }
}

void PackedRead::takeTelegram(std::size_t i, const SendResult& answer) {
  std::vector<S7DataItem>& items = items_[i];
  if (auto err = TakeVariablesAnswer(answer, items)) {
    fail(ConnectionLost(err) ? PackedReadStatus::kConnectionLost : PackedReadStatus::kMultiReadRefused, err);
    return;
  }
  const bool splitRefused = stage_ == Stage::kParts;  // the planned round: refused items are split
  const PlannedTelegram& t = (*telegrams_)[i];
  for (std::size_t k = 0; k < items.size(); ++k) {
    const PlannedItem& p = t.items[k];
    if (items[k].Error.empty()) {
      const int64_t unit = UnitBytes(p.area);  // a cell read alone keeps only its first byte
      // For a counter slice with item offset 3, request offset 0 and length 2, bytes 6 and 8 of
      // the answer go to bytes 0 and 1 of the request.
      for (const PlannedSlice& s : p.slices) {
        base::Bytes& out = result_.outcomes[s.request].data;
        for (int64_t j = 0; j < s.length; ++j)
          out[static_cast<std::size_t>(s.requestOffset + j)] =
              items[k].Data[static_cast<std::size_t>((s.itemOffset + j) * unit)];
      }
      continue;
    }
    std::vector<PlannedItem> parts = splitRefused ? partsOf(p) : std::vector<PlannedItem>{};
    // With one distinct range a split would only repeat the same item, so its refusal is recorded
    // at once.
    if (parts.size() > 1) {
      std::move(parts.begin(), parts.end(), std::back_inserter(parts_));
      continue;
    }
    for (const PlannedSlice& s : p.slices)
      if (!failures_[s.request]) failures_[s.request] = items[k].Error;
  }
}

// Requests refused in pieces are read again whole, and the singles for the first time, each with
// the single-area read of its area, so that their outcome is exactly that read's.
void PackedRead::startAlone() {
  std::vector<std::size_t> order;
  for (std::size_t r = 0; r < requests_.size(); ++r) {
    if (!failures_[r]) continue;
    // The single piece was the whole request, so its refusal is the final outcome. A request cut
    // over two items has two pieces and is read again.
    if (pieces_[r] == 1) result_.outcomes[r].error = *failures_[r];
    else order.push_back(r);
  }
  order.insert(order.end(), program_.plan.singles.begin(), program_.plan.singles.end());
  requestsOfRound_.clear();
  chunkOf_.clear();
  for (const std::size_t r : order) {
    const ReadRequest& q = requests_[r];
    base::Bytes& data = result_.outcomes[r].data;
    // Wipes what pieces that did succeed left behind, so old bytes cannot mix with the new read.
    std::fill(data.begin(), data.end(), 0);
    AloneRead& a = alone_.emplace_back();
    a.request = r;
    a.plan = PlanAgRead(q.area, q.dbNumber, q.start, q.size, data.size(), program_.plan.pdu);
    // A read that cannot be planned sends nothing but keeps its entry, so finishAlone still
    // reports its error.
    a.err = a.plan.err;
    a.cells.resize(a.plan.firstByteOfCells ? a.plan.transferBytes : 0);
    for (std::size_t k = 0; k < a.plan.requests.size() && !a.err; ++k) {
      requestsOfRound_.push_back(a.plan.requests[k]);
      // Stores an index because alone_ may move as it grows. Two reads of two chunks and one give
      // (0,0), (0,1), (1,0).
      chunkOf_.emplace_back(alone_.size() - 1, k);
    }
  }
}

// A failed cell read keeps the zeros set by startAlone, as its cells are not copied over.
void PackedRead::finishAlone() {
  for (AloneRead& a : alone_) {
    RequestOutcome& out = result_.outcomes[a.request];
    if (!a.err && a.plan.firstByteOfCells) KeepFirstBytesOfCells(a.cells, out.data);
    out.error = a.err ? a.err.Text() : std::string();
  }
  alone_.clear();
}

// Sends one telegram at a time and takes its answer before asking Wanted about the next, so a
// failed chunk spares the rest of its read.
void RunBlocking(client& c, TelegramBatch& batch) {
  for (auto round = batch.NextRound(); !round.empty(); round = batch.NextRound()) {
    for (std::size_t i = 0; i < round.size(); ++i)
      if (batch.Wanted(i)) batch.Take(i, c.send(ProtocolDataUnit{round[i]}));
  }
}

PackedReadResult ReadPacked(client& c, std::span<const ReadRequest> requests, const ReadPlan& plan) {
  // Copies the plan and encodes its requests on every call; the local must be declared before the
  // read, which holds a reference to it.
  const PackedProgram program = MakePackedProgram(plan);
  PackedRead read(requests, program);
  RunBlocking(c, read);
  return std::move(read.Result());
}

}  // namespace s7
