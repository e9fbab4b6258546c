#include "s7/read_plan.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <queue>
#include <tuple>

#include "s7/address.h"
#include "s7/client.h"

namespace s7 {
namespace {

// An item's count travels in 16 bits and its answer length in bits, also in 16 bits; an item's
// address in 24 bits (a bit address for byte areas). The telegram's item count is one byte.
constexpr int64_t kMaxItemBytes = 8190;
constexpr int64_t kMaxItemsField = 255;
constexpr int64_t kAddressLimit = int64_t{1} << 24;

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

// The bound for each number s of smallest gaps read along: telegrams needed by item count and by
// bytes, whichever is more.
std::vector<int64_t> boundsByBridges(const std::vector<Range>& ranges, const std::vector<Gap>& gaps, int64_t pdu) {
  std::vector<int64_t> out;
  const auto k = static_cast<int64_t>(ranges.size());
  if (k == 0) return out;
  const int64_t n = MaxReadItems(pdu);
  const int64_t room = pdu - kMultiReadAnswerHead;
  int64_t bytes = 0;
  for (const Range& r : ranges) bytes += r.bytes();
  for (std::size_t s = 0;; ++s) {
    const int64_t items = k - static_cast<int64_t>(s);
    out.push_back(std::max(ceilDiv(items, n), ceilDiv(kMultiReadAnswerItemHead * items + bytes, room)));
    if (s == gaps.size()) break;
    bytes += gaps[s].bytes;
  }
  return out;
}

// Answer bytes a telegram has for its items: the PDU less the answer's head, and no more than the
// largest item's worth.
int64_t answerRoom(int64_t pdu) {
  return std::min(pdu, kMaxItemBytes + kMultiReadAnswerHead + kMultiReadAnswerItemHead) - kMultiReadAnswerHead;
}

// Adds to an item the slices of the range's requests it reads.
void addSlices(PlannedItem& item, const Range& range, std::span<const ReadRequest> requests) {
  const int64_t end = item.start + item.count;
  for (const std::size_t m : range.members) {
    const ReadRequest& req = requests[m];
    if (req.start >= end) break;
    const int64_t lo = std::max(req.start, item.start);
    const int64_t hi = std::min(req.start + req.size, end);
    if (lo < hi) item.slices.push_back({m, lo - req.start, lo - item.start, hi - lo});
  }
}

// Where packing stands: `offset` units into range `range`.
struct Cursor {
  std::size_t range = 0;
  int64_t offset = 0;
};

// Fills telegrams one after the other in address order, each so that it reaches as far into the
// layout as its item count and answer size allow. What is left after a telegram that reaches
// further is never harder to pack, so this takes the fewest telegrams any packing in address order
// can take. Within a telegram, which gaps to read along is chosen exactly: an item slot and its head
// are weighed against the gap's bytes, fill bytes of odd items included. The range where a telegram
// is full is cut there and goes on in the next.
class Packer {
 public:
  Packer(std::span<const Range> ranges, std::span<const ReadRequest> requests, int64_t pdu)
      : ranges_(ranges),
        requests_(requests),
        maxItems_(MaxReadItems(pdu)),
        room_(answerRoom(pdu)) {}

  std::vector<PlannedTelegram> packAll() {
    std::vector<PlannedTelegram> telegrams;
    for (Cursor at; at.range < ranges_.size();) telegrams.push_back(packOne(at));
    return telegrams;
  }

 private:
  static constexpr int64_t kUnreachable = std::numeric_limits<int64_t>::max() / 4;

  // The cheapest way to have taken the ranges so far whole, by items used and the parity of the
  // last item's bytes (an odd item costs a fill byte once it is closed): answer bytes spent, fill of
  // the last item not yet counted, and how it was reached.
  struct State {
    int64_t cost = kUnreachable;
    int64_t fromItems = 0;
    int fromParity = 0;
    bool bridged = false;  // the range ran on from the previous one over the gap
  };
  using Step = std::vector<State>;  // by items * 2 + parity

  // Where a telegram stops inside a range: `units` of it, after the state `items`/`parity` of the
  // step before.
  struct Cut {
    int64_t units = 0;
    int64_t cost = kUnreachable;
    int64_t items = 0;
    int parity = 0;
    bool bridged = false;
  };

