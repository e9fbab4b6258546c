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

// The bound when the s smallest gaps are read along: telegrams needed by item count and by bytes,
// and the tighter of the two limits as a fraction of telegrams (lower is roomier).
struct Bound {
  int64_t telegrams = 0;
  double load = 0;
};

std::vector<Bound> boundsByBridges(const std::vector<Range>& ranges, const std::vector<Gap>& gaps, int64_t pdu) {
  std::vector<Bound> out;
  const auto k = static_cast<int64_t>(ranges.size());
  if (k == 0) return out;
  const int64_t n = MaxReadItems(pdu);
  const int64_t room = pdu - kMultiReadAnswerHead;
  int64_t bytes = 0;
  for (const Range& r : ranges) bytes += r.bytes();
  for (std::size_t s = 0;; ++s) {
    const int64_t items = k - static_cast<int64_t>(s);
    const int64_t answer = kMultiReadAnswerItemHead * items + bytes;
    out.push_back({std::max(ceilDiv(items, n), ceilDiv(answer, room)),
                   std::max(double(items) / double(n), double(answer) / double(room))});
    if (s == gaps.size()) break;
    bytes += gaps[s].bytes;
  }
  return out;
}

// Fills telegrams in address order, each as far as its item count and answer size allow; a span
// that does not fit the rest of a telegram is cut there and goes on in the next. Without requests
// it only counts, to compare choices of gaps.
class Packer {
 public:
  Packer(int64_t pdu, std::span<const ReadRequest> requests)
      : pdu_(pdu), maxItems_(MaxReadItems(pdu)), requests_(requests) {}

  // Units [start, end) of one block, which `ranges` (in address order) cover with their gaps.
  void add(int64_t start, int64_t end, std::span<const Range> ranges) {
    const int64_t area = ranges.front().area;
    const int64_t unit = UnitBytes(area);
    int64_t pos = start;
    if (extendsLast(ranges.front(), start, end)) {
      answer_ += AnswerItemBytes(area, end - last_.start) - AnswerItemBytes(area, last_.count);
      last_.count = end - last_.start;
      if (!requests_.empty()) {
        PlannedItem& item = telegrams_.back().items.back();
        item.count = last_.count;
        for (const Range& r : ranges) addSlices(item, r);
      }
      return;
    }
    while (pos < end) {
      const int64_t room = std::min(pdu_ - answer_ - kMultiReadAnswerItemHead, maxItemData(pdu_));
      if (items_ == maxItems_ || room < 2) {
        close();
        continue;
      }
      int64_t count = end - pos;
      const bool whole = AnswerItemBytes(area, count) - kMultiReadAnswerItemHead <= room;
      if (!whole) {
        count = room / unit;
        count -= (count * unit) % 2;  // a cut piece ends even: no fill byte
      }
      answer_ += AnswerItemBytes(area, count);
      ++items_;
      last_ = {area, ranges.front().dbNumber, pos, count, whole};
      if (!requests_.empty()) {
        PlannedItem item{area, ranges.front().dbNumber, pos, count, {}};
        for (const Range& r : ranges) addSlices(item, r);
        if (telegrams_.empty()) telegrams_.emplace_back();
        telegrams_.back().items.push_back(std::move(item));
      }
      pos += count;
    }
  }

  int64_t telegramCount() const { return items_ > 0 ? closed_ + 1 : closed_; }
  std::vector<PlannedTelegram> finish() { return std::move(telegrams_); }

 private:
  // Whether the telegram's last item should run on over the gap to take [start, end) too: when it
  // fits, and the gap costs less than a new item would, an item slot being worth the bytes still
  // free per slot still free (all of them for the last slot). So the gaps a telegram reads along
  // follow from how full it is.
  bool extendsLast(const Range& next, int64_t start, int64_t end) const {
    if (!last_.open || last_.area != next.area || last_.dbNumber != next.dbNumber || start < last_.start + last_.count)
      return false;
    const int64_t count = end - last_.start;
    const int64_t growth = AnswerItemBytes(next.area, count) - AnswerItemBytes(next.area, last_.count);
    if (count * UnitBytes(next.area) > maxItemData(pdu_) || answer_ + growth > pdu_) return false;
    if (items_ == maxItems_) return true;
    const int64_t gap = (start - last_.start - last_.count) * UnitBytes(next.area);
    return gap < kMultiReadAnswerItemHead + (pdu_ - answer_) / (maxItems_ - items_);
  }

