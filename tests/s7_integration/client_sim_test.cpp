// The S7 client against the simulated CPU on loopback: connection set-up, every area, chunking,
// multi-variable telegrams, the service functions and the texts of each injected fault.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "s7/client.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;
using s7sim::Answer;
using s7sim::Area;
using s7sim::Exchange;

// Byte i is i * 13 + seed modulo 256, so with seed 1 byte 20 is 261 - 256 = 5. The sequence
// repeats only after 256 bytes, so a chunk stored at the wrong offset shows up unless it is off by
// a multiple of 256.
base::Bytes Pattern(size_t n, uint8_t seed = 1) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

class Sim : public testing::Test {
 protected:
  // SetUp calls this with the defaults, and a test may call it again with options of its own
  // before it connects; the new server then replaces the old one. emplace leaves a block the
  // caller has already put in as it is. A failed ASSERT here returns from Start only, not from the
  // test that called it.
  void Start(s7sim::Options o = {}) {
    o.dbs.emplace(1, 2000);
    o.dbs.emplace(2, 64);
    sim = std::make_unique<s7sim::Server>(o);
    ASSERT_FALSE(sim->Start());
  }
  void SetUp() override { Start(); }

  // A connected handler and its client; fails the test when the set-up fails.
  std::shared_ptr<s7::TCPClientHandler> Connect(int64_t rack = 0, int64_t slot = 1,
                                                int64_t pdu = s7::kRequestedPduLength) {
    auto h = s7::NewTCPClientHandler(sim->Address(), rack, slot);
    h->Timeout = 2s;
    h->RequestedPDULength = pdu;
    // The result is checked with EXPECT because ASSERT needs a function returning void.
    const base::Error err = h->Connect();
    EXPECT_FALSE(err) << err.Text();
    // Replaces the shared client too, so calling Connect() again is all a test needs to move its
    // later reads and writes to a new connection.
    client = s7::NewClient(h);
    return h;
  }

  std::unique_ptr<s7sim::Server> sim;
  std::shared_ptr<s7::Client> client;
};

// Reads the raw telegrams the simulator received. The remote TSAP is 01 followed by rack * 32 +
// slot, here 32 + 3 = 0x23, and the local one is 01 00. In the setup telegram, bytes 23 and 24
// hold the requested PDU size, 0x01E0 = 480.
TEST_F(Sim, ConnectSendsRackAndSlotTsaps) {
  auto h = Connect(1, 3);
  const auto requests = sim->Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0][16], 0x01);
  EXPECT_EQ(requests[0][17], 0x00);
  EXPECT_EQ(requests[0][20], 0x01);
  EXPECT_EQ(requests[0][21], 0x23);
  EXPECT_EQ(requests[1][23], 0x01);
  EXPECT_EQ(requests[1][24], 0xE0);
  EXPECT_EQ(h->PDULength.load(), 480);
}

struct PduCase {
  uint16_t cpu;     // the CPU's own PDU size
  int64_t asked;    // what the client asks for
  int64_t granted;  // the smaller of the two
  uint64_t telegrams;  // read telegrams for 1000 bytes
};

// The empty SetUp keeps the default simulator from starting, as the CPU's PDU size has to be known
// before Start; the test body starts it from its parameter.
class SimPdu : public Sim, public testing::WithParamInterface<PduCase> {
  void SetUp() override {}
};

TEST_P(SimPdu, NegotiatedPduSizesEveryRead) {
  const PduCase k = GetParam();
  s7sim::Options o;
  o.pdu = k.cpu;
  Start(o);
  auto h = Connect(0, 1, k.asked);
  EXPECT_EQ(h->PDULength.load(), k.granted);
  const base::Bytes image = Pattern(1000);
  ASSERT_FALSE(sim->Write(Area::kDB, 1, 100, image));
  // Counts are taken as differences, so reads from the connection set-up or earlier steps can't
  // shift them. At PDU 240, 1000 bytes are four full telegrams of 222 (888 bytes) and a fifth with
  // the last 112.
  const uint64_t before = sim->GetStats().reads;
  base::Bytes buf(1000);
  ASSERT_FALSE(client->AGReadDB(1, 100, 1000, buf));
  EXPECT_EQ(buf, image);
  EXPECT_EQ(sim->GetStats().reads - before, k.telegrams);

  const base::Bytes data = Pattern(1000, 7);
  const uint64_t writesBefore = sim->GetStats().writes;
  ASSERT_FALSE(client->AGWriteDB(1, 500, 1000, data));
  EXPECT_EQ(*sim->Read(Area::kDB, 1, 500, 1000), data);
  // Only a lower bound: a write request carries both the address and the data in one PDU, so its
  // chunks may be smaller than those of a read.
  EXPECT_GE(sim->GetStats().writes - writesBefore, k.telegrams);
}