  // Where packings reach equally far, the one with the fewest bytes on the wire both ways: an item
  // costs its address in the request as well as its head in the answer.
  static int64_t telegramBytes(int64_t answerBytes, int64_t items) {
    return answerBytes >= kUnreachable ? kUnreachable : answerBytes + kMultiReadRequestItem * items;
  }

  std::size_t slot(int64_t items, int parity) const { return static_cast<std::size_t>(items * 2 + parity); }

  int64_t pieceStart(std::size_t r, const Cursor& at) const {
    return ranges_[r].start + (r == at.range ? at.offset : 0);
  }

  // Bytes of the gap before range r, or -1 where r cannot run on from the range before it.
  int64_t gapBefore(std::size_t r, const Cursor& at) const {
    if (r == at.range || !ranges_[r - 1].sameBlock(ranges_[r])) return -1;
    return (ranges_[r].start - ranges_[r - 1].end) * UnitBytes(ranges_[r].area);
  }

  // The most units of a piece (up to `units`) that fit `avail` bytes after `parity`, fill included.
  static int64_t unitsThatFit(int64_t avail, int64_t unit, int parity, int64_t units) {
    if (avail <= 0) return 0;
    int64_t c = std::min(units, avail / unit);
    if ((parity + c * unit) % 2 != 0 && c * unit + 1 > avail) --c;
    return c;
  }

  // Takes range r whole after `before`; returns whether any state fits.
  bool takeWhole(const Step& before, std::size_t r, const Cursor& at, Step& after) const {
    const int64_t bytes = (ranges_[r].end - pieceStart(r, at)) * UnitBytes(ranges_[r].area);
    const int64_t gap = gapBefore(r, at);
    after.assign(before.size(), State{});
    bool any = false;
    const auto offer = [&](int64_t items, int parity, State s) {
      if (s.cost + parity > room_) return;
      State& best = after[slot(items, parity)];
      if (s.cost < best.cost) best = s, any = true;
    };
    for (int64_t items = 0; items <= maxItems_; ++items) {
      for (int parity = 0; parity < 2; ++parity) {
        const int64_t cost = before[slot(items, parity)].cost;
        if (cost >= kUnreachable) continue;
        if (gap >= 0 && items > 0)
          offer(items, static_cast<int>((parity + gap + bytes) % 2), {cost + gap + bytes, items, parity, true});
        if (items < maxItems_)
          offer(items + 1, static_cast<int>(bytes % 2),
                {cost + parity + kMultiReadAnswerItemHead + bytes, items, parity, false});
      }
    }
    return any;
  }

  // The longest piece of range r a telegram in state `before` still takes.
  Cut longestCut(const Step& before, std::size_t r, const Cursor& at) const {
    const int64_t unit = UnitBytes(ranges_[r].area);
    const int64_t units = ranges_[r].end - pieceStart(r, at);
    const int64_t gap = gapBefore(r, at);
    Cut best;
    const auto offer = [&](Cut c) {
      if (c.units > best.units ||
          (c.units == best.units && telegramBytes(c.cost, c.items) < telegramBytes(best.cost, best.items)))
        best = c;
    };
    for (int64_t items = 0; items <= maxItems_; ++items) {
      for (int parity = 0; parity < 2; ++parity) {
        const int64_t cost = before[slot(items, parity)].cost;
        if (cost >= kUnreachable) continue;
        if (gap >= 0 && items > 0) {
          const int64_t avail = room_ - cost - gap;
          offer({unitsThatFit(avail, unit, static_cast<int>((parity + gap) % 2), units), cost, items, parity, true});
        }
        if (items < maxItems_) {
          const int64_t avail = room_ - cost - parity - kMultiReadAnswerItemHead;
          offer({unitsThatFit(avail, unit, 0, units), cost, items, parity, false});
        }
      }
    }
    return best;
  }

