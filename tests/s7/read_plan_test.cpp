// The read planner on its own: the budget at each PDU, how ranges are merged, bridged and split,
// what is left to single-area reads, the lower bound, and the invariants over random layouts.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "s7/client.h"
#include "s7/read_plan.h"
#include "tests/s7/read_layouts.h"
#include "tests/s7/read_plan_check.h"

namespace {

using s7::ReadRequest;

ReadRequest Db(int64_t db, int64_t start, int64_t size) { return {s7::s7areadb, db, start, size, 0}; }
ReadRequest In(int64_t area, int64_t start, int64_t size) { return {area, 0, start, size, 0}; }

// Items per telegram, and the units of each item in plan order.
struct Shape {
  std::vector<std::size_t> itemsPerTelegram;
  std::vector<int64_t> itemCounts;
  bool operator==(const Shape&) const = default;
};

Shape ShapeOf(const s7::ReadPlan& plan) {
  Shape s;
  for (const auto& t : plan.telegrams) {
    s.itemsPerTelegram.push_back(t.items.size());
    for (const auto& item : t.items) s.itemCounts.push_back(item.count);
  }
  return s;
}

std::vector<ReadRequest> DistinctBlocks(int n) {
  std::vector<ReadRequest> out;
  for (int i = 0; i < n; ++i) out.push_back(Db(i + 1, 0, 2));
  return out;
}

TEST(ReadPlan, ItemLimitFollowsThePdu) {
  EXPECT_EQ(s7::MaxReadItems(240), 19);
  EXPECT_EQ(s7::MaxReadItems(480), 39);
  EXPECT_EQ(s7::MaxReadItems(960), 79);
}

TEST(ReadPlan, RangesAreMergedBridgedAndSplitToTheBudget) {
  struct Case {
    const char* why;
    std::vector<ReadRequest> requests;
    int64_t pdu;
    Shape shape;
  };
  const Case cases[] = {
      {"touching ranges become one item", {Db(1, 0, 4), Db(1, 4, 4), Db(1, 8, 2)}, 480, {{1}, {10}}},
      {"BOOL tags of one byte share it", {Db(1, 3, 1), Db(1, 3, 1), Db(1, 3, 1)}, 480, {{1}, {1}}},
      {"a small gap is read along", {Db(1, 0, 4), Db(1, 10, 4)}, 480, {{1}, {14}}},
      {"a gap larger than an item is not, while there is room for items", {Db(1, 0, 4), Db(1, 300, 4)}, 480,
       {{2}, {4, 4}}},
      {"data blocks and areas never merge", {Db(1, 0, 4), Db(2, 4, 4), In(s7::s7areamk, 8, 4)}, 480,
       {{3}, {4, 4, 4}}},
      // 480 - 14 - 4 = 462 data bytes per item, as a single-area read splits.
      {"a range larger than a telegram is split", {Db(1, 0, 1000)}, 480, {{1, 1, 1}, {462, 462, 76}}},
      {"timers are counted in two-byte cells", {In(s7::s7areatm, 0, 300)}, 480, {{1, 1}, {231, 69}}},
      // The first range leaves 462 - 4 - 301 - 1 = 156 bytes, so the second is cut there, evenly.
      {"a range goes on where the last one ended", {Db(1, 0, 301), Db(2, 0, 300)}, 480,
       {{2, 1}, {301, 156, 144}}},
      {"the item count fills telegrams at 480", DistinctBlocks(40), 480, {{39, 1}, std::vector<int64_t>(40, 2)}},
      {"and at 240", DistinctBlocks(40), 240, {{19, 19, 2}, std::vector<int64_t>(40, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto plan = s7::PlanReads(c.requests, c.pdu);
    EXPECT_EQ(s7test::CheckPlan(c.requests, plan), "");
    EXPECT_EQ(ShapeOf(plan), c.shape);
    EXPECT_TRUE(plan.singles.empty());
  }
}

TEST(ReadPlan, WhatNoItemCanExpressIsLeftToSingleReads) {
  const std::vector<ReadRequest> requests = {
      Db(1, 0, 4),
      In(0x42, 0, 2),                     // not an area
      Db(1, 8, 0),                        // nothing to read
      Db(1, 8, -3),                       // a negative amount
      Db(1, -1, 2),                       // before the start
      Db(70000, 0, 2),                    // a data block number past 16 bits
      Db(1, (int64_t{1} << 21) - 1, 2),   // its bit address passes 24 bits
      In(s7::s7areatm, (int64_t{1} << 24) - 1, 1),  // the last timer an item can name
  };
  const auto plan = s7::PlanReads(requests, 480);
  EXPECT_EQ(s7test::CheckPlan(requests, plan), "");
  EXPECT_EQ(plan.singles, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(s7::ReadLowerBound(requests, 480), 1);
}

TEST(ReadPlan, APduWithoutRoomForAnItemLeavesEverythingToSingleReads) {
  const std::vector<ReadRequest> requests = {Db(1, 0, 4), In(s7::s7areamk, 0, 1)};
  for (const int64_t pdu : {-1, 0, 19, 23}) {
    const auto plan = s7::PlanReads(requests, pdu);
    EXPECT_TRUE(plan.telegrams.empty()) << pdu;
    EXPECT_EQ(plan.singles.size(), 2u) << pdu;
  }
}

TEST(ReadPlan, LowerBoundWeighsItemsAgainstBytes) {
  std::vector<ReadRequest> spaced;  // 100 words, each 2 bytes after the last
  for (int i = 0; i < 100; ++i) spaced.push_back(Db(1, 4 * i, 2));
  struct Case {
    const char* why;
    std::vector<ReadRequest> requests;
    int64_t pdu;
    int64_t bound;
  };
  const Case cases[] = {
      {"nothing to read", {}, 480, 0},
      {"one range, by bytes: (4 + 1000) / 466", {Db(1, 0, 1000)}, 480, 3},
      {"separate blocks, by items: 80 / 39", DistinctBlocks(80), 480, 3},
      // Reading every gap along: one range of 398 bytes, (4 + 398) / 226.
      {"bridging all gaps beats 100 items", spaced, 240, 2},
      {"touching ranges count once", {Db(1, 0, 4), Db(1, 4, 4), Db(1, 2, 4)}, 240, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(s7::ReadLowerBound(c.requests, c.pdu), c.bound);
    const auto plan = s7::PlanReads(c.requests, c.pdu);
    EXPECT_LE(static_cast<int64_t>(plan.telegrams.size()), c.bound + 1);
  }
}

TEST(ReadPlan, DeviceLayoutsComeWithinOneTelegramOfTheBound) {
  const std::vector<ReadRequest> dense = s7test::DenseHmiLayout(), sparse = s7test::SparseLayout(),
                                 reals = s7test::ContiguousRealsLayout();
  struct Case {
    const std::vector<ReadRequest>* requests;
    int64_t pdu;
    int64_t slack;
  };
  const Case cases[] = {
      {&dense, 240, 1}, {&dense, 480, 1}, {&dense, 960, 1}, {&reals, 240, 1}, {&reals, 480, 1}, {&reals, 960, 1},
      // At 240 address order alone takes 44: its telegrams run out of item slots in some stretches
      // and of bytes in others; spreading items across the layout mixes them.
      {&sparse, 240, 1}, {&sparse, 480, 1}, {&sparse, 960, 1},
  };
  for (const auto& c : cases) {
    const auto plan = s7::PlanReads(*c.requests, c.pdu);
    ASSERT_EQ(s7test::CheckPlan(*c.requests, plan), "");
    EXPECT_LE(static_cast<int64_t>(plan.telegrams.size()), s7::ReadLowerBound(*c.requests, c.pdu) + c.slack)
        << c.requests->size() << " requests at PDU " << c.pdu;
  }
}

// Random layouts are heavier than devices: a sixth of their tags are long strings or arrays, so
// many ranges are cut at telegram ends, and every cut and odd item costs answer bytes the bound
// does not count. One more telegram is allowed for that.
TEST(ReadPlan, RandomLayoutsKeepEveryInvariantAndComeCloseToTheBound) {
  std::mt19937 rng(14);
  for (int round = 0; round < 300; ++round) {
    const int64_t pdu = std::array<int64_t, 4>{240, 480, 960, 333}[round % 4];
    const s7test::LayoutShape shape{std::uniform_int_distribution<int>(1, 400)(rng), round % 3 ? 200 : 10, 3000};
    const auto requests = s7test::RandomLayout(rng, shape);
    const auto plan = s7::PlanReads(requests, pdu);
    ASSERT_EQ(s7test::CheckPlan(requests, plan), "") << "round " << round;
    EXPECT_TRUE(plan.singles.empty());
    const auto telegrams = static_cast<int64_t>(plan.telegrams.size());
    EXPECT_GE(telegrams, s7::ReadLowerBound(requests, pdu));
    EXPECT_LE(telegrams, s7::ReadLowerBound(requests, pdu) + 1)
        << "round " << round << ", pdu " << pdu << ", " << requests.size() << " requests";
  }
}

}  // namespace