// A read telegram carries PDU - 18 bytes: 222 at 240, 462 at 480, 942 at 960.
INSTANTIATE_TEST_SUITE_P(Pdu, SimPdu,
                         testing::Values(PduCase{240, 480, 240, 5}, PduCase{480, 480, 480, 3}, PduCase{960, 480, 480, 3},
                                         PduCase{960, 960, 960, 2}, PduCase{480, 960, 480, 3},
                                         PduCase{960, 240, 240, 5}));

TEST_F(Sim, EveryAreaReadsAndWrites) {
  Connect();
  // Pointers to members let one loop run the same steps for the three areas. They are called
  // through client.get() because shared_ptr has no ->* operator.
  struct Case {
    Area area;
    base::Error (s7::Client::*write)(int64_t, int64_t, std::span<const uint8_t>);
    base::Error (s7::Client::*read)(int64_t, int64_t, std::span<uint8_t>);
  };
  const Case cases[] = {
      {Area::kFlags, &s7::Client::AGWriteMB, &s7::Client::AGReadMB},
      {Area::kInputs, &s7::Client::AGWriteEB, &s7::Client::AGReadEB},
      {Area::kOutputs, &s7::Client::AGWriteAB, &s7::Client::AGReadAB},
  };
  for (const Case& c : cases) {
    // The area code seeds the pattern, so the areas hold different bytes and a request sent to the
    // wrong one is noticed. At PDU 480 the 900 bytes need more than one telegram.
    const base::Bytes data = Pattern(900, static_cast<uint8_t>(c.area));
    ASSERT_FALSE((client.get()->*c.write)(10, 900, data));
    // Looks into the simulator's memory directly: a write and a read that were wrong in the same
    // way would still agree with each other.
    EXPECT_EQ(*sim->Read(c.area, 0, 10, 900), data);
    base::Bytes back(900);
    ASSERT_FALSE((client.get()->*c.read)(10, 900, back));
    EXPECT_EQ(back, data);
  }
  ASSERT_FALSE(client->AGWriteDB(2, 4, 3, base::Bytes{1, 2, 3}));
  base::Bytes db(8);
  ASSERT_FALSE(client->AGReadDB(2, 0, 8, db));
  // The zeros on both sides show that the three bytes landed at offset 4 and touched nothing else.
  EXPECT_EQ(db, (base::Bytes{0, 0, 0, 0, 1, 2, 3, 0}));
  // Lower case and a space are accepted in the address. Bytes 4 and 5 hold 01 02, read high byte
  // first as 0x0102.
  auto word = client->Read("db2.dbw 4");
  ASSERT_TRUE(word.ok()) << word.error().Text();
  EXPECT_EQ(*word, base::Any(uint16_t{0x0102}));
  // Byte 6 holds 3, binary 011, so bit 0 is set.
  auto bit = client->Read("DB2.DBX6.0");
  ASSERT_TRUE(bit.ok()) << bit.error().Text();
  EXPECT_EQ(*bit, base::Any(true));
}