  PlannedTelegram packOne(Cursor& at) {
    stepAt(0).assign(slot(maxItems_ + 1, 0), State{});
    steps_[0][slot(0, 0)].cost = 0;  // the empty telegram
    std::size_t used = 1;
    std::size_t r = at.range;
    while (r < ranges_.size()) {
      Step& next = stepAt(used);  // made first: it may move the steps
      if (!takeWhole(steps_[used - 1], r, at, next)) break;
      ++used;
      ++r;
    }
    const Step& last = steps_[used - 1];
    // The whole ranges taken, each starting an item or running on; and a cut piece of range r.
    std::vector<bool> runsOn(r - at.range);
    Cut cut = r < ranges_.size() ? longestCut(last, r, at) : Cut{};
    int64_t items = cut.items;
    int parity = cut.parity;
    if (cut.units == 0) {
      int64_t cheapest = kUnreachable;
      for (int64_t i = 0; i <= maxItems_; ++i)
        for (int p = 0; p < 2; ++p)
          if (const int64_t c = telegramBytes(last[slot(i, p)].cost + p, i); c < cheapest)
            cheapest = c, items = i, parity = p;
    }
    for (std::size_t s = used - 1; s > 0; --s) {
      const State& state = steps_[s][slot(items, parity)];
      runsOn[s - 1] = state.bridged;
      items = state.fromItems;
      parity = state.fromParity;
    }

    PlannedTelegram telegram;
    for (std::size_t i = at.range; i < r; ++i) {
      if (runsOn[i - at.range]) extendLast(telegram, ranges_[i].end, i);
      else startItem(telegram, i, at, ranges_[i].end);
    }
    if (cut.units > 0) {
      const int64_t end = pieceStart(r, at) + cut.units;
      if (cut.bridged) extendLast(telegram, end, r);
      else startItem(telegram, r, at, end);
      at = {r, end - ranges_[r].start};
    } else {
      at = {r, 0};
    }
    return telegram;
  }

  // The step tables are kept from one telegram to the next, so that a plan of many telegrams
  // allocates them once.
  Step& stepAt(std::size_t i) {
    if (steps_.size() <= i) steps_.resize(i + 1);
    return steps_[i];
  }

  void startItem(PlannedTelegram& telegram, std::size_t r, const Cursor& at, int64_t end) const {
    const int64_t start = pieceStart(r, at);
    telegram.items.push_back({ranges_[r].area, ranges_[r].dbNumber, start, end - start, {}});
    addSlices(telegram.items.back(), ranges_[r], requests_);
  }

  void extendLast(PlannedTelegram& telegram, int64_t end, std::size_t r) const {
    PlannedItem& item = telegram.items.back();
    item.count = end - item.start;
    addSlices(item, ranges_[r], requests_);
  }

  std::span<const Range> ranges_;
  std::span<const ReadRequest> requests_;
  int64_t maxItems_;
  int64_t room_;
  std::vector<Step> steps_;
};

// Packs across the whole layout instead: reads the s smallest gaps along, the same s everywhere, and
// deals the items out over a given number of telegrams, largest first, each to the telegram with the
// most bytes left, cutting an item only where no telegram takes it whole. This wins where the
// layout alternates between stretches whose telegrams would run out of item slots and stretches
// whose telegrams would run out of bytes, which address order cannot mix.
class SpreadPacker {
 public:
  SpreadPacker(std::span<const Range> ranges, std::span<const ReadRequest> requests, int64_t pdu)
      : ranges_(ranges), requests_(requests), maxItems_(MaxReadItems(pdu)), room_(answerRoom(pdu)) {}

  // Telegrams fewer than `limit`, or none when this way finds no such packing. Every number of
  // gaps is tried on a sample first, then near the best of the sample.
  std::vector<PlannedTelegram> packUnder(const std::vector<Gap>& gaps, std::size_t limit) const {
    constexpr std::size_t kSamples = 48;
    const std::size_t choices = gaps.size() + 1;
    std::size_t best = choices, fewest = limit;
    // Fewer telegrams never make dealing easier, so the fewest that work are searched by halving.
    const auto tryBridges = [&](std::size_t s) {
      const std::vector<Run> runs = runsWith(gaps, s);
      std::size_t lo = atLeast(runs), hi = fewest;  // hi: known to work, or the limit
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (deal(runs, mid, nullptr)) hi = mid;
        else lo = mid + 1;
      }
      if (hi < fewest) fewest = hi, best = s;
    };
    const std::size_t step = std::max<std::size_t>(1, choices / kSamples);
    for (std::size_t s = 0; s < choices; s += step) tryBridges(s);
    if (best == choices) return {};
    const std::size_t sampled = best;
    for (std::size_t s = sampled > step ? sampled - step : 0; s < std::min(choices, sampled + step); ++s) tryBridges(s);
    std::vector<PlannedTelegram> telegrams;
    deal(runsWith(gaps, best), fewest, &telegrams);
    std::erase_if(telegrams, [](const PlannedTelegram& t) { return t.items.empty(); });
    return telegrams;
  }

