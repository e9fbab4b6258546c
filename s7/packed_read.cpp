#include "s7/packed_read.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "s7/errors.h"

namespace s7 {
namespace {

bool connectionLost(const base::Error& err) { return err.Text() == kResponseDataEmpty || err.Text() == kConnNil; }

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
    it.Start = p.start * 8;  // multi-variable items carry the bit address
  }
  it.Data.resize(static_cast<std::size_t>(p.count * UnitBytes(p.area)));
  return it;
}

// Whole items, in order, as many to a telegram as the PDU allows.
std::vector<PlannedTelegram> packWhole(std::vector<PlannedItem> items, int64_t pdu) {
  std::vector<PlannedTelegram> out;
  int64_t answer = 0;
  for (PlannedItem& item : items) {
    const int64_t bytes = AnswerItemBytes(item.area, item.count);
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
  std::map<std::pair<int64_t, int64_t>, PlannedItem> parts;
  for (const PlannedSlice& s : item.slices) {
    auto [at, fresh] = parts.try_emplace({s.itemOffset, s.length});
    if (fresh) at->second = PlannedItem{item.area, item.dbNumber, item.start + s.itemOffset, s.length, {}};
    at->second.slices.push_back({s.request, s.requestOffset, 0, s.length});
  }
  std::vector<PlannedItem> out;
  for (auto& [range, part] : parts) out.push_back(std::move(part));
  return out;
}

class Execution {
 public:
  Execution(client& c, std::span<const ReadRequest> requests, const ReadPlan& plan)
      : c_(c), requests_(requests), plan_(plan), failures_(requests.size()), pieces_(requests.size(), 0) {
    result_.outcomes.resize(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i)
      result_.outcomes[i].data.resize(static_cast<std::size_t>(std::max<int64_t>(requests[i].size, 0)));
    for (const PlannedTelegram& t : plan.telegrams)
      for (const PlannedItem& item : t.items)
        for (const PlannedSlice& s : item.slices) ++pieces_[s.request];
  }

  PackedReadResult run() {
    for (const PlannedTelegram& t : plan_.telegrams)
      if (!readTelegram(t, true)) return fail();
    for (const PlannedTelegram& t : packWhole(std::move(parts_), plan_.pdu))
      if (!readTelegram(t, false)) return fail();
    for (std::size_t r = 0; r < requests_.size(); ++r) {
      if (!failures_[r]) continue;
      if (pieces_[r] == 1) result_.outcomes[r].error = *failures_[r];
      else if (!readAlone(r)) return fail();
    }
    for (const std::size_t r : plan_.singles)
      if (!readAlone(r)) return fail();
    return std::move(result_);
  }

 private:
  PackedReadResult fail() {
    result_.outcomes.clear();
    return std::move(result_);
  }

  // False when the telegram failed as a whole; its status and error are then recorded.
  bool readTelegram(const PlannedTelegram& t, bool splitRefused) {
    std::vector<S7DataItem> items;
    items.reserve(t.items.size());
    for (const PlannedItem& p : t.items) items.push_back(toDataItem(p));
    const MultiReadResult answer = c_.readVariables(items);
    if (answer.Err) {
      result_.status = connectionLost(answer.Err) ? PackedReadStatus::kConnectionLost
                                                  : PackedReadStatus::kMultiReadRefused;
      result_.err = answer.Err;
      return false;
    }
    for (std::size_t k = 0; k < items.size(); ++k) {
      const PlannedItem& p = t.items[k];
      if (items[k].Error.empty()) {
        take(p, items[k].Data);
        continue;
      }
      std::vector<PlannedItem> parts = splitRefused ? partsOf(p) : std::vector<PlannedItem>{};
      if (parts.size() > 1) {
        std::move(parts.begin(), parts.end(), std::back_inserter(parts_));
        continue;
      }
      for (const PlannedSlice& s : p.slices)
        if (!failures_[s.request]) failures_[s.request] = items[k].Error;
    }
    return true;
  }

  void take(const PlannedItem& p, const base::Bytes& data) {
    const int64_t unit = UnitBytes(p.area);  // a cell read alone keeps only its first byte
    for (const PlannedSlice& s : p.slices) {
      base::Bytes& out = result_.outcomes[s.request].data;
      for (int64_t j = 0; j < s.length; ++j)
        out[static_cast<std::size_t>(s.requestOffset + j)] = data[static_cast<std::size_t>((s.itemOffset + j) * unit)];
    }
  }

  // Reads request r with the single-area read of its area; false when the connection was lost.
  bool readAlone(std::size_t r) {
    const ReadRequest& q = requests_[r];
    RequestOutcome& out = result_.outcomes[r];
    std::fill(out.data.begin(), out.data.end(), 0);
    base::Error err;
    switch (q.area) {
      case s7areadb: err = c_.AGReadDB(q.dbNumber, q.start, q.size, out.data); break;
      case s7areamk: err = c_.AGReadMB(q.start, q.size, out.data); break;
      case s7areape: err = c_.AGReadEB(q.start, q.size, out.data); break;
      case s7areapa: err = c_.AGReadAB(q.start, q.size, out.data); break;
      case s7areact: err = c_.AGReadCT(q.start, q.size, out.data); break;
      case s7areatm: err = c_.AGReadTM(q.start, q.size, out.data); break;
      default: err = ClientError(errCliInvalidParams); break;
    }
    if (err && connectionLost(err)) {
      result_.status = PackedReadStatus::kConnectionLost;
      result_.err = err;
      return false;
    }
    out.error = err ? err.Text() : std::string();
    return true;
  }

  client& c_;
  std::span<const ReadRequest> requests_;
  const ReadPlan& plan_;
  PackedReadResult result_;
  std::vector<std::optional<std::string>> failures_;  // the first refusal of a piece of each request
  std::vector<int> pieces_;                           // items each request is read by
  std::vector<PlannedItem> parts_;                    // refused items' ranges, to be read one by one
};

}  // namespace

PackedReadResult ReadPacked(client& c, std::span<const ReadRequest> requests, const ReadPlan& plan) {
  return Execution(c, requests, plan).run();
}

}  // namespace s7