TEST_F(Sim, TimersAndCountersAreReadAndWrittenAsTwoByteCells) {
  Connect();
  // Seed counts bytes, the client counts cells: byte 10 is the start of timer 5. AGReadTM hands
  // out one byte per timer, the first of its two, so 12 34 56 78 gives 12 and 56.
  ASSERT_FALSE(sim->Seed("T 10 12 34 56 78\nC 0 00 07 00 09"));
  base::Bytes buf(2);
  ASSERT_FALSE(client->AGReadTM(5, 2, buf));
  EXPECT_EQ(buf, (base::Bytes{0x12, 0x56}));
  // The first bytes of both counters are zero; the 07 and 09 in the second bytes are not returned.
  ASSERT_FALSE(client->AGReadCT(0, 2, buf));
  EXPECT_EQ(buf, (base::Bytes{0x00, 0x00}));
  // Counter 3 starts at byte 6. The one byte given goes first in the cell and the second is
  // written as zero.
  ASSERT_FALSE(client->AGWriteCT(3, 1, base::Bytes{0x07}));
  EXPECT_EQ(*sim->Read(Area::kCounters, 0, 6, 2), (base::Bytes{0x07, 0x00}));
  ASSERT_FALSE(client->AGWriteTM(1, 2, base::Bytes{0x21, 0x43}));
  EXPECT_EQ(*sim->Read(Area::kTimers, 0, 2, 4), (base::Bytes{0x21, 0x00, 0x43, 0x00}));
  // Unlike AGReadCT, a read by address returns the whole cell, 00 07, as one 16-bit value.
  auto counter = client->Read("C0");
  ASSERT_TRUE(counter.ok()) << counter.error().Text();
  EXPECT_EQ(*counter, base::Any(uint16_t{0x0007}));
  // Many timers take several telegrams; each continues where the last one ended.
  base::Bytes cells(600);
  // Only the first byte of a cell is set, to the timer's number modulo 256, so timer 256 holds 0
  // again. A telegram that started over at timer 0 would return 0, 1, 2 where higher numbers are
  // expected.
  for (size_t i = 0; i < 300; ++i) cells[2 * i] = static_cast<uint8_t>(i);
  ASSERT_FALSE(sim->Write(Area::kTimers, 0, 0, cells));
  base::Bytes many(300);
  ASSERT_FALSE(client->AGReadTM(0, 300, many));
  for (size_t i = 0; i < 300; ++i) ASSERT_EQ(many[i], static_cast<uint8_t>(i)) << i;
  base::Bytes counters(250, 0x33);
  ASSERT_FALSE(client->AGWriteCT(100, 250, counters));
  // Counter 100 starts at byte 200 and cells are two bytes apart, so counter 100 + i is checked at
  // 200 + 2 * i.
  for (size_t i = 0; i < 250; ++i) ASSERT_EQ(*sim->Read(Area::kCounters, 0, 200 + 2 * i, 1), base::Bytes{0x33}) << i;
}

// Start is in bits, so byte 60 becomes 480. Without data the item gets a zeroed buffer of the full
// amount, which gives a read its room for the answer.
s7::S7DataItem Item(int64_t area, int64_t db, int64_t byteStart, int64_t amount, base::Bytes data = {}) {
  s7::S7DataItem it;
  it.Area = area;
  it.WordLen = s7::s7wlbyte;
  it.DBNumber = db;
  it.Start = byteStart * 8;
  it.Amount = amount;
  it.Data = data.empty() ? base::Bytes(static_cast<size_t>(amount)) : data;
  return it;
}

TEST_F(Sim, MultiVariableWritesAndReadsCarryAnErrorPerItem) {
  Connect();
  // Makes the simulator answer 05 for DB 2, bytes 60 and 61, which only the third item touches.
  sim->AddReturnCode({Area::kDB, 2, 60, 2, 0x05});
  std::vector<s7::S7DataItem> writes = {Item(s7::s7areadb, 1, 0, 3, {1, 2, 3}), Item(s7::s7areamk, 0, 5, 1, {9}),
                                        Item(s7::s7areadb, 2, 60, 2, {7, 7}), Item(s7::s7areapa, 0, 2, 2, {4, 5})};
  testing::internal::CaptureStdout();
  // The call itself succeeds although one item is rejected: a caller has to look at the Error of
  // the items as well. The last argument is the number of items.
  ASSERT_FALSE(client->AGWriteMulti(writes, 4));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(writes[0].Error, "");
  EXPECT_EQ(writes[2].Error, "CPU : Address out of range");
  EXPECT_EQ(*sim->Read(Area::kDB, 1, 0, 3), (base::Bytes{1, 2, 3}));
  // This item comes after the rejected one and is still written.
  EXPECT_EQ(*sim->Read(Area::kOutputs, 0, 2, 2), (base::Bytes{4, 5}));

  std::vector<s7::S7DataItem> reads = {Item(s7::s7areadb, 1, 0, 3), Item(s7::s7areamk, 0, 5, 1),
                                       Item(s7::s7areadb, 2, 60, 2), Item(s7::s7areapa, 0, 2, 2),
                                       Item(s7::s7areadb, 9, 0, 1)};
  auto r = client->AGReadMulti(reads, 5);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(reads[0].Data, (base::Bytes{1, 2, 3}));
  EXPECT_EQ(reads[1].Data, (base::Bytes{9}));
  EXPECT_EQ(reads[2].Error, "CPU : Address out of range");
  EXPECT_EQ(reads[3].Data, (base::Bytes{4, 5}));
  EXPECT_EQ(reads[4].Error, "CPU : Item not available");  // the data block does not exist: 0A
  EXPECT_FALSE(r.Request.empty());
  EXPECT_FALSE(r.Answer.empty());
}