 private:
  // Ranges first..last read as one item (or cut into several), largest first.
  struct Run {
    std::size_t first = 0, last = 0;
    int64_t units = 0;
  };

  std::vector<Run> runsWith(const std::vector<Gap>& gaps, std::size_t bridged) const {
    std::vector<bool> joinsNext(ranges_.size(), false);
    for (std::size_t g = 0; g < bridged; ++g) joinsNext[gaps[g].after] = true;
    std::vector<Run> runs;
    for (std::size_t first = 0; first < ranges_.size();) {
      std::size_t last = first;
      while (joinsNext[last]) ++last;
      runs.push_back({first, last, ranges_[last].end - ranges_[first].start});
      first = last + 1;
    }
    std::stable_sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return bytesOf(a) > bytesOf(b); });
    return runs;
  }

  int64_t bytesOf(const Run& run) const { return run.units * UnitBytes(ranges_[run.first].area); }

  // Fewer telegrams than this cannot carry the runs' item heads and bytes.
  std::size_t atLeast(const std::vector<Run>& runs) const {
    int64_t answer = 0;
    for (const Run& r : runs) answer += AnswerItemBytes(ranges_[r.first].area, r.units);
    const auto items = static_cast<int64_t>(runs.size());
    return static_cast<std::size_t>(std::max((items + maxItems_ - 1) / maxItems_, (answer + room_ - 1) / room_));
  }

  // Whether the runs fit `count` telegrams; makes them where `out` is given.
  bool deal(const std::vector<Run>& runs, std::size_t count, std::vector<PlannedTelegram>* out) const {
    struct Open {
      int64_t room, slots;
      std::size_t index;
      bool operator<(const Open& o) const { return room < o.room; }
    };
    std::priority_queue<Open> open;
    for (std::size_t i = 0; i < count; ++i) open.push({room_, maxItems_, i});
    if (out) out->assign(count, PlannedTelegram{});
    for (const Run& run : runs) {
      const Range& head = ranges_[run.first];
      const int64_t unit = UnitBytes(head.area);
      for (int64_t pos = head.start, end = head.start + run.units; pos < end;) {
        if (open.empty()) return false;
        Open t = open.top();
        open.pop();
        const int64_t avail = t.room - kMultiReadAnswerItemHead;
        int64_t take = std::min(end - pos, avail / unit);
        if ((take * unit) % 2 != 0 && take * unit + 1 > avail) --take;
        if (take <= 0) return false;  // the roomiest telegram has no room: none has
        t.room -= AnswerItemBytes(head.area, take);
        if (--t.slots > 0) open.push(t);
        if (out) {
          PlannedItem item{head.area, head.dbNumber, pos, take, {}};
          for (std::size_t r = run.first; r <= run.last; ++r) addSlices(item, ranges_[r], requests_);
          (*out)[t.index].items.push_back(std::move(item));
        }
        pos += take;
      }
    }
    return true;
  }

  std::span<const Range> ranges_;
  std::span<const ReadRequest> requests_;
  int64_t maxItems_;
  int64_t room_;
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
  ReadPlan plan{pdu, {}, std::move(layout.singles)};
  if (layout.ranges.empty()) return plan;
  // In address order unless spreading items across the layout takes fewer telegrams.
  plan.telegrams = Packer(layout.ranges, requests, pdu).packAll();
  // Spreading costs a few packings per choice of gaps, each growing with the telegrams; it is tried
  // for plans up to this size (thousands of tags even at PDU 240), so that planning stays quick.
  constexpr std::size_t kMostTelegramsToSpread = 256;
  if (plan.telegrams.size() > kMostTelegramsToSpread) return plan;
  std::vector<PlannedTelegram> spread =
      SpreadPacker(layout.ranges, requests, pdu).packUnder(gapsBySize(layout.ranges), plan.telegrams.size());
  if (!spread.empty()) plan.telegrams = std::move(spread);
  return plan;
}

int64_t ReadLowerBound(std::span<const ReadRequest> requests, int64_t pdu) {
  const Layout layout = layoutOf(requests, pdu);
  int64_t lowest = 0;
  for (const int64_t b : boundsByBridges(layout.ranges, gapsBySize(layout.ranges), pdu))
    lowest = lowest ? std::min(lowest, b) : b;
  return lowest;
}

}  // namespace s7
