// The S7 client's information and multi-variable functions against the simulated CPU, which
// answers in a real CPU's layouts: the module identification and capability lists, long block
// lists in several data units, and read results whose length unit follows their transport size.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "s7/client.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;
using s7sim::Area;

class SimService : public testing::Test {
 protected:
  void Start(s7sim::Options o) {
    sim = std::make_unique<s7sim::Server>(o);
    ASSERT_FALSE(sim->Start());
    auto h = s7::NewTCPClientHandler(sim->Address(), 0, 1);
    h->Timeout = 2s;
    ASSERT_FALSE(h->Connect());
    client = s7::NewClient(h);
  }

  std::unique_ptr<s7sim::Server> sim;
  std::shared_ptr<s7::Client> client;
};

TEST_F(SimService, OrderCodeAndCapabilitiesComeFromTheirOwnLists) {
  Start({});
  auto order = client->GetOrderCode();
  ASSERT_TRUE(order.ok()) << order.error().Text();
  EXPECT_EQ(order->Code, "6ES7 315-2EH14-0AB0 ");
  EXPECT_EQ(order->V1, 3);
  EXPECT_EQ(order->V2, 2);
  EXPECT_EQ(order->V3, 6);

  s7sim::Options fast;
  fast.identity.max_mpi_rate = 187500;
  fast.identity.max_bus_rate = 100000000;  // above 16 bits
  Start(fast);
  auto cp = client->GetCPInfo();
  ASSERT_TRUE(cp.ok()) << cp.error().Text();
  EXPECT_EQ(cp->MaxPduLength, 480);
  EXPECT_EQ(cp->MaxConnections, 16);
  EXPECT_EQ(cp->MaxMpiRate, 187500);
  EXPECT_EQ(cp->MaxBusRate, 100000000);
}

TEST_F(SimService, BlockListLongerThanOneDataUnitComesBackWhole) {
  s7sim::Options o;
  o.pdu = 240;  // 53 entries per data unit
  for (uint16_t n = 1; n <= 121; ++n) o.dbs[n] = 4;
  Start(o);
  const uint64_t before = sim->GetStats().user_data;
  testing::internal::CaptureStdout();
  auto blocks = client->PGListBlocks();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(blocks.ok()) << blocks.error().Text();
  std::vector<int64_t> all(121);
  for (int64_t n = 0; n < 121; ++n) all[static_cast<size_t>(n)] = n + 1;
  EXPECT_EQ(blocks->DBList, all);
  EXPECT_EQ(blocks->OBList, std::vector<int64_t>{1});
  EXPECT_EQ(sim->GetStats().user_data - before, 8u + 2u);  // eight lists, the DB list in three units
}

// One item of every word length, written with one multi-variable write and read back with one
// multi-variable read. The CPU reads one bit per item, so the bit item asks for one.
TEST_F(SimService, EveryWordLengthRoundTripsThroughMultiWriteAndRead) {
  s7sim::Options o;
  o.dbs = {{1, 64}, {2, 64}};
  Start(o);
  struct Case {
    const char* what;
    Area area;
    int64_t wordLen;
    uint16_t db;
    int64_t start;   // bit address, or element number for timers and counters
    int64_t amount;
    base::Bytes data;
    size_t offset;   // where the bytes land in the area's image
    base::Bytes image;
  };
  const Case cases[] = {
      {"bit", Area::kDB, s7::s7wlbit, 1, 3 * 8 + 5, 1, {0x01}, 3, {0x20}},
      {"byte", Area::kDB, s7::s7wlbyte, 1, 10 * 8, 2, {0x11, 0x22}, 10, {0x11, 0x22}},
      {"char", Area::kFlags, s7::s7wlchar, 0, 20 * 8, 2, {'O', 'K'}, 20, {'O', 'K'}},
      {"word", Area::kDB, s7::s7wlword, 1, 12 * 8, 2, {0xAB, 0xCD, 0x12, 0x34}, 12, {0xAB, 0xCD, 0x12, 0x34}},
      {"int", Area::kDB, s7::s7wlint, 1, 16 * 8, 2, {0xFF, 0xFE, 0x00, 0x02}, 16, {0xFF, 0xFE, 0x00, 0x02}},
      {"dword", Area::kInputs, s7::s7wldword, 0, 0, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"dint", Area::kOutputs, s7::s7wldint, 0, 8 * 8, 2, {9, 8, 7, 6, 5, 4, 3, 2}, 8, {9, 8, 7, 6, 5, 4, 3, 2}},
      {"real", Area::kDB, s7::s7wlreal, 2, 0, 2, {0x3F, 0xC0, 0, 0, 0xC0, 0x10, 0, 0}, 0,
       {0x3F, 0xC0, 0, 0, 0xC0, 0x10, 0, 0}},
      {"timer", Area::kTimers, s7::s7wltimer, 0, 3, 2, {0x12, 0x34, 0x56, 0x78}, 6, {0x12, 0x34, 0x56, 0x78}},
      {"counter", Area::kCounters, s7::s7wlcounter, 0, 5, 2, {0x00, 0x07, 0x00, 0x09}, 10, {0x00, 0x07, 0x00, 0x09}},
  };
  std::vector<s7::S7DataItem> writes, reads;
  for (const Case& k : cases) {
    s7::S7DataItem it;
    it.Area = static_cast<int64_t>(k.area);
    it.WordLen = k.wordLen;
    it.DBNumber = k.db;
    it.Start = k.start;
    it.Amount = k.amount;
    it.Data = k.data;
    writes.push_back(it);
    it.Data.assign(k.data.size(), 0xEE);
    reads.push_back(it);
  }
  const auto count = static_cast<int64_t>(std::size(cases));
  testing::internal::CaptureStdout();  // the write prints its request
  const base::Error written = client->AGWriteMulti(writes, count);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(written) << written.Text();
  const s7::MultiReadResult read = client->AGReadMulti(reads, count);
  ASSERT_FALSE(read.Err) << read.Err.Text();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.what);
    EXPECT_EQ(writes[i].Error, "");
    EXPECT_EQ(*sim->Read(k.area, k.db, k.offset, k.image.size()), k.image);
    EXPECT_EQ(reads[i].Error, "");
    EXPECT_EQ(reads[i].Data, k.data);
  }
}

}  // namespace