// Idle closing only saves the PLC a connection: whatever idleTimeout and the poll interval are,
// the next read or write opens it again by itself and gets its own data.
TEST_F(Sim, IdleClosedConnectionReopensOnTheNextExchange) {
  // Built by hand because Connect() of the fixture has no parameter for the idle limit.
  auto h = s7::NewTCPClientHandler(sim->Address(), 0, 1);
  h->Timeout = 2s;
  h->IdleTimeout = 50ms;
  ASSERT_FALSE(h->Connect());
  auto c = s7::NewClient(h);
  ASSERT_FALSE(sim->Write(Area::kDB, 1, 0, Pattern(8, 1)));
  ASSERT_FALSE(sim->Write(Area::kDB, 1, 100, Pattern(8, 2)));
  // Waits up to about two seconds for a 50 ms limit. The ASSERT only leaves the lambda, so the
  // test goes on after a failure here.
  auto waitUntilIdleClosed = [&] {
    for (int i = 0; i < 200 && sim->GetStats().open > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sim->GetStats().open, 0u);
  };
  base::Bytes buf(8);
  ASSERT_FALSE(c->AGReadDB(1, 0, 8, buf));
  waitUntilIdleClosed();
  // buf still holds the bytes of address 0, and address 100 has another pattern, so neither
  // leftovers nor an answer to the earlier read could pass.
  ASSERT_FALSE(c->AGReadDB(1, 100, 8, buf));
  EXPECT_EQ(buf, Pattern(8, 2));
  waitUntilIdleClosed();
  ASSERT_FALSE(c->AGWriteDB(1, 200, 3, base::Bytes{7, 8, 9}));
  EXPECT_EQ(*sim->Read(Area::kDB, 1, 200, 3), (base::Bytes{7, 8, 9}));
  // The explicit Connect, then one reopening for the read and one for the write.
  EXPECT_EQ(sim->GetStats().accepted, 3u);
  EXPECT_EQ(sim->GetStats().setup, 3u);  // each reopen negotiated its PDU again
}

// With timeout 1 s a write answered 1.5 s late once made every later poll read the previous
// request's bytes. A read that times out now ends the connection: the next read of another address
// reports it gone, and the reconnected handler reads that address's own bytes.
TEST_F(Sim, LateAnswerIsNeverTakenForTheNextOne) {
  auto h = Connect();
  h->Timeout = 200ms;
  ASSERT_FALSE(sim->Write(Area::kDB, 1, 0, base::Bytes(4, 0x11)));
  ASSERT_FALSE(sim->Write(Area::kDB, 1, 100, base::Bytes(4, 0x22)));
  // The answer comes 400 ms after the request, twice the time-out, and only for one read, so the
  // failure of the next read is not due to the delay.
  sim->AddFault({.on = Exchange::kRead, .delay = 400ms, .times = 1});
  base::Bytes buf(4);
  testing::internal::CaptureStderr();
  // The client gives this same text for a time-out and for a lost connection; the cause goes to
  // stderr, which is captured here.
  EXPECT_EQ(client->AGReadDB(1, 0, 4, buf).Text(), "s7: response data is empty");
  testing::internal::GetCapturedStderr();
  // 200 ms of time-out and 300 ms of sleep make 500 ms, past the 400 ms at which the late answer
  // is sent.
  std::this_thread::sleep_for(300ms);  // the late answer is due by now
  EXPECT_EQ(client->AGReadDB(1, 100, 4, buf).Text(), "s7: response data is empty");
  EXPECT_NE(buf, base::Bytes(4, 0x11));
  // Makes a new handler with its own connection and points client at it; h still holds the old
  // one.
  Connect();
  ASSERT_FALSE(client->AGReadDB(1, 100, 4, buf));
  EXPECT_EQ(buf, base::Bytes(4, 0x22));
}