  void close() {
    last_.open = false;
    ++closed_;
    items_ = 0;
    answer_ = kMultiReadAnswerHead;
    if (!requests_.empty()) telegrams_.emplace_back();
  }

  void addSlices(PlannedItem& item, const Range& range) const {
    const int64_t end = item.start + item.count;
    if (range.end <= item.start || range.start >= end) return;
    for (const std::size_t m : range.members) {
      const ReadRequest& r = requests_[m];
      if (r.start >= end) break;
      const int64_t lo = std::max(r.start, item.start);
      const int64_t hi = std::min(r.start + r.size, end);
      if (lo < hi) item.slices.push_back({m, lo - r.start, lo - item.start, hi - lo});
    }
  }

  int64_t pdu_;
  int64_t maxItems_;
  std::span<const ReadRequest> requests_;
  std::vector<PlannedTelegram> telegrams_;
  int64_t answer_ = kMultiReadAnswerHead;
  int64_t items_ = 0;
  int64_t closed_ = 0;
  struct {
    int64_t area = 0, dbNumber = 0, start = 0, count = 0;
    bool open = false;  // whole and in the current telegram: it may still grow
  } last_;
};

// Packs the ranges with the `bridged` smallest gaps read along: a bridged range runs on into the
// next one.
void pack(Packer& packer, std::span<const Range> ranges, const std::vector<Gap>& gaps, std::size_t bridged) {
  std::vector<bool> joinsNext(ranges.size(), false);
  for (std::size_t g = 0; g < bridged; ++g) joinsNext[gaps[g].after] = true;
  for (std::size_t first = 0; first < ranges.size();) {
    std::size_t last = first;
    while (joinsNext[last]) ++last;
    packer.add(ranges[first].start, ranges[last].end, ranges.subspan(first, last - first + 1));
    first = last + 1;
  }
}

// How many gaps to read along. The bound alone is not the answer: it treats the telegrams' item
// slots and bytes as one pool, while a real packing fills telegram after telegram and also pays
// for cut pieces and fill bytes. So every choice is judged by a counting pass of the packing: an
// even sample over all choices first, then every choice near the best of the sample.
std::size_t chooseBridges(const std::vector<Range>& ranges, const std::vector<Gap>& gaps, int64_t pdu) {
  constexpr std::size_t kSamples = 48;
  const std::vector<Bound> bounds = boundsByBridges(ranges, gaps, pdu);
  std::size_t best = 0;
  std::pair<int64_t, double> bestKey{std::numeric_limits<int64_t>::max(), 0};
  const auto tryBridges = [&](std::size_t s) {
    Packer counter(pdu, {});
    pack(counter, ranges, gaps, s);
    const std::pair<int64_t, double> key{counter.telegramCount(), bounds[s].load};
    if (key < bestKey) {
      bestKey = key;
      best = s;
    }
  };
  const std::size_t choices = bounds.size();
  const std::size_t step = std::max<std::size_t>(1, choices / kSamples);
  for (std::size_t s = 0; s < choices; s += step) tryBridges(s);
  const std::size_t sampled = best;
  for (std::size_t s = sampled > step ? sampled - step : 0; s < std::min(choices, sampled + step); ++s) tryBridges(s);
  return best;
}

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
  ReadPlan plan{pdu, {}, std::move(layout.singles)};
  if (layout.ranges.empty()) return plan;
  const std::vector<Gap> gaps = gapsBySize(layout.ranges);
  Packer packer(pdu, requests);
  pack(packer, layout.ranges, gaps, chooseBridges(layout.ranges, gaps, pdu));
  plan.telegrams = packer.finish();
  return plan;
}

int64_t ReadLowerBound(std::span<const ReadRequest> requests, int64_t pdu) {
  const Layout layout = layoutOf(requests, pdu);
  int64_t lowest = 0;
  for (const Bound& b : boundsByBridges(layout.ranges, gapsBySize(layout.ranges), pdu))
    lowest = lowest ? std::min(lowest, b.telegrams) : b.telegrams;
  return lowest;
}

}  // namespace s7
