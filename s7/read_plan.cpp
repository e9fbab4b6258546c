#include "s7/read_plan.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <tuple>

#include "s7/client.h"

namespace s7 {
namespace {

// An item's count travels in 16 bits and its answer length in bits, also in 16 bits; an item's
// address in 24 bits (a bit address for byte areas). The telegram's item count is one byte.
constexpr int64_t kMaxItemBytes = 8190;
constexpr int64_t kMaxItemsField = 255;
constexpr int64_t kAddressLimit = int64_t{1} << 24;
constexpr int64_t kMaxDbNumber = 0xFFFF;

bool knownArea(int64_t area) {
  switch (area) {
    case s7areape:
    case s7areapa:
    case s7areamk:
    case s7areadb:
    case s7areact:
    case s7areatm:
      return true;
    default:
      return false;
  }
}

// Most data bytes one item may carry: the answer's head and the item's own head leave the rest.
int64_t maxItemData(int64_t pdu) {
  return std::min(pdu - kMultiReadAnswerHead - kMultiReadAnswerItemHead, kMaxItemBytes);
}

bool planeable(const ReadRequest& r) {
  if (!knownArea(r.area) || r.start < 0 || r.size <= 0) return false;
  if (r.area == s7areadb && (r.dbNumber < 0 || r.dbNumber > kMaxDbNumber)) return false;
  const int64_t addressUnits = IsCellArea(r.area) ? 1 : 8;
  return r.size <= kAddressLimit && r.start <= kAddressLimit / addressUnits - r.size;
}

// A run of units of one area and data block that one or more requests cover without a hole.
struct Range {
  int64_t area = 0;
  int64_t dbNumber = 0;
  int64_t start = 0;
  int64_t end = 0;
  std::vector<std::size_t> members;  // requests, by start

  bool sameBlock(const Range& o) const { return area == o.area && dbNumber == o.dbNumber; }
  int64_t bytes() const { return (end - start) * UnitBytes(area); }
};

struct Layout {
  std::vector<Range> ranges;  // by area, data block, start
  std::vector<std::size_t> singles;
};

int64_t blockNumber(const ReadRequest& r) { return r.area == s7areadb ? r.dbNumber : 0; }

Layout layoutOf(std::span<const ReadRequest> requests, int64_t pdu) {
  Layout out;
  std::vector<std::size_t> order;
  const bool fits = MaxReadItems(pdu) >= 1 && maxItemData(pdu) >= 2;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (fits && planeable(requests[i])) order.push_back(i);
    else out.singles.push_back(i);
  }
  const auto key = [&](std::size_t i) {
    const ReadRequest& r = requests[i];
    return std::tuple(r.area, blockNumber(r), r.start, r.start + r.size);
  };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  for (const std::size_t i : order) {
    const ReadRequest& r = requests[i];
    Range next{r.area, blockNumber(r), r.start, r.start + r.size, {i}};
    if (!out.ranges.empty()) {
      Range& last = out.ranges.back();
      if (last.sameBlock(next) && next.start <= last.end) {
        last.end = std::max(last.end, next.end);
        last.members.push_back(i);
        continue;
      }
    }
    out.ranges.push_back(std::move(next));
  }
  return out;
}

// A gap between range `after` and the next one of the same block, in bytes.
struct Gap {
  int64_t bytes = 0;
  std::size_t after = 0;
};

std::vector<Gap> gapsBySize(const std::vector<Range>& ranges) {
  std::vector<Gap> gaps;
  for (std::size_t i = 0; i + 1 < ranges.size(); ++i)
    if (ranges[i].sameBlock(ranges[i + 1]))
      gaps.push_back({(ranges[i + 1].start - ranges[i].end) * UnitBytes(ranges[i].area), i});
  std::stable_sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.bytes < b.bytes; });
  return gaps;
}

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Telegrams needed at least when the s smallest gaps are read along: by item count and by bytes.
struct Bound {
  int64_t telegrams = 0;
  double load = 0;  // the tighter of the two limits as a fraction of telegrams; breaks ties
  std::size_t bridged = 0;
};

Bound bestBound(const std::vector<Range>& ranges, const std::vector<Gap>& gaps, int64_t pdu) {
  const auto k = static_cast<int64_t>(ranges.size());
  if (k == 0) return {};
  const int64_t n = MaxReadItems(pdu);
  const int64_t room = pdu - kMultiReadAnswerHead;
  int64_t bytes = 0;
  for (const Range& r : ranges) bytes += r.bytes();
  Bound best{std::numeric_limits<int64_t>::max(), 0, 0};
  for (std::size_t s = 0;; ++s) {
    const int64_t items = k - static_cast<int64_t>(s);
    const int64_t answer = kMultiReadAnswerItemHead * items + bytes;
    const Bound b{std::max(ceilDiv(items, n), ceilDiv(answer, room)),
                  std::max(double(items) / double(n), double(answer) / double(room)), s};
    if (std::tie(b.telegrams, b.load) < std::tie(best.telegrams, best.load)) best = b;
    if (s == gaps.size()) break;
    bytes += gaps[s].bytes;
  }
  return best;
}