// Stopping the driver closes handlers while their PLC stays connected and silent: Close shuts the
// socket down instead of waiting for the exchange, even one without any time-out.
TEST_F(Sim, CloseEndsAnExchangeBlockedOnASilentPlc) {
  auto h = Connect();
  h->Timeout = 0s;  // no deadline at all
  sim->AddFault({.on = Exchange::kRead, .answer = Answer::kSilence});
  const uint64_t readsBefore = sim->GetStats().reads;
  testing::internal::CaptureStderr();
  auto blocked = std::async(std::launch::async, [&] {
    base::Bytes buf(4);
    return client->AGReadDB(1, 0, 4, buf);
  });
  // Close is only worth testing once the request has reached the simulator. Without this wait it
  // could run before the read and find nothing blocked.
  for (int i = 0; i < 500 && sim->GetStats().reads == readsBefore; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GT(sim->GetStats().reads, readsBefore);
  // Runs on a thread of its own so that a Close that hangs is reported after 5 s instead of
  // stopping the test.
  auto closed = std::async(std::launch::async, [&] { return h->Close(); });
  const bool closeReturned = closed.wait_for(5s) == std::future_status::ready;
  const bool exchangeEnded = blocked.wait_for(5s) == std::future_status::ready;
  // The destructor of a future from std::async waits for its task, so a call still blocked would
  // keep the test from ever returning after a failure.
  if (!closeReturned || !exchangeEnded) sim->DropConnections();  // unblock what the fault left hanging
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closeReturned);
  // Must be an ASSERT, since get() below would block on an exchange that has not ended.
  ASSERT_TRUE(exchangeEnded);
  EXPECT_EQ(blocked.get().Text(), "s7: response data is empty");
  base::Bytes buf(4);
  EXPECT_EQ(client->AGReadDB(1, 0, 4, buf).Text(), "s7: response data is empty");  // closed, not reopened
}

TEST_F(Sim, ASlowAnswerFailsTheReadAtTheTimeOutAndIsLogged) {
  auto h = Connect();
  h->Timeout = 200ms;
  sim->AddFault({.on = Exchange::kRead, .delay = 2s});
  base::Bytes buf(4);
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(client->AGReadDB(1, 0, 4, buf).Text(), "s7: response data is empty");
  const std::string log = testing::internal::GetCapturedStderr();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  // Well below the 2 s delay, which proves that the read gave up by itself and did not wait for
  // the answer.
  EXPECT_LT(took, 1500ms);
  EXPECT_NE(log.find("i/o timeout"), std::string::npos) << log;
}

TEST_F(Sim, CpuCpOrderCodeProtectionAndStatusAreReadFromTheCpu) {
  Connect();
  auto cpu = client->GetCPUInfo();
  ASSERT_TRUE(cpu.ok()) << cpu.error().Text();
  EXPECT_EQ(cpu->ASName, "S7SIM_STATION");
  EXPECT_EQ(cpu->ModuleName, "CPU 315-2 PN/DP");
  EXPECT_EQ(cpu->Copyright, "Original Siemens Equipment");
  EXPECT_EQ(cpu->SerialNumber, "S C-S7SIM0000001");
  EXPECT_EQ(cpu->ModuleTypeName, "CPU 315-2 PN/DP");
  auto cp = client->GetCPInfo();
  ASSERT_TRUE(cp.ok()) << cp.error().Text();
  EXPECT_EQ(cp->MaxPduLength, 480);
  EXPECT_EQ(cp->MaxConnections, 16);
  EXPECT_EQ(cp->MaxMpiRate, 187);
  EXPECT_EQ(cp->MaxBusRate, 12000);
  auto order = client->GetOrderCode();
  ASSERT_TRUE(order.ok()) << order.error().Text();
  EXPECT_EQ(order->V1, 3);
  EXPECT_EQ(order->V2, 2);
  EXPECT_EQ(order->V3, 6);
  auto prot = client->GetProtection();
  ASSERT_TRUE(prot.ok()) << prot.error().Text();
  EXPECT_EQ(prot->schSchal, 1u);
  auto status = client->PLCGetStatus();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  // 8 is the status of a running CPU; StartStopAndStatus sees it become 4 after a stop.
  EXPECT_EQ(*status, 8);
}

