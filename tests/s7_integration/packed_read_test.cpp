// Packed reads against the simulated CPU: every planned telegram is one the CPU accepts and
// answers, and every request gets byte for byte, error text for error text, what reading it alone
// with a single-area read gives. Whole-telegram refusals and lost connections are told apart.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "s7/client.h"
#include "s7/packed_read.h"
#include "s7/read_plan.h"
#include "tests/s7/read_layouts.h"
#include "tests/s7/read_plan_check.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;
using s7::PackedReadStatus;
using s7::ReadRequest;

constexpr std::size_t kAreaBytes = 3000;

ReadRequest Db(int64_t db, int64_t start, int64_t size) { return {s7::s7areadb, db, start, size, 0}; }
ReadRequest In(int64_t area, int64_t start, int64_t size) { return {area, 0, start, size, 0}; }

class PackedRead : public testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    s7sim::Options o;
    o.pdu = GetParam();
    o.dbs = {{1, kAreaBytes}, {2, kAreaBytes}, {3, kAreaBytes}, {4, 64}};
    o.inputs = o.outputs = o.flags = kAreaBytes;
    o.timers = o.counters = kAreaBytes / 2;
    sim = std::make_unique<s7sim::Server>(o);
    ASSERT_FALSE(sim->Start());
    base::Bytes pattern(kAreaBytes);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + i / 251 + 1);
    for (uint16_t db : {1, 2, 3}) ASSERT_FALSE(sim->Write(s7sim::Area::kDB, db, 0, pattern));
    for (auto area : {s7sim::Area::kInputs, s7sim::Area::kOutputs, s7sim::Area::kFlags, s7sim::Area::kTimers,
                      s7sim::Area::kCounters})
      ASSERT_FALSE(sim->Write(area, 0, 0, pattern));
    handler = s7::NewTCPClientHandler(sim->Address(), 0, 1);
    handler->Timeout = 2s;
    handler->RequestedPDULength = GetParam();
    ASSERT_FALSE(handler->Connect());
    c = std::make_unique<s7::client>(handler, handler);
  }

  s7::PackedReadResult Read(const std::vector<ReadRequest>& requests) {
    const auto plan = s7::PlanReads(requests, c->pduLength());
    EXPECT_EQ(s7test::CheckPlan(requests, plan), "");
    return s7::ReadPacked(*c, requests, plan);
  }

  // What a single-area read of the request gives.
  s7::RequestOutcome ReadAlone(const ReadRequest& r) {
    s7::RequestOutcome out;
    out.data.resize(static_cast<std::size_t>(std::max<int64_t>(r.size, 0)));
    base::Error err;
    switch (r.area) {
      case s7::s7areadb: err = c->AGReadDB(r.dbNumber, r.start, r.size, out.data); break;
      case s7::s7areamk: err = c->AGReadMB(r.start, r.size, out.data); break;
      case s7::s7areape: err = c->AGReadEB(r.start, r.size, out.data); break;
      case s7::s7areapa: err = c->AGReadAB(r.start, r.size, out.data); break;
      case s7::s7areatm: err = c->AGReadTM(r.start, r.size, out.data); break;
      case s7::s7areact: err = c->AGReadCT(r.start, r.size, out.data); break;
      default: ADD_FAILURE() << "no single-area read for area " << r.area;
    }
    out.error = err ? err.Text() : "";
    return out;
  }

  std::unique_ptr<s7sim::Server> sim;
  std::shared_ptr<s7::TCPClientHandler> handler;
  std::unique_ptr<s7::client> c;
};

TEST_P(PackedRead, EveryRequestGetsWhatReadingItAloneGives) {
  sim->AddReturnCode({s7sim::Area::kDB, 3, 40, 2, 0x03});  // one word refused inside a merged range
  const std::vector<ReadRequest> requests = {
      Db(1, 0, 4), Db(1, 4, 4), Db(1, 8, 2),                 // touching numbers
      Db(1, 11, 1), Db(1, 11, 1), Db(1, 11, 1),              // BOOL tags of one byte
      Db(1, 20, 22),                                         // a STRING[20] with its header
      Db(1, 30, 4),                                          // a REAL inside the string's range
      Db(1, 200, 900),                                       // longer than a telegram carries
      Db(1, 1200, 4), Db(1, 1204, 4), Db(1, 1208, 4),        // spanning telegram ends, in some plan
      Db(9, 0, 4), Db(9, 8, 2),                              // a data block that does not exist
      Db(4, 60, 2), Db(4, 62, 4), Db(4, 70, 2),              // the end of a data block, and past it
      Db(4, 56, 300),                                        // a long range running past the end
      Db(3, 36, 4), Db(3, 40, 2), Db(3, 42, 2),              // the refused word and its neighbours
      In(s7::s7areamk, 10, 1), In(s7::s7areamk, 12, 2),
      In(s7::s7areape, 0, 1), In(s7::s7areapa, 3, 2),
      In(s7::s7areatm, 5, 2), In(s7::s7areact, 3, 4),        // cells: the first byte of each
      In(s7::s7areatm, 100, 300),                            // more cells than a telegram carries
      In(s7::s7areact, kAreaBytes / 2 - 1, 2),               // past the last counter
      Db(1, (int64_t{1} << 21), 2),                          // beyond what an item can address
      Db(1, 5, 0),                                           // nothing at all
  };
  const auto packed = Read(requests);
  ASSERT_EQ(packed.status, PackedReadStatus::kOk) << packed.err.Text();
  ASSERT_EQ(packed.outcomes.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "request " << i);
    const auto alone = ReadAlone(requests[i]);
    EXPECT_EQ(packed.outcomes[i].error, alone.error);
    EXPECT_EQ(packed.outcomes[i].data, alone.data);
  }
  // The table above is meant to hold refusals of every kind; make sure it still does.
  EXPECT_EQ(packed.outcomes[12].error, "CPU : Item not available");
  EXPECT_EQ(packed.outcomes[16].error, "CPU : Address out of range");
  EXPECT_NE(packed.outcomes[19].error, "");
  EXPECT_EQ(packed.outcomes[18].error, "");
}