// The ranges with the chosen gaps read along: each bridged range swallows its successor.
std::vector<Range> bridge(std::vector<Range> ranges, const std::vector<Gap>& gaps, std::size_t count) {
  std::vector<bool> joinsNext(ranges.size(), false);
  for (std::size_t g = 0; g < count; ++g) joinsNext[gaps[g].after] = true;
  std::vector<Range> out;
  bool extend = false;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (extend) {
      out.back().end = ranges[i].end;
      out.back().members.insert(out.back().members.end(), ranges[i].members.begin(), ranges[i].members.end());
    } else {
      out.push_back(std::move(ranges[i]));
    }
    extend = joinsNext[i];
  }
  return out;
}

void addSlices(PlannedItem& item, const Range& range, std::span<const ReadRequest> requests) {
  const int64_t end = item.start + item.count;
  for (const std::size_t m : range.members) {
    const ReadRequest& r = requests[m];
    if (r.start >= end) break;
    const int64_t lo = std::max(r.start, item.start);
    const int64_t hi = std::min(r.start + r.size, end);
    if (lo < hi) item.slices.push_back({m, lo - r.start, lo - item.start, hi - lo});
  }
}

// Fills telegrams in address order, each as far as its item count and answer size allow; a range
// that does not fit the rest of a telegram is cut there and goes on in the next.
class Packer {
 public:
  Packer(int64_t pdu, std::span<const ReadRequest> requests)
      : pdu_(pdu), maxItems_(MaxReadItems(pdu)), requests_(requests) {}

  void add(const Range& range) {
    const int64_t unit = UnitBytes(range.area);
    for (int64_t pos = range.start; pos < range.end;) {
      int64_t room = std::min(pdu_ - answer_ - kMultiReadAnswerItemHead, maxItemData(pdu_));
      if (current().items.size() == static_cast<std::size_t>(maxItems_) || room < 2) {
        close();
        continue;
      }
      int64_t count = range.end - pos;
      if (AnswerItemBytes(range.area, count) - kMultiReadAnswerItemHead > room) {
        count = room / unit;
        count -= (count * unit) % 2;  // a cut piece ends even: no fill byte
      }
      PlannedItem item{range.area, range.dbNumber, pos, count, {}};
      addSlices(item, range, requests_);
      answer_ += AnswerItemBytes(range.area, count);
      current().items.push_back(std::move(item));
      pos += count;
    }
  }

  std::vector<PlannedTelegram> finish() {
    if (!telegrams_.empty() && telegrams_.back().items.empty()) telegrams_.pop_back();
    return std::move(telegrams_);
  }

 private:
  PlannedTelegram& current() {
    if (telegrams_.empty()) telegrams_.emplace_back();
    return telegrams_.back();
  }
  void close() {
    telegrams_.emplace_back();
    answer_ = kMultiReadAnswerHead;
  }

  int64_t pdu_;
  int64_t maxItems_;
  std::span<const ReadRequest> requests_;
  std::vector<PlannedTelegram> telegrams_;
  int64_t answer_ = kMultiReadAnswerHead;
};

}  // namespace

int64_t MaxReadItems(int64_t pdu) {
  if (pdu < kMultiReadRequestHead) return 0;
  return std::min((pdu - kMultiReadRequestHead) / kMultiReadRequestItem, kMaxItemsField);
}

bool IsCellArea(int64_t area) { return area == s7areatm || area == s7areact; }

int64_t UnitBytes(int64_t area) { return IsCellArea(area) ? 2 : 1; }

int64_t AnswerItemBytes(int64_t area, int64_t count) {
  const int64_t data = count * UnitBytes(area);
  return kMultiReadAnswerItemHead + data + data % 2;
}

ReadPlan PlanReads(std::span<const ReadRequest> requests, int64_t pdu) {
  Layout layout = layoutOf(requests, pdu);
  const std::vector<Gap> gaps = gapsBySize(layout.ranges);
  const Bound bound = bestBound(layout.ranges, gaps, pdu);
  Packer packer(pdu, requests);
  for (const Range& r : bridge(std::move(layout.ranges), gaps, bound.bridged)) packer.add(r);
  return ReadPlan{pdu, packer.finish(), std::move(layout.singles)};
}

int64_t ReadLowerBound(std::span<const ReadRequest> requests, int64_t pdu) {
  const Layout layout = layoutOf(requests, pdu);
  return bestBound(layout.ranges, gapsBySize(layout.ranges), pdu).telegrams;
}

}  // namespace s7