TEST_F(Sim, ShortUserDataAnswers) {
  Connect();
  // The answer is cut to 32 bytes but remains a complete telegram with a matching length field, so
  // the stream stays in step and the connection can go on being used.
  sim->AddFault({.on = Exchange::kUserData, .answer = Answer::kShort, .short_length = 32});
  EXPECT_EQ(client->GetCPInfo().error().Text(), "ISO : Invalid PDU received");
  sim->ClearFaults();
  sim->AddFault({.on = Exchange::kUserData, .answer = Answer::kShort, .short_length = 30});
  EXPECT_EQ(client->PLCGetStatus().error().Text(), "ISO : Invalid PDU received");
  sim->ClearFaults();
  EXPECT_EQ(*client->PLCGetStatus(), 8);  // a short answer leaves the connection usable
}

// Starts the simulator again with a PDU of 240 so that the CPU information no longer fits one
// answer. The count of at least two user data requests shows that the client fetched the rest and
// joined the parts.
TEST_F(Sim, SzlInFragmentsAtSmallPdu) {
  s7sim::Options o;
  o.pdu = 240;
  Start(o);
  Connect();
  const uint64_t before = sim->GetStats().user_data;
  auto cpu = client->GetCPUInfo();
  ASSERT_TRUE(cpu.ok()) << cpu.error().Text();
  EXPECT_EQ(cpu->ModuleTypeName, "CPU 315-2 PN/DP");
  EXPECT_GE(sim->GetStats().user_data - before, 2u);
}

TEST_F(Sim, BlocksAreListedDescribedFilledAndRead) {
  Connect();
  testing::internal::CaptureStdout();
  auto blocks = client->PGListBlocks();
  // The call prints the list to stdout, and the test pins that text as well.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[]");
  ASSERT_TRUE(blocks.ok()) << blocks.error().Text();
  EXPECT_EQ(blocks->DBList, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(blocks->OBList, (std::vector<int64_t>{1}));
  auto info = client->GetAgBlockInfo(s7::blockDB, 2);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->MC7Size, 64);
  EXPECT_EQ(info->BlkNumber, 2);
  // The fixture creates only blocks 1 and 2, so block 7 must be reported as missing.
  EXPECT_EQ(client->GetAgBlockInfo(s7::blockDB, 7).error().Text(), "CPU : Item not available");

  // No length is passed: all 64 bytes of the block are expected to be filled.
  ASSERT_FALSE(client->DBFill(2, 0x5A));
  EXPECT_EQ(*sim->Read(Area::kDB, 2, 0, 64), base::Bytes(64, 0x5A));
  base::Bytes buf(64);
  ASSERT_FALSE(client->DBGet(2, buf, 64));
  EXPECT_EQ(buf, base::Bytes(64, 0x5A));
  base::Bytes small(10);
  // A buffer shorter than the block is refused with an error instead of receiving the first 10
  // bytes.
  EXPECT_EQ(client->DBGet(2, small, 10).Text(), "CLI : The buffer supplied is too small to accomplish the operation");
}

// The order of the calls matters, as each relies on the state the last one left. The simulator
// begins in RUN, so the first start is refused, and the second stop is there to try the hot start
// from STOP.
TEST_F(Sim, StartStopAndStatus) {
  Connect();
  EXPECT_EQ(client->PLCHotStart().Text(), "CPU : PLC already RUN");
  EXPECT_FALSE(client->PLCStop());
  EXPECT_FALSE(sim->Running());
  EXPECT_EQ(*client->PLCGetStatus(), 4);
  EXPECT_EQ(client->PLCStop().Text(), "CPU : PLC already STOP");
  EXPECT_FALSE(client->PLCColdStart());
  EXPECT_TRUE(sim->Running());
  EXPECT_FALSE(client->PLCStop());
  EXPECT_FALSE(client->PLCHotStart());
  EXPECT_EQ(*client->PLCGetStatus(), 8);
}