TEST_P(PackedRead, RandomLayoutsAreAnsweredAsTheMemoryHoldsThem) {
  std::mt19937 rng(GetParam());
  for (int round = 0; round < 20; ++round) {
    const auto requests = s7test::RandomLayout(rng, {std::uniform_int_distribution<int>(1, 300)(rng), 200, kAreaBytes});
    const auto packed = Read(requests);
    ASSERT_EQ(packed.status, PackedReadStatus::kOk) << packed.err.Text();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& r = requests[i];
      EXPECT_EQ(packed.outcomes[i].error, "") << "round " << round << " request " << i;
      const bool cells = s7::IsCellArea(r.area);
      const auto area = static_cast<s7sim::Area>(r.area);
      auto memory = sim->Read(area, static_cast<uint16_t>(r.dbNumber), static_cast<std::size_t>(r.start * (cells ? 2 : 1)),
                              static_cast<std::size_t>(r.size * (cells ? 2 : 1)));
      ASSERT_TRUE(memory.ok());
      base::Bytes expected;
      for (std::size_t k = 0; k < memory->size(); k += cells ? 2 : 1) expected.push_back((*memory)[k]);
      EXPECT_EQ(packed.outcomes[i].data, expected) << "round " << round << " request " << i;
    }
  }
}

TEST_P(PackedRead, APlcRefusingTheTelegramIsToldFromALostConnection) {
  const std::vector<ReadRequest> requests = {Db(1, 0, 4), Db(2, 0, 4)};
  const int refuse = sim->AddFault({.on = s7sim::Exchange::kRead, .answer = s7sim::Answer::kErrorCode, .error = 0x8104});
  auto refused = Read(requests);
  EXPECT_EQ(refused.status, PackedReadStatus::kMultiReadRefused);
  EXPECT_EQ(refused.err.Text(), "CPU : Function not available");
  sim->RemoveFault(refuse);

  sim->AddFault({.on = s7sim::Exchange::kRead, .answer = s7sim::Answer::kDrop});
  auto lost = Read(requests);
  EXPECT_EQ(lost.status, PackedReadStatus::kConnectionLost);
  EXPECT_EQ(lost.err.Text(), s7::kResponseDataEmpty);
  EXPECT_TRUE(lost.outcomes.empty());
}

TEST_P(PackedRead, AFullTelegramIsAcceptedAsThePlcMeasuresIt) {
  // As many items as the PDU allows, counted without TPKT and COTP: 19 at 240, where the 20-item
  // AGReadMulti counts them and refuses. One word of each data block keeps them apart.
  std::vector<ReadRequest> requests;
  for (int64_t i = 0; i < s7::MaxReadItems(c->pduLength()); ++i) requests.push_back(Db(i + 1, 0, 2));
  const auto plan = s7::PlanReads(requests, c->pduLength());
  ASSERT_EQ(plan.telegrams.size(), 1u);
  ASSERT_EQ(plan.telegrams[0].items.size(), requests.size());
  const auto packed = s7::ReadPacked(*c, requests, plan);
  EXPECT_EQ(packed.status, PackedReadStatus::kOk) << packed.err.Text();
  // And a telegram one item fuller is refused by the client before it is sent.
  std::vector<s7::S7DataItem> items(requests.size() + 1);
  for (auto& it : items) it = {s7::s7areamk, s7::s7wlbyte, 0, 0, 1, base::Bytes(1), "", false};
  EXPECT_EQ(c->readVariables(items).Err.Text(), "CPU : total data exceeds the PDU size");
}

INSTANTIATE_TEST_SUITE_P(Pdu, PackedRead, testing::Values(240, 480, 960));

}  // namespace