TEST_F(Sim, ClockSetIsReadBackShiftedByTheLocalOffset) {
  Connect();
  using namespace std::chrono;
  const auto when = sys_days(year(2024) / 3 / 15) + hours(13) + minutes(45) + seconds(30) + milliseconds(120);
  // Here PGClockRead sets the CPU's clock and PGClockWrite reads it back.
  ASSERT_FALSE(client->PGClockRead(when));
  // The field is written in the local zone; the CPU reports its calendar fields as UTC.
  const auto expected = when + s7::LocalUtcOffset(when);
  auto got = client->PGClockWrite();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The simulated clock may run on between the two calls, hence a window of 5 s. With a local
  // offset of one hour, 13:45:30.120 is expected back as 14:45:30.120 or slightly later.
  EXPECT_GE(*got, expected);
  EXPECT_LT(*got, expected + 5s);
}

// A refused write or stop and a wrong password leave the connection usable, so one session goes
// through all states: locked, unlocked, and locked again after the password is cleared.
TEST_F(Sim, WritesAndStopNeedTheSessionPassword) {
  s7sim::Options o;
  o.password = "secret";
  Start(o);
  Connect();
  EXPECT_EQ(client->AGWriteDB(1, 0, 1, base::Bytes{1}).Text(), "CLI : function refused by CPU (Unknown error)");
  EXPECT_EQ(client->PLCStop().Text(), "CPU : Cannot stop PLC");
  EXPECT_EQ(client->SetSessionPassword("wrong").Text(), "CPU : Invalid password");
  ASSERT_FALSE(client->SetSessionPassword("secret"));
  EXPECT_FALSE(client->AGWriteDB(1, 0, 1, base::Bytes{1}));
  ASSERT_FALSE(client->ClearSessionPassword());
  EXPECT_EQ(client->AGWriteDB(1, 0, 1, base::Bytes{1}).Text(), "CLI : function refused by CPU (Unknown error)");
}

TEST_F(Sim, EachConnectFaultGivesItsErrorAndARefusedDialLeavesNoConnection) {
  struct Case {
    s7sim::Fault fault;
    std::string error;
  };
  // The connection request for rack 0, slot 1, as lower-case hex in the texts below.
  const std::string request = "0300001611e00000000100c0010ac1020100c2020101";
  // In the ISO errors, req: and res: show both telegrams in hex. Silence leaves res: empty; the
  // cut confirm is 21 bytes long, as its own length byte 0x15 says.
  const Case cases[] = {
      {{.on = Exchange::kCotp, .answer = Answer::kWrongCotp}, "errIsoConnect"},
      {{.on = Exchange::kCotp, .answer = Answer::kSilence}, "ISO : Invalid PDU receivedreq:" + request + " res:"},
      {{.on = Exchange::kCotp, .answer = Answer::kShort, .short_length = 21},
       "ISO : Invalid PDU receivedreq:" + request + " res:0300001511d00001000100c0010ac1020100c20201"},
      {{.on = Exchange::kSetup, .answer = Answer::kRefusePdu}, "CLI : Error in PDU negotiation"},
      {{.on = Exchange::kSetup, .answer = Answer::kZeroPdu}, "CLI : Error in PDU negotiation"},
      {{.on = Exchange::kSetup, .answer = Answer::kDrop}, "CLI : Error in PDU negotiation"},
  };
  for (const Case& c : cases) {
    sim->ClearFaults();
    sim->AddFault(c.fault);
    auto h = s7::NewTCPClientHandler(sim->Address(), 0, 1);
    h->Timeout = 200ms;
    testing::internal::CaptureStderr();
    const base::Error err = h->Connect();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.Text(), c.error);
  }
  sim->ClearFaults();
  sim->SetAcceptFault(s7sim::AcceptFault::kRefuse);
  auto h = s7::NewTCPClientHandler(sim->Address(), 0, 1);
  EXPECT_EQ(h->Connect().Text(), "dial tcp " + sim->Address() + ": connect: Connection refused");
  // Send does not dial by itself after a failed Connect: it reports the missing connection.
  EXPECT_EQ(h->Send(base::Bytes{3, 0, 0, 4}).error().Text(), "conn为Nil");
  sim->SetAcceptFault(s7sim::AcceptFault::kNone);
  // The same handler connects once the simulator accepts again, so a refusal leaves nothing behind
  // that blocks a later try.
  EXPECT_FALSE(h->Connect());
}

TEST_F(Sim, EachAnswerFaultGivesItsErrorAndOnlyABrokenExchangeNeedsAReconnect) {
  auto h = Connect();
  h->Timeout = 300ms;
  struct Case {
    s7sim::Fault fault;
    std::string error;
    bool reconnect;  // the fault leaves the connection unusable
  };
  const Case cases[] = {
      {{.on = Exchange::kRead, .answer = Answer::kDrop}, "s7: response data is empty", true},
      {{.on = Exchange::kRead, .answer = Answer::kDropMidAnswer}, "s7: response data is empty", true},
      {{.on = Exchange::kRead, .answer = Answer::kGarbage}, "s7: response data is empty", true},
      {{.on = Exchange::kRead, .answer = Answer::kShort, .short_length = 22},
       "ISO : Invalid Buffer passed to Send/Receive'22'", false},
      {{.on = Exchange::kRead, .answer = Answer::kShort, .short_length = 27}, "CLI : Invalid data size received", false},
      {{.on = Exchange::kRead, .answer = Answer::kErrorCode, .error = 0x8104}, "CPU : Function not available", false},
      {{.on = Exchange::kAny, .leading_tpkt7 = true}, "", false},
      {{.on = Exchange::kWrite, .answer = Answer::kShort, .short_length = 21}, "ISO : Invalid PDU received", false},
      // A fixed answer carries PDU reference 00 00, not its request's: it is taken for another
      // request's answer and ends the connection.
      {{.on = Exchange::kWrite, .answer = Answer::kCustom,
        .custom = {0x03, 0x03, 0x00, 0x16, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00, 0xD2, 0x09, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x05, 0x01, 0xFF}},
       "s7: response data is empty", true},
  };
  // Cases marked false go on over the same connection, so the next case also proves that it
  // survived. A wrong flag therefore tends to show up one case later.
  for (const Case& c : cases) {
    sim->ClearFaults();
    sim->AddFault(c.fault);
    base::Bytes buf(4);
    testing::internal::CaptureStderr();
    // Only faults on writes are met with a write; the others, kAny included, are met with a read.
    // An empty expected text stands for success.
    const base::Error err = c.fault.on == Exchange::kWrite ? client->AGWriteDB(1, 0, 4, buf) : client->AGReadDB(1, 0, 4, buf);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err ? err.Text() : "", c.error);
    if (c.reconnect) {
      // Cleared before dialling so that the fault can't act on the new connection's set-up.
      // Connect() gives the new handler 2 s, so the shorter time-out is set again.
      sim->ClearFaults();
      h = Connect();
      h->Timeout = 300ms;
    }
  }
  sim->ClearFaults();
  // A return code belongs to the item, not to the telegram: 05 and 0A in the answer become the two
  // texts below.
  sim->AddReturnCode({Area::kDB, 1, 0, 4, 0x05});
  base::Bytes buf(4);
  EXPECT_EQ(client->AGReadDB(1, 0, 4, buf).Text(), "CPU : Address out of range");
  sim->ClearFaults();
  sim->AddReturnCode({Area::kDB, 1, 0, 4, 0x0A});
  EXPECT_EQ(client->AGReadDB(1, 0, 4, buf).Text(), "CPU : Item not available");
  sim->ClearFaults();
  std::vector<s7::S7DataItem> items = {Item(s7::s7areadb, 1, 0, 2)};
  // The same telegram-level fault with two codes: AGReadMulti leaves Err empty for 0xD605 but
  // turns 0x8500 into a text.
  sim->AddFault({.on = Exchange::kRead, .answer = Answer::kErrorCode, .error = 0xD605});
  EXPECT_FALSE(client->AGReadMulti(items, 1).Err);
  sim->ClearFaults();
  sim->AddFault({.on = Exchange::kRead, .answer = Answer::kErrorCode, .error = 0x8500});
  EXPECT_EQ(client->AGReadMulti(items, 1).Err.Text(), "CPU : total data exceeds the PDU size");
}

}  // namespace
