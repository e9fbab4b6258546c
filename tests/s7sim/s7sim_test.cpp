// s7sim driven over loopback with hand-built telegrams; answers checked byte for byte.

#include "tools/s7sim/s7sim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/s7sim/raw_client.h"

namespace s7sim_test {
namespace {

using s7sim::Answer;
using s7sim::Area;
using s7sim::Exchange;
using namespace std::chrono_literals;

// Area bytes as an address item carries them at its byte 8. They are kept apart from s7sim::Area
// so that a test can address memory by wire code and check it through the enum.
constexpr uint8_t kDB = 0x84, kM = 0x83, kI = 0x81, kQ = 0x82, kC = 0x1C, kT = 0x1D;

// Many expected numbers below rest on these two sizes: a two-byte read at DB2 byte 255 runs past
// the end, the block info of DB2 reports 256 bytes, and the block list has exactly two entries.
// Changing a size here means changing those answers too.
s7sim::Options DefaultOptions() {
  s7sim::Options o;
  o.dbs = {{1, 1024}, {2, 256}};
  return o;
}

class SimTest : public ::testing::Test {
 protected:
  // Start returns something that tests false on success, hence ASSERT_FALSE. An ASSERT here leaves
  // only this helper, not the test that called it. Tests call it again with other options to
  // replace the server that SetUp started, so connections and the port number have to be taken
  // afresh afterwards.
  void StartSim(s7sim::Options o = DefaultOptions()) {
    sim_ = std::make_unique<s7sim::Server>(std::move(o));
    ASSERT_FALSE(sim_->Start());
    ASSERT_NE(sim_->Port(), 0);
  }
  void SetUp() override { StartSim(); }

  // A connection through COTP connect and PDU negotiation.
  std::unique_ptr<RawConn> Ready() {
    // Connections reach the server by the port it reports after Start, so the test needs no fixed
    // port number.
    auto c = std::make_unique<RawConn>(sim_->Port());
    EXPECT_TRUE(c->connected());
    // EXPECT and not ASSERT, because a fatal assertion returns void and cannot be used in a
    // function that returns a value. The lengths identify the answers: 22 bytes for the connect
    // confirm, 27 for the setup answer.
    EXPECT_EQ(c->Exchange(ConnectRequest()).size(), 22u);
    EXPECT_EQ(c->Exchange(SetupRequest()).size(), 27u);
    return c;
  }
  // Puts bytes straight into the server's memory without a telegram, so read tests do not depend
  // on the write job working. The offset counts bytes in each area, timers and counters included.
  void Seed(Area area, uint16_t db, std::size_t offset, const Bytes& data) {
    ASSERT_FALSE(sim_->Write(area, db, offset, data));
  }
  // The counterpart of Seed: looks at memory directly, so that write tests check the effect and
  // not just the acknowledgement. A failed read is reported with its text and gives empty bytes,
  // which keeps value() from being called on an error.
  Bytes Peek(Area area, uint16_t db, std::size_t offset, std::size_t size) {
    auto r = sim_->Read(area, db, offset, size);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r.value() : Bytes{};
  }

  std::unique_ptr<s7sim::Server> sim_;
};

// --- Connection set-up ---

TEST_F(SimTest, ConnectConfirmEchoesTsaps) {
  RawConn c(sim_->Port());
  // Rack 1, slot 3 gives the remote TSAP 0x0100 + 1 * 32 + 3 = 0x0123, seen as the closing 01 23.
  // The request's source reference 00 01 comes back at bytes 6-7 as the destination reference.
  EXPECT_EQ(c.Exchange(ConnectRequest(1, 3)), Hex("03 00 00 16 11 D0 00 01 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 23"));
  // The server keeps the telegrams it received, whole and with their TPKT header. The exchange
  // above has already been answered, so the request is recorded by the time it is looked up.
  EXPECT_EQ(sim_->Requests().back(), ConnectRequest(1, 3));
}

// A CPU told which TSAPs or connection types it serves answers any other request with a COTP
// disconnect request and hangs up; one told nothing accepts every request, as before.
TEST(SimTsaps, RequestsOutsideTheServedTsapsAndTypesGetADisconnect) {
  const Bytes kDisconnect = Hex("03 00 00 0B 06 80 00 01 00 01 03");  // to the request's source reference
  struct Case {
    std::optional<std::pair<uint16_t, uint16_t>> tsaps;
    std::vector<uint8_t> types;
    uint16_t local, remote;
    bool accepted;
  };
  // The connection type is the high byte of the remote TSAP: with types 02 and 03 served, 0x0201
  // and 0x0301 pass and 0x0101 is turned away. An absent TSAP pair and an empty type list put no
  // limit on the request.
  const Case cases[] = {
      {std::nullopt, {}, 0x1000, 0x1001, true},
      {std::pair<uint16_t, uint16_t>{0x1000, 0x1001}, {}, 0x1000, 0x1001, true},
      {std::pair<uint16_t, uint16_t>{0x1000, 0x1001}, {}, 0x0100, 0x1001, false},  // wrong local
      {std::pair<uint16_t, uint16_t>{0x1000, 0x1001}, {}, 0x1000, 0x0101, false},  // wrong remote
      {std::nullopt, {0x02, 0x03}, 0x0100, 0x0201, true},                          // OP
      {std::nullopt, {0x02, 0x03}, 0x0100, 0x0301, true},                          // basic
      {std::nullopt, {0x02, 0x03}, 0x0100, 0x0101, false},                         // PG resources taken
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.local) + " -> " + std::to_string(k.remote));
    s7sim::Options o = DefaultOptions();
    o.tsaps = k.tsaps;
    o.connectionTypes = k.types;
    s7sim::Server sim(o);
    ASSERT_FALSE(sim.Start());
    RawConn c(sim.Port());
    Bytes request = ConnectRequest();
    // Bytes 16-17 hold the local TSAP and bytes 20-21 the remote one, each after its two-byte
    // parameter head (C1 02 and C2 02). The lengths stay the same, so nothing else in the telegram
    // needs patching.
    Put16(request, 16, k.local);
    Put16(request, 20, k.remote);
    const Bytes answer = c.Exchange(request);
    if (k.accepted) {
      EXPECT_EQ(answer.size(), 22u);
      EXPECT_EQ(answer[5], 0xD0);
      EXPECT_EQ(c.Exchange(SetupRequest()).size(), 27u);
    } else {
      EXPECT_EQ(answer, kDisconnect);
      // The disconnect telegram alone is not enough: the server must also end the TCP connection.
      EXPECT_TRUE(c.PeerClosed());
    }
  }
}

// As a real CPU does: the smaller of the size asked for and the CPU's own.
TEST_F(SimTest, SetupGrantsTheSmallerOfAskedAndConfiguredPdu) {
  struct Case {
    uint16_t configured, asked, granted;
  };
  // The cases cover both sides being the smaller and both being equal: 240 against 480 grants 240
  // whichever side names it, and 960 is granted only when both sides have it.
  for (const Case& k : {Case{240, 480, 240}, Case{480, 480, 480}, Case{960, 480, 480}, Case{960, 960, 960},
                        Case{480, 960, 480}, Case{960, 240, 240}}) {
    SCOPED_TRACE(std::to_string(k.configured) + " asked " + std::to_string(k.asked));
    s7sim::Options o = DefaultOptions();
    o.pdu = k.configured;
    StartSim(o);
    RawConn c(sim_->Port());
    c.Exchange(ConnectRequest());
    Bytes setup = SetupRequest();
    // The PDU size sits at byte 23 of the request but at byte 25 of the answer, since the answer's
    // header has two more bytes for the error class and code.
    Put16(setup, 23, k.asked);
    Bytes want = Hex("03 00 00 1B 02 F0 80 32 03 00 00 04 00 00 08 00 00 00 00 F0 00 00 01 00 01 00 00");
    Put16(want, 25, k.granted);
    EXPECT_EQ(c.Exchange(setup), want);
  }
}

// Options are checked by Start, which returns the error; constructing the server does not report
// it. The options are reset to their defaults between cases, so one bad value at a time can be the
// cause.
TEST_F(SimTest, StartRejectsBadOptions) {
  s7sim::Options o;
  o.pdu = 20;
  EXPECT_TRUE(s7sim::Server(o).Start());
  o = {};
  o.dbs = {{1, 70000}};
  EXPECT_TRUE(s7sim::Server(o).Start());
  o = {};
  o.host = "localhost:1";
  EXPECT_TRUE(s7sim::Server(o).Start());
}

// --- Read and write variable ---

TEST_F(SimTest, SingleReadAnswersDataAtOffset25) {
  // The data starts at byte 25 because 7 bytes of TPKT and COTP, a 12-byte S7 header, 2 parameter
  // bytes and a 4-byte data head come first. That head gives the length in bits: 4 bytes are 00
  // 20, that is 32.
  Seed(Area::kDB, 1, 0, {0x01, 0x02, 0x03, 0x04});
  auto c = Ready();
  // The client's read of DB1, bytes 0..3; the answer echoes the PDU reference (bytes 11-12).
  EXPECT_EQ(c->Exchange(Hex("03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 04 00 01 84 00 00 00")),
            Hex("03 00 00 1D 02 F0 80 32 03 00 00 05 00 00 02 00 08 00 00 04 01 FF 04 00 20 01 02 03 04"));
}

// The 22 bytes are 7 of TPKT and COTP, 12 of S7 header, 2 of parameters and one return code. That
// is why the tests below look for the code of a single write at index 21.
TEST_F(SimTest, SingleWriteLandsInMemoryAndAnswers22Bytes) {
  auto c = Ready();
  // The client's write of 12 34 to DB1 at byte 0.
  EXPECT_EQ(c->Exchange(Hex("03 00 00 25 02 F0 80 32 01 00 00 00 05 00 0E 00 06 05 01 12 0A 10 02 00 02 00 01 84 00 00 00 00 04 00 10 12 34")),
            Hex("03 00 00 16 02 F0 80 32 03 00 00 00 05 00 02 00 01 00 00 05 01 FF"));
  EXPECT_EQ(Peek(Area::kDB, 1, 0, 2), Hex("12 34"));
}

TEST_F(SimTest, EveryAreaReadsWhatWasWritten) {
  auto c = Ready();
  const struct {
    uint8_t code;
    Area area;
    uint16_t db;
  } areas[] = {{kDB, Area::kDB, 2}, {kM, Area::kFlags, 0}, {kI, Area::kInputs, 0}, {kQ, Area::kOutputs, 0}};
  // Byte 100 goes on the wire as bit address 800, and the three data bytes as a length of 24 bits
  // (00 18). Slicing an answer from byte 21 skips the headers and the two parameter bytes, leaving
  // the data items.
  for (const auto& a : areas) {
    SCOPED_TRACE(static_cast<int>(a.code));
    const Bytes ack = c->Exchange(WriteJob({{Item(a.code, a.db, 0x02, 3, 100 * 8), 0x04, 24, Hex("A1 B2 C3")}}));
    ASSERT_EQ(ack.size(), 22u);
    EXPECT_EQ(ack[21], 0xFF);
    EXPECT_EQ(Peek(a.area, a.db, 100, 3), Hex("A1 B2 C3"));
    const Bytes answer = c->Exchange(ReadJob({Item(a.code, a.db, 0x02, 3, 100 * 8)}));
    EXPECT_EQ(Bytes(answer.begin() + 21, answer.end()), Hex("FF 04 00 18 A1 B2 C3"));
  }
}

// Byte 3, bit 5 is address 3 * 8 + 5 = 29. The byte starts as 01, and setting bit 5 (0x20) has to
// give 21: a bit write must keep its neighbours. For transport size 03 the length counts bits, so
// it is 1 here.
TEST_F(SimTest, BitsAreAddressedByByteTimesEightPlusBit) {
  Seed(Area::kDB, 1, 3, {0x01});
  auto c = Ready();
  const Bytes ack = c->Exchange(WriteJob({{Item(kDB, 1, 0x01, 1, 3 * 8 + 5), 0x03, 1, Hex("01")}}));
  ASSERT_EQ(ack.size(), 22u);
  EXPECT_EQ(ack[21], 0xFF);
  EXPECT_EQ(Peek(Area::kDB, 1, 3, 1), Hex("21"));
  Bytes answer = c->Exchange(ReadJob({Item(kDB, 1, 0x01, 1, 3 * 8 + 5)}));
  EXPECT_EQ(Bytes(answer.begin() + 21, answer.end()), Hex("FF 03 00 01 01"));
  // Bit 6 was not set, so it reads as 00. This shows that the value comes from the addressed bit
  // and not from the whole byte, which is non-zero.
  answer = c->Exchange(ReadJob({Item(kDB, 1, 0x01, 1, 3 * 8 + 6)}));
  EXPECT_EQ(Bytes(answer.begin() + 21, answer.end()), Hex("FF 03 00 01 00"));
}

TEST_F(SimTest, TimersAndCountersUseElementNumbersAndTwoByteCells) {
  // The seed offset is in bytes while the wire address is an element number: timer 5 starts at
  // byte 5 * 2 = 10, and two timers take the four seeded bytes.
  Seed(Area::kTimers, 0, 10, {0x11, 0x22, 0x33, 0x44});
  auto c = Ready();
  // Timers 5 and 6: transport size 1D, address 5 (not times 8), answered as an octet string.
  Bytes answer = c->Exchange(ReadJob({Item(kT, 0, 0x1D, 2, 5)}));
  EXPECT_EQ(Bytes(answer.begin() + 21, answer.end()), Hex("FF 09 00 04 11 22 33 44"));
  // The client's counter write: count 1, address 3, data item 00 04 00 02, then 07 00.
  const Bytes ack = c->Exchange(WriteJob({{Item(kC, 0, 0x1C, 1, 3), 0x04, 2, Hex("07 00")}}));
  ASSERT_EQ(ack.size(), 22u);
  EXPECT_EQ(ack[21], 0xFF);
  // Counter 3 lies at byte 3 * 2 = 6. The write above gave length 2 for its two bytes under
  // transport size 04, so for counters this length counts bytes, where the other areas count bits.
  EXPECT_EQ(Peek(Area::kCounters, 0, 6, 2), Hex("07 00"));
  // A timer write with transport size 09 counts bytes.
  EXPECT_EQ(c->Exchange(WriteJob({{Item(kT, 0, 0x1D, 1, 0), 0x09, 2, Hex("AB CD")}}))[21], 0xFF);
  EXPECT_EQ(Peek(Area::kTimers, 0, 0, 2), Hex("AB CD"));
}

// A failing item must not spoil its neighbours or change the order: each failure is answered by a
// bare 4-byte head with its own return code.
TEST_F(SimTest, MultiReadAnswersEachItemInOrderWithFillBytes) {
  Seed(Area::kDB, 1, 0, {0xAA, 0xBB, 0xCC});
  Seed(Area::kFlags, 0, 10, {0x5A});
  auto c = Ready();
  const Bytes answer = c->Exchange(ReadJob({
      Item(kDB, 1, 0x02, 3, 0),        // odd length: a fill byte follows
      Item(kM, 0, 0x02, 1, 10 * 8),    // odd again
      Item(kDB, 9, 0x02, 1, 0),        // no such DB: 0A
      Item(kDB, 2, 0x02, 2, 255 * 8),  // past the end of DB2: 05
      Item(kDB, 1, 0x09, 1, 0),        // unknown transport size: 06
  }));
  // The data length 1A is 26: 4 + 3 + 1 fill byte, 4 + 1 + 1 fill byte, and three failed items of
  // 4 bytes. With the 21 bytes before it that makes the 47 (2F) of the TPKT header.
  EXPECT_EQ(answer, Hex("03 00 00 2F 02 F0 80 32 03 00 00 00 05 00 02 00 1A 00 00 04 05 "
                        "FF 04 00 18 AA BB CC 00 FF 04 00 08 5A 00 0A 00 00 00 05 00 00 00 06 00 00 00"));
}

TEST_F(SimTest, ReadResultsStateTheirLengthInTheUnitOfTheirTransportSize) {
  auto c = Ready();
  struct Case {
    const char* what;
    Bytes item;
    Bytes head;  // return code, transport size, length
  };
  // The count is in elements, the length in the unit of the answer's transport size. Two words are
  // 4 bytes, stated as 32 bits (00 20); two reals are 8 bytes, stated as 8 (00 08) because their
  // transport size 07 counts bytes.
  const Case cases[] = {
      {"bit", Item(kDB, 1, 0x01, 1, 3 * 8 + 5), Hex("FF 03 00 01")},  // one bit, in a byte of its own
      {"two bits", Item(kDB, 1, 0x01, 2, 0), Hex("06 00 00 00")},      // a CPU reads one bit per item
      {"byte", Item(kDB, 1, 0x02, 2, 0), Hex("FF 04 00 10")},
      {"char", Item(kDB, 1, 0x03, 2, 0), Hex("FF 04 00 10")},
      {"word", Item(kDB, 1, 0x04, 2, 0), Hex("FF 04 00 20")},
      {"int", Item(kDB, 1, 0x05, 2, 0), Hex("FF 05 00 20")},
      {"dword", Item(kDB, 1, 0x06, 2, 0), Hex("FF 04 00 40")},
      {"dint", Item(kDB, 1, 0x07, 2, 0), Hex("FF 05 00 40")},
      {"real", Item(kDB, 1, 0x08, 2, 0), Hex("FF 07 00 08")},  // bytes
      {"counter", Item(kC, 0, 0x1C, 2, 0), Hex("FF 09 00 04")},
      {"timer", Item(kT, 0, 0x1D, 2, 0), Hex("FF 09 00 04")},
  };
  for (const Case& k : cases) {
    const Bytes answer = c->Exchange(ReadJob({k.item}));
    // Bytes 21-24 are the item's head, so the answer must have at least 25 bytes before they are
    // sliced out. The fatal assertion keeps the iterators in range.
    ASSERT_GE(answer.size(), 25u) << k.what;
    EXPECT_EQ(Bytes(answer.begin() + 21, answer.begin() + 25), k.head) << k.what;
  }
}

TEST_F(SimTest, MultiWriteAnswersOneCodePerItem) {
  auto c = Ready();
  // The last two items fail for different reasons, so their codes differ: 05 for byte 300 of the
  // 256-byte DB2, 07 for one byte of data where the item asks for two.
  const Bytes answer = c->Exchange(WriteJob({
      {Item(kDB, 1, 0x02, 1, 5 * 8), 0x04, 8, Hex("7F")},
      {Item(kM, 0, 0x02, 2, 20 * 8), 0x04, 16, Hex("12 34")},
      {Item(kDB, 2, 0x02, 1, 300 * 8), 0x04, 8, Hex("01")},  // out of range
      {Item(kDB, 1, 0x02, 2, 0), 0x04, 8, Hex("01")},        // one byte for two: size mismatch
  }));
  EXPECT_EQ(answer, Hex("03 00 00 19 02 F0 80 32 03 00 00 00 05 00 02 00 04 00 00 05 04 FF FF 05 07"));
  EXPECT_EQ(Peek(Area::kDB, 1, 5, 1), Hex("7F"));
  EXPECT_EQ(Peek(Area::kFlags, 0, 20, 2), Hex("12 34"));
  // The item refused for its size must leave memory alone; not even the one byte that was sent may
  // land.
  EXPECT_EQ(Peek(Area::kDB, 1, 0, 2), Hex("00 00"));
}

TEST_F(SimTest, AnswersLargerThanThePduAreRefused) {
  auto c = Ready();
  // 462 bytes fill a PDU of 480 exactly: a 487-byte answer.
  EXPECT_EQ(c->Exchange(ReadJob({Item(kDB, 1, 0x02, 462, 0)})).size(), 487u);
  // One byte more would need a PDU of 12 + 2 + 4 + 463 = 481. The refusal is then a header alone,
  // 7 + 12 = 19 bytes: parameter and data lengths are zero and the error stands in bytes 17-18.
  EXPECT_EQ(c->Exchange(ReadJob({Item(kDB, 1, 0x02, 463, 0)})),
            Hex("03 00 00 13 02 F0 80 32 03 00 00 00 05 00 00 00 00 85 00"));
}

TEST_F(SimTest, ChosenReturnCodesHitOverlappingItemsOnly) {
  // The rule covers DB1 bytes 10 and 11. The read of bytes 8-9 ends just before it and succeeds,
  // the read of bytes 11-14 touches its last byte and gets 05, and the same offset in DB2 is not
  // affected.
  sim_->AddReturnCode({Area::kDB, 1, 10, 2, 0x05});
  sim_->AddReturnCode({Area::kFlags, 0, 0, 1, 0x0A});
  auto c = Ready();
  const Bytes answer = c->Exchange(ReadJob({Item(kDB, 1, 0x02, 2, 8 * 8), Item(kDB, 1, 0x02, 4, 11 * 8),
                                            Item(kDB, 2, 0x02, 1, 10 * 8), Item(kM, 0, 0x02, 1, 0)}));
  EXPECT_EQ(Bytes(answer.begin() + 21, answer.end()),
            Hex("FF 04 00 10 00 00 05 00 00 00 FF 04 00 08 00 00 0A 00 00 00"));
  // A chosen code applies to writes as well, and the refused write must not be carried out, which
  // the look into memory confirms.
  const Bytes ack = c->Exchange(WriteJob({{Item(kDB, 1, 0x02, 1, 10 * 8), 0x04, 8, Hex("99")}}));
  EXPECT_EQ(ack[21], 0x05);
  EXPECT_EQ(Peek(Area::kDB, 1, 10, 1), Hex("00"));
  // ClearFaults drops the chosen return codes too, not just the faults added with AddFault.
  sim_->ClearFaults();
  EXPECT_EQ(c->Exchange(ReadJob({Item(kDB, 1, 0x02, 1, 10 * 8)}))[21], 0xFF);
}

// --- User data: SZL, blocks, clock, password ---

TEST_F(SimTest, StatusListReportsRunAndStop) {
  auto c = Ready();
  EXPECT_EQ(c->Exchange(SzlRequest(0x0424, 0)),
            Hex("03 00 00 3D 02 F0 80 32 07 00 00 00 01 00 0C 00 20 00 01 12 08 12 84 01 00 00 00 00 00 FF 09 00 1C "
                "04 24 00 00 00 14 00 01 51 44 FF 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  // Byte 44 is the state byte, the fourth of the record that starts at byte 41: 08 in the full
  // answer above, 04 after SetRunning(false).
  sim_->SetRunning(false);
  EXPECT_EQ(c->Exchange(SzlRequest(0x0424, 0))[44], 0x04);
  // A CPU in STOP still serves its memory.
  Seed(Area::kDB, 1, 0, {0x2A});
  const Bytes read = c->Exchange(ReadJob({Item(kDB, 1, 0x02, 1, 0)}));
  ASSERT_EQ(read.size(), 26u);
  EXPECT_EQ(read[25], 0x2A);
}

TEST_F(SimTest, SzlUnknownIdOrIndexAnswersErrorCode) {
  auto c = Ready();
  EXPECT_EQ(c->Exchange(SzlRequest(0x0999, 0)),
            Hex("03 00 00 21 02 F0 80 32 07 00 00 00 01 00 0C 00 04 00 01 12 08 12 84 01 00 00 00 D4 01 0A 00 00 00"));
  // Here the list exists but not this index, so the error in bytes 27-28 is D4 02, where an
  // unknown list gives D4 01. Both answers are 33 bytes, with no list data after the data head.
  const Bytes answer = c->Exchange(SzlRequest(0x0232, 1));
  ASSERT_EQ(answer.size(), 33u);
  EXPECT_EQ(Bytes(answer.begin() + 27, answer.begin() + 29), Hex("D4 02"));
}

TEST_F(SimTest, SzlIdentityAndCapabilitiesAtTheOffsetsTheClientReads) {
  auto c = Ready();
  Bytes a = c->Exchange(SzlRequest(0x001C, 0));
  // The records begin at byte 41: 33 bytes of telegram up to the end of the data head, then 8
  // bytes with the list's id, index, record length and record count. The 340 bytes are ten records
  // of 34.
  ASSERT_EQ(a.size(), 41u + 340u);
  // Offsets count from the first record, whose text follows a two-byte index. Record n has its
  // text at n * 34 + 2, for example 3 * 34 + 2 = 104. The lambda holds `a` by reference, so it
  // reads whatever answer was last assigned.
  auto text = [&](std::size_t from, std::size_t to) { return std::string(a.begin() + 41 + from, a.begin() + 41 + to); };
  EXPECT_EQ(text(2, 15), "S7SIM_STATION");
  EXPECT_EQ(text(36, 51), "CPU 315-2 PN/DP");
  EXPECT_EQ(text(104, 130), "Original Siemens Equipment");
  EXPECT_EQ(text(138, 154), "S C-S7SIM0000001");
  EXPECT_EQ(text(172, 187), "CPU 315-2 PN/DP");
  // Module identification: 28-byte records; the order number in record 1, the firmware in record 7.
  a = c->Exchange(SzlRequest(0x0011, 0));
  ASSERT_EQ(a.size(), 41u + 2 * 28u);
  // Record length 28 (00 1C) and record count 2. The second record therefore starts at 41 + 28 =
  // 69, where its index 00 07 is checked.
  EXPECT_EQ(Bytes(a.begin() + 37, a.begin() + 41), Hex("00 1C 00 02"));
  EXPECT_EQ(Bytes(a.begin() + 41, a.begin() + 43), Hex("00 01"));
  EXPECT_EQ(std::string(a.begin() + 43, a.begin() + 63), "6ES7 315-2EH14-0AB0 ");
  EXPECT_EQ(Bytes(a.begin() + 69, a.begin() + 71), Hex("00 07"));
  EXPECT_EQ(Bytes(a.end() - 4, a.end()), Hex("56 03 02 06"));  // 'V' 3, 2 6
  // Communication capabilities, index 1: PDU 480, 16 connections (words), MPI 187 and bus 12000
  // (double words).
  a = c->Exchange(SzlRequest(0x0131, 1));
  ASSERT_EQ(a.size(), 41u + 40u);
  EXPECT_EQ(Bytes(a.begin() + 41, a.begin() + 55), Hex("00 01 01 E0 00 10 00 00 00 BB 00 00 2E E0"));
  EXPECT_EQ(c->Exchange(SzlRequest(0x0131, 0)).size(), 33u);  // only index 1 is served
  a = c->Exchange(SzlRequest(0x0232, 4));
  ASSERT_EQ(a.size(), 41u + 40u);
  EXPECT_EQ(Bytes(a.begin() + 41, a.begin() + 53), Hex("00 04 00 01 00 01 00 01 00 01 00 00"));
}

TEST_F(SimTest, SzlLargerThanThePduComesInFollowUpFragments) {
  // The default PDU of 480 holds the list in one answer, 41 + 340 = 381 bytes. These records are
  // the reference that the fragments must add up to. They have to be fetched before StartSim
  // replaces the server.
  auto whole = Ready()->Exchange(SzlRequest(0x001C, 0));
  ASSERT_EQ(whole.size(), 381u);
  const Bytes records(whole.begin() + 41, whole.end());

  s7sim::Options o = DefaultOptions();
  o.pdu = 240;
  StartSim(o);
  auto c = Ready();
  const Bytes first = c->Exchange(SzlRequest(0x001C, 0));
  ASSERT_EQ(first.size(), 7u + 240u);
  EXPECT_EQ(first[26], 0x01);  // more to come
  // The length field also covers the 8-byte list head, which is not part of the records. With a
  // PDU of 240 the field is 240 - 26 = 214, so the first fragment brings 206 record bytes.
  const std::size_t first_len = static_cast<std::size_t>(first[31] << 8 | first[32]) - 8;
  Bytes got(first.begin() + 41, first.begin() + 41 + static_cast<std::ptrdiff_t>(first_len));

  EXPECT_EQ(c->Exchange(SzlNextRequest(static_cast<uint8_t>(first[24] + 1)))[27], 0xD8);  // wrong sequence
  // After the refused follow-up the test asks for the list again, so that the next follow-up has a
  // fresh first fragment to continue. The follow-up must carry the sequence number from byte 24 of
  // that fragment.
  const Bytes first_again = c->Exchange(SzlRequest(0x001C, 0));
  const Bytes next = c->Exchange(SzlNextRequest(first_again[24]));
  ASSERT_GT(next.size(), 37u);
  EXPECT_EQ(next[26], 0x00);  // last
  EXPECT_EQ(Bytes(next.begin() + 33, next.begin() + 37), Hex("00 1C 00 00"));
  // In the follow-up the length leaves out the four bytes of id and index before the data: 340 -
  // 206 = 134 bytes remain, and the telegram is 37 + 134 = 171 bytes long.
  const std::size_t next_len = static_cast<std::size_t>(next[31] << 8 | next[32]);
  ASSERT_EQ(next.size(), 37u + next_len);
  got.insert(got.end(), next.begin() + 37, next.end());
  EXPECT_EQ(got, records);
}

TEST_F(SimTest, BlockListAndInfoDescribeTheDataBlocks) {
  Seed(Area::kDB, 2, 0, {0x01, 0x02});
  auto c = Ready();
  // An entry has four bytes and starts with the block number, so type 41 lists DB 1 and DB 2. A
  // type without blocks is answered by the 33 bytes of head alone.
  Bytes a = c->Exchange(BlockListRequest(0x41));
  EXPECT_EQ(Bytes(a.begin() + 33, a.end()), Hex("00 01 22 05 00 02 22 05"));
  a = c->Exchange(BlockListRequest(0x38));
  EXPECT_EQ(Bytes(a.begin() + 33, a.end()), Hex("00 01 22 01"));
  a = c->Exchange(BlockListRequest(0x45));
  EXPECT_EQ(a.size(), 33u);

  a = c->Exchange(BlockInfoRequest(0x41, 2));
  ASSERT_EQ(a.size(), 33u + 78u);
  EXPECT_EQ(Bytes(a.begin() + 27, a.begin() + 29), Hex("00 00"));
  // The number 00 02 is the DB asked for, and the load size 00 00 01 5C is 348, which is 92 more
  // than the 256 data bytes checked next.
  EXPECT_EQ(Bytes(a.begin() + 43, a.begin() + 51), Hex("05 0A 00 02 00 00 01 5C"));  // lang, type, number, load size
  EXPECT_EQ(Bytes(a.begin() + 73, a.begin() + 75), Hex("01 00"));                    // MC7 size 256
  EXPECT_EQ(std::string(a.begin() + 91, a.begin() + 99), "DB2     ");
  // The expected 00 03 belongs to the bytes 01 02 seeded above, with the rest of the block zero.
  // Another seed needs another value here.
  EXPECT_EQ(Bytes(a.begin() + 101, a.begin() + 103), Hex("00 03"));  // checksum
  // DB 7 was not configured, so the answer stops after the data head and carries the error D2 09
  // in bytes 27-28.
  a = c->Exchange(BlockInfoRequest(0x41, 7));
  ASSERT_EQ(a.size(), 33u);
  EXPECT_EQ(Bytes(a.begin() + 27, a.begin() + 29), Hex("D2 09"));
}

TEST_F(SimTest, BlockListLargerThanThePduComesInWholeEntries) {
  s7sim::Options o = DefaultOptions();
  o.pdu = 240;  // 214 bytes of answer data: 53 whole entries
  // DB1 and DB2 of the default options are overwritten too, so there are exactly 121 blocks and
  // 121 * 4 = 484 bytes of entries.
  for (uint16_t n = 1; n <= 121; ++n) o.dbs[n] = 2;
  StartSim(o);
  auto c = Ready();
  Bytes a = c->Exchange(BlockListRequest(0x41));
  Bytes entries;
  std::vector<std::size_t> sizes;
  // Three answers are expected. The bound of five keeps a server that does not mark its last
  // fragment (byte 26 = 00) from holding the test in the loop.
  for (int units = 0; units < 5; ++units) {
    ASSERT_GE(a.size(), 33u);
    ASSERT_EQ(Bytes(a.begin() + 27, a.begin() + 29), Hex("00 00"));
    sizes.push_back(a.size() - 33);
    entries.insert(entries.end(), a.begin() + 33, a.end());
    if (a[26] == 0x00) break;
    a = c->Exchange(BlockListNextRequest(a[24]));
  }
  // An entry may not be split, so 214 bytes of room carry 53 entries, or 212 bytes. Two such
  // answers hold 424 of the 484 bytes and 60 are left. Checking the numbers afterwards shows that
  // nothing was lost or repeated at the seams.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{212, 212, 60}));
  ASSERT_EQ(entries.size(), 121u * 4);
  for (std::size_t k = 0; k < 121; ++k) {
    EXPECT_EQ(static_cast<std::size_t>(entries[4 * k] << 8 | entries[4 * k + 1]), k + 1);
  }
}

TEST_F(SimTest, ClockSetThenReadKeepsRunning) {
  auto c = Ready();
  // Sunday 2024-03-17 08:09:10.456.
  EXPECT_EQ(c->Exchange(SetClockRequest(Hex("24 03 17 08 09 10 45 60"))),
            Hex("03 00 00 21 02 F0 80 32 07 00 00 89 03 00 0C 00 04 00 01 12 08 12 87 02 00 00 00 00 00 FF 09 00 00"));
  const Bytes a = c->Exchange(GetClockRequest());
  ASSERT_EQ(a.size(), 43u);
  EXPECT_EQ(Bytes(a.begin() + 27, a.begin() + 35), Hex("00 00 FF 09 00 0A 00 20"));
  EXPECT_EQ(Bytes(a.begin() + 35, a.begin() + 40), Hex("24 03 17 08 09"));
  // The clock was set to 10.456 s and keeps running, so the second may already have moved on to
  // 11. The fractions at byte 41 are not compared, because they depend on timing.
  EXPECT_TRUE(a[40] == 0x10 || a[40] == 0x11);
  // The last byte of the field shares its low half with the weekday, so the mask removes the
  // millisecond digit in the high half.
  EXPECT_EQ(a[42] & 0x0F, 0);  // Sunday
  EXPECT_EQ(c->Exchange(SetClockRequest(Hex("24 13 17 08 09 10 45 60")))[27], 0xDC);  // month 13
}

TEST(SimPassword, WritesAndControlNeedThePassword) {
  s7sim::Options o = DefaultOptions();
  o.password = "secret";
  s7sim::Server sim(o);
  ASSERT_FALSE(sim.Start());
  RawConn c(sim.Port());
  c.Exchange(ConnectRequest());
  c.Exchange(SetupRequest());
  // The same telegram is sent four times on two connections. The different answers can therefore
  // come only from the password state and not from the request.
  const Bytes write = WriteJob({{Item(kDB, 1, 0x02, 1, 0), 0x04, 8, Hex("42")}});
  EXPECT_EQ(c.Exchange(write)[21], 0x03);
  // A refused control job reports its error in the S7 header, at byte 17, whereas a refused write
  // gets a return code per item, at byte 21.
  EXPECT_EQ(c.Exchange(StopRequest())[17], 0xD2);
  EXPECT_EQ(c.Exchange(ReadJob({Item(kDB, 1, 0x02, 1, 0)}))[21], 0xFF);  // reading stays open

  Bytes a = c.Exchange(SetPasswordRequest("wrong"));
  ASSERT_EQ(a.size(), 33u);
  EXPECT_EQ(Bytes(a.begin() + 27, a.begin() + 29), Hex("D6 02"));
  a = c.Exchange(SetPasswordRequest("secret"));
  EXPECT_EQ(Bytes(a.begin() + 27, a.begin() + 29), Hex("00 00"));
  EXPECT_EQ(c.Exchange(write)[21], 0xFF);
  EXPECT_EQ(sim.Read(Area::kDB, 1, 0, 1).value(), Hex("42"));

  // Another connection has not given it.
  RawConn other(sim.Port());
  other.Exchange(ConnectRequest());
  other.Exchange(SetupRequest());
  EXPECT_EQ(other.Exchange(write)[21], 0x03);

  a = c.Exchange(ClearPasswordRequest());
  EXPECT_EQ(Bytes(a.begin() + 27, a.begin() + 29), Hex("00 00"));
  EXPECT_EQ(c.Exchange(write)[21], 0x03);
}

// The order matters, as each request is judged by the state the one before it left. Asking for the
// state the CPU is already in gives the error 84 02 and a final byte of 02, with the function
// still echoed at byte 19. A cold start is refused this way as well while the CPU runs.
TEST_F(SimTest, StopAndStartAnswerFunctionAndState) {
  auto c = Ready();
  EXPECT_EQ(c->Exchange(StopRequest()), Hex("03 00 00 15 02 F0 80 32 03 00 00 0E 00 00 02 00 00 00 00 29 00"));
  EXPECT_FALSE(sim_->Running());
  EXPECT_EQ(c->Exchange(StopRequest()), Hex("03 00 00 15 02 F0 80 32 03 00 00 0E 00 00 02 00 00 84 02 29 02"));
  EXPECT_EQ(c->Exchange(HotStartRequest()), Hex("03 00 00 15 02 F0 80 32 03 00 00 0C 00 00 02 00 00 00 00 28 00"));
  EXPECT_TRUE(sim_->Running());
  EXPECT_EQ(c->Exchange(ColdStartRequest()), Hex("03 00 00 15 02 F0 80 32 03 00 00 0F 00 00 02 00 00 84 02 28 02"));
}

TEST_F(SimTest, UnknownFunctionIsRefusedAndGarbageClosesTheConnection) {
  auto c = Ready();
  EXPECT_EQ(c->Exchange(Hex("03 00 00 12 02 F0 80 32 01 00 00 00 07 00 01 00 00 1A")),
            Hex("03 00 00 13 02 F0 80 32 03 00 00 00 07 00 00 00 00 81 04"));
  // A bare COTP data header gets no answer; the next job still does.
  c->Send(Hex("03 00 00 07 02 F0 00"));
  // The length also shows that the bare header went unanswered: an answer to it would be read here
  // in place of the 26-byte read answer.
  EXPECT_EQ(c->Exchange(ReadJob({Item(kDB, 1, 0x02, 1, 0)})).size(), 26u);
  // The TPKT and COTP parts are well formed, so the server gets as far as byte 7, where 99 stands
  // instead of the protocol byte 32 that the other jobs carry.
  c->Send(Hex("03 00 00 0C 02 F0 80 99 99 99 99 99"));  // not S7
  EXPECT_TRUE(c->PeerClosed());
}

// --- Faults ---

TEST_F(SimTest, RefusedConnectUntilCleared) {
  // Refusing works on a server that is already running, and the second connection shows that the
  // same port takes connections again once the fault is cleared.
  sim_->SetAcceptFault(s7sim::AcceptFault::kRefuse);
  RawConn refused(sim_->Port());
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(refused.connect_errno(), ECONNREFUSED);
  sim_->ClearFaults();
  RawConn ok(sim_->Port());
  ASSERT_TRUE(ok.connected());
  EXPECT_EQ(ok.Exchange(ConnectRequest()).size(), 22u);
}

// Start must succeed and Port must name the port even though connections are refused. Each RawConn
// is a temporary and closes at the end of its statement.
TEST(SimAccept, RefuseSetBeforeStartHoldsFromTheStart) {
  s7sim::Server sim;
  sim.SetAcceptFault(s7sim::AcceptFault::kRefuse);
  ASSERT_FALSE(sim.Start());
  EXPECT_FALSE(RawConn(sim.Port()).connected());
  sim.SetAcceptFault(s7sim::AcceptFault::kNone);
  EXPECT_TRUE(RawConn(sim.Port()).connected());
}

TEST_F(SimTest, AResetFaultResetsTheConnectionRightAfterTheHandshake) {
  sim_->SetAcceptFault(s7sim::AcceptFault::kReset);
  RawConn c(sim_->Port());
  ASSERT_TRUE(c.connected());  // the handshake completes before the reset
  // Nothing is sent first, so the reset comes from the fault and is not an answer to a request.
  // recv_errno tells it from a clean close, which would leave 0. The connection still counts as
  // accepted.
  EXPECT_TRUE(c.Recv().empty());
  EXPECT_EQ(c.recv_errno(), ECONNRESET);
  EXPECT_EQ(sim_->GetStats().accepted, 1u);
}

// Answer faults, each on the exchange it targets: what the client receives instead.
TEST_F(SimTest, AnswerFaultsReplaceTheAnswer) {
  const Bytes confirm = Hex("03 00 00 16 11 D0 00 01 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 02");
  const Bytes setup = Hex("03 00 00 1B 02 F0 80 32 03 00 00 04 00 00 08 00 00 00 00 F0 00 00 01 00 01 01 E0");
  const Bytes read = ReadJob({Item(kDB, 1, 0x02, 1, 0)});
  const Bytes read_answer = Hex("03 00 00 1A 02 F0 80 32 03 00 00 00 05 00 02 00 05 00 00 04 01 FF 04 00 08 00");
  // A shortened answer has its TPKT length adjusted, 15 for 21 bytes and 16 for 22, so it is a
  // whole but too short telegram. A drop in mid answer sends the first 13 of 26 bytes with the
  // length still saying 1A.
  struct Case {
    const char* name;
    s7sim::Fault fault;
    Bytes request;
    Bytes want;  // bytes received until the connection ends or the wait times out
  } cases[] = {
      {"wrong cotp", {.on = Exchange::kCotp, .answer = Answer::kWrongCotp}, ConnectRequest(),
       Hex("03 00 00 16 11 E0 00 01 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 02")},
      {"short cotp", {.on = Exchange::kCotp, .answer = Answer::kShort}, ConnectRequest(),
       Hex("03 00 00 15 11 D0 00 01 00 01 00 C0 01 0A C1 02 01 00 C2 02 01")},
      {"silent cotp", {.on = Exchange::kCotp, .answer = Answer::kSilence}, ConnectRequest(), {}},
      {"refused pdu", {.on = Exchange::kSetup, .answer = Answer::kRefusePdu}, SetupRequest(),
       Hex("03 00 00 1B 02 F0 80 32 03 00 00 04 00 00 08 00 00 81 04 F0 00 00 01 00 01 01 E0")},
      {"zero pdu", {.on = Exchange::kSetup, .answer = Answer::kZeroPdu}, SetupRequest(),
       Hex("03 00 00 1B 02 F0 80 32 03 00 00 04 00 00 08 00 00 00 00 F0 00 00 01 00 01 00 00")},
      {"short read", {.on = Exchange::kRead, .answer = Answer::kShort, .short_length = 22}, read,
       Hex("03 00 00 16 02 F0 80 32 03 00 00 00 05 00 02 00 05 00 00 04 01 FF")},
      {"error code", {.on = Exchange::kRead, .answer = Answer::kErrorCode, .error = 0xD605}, read,
       Hex("03 00 00 1A 02 F0 80 32 03 00 00 00 05 00 02 00 05 D6 05 04 01 FF 04 00 08 00")},
      {"user-data error code", {.on = Exchange::kUserData, .answer = Answer::kErrorCode, .error = 0x8104},
       ClearPasswordRequest(),
       Hex("03 00 00 21 02 F0 80 32 07 00 00 29 00 00 0C 00 04 00 01 12 08 12 85 02 00 00 00 81 04 FF 09 00 00")},
      {"garbage", {.on = Exchange::kRead, .answer = Answer::kGarbage}, read, Bytes(16, 0xA5)},
      {"custom", {.on = Exchange::kRead, .answer = Answer::kCustom, .custom = Hex("03 02 00 10")}, read,
       Hex("03 02 00 10")},
      {"leading tpkt", {.on = Exchange::kRead, .leading_tpkt7 = true}, read,
       Cat({Hex("03 00 00 07 02 F0 00"), read_answer})},
      {"drop", {.on = Exchange::kRead, .answer = Answer::kDrop}, read, {}},
      {"drop mid answer", {.on = Exchange::kRead, .answer = Answer::kDropMidAnswer}, read,
       Bytes(read_answer.begin(), read_answer.begin() + 13)},
  };
  // One server serves the whole table, so faults left from the case before are cleared first. The
  // handshake then runs as far as the targeted exchange needs and is compared in full, so a
  // difference found later comes from the fault.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim_->ClearFaults();
    // The short time-out keeps the silent case from taking the default three seconds.
    RawConn c(sim_->Port(), 300ms);
    if (k.fault.on != Exchange::kCotp) {
      ASSERT_EQ(c.Exchange(ConnectRequest()), confirm);
    }
    if (k.fault.on == Exchange::kRead || k.fault.on == Exchange::kUserData) {
      ASSERT_EQ(c.Exchange(SetupRequest()), setup);
    }
    sim_->AddFault(k.fault);
    ASSERT_TRUE(c.Send(k.request));
    // When nothing is expected one byte is still asked for: reading zero bytes would return at
    // once and pass without looking.
    EXPECT_EQ(c.RecvN(k.want.empty() ? 1 : k.want.size()), k.want);
  }
}

TEST_F(SimTest, DroppedConnectionsEndCleanlyOnBothSides) {
  auto c = Ready();
  sim_->AddFault({.on = Exchange::kRead, .answer = Answer::kDrop});
  c->Send(ReadJob({Item(kDB, 1, 0x02, 1, 0)}));
  EXPECT_TRUE(c->PeerClosed());
  // The read fault does not disturb this handshake, since it targets another exchange. The drop
  // that follows comes from the test and needs no request to set it off.
  auto d = Ready();
  sim_->ClearFaults();
  sim_->DropConnections();
  EXPECT_TRUE(d->PeerClosed());
}

TEST_F(SimTest, DelayedAnswerArrivesAfterTheDelay) {
  auto c = Ready();
  sim_->AddFault({.on = Exchange::kRead, .delay = 150ms});
  // The clock starts before the request is sent, so the measured time cannot be shorter than the
  // server's delay.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c->Exchange(ReadJob({Item(kDB, 1, 0x02, 1, 0)})).size(), 26u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(SimTest, StopDoesNotWaitForADelayedAnswer) {
  auto c = Ready();
  sim_->AddFault({.on = Exchange::kRead, .delay = 60s});
  c->Send(ReadJob({Item(kDB, 1, 0x02, 1, 0)}));
  // Waits, for about five seconds or more at most, until the server has counted the read. Stopping
  // earlier could miss the delayed answer, and the test would then prove nothing.
  for (int i = 0; i < 5000 && sim_->GetStats().reads == 0; ++i) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  sim_->Stop();
  // The bound leaves room for a slow machine while staying far below the 60 seconds of the delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(c->PeerClosed());
}

TEST_F(SimTest, FaultSkipsAndExpires) {
  auto c = Ready();
  const Bytes read = ReadJob({Item(kDB, 1, 0x02, 1, 0)});
  // The first read passes, the next two get garbage, and the fault is then used up. The status
  // request in between must count neither towards the skip nor towards the two hits.
  const int id = sim_->AddFault({.on = Exchange::kRead, .answer = Answer::kGarbage, .skip = 1, .times = 2});
  EXPECT_EQ(c->Exchange(read).size(), 26u);   // skipped
  EXPECT_EQ(c->Exchange(SzlRequest(0x0424, 0)).size(), 61u);  // another exchange: untouched
  c->Send(read);
  // Garbage has no valid TPKT length, so a fixed 16 bytes are read. Recv would take A5 A5 as a
  // length of 42405 and wait for the rest until its time-out.
  EXPECT_EQ(c->RecvN(16), Bytes(16, 0xA5));
  c->Send(read);
  EXPECT_EQ(c->RecvN(16), Bytes(16, 0xA5));
  EXPECT_EQ(c->Exchange(read).size(), 26u);  // spent
  sim_->RemoveFault(id);                       // harmless once spent
  const s7sim::Stats s = sim_->GetStats();
  // Reads that were answered with garbage count like the others: one skipped, two hit and one
  // after the fault was spent make four.
  EXPECT_EQ(s.reads, 4u);
  EXPECT_EQ(s.user_data, 1u);
  EXPECT_EQ(s.cotp, 1u);
  EXPECT_EQ(s.setup, 1u);
}

TEST_F(SimTest, ManyIdleConnectionsAreServed) {
  std::vector<std::unique_ptr<RawConn>> conns;
  // The connections are all opened before the first telegram is sent, so the server has to hold
  // 200 idle ones at once and then serve them in turn.
  for (int i = 0; i < 200; ++i) {
    conns.push_back(std::make_unique<RawConn>(sim_->Port()));
    ASSERT_TRUE(conns.back()->connected());
  }
  for (auto& c : conns) ASSERT_EQ(c->Exchange(ConnectRequest()).size(), 22u);
  EXPECT_EQ(sim_->GetStats().open, 200u);
  conns.clear();
  sim_->Stop();
}

// --- Parallel jobs ---

// The setup answer: F0 00, the granted calling and called jobs, the PDU.
Bytes SetupAnswer(unsigned calling, unsigned called) {
  // The granted numbers sit at bytes 21 and 23, two further on than in the request, because of the
  // error bytes in the answer's header. The PDU stays at the 480 that SetupRequest asks for.
  Bytes want = Hex("03 00 00 1B 02 F0 80 32 03 00 00 04 00 00 08 00 00 00 00 F0 00 00 01 00 01 01 E0");
  Put16(want, 21, calling);
  Put16(want, 23, called);
  return want;
}

// A read of DB1 byte 0 under the given PDU reference.
Bytes ReadWithRef(unsigned ref) {
  // ReadJob gives its telegrams the fixed reference 00 05. Overwriting bytes 11-12 lets a test
  // tell the answers of several jobs apart.
  Bytes t = ReadJob({Item(kDB, 1, 0x02, 1, 0)});
  Put16(t, 11, ref);
  return t;
}

// An answer too short to hold a reference, such as the empty one after a time-out, gives 0. The
// jobs below therefore use references from 1 up, so a missing answer cannot pass for a real one.
unsigned RefOf(const Bytes& answer) { return answer.size() > 12 ? static_cast<unsigned>(answer[11] << 8 | answer[12]) : 0; }

// A CPU with `max_jobs` parallel jobs that answers every job `delay` after it came.
std::unique_ptr<s7sim::Server> JobServer(uint16_t max_jobs, std::chrono::milliseconds delay = 0ms) {
  s7sim::Options o = DefaultOptions();
  o.maxJobs = max_jobs;
  o.delay = delay;
  auto sim = std::make_unique<s7sim::Server>(o);
  EXPECT_FALSE(sim->Start());
  return sim;
}

// A connection through COTP and a setup asking for `jobs` parallel jobs each way.
std::unique_ptr<RawConn> ReadyWithJobs(const s7sim::Server& sim, unsigned jobs) {
  auto c = std::make_unique<RawConn>(sim.Port());
  EXPECT_EQ(c->Exchange(ConnectRequest()).size(), 22u);
  EXPECT_EQ(c->Exchange(SetupRequest(jobs, jobs)).size(), 27u);
  return c;
}

// Each way the smaller of what was asked (0 counts as 1) and the CPU's own; with one job on
// either side the answer is the one every client has always had.
TEST(SimJobs, SetupGrantsTheSmallerOfAskedAndTheCpusJobs) {
  struct Case {
    uint16_t max_jobs;
    unsigned calling, called;            // asked
    unsigned want_calling, want_called;  // granted
  };
  // The two directions are settled separately: asking a four-job CPU for 8 and 2 gives 4 and 2.
  for (const Case& k : {Case{1, 1, 1, 1, 1}, Case{1, 4, 4, 1, 1}, Case{1, 8, 8, 1, 1}, Case{4, 1, 1, 1, 1},
                        Case{4, 4, 4, 4, 4}, Case{4, 8, 8, 4, 4}, Case{4, 0, 0, 1, 1}, Case{4, 8, 2, 4, 2}}) {
    SCOPED_TRACE(std::to_string(k.max_jobs) + " asked " + std::to_string(k.calling) + "/" + std::to_string(k.called));
    auto sim = JobServer(k.max_jobs);
    RawConn c(sim->Port());
    c.Exchange(ConnectRequest());
    EXPECT_EQ(c.Exchange(SetupRequest(k.calling, k.called)), SetupAnswer(k.want_calling, k.want_called));
  }
  s7sim::Options o;
  o.maxJobs = 0;
  EXPECT_TRUE(s7sim::Server(o).Start());
}

// Granted jobs run side by side: each is answered one delay after it came, not one delay after the
// previous answer, and the answers keep the order the jobs came in.
TEST(SimJobs, GrantedJobsInFlightAreAnsweredAfterOneDelay) {
  auto sim = JobServer(4, 200ms);
  auto c = ReadyWithJobs(*sim, 4);
  const auto start = std::chrono::steady_clock::now();
  // The four jobs go out in a single send, so they reach the server practically together and no
  // client round trip falls between them.
  ASSERT_TRUE(c->Send(Cat({ReadWithRef(1), ReadWithRef(2), ReadWithRef(3), ReadWithRef(4)})));
  std::vector<unsigned> refs;
  for (int i = 0; i < 4; ++i) refs.push_back(RefOf(c->Recv()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(refs, (std::vector<unsigned>{1, 2, 3, 4}));
  // The lower bound shows that the delay was applied at all; the upper one lies between the 200 ms
  // of jobs running together and the 800 ms of jobs queued one after another.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 600ms);  // one after the other would take 800 ms
  const s7sim::Stats stats = sim->GetStats();
  EXPECT_EQ(stats.max_in_flight, 4u);
  EXPECT_EQ(stats.jobs_refused, 0u);
  EXPECT_EQ(stats.reads, 4u);
}

// A job beyond the granted number is not queued: it is refused at once with its own reference
// (error class/code 80 00) and not carried out, and the jobs in flight are answered as usual.
TEST(SimJobs, JobBeyondTheGrantedNumberIsRefusedAtOnce) {
  struct Case {
    uint16_t max_jobs;
    unsigned asked, sent, granted;
  };
  // The limit is what the connection was granted, not what the CPU could do: in the last case a
  // CPU with four jobs refuses the third because the client asked for two.
  for (const Case& k : {Case{1, 1, 2, 1}, Case{4, 4, 5, 4}, Case{4, 8, 5, 4}, Case{4, 2, 3, 2}}) {
    SCOPED_TRACE(std::to_string(k.max_jobs) + " asked " + std::to_string(k.asked));
    auto sim = JobServer(k.max_jobs, 200ms);
    auto c = ReadyWithJobs(*sim, k.asked);
    const Bytes write = WriteJob({{Item(kDB, 1, 0x02, 1, 0), 0x04, 8, Hex("42")}});
    Bytes jobs;
    for (unsigned ref = 1; ref <= k.granted; ++ref) jobs = Cat({jobs, ReadWithRef(ref)});
    Bytes refused = write;  // a write, so that carrying it out would show in memory
    // A reference of its own, away from the reads counted from 1, shows which job the refusal
    // belongs to.
    Put16(refused, 11, 0x77);
    ASSERT_TRUE(c->Send(Cat({jobs, refused})));
    // The refusal overtakes the answers of the jobs in flight: it did not wait in a queue.
    EXPECT_EQ(c->Recv(), Hex("03 00 00 13 02 F0 80 32 03 00 00 00 77 00 00 00 00 80 00"));
    for (unsigned ref = 1; ref <= k.granted; ++ref) EXPECT_EQ(RefOf(c->Recv()), ref);
    EXPECT_EQ(sim->Read(Area::kDB, 1, 0, 1).value(), Hex("00"));
    const s7sim::Stats stats = sim->GetStats();
    EXPECT_EQ(stats.jobs_refused, 1u);
    EXPECT_EQ(stats.max_in_flight, k.granted);
    EXPECT_EQ(stats.writes, 0u);
    // The refused job still counts as a telegram: connect, setup, the granted reads and the one
    // refused. It does not count as a write. The figures were taken before the read with reference
    // 9, which would add to them.
    EXPECT_EQ(stats.telegrams, 2u + k.granted + 1u);
    EXPECT_EQ(RefOf(c->Exchange(ReadWithRef(9))), 9u);  // answered jobs free their places
  }
}

// Among jobs in flight a fault hits only the job it matched; answers leave by their due times.
TEST(SimJobs, FaultsHitOneJobAmongSeveralInFlight) {
  auto sim = JobServer(3, 100ms);
  const Bytes three = Cat({ReadWithRef(1), ReadWithRef(2), ReadWithRef(3)});
  // The answer to the second job, with reference 00 02 at bytes 11-12, since the second job is the
  // one each fault below hits.
  const Bytes read_answer = Hex("03 00 00 1A 02 F0 80 32 03 00 00 00 02 00 02 00 05 00 00 04 01 FF 04 00 08 00");

  {  // a slower second job: the third overtakes it
    auto c = ReadyWithJobs(*sim, 3);
    // Skipping one job and hitting one aims the fault at the second of the three. It is then
    // spent, so the blocks can share a server without clearing faults in between.
    sim->AddFault({.on = Exchange::kRead, .delay = 200ms, .skip = 1, .times = 1});
    ASSERT_TRUE(c->Send(three));
    std::vector<unsigned> refs;
    for (int i = 0; i < 3; ++i) refs.push_back(RefOf(c->Recv()));
    EXPECT_EQ(refs, (std::vector<unsigned>{1, 3, 2}));
  }
  {  // a silenced job is never answered, yet its place is free once it was due
    auto c = ReadyWithJobs(*sim, 3);
    sim->AddFault({.on = Exchange::kRead, .answer = Answer::kSilence, .skip = 1, .times = 1});
    ASSERT_TRUE(c->Send(three));
    EXPECT_EQ(RefOf(c->Recv()), 1u);
    EXPECT_EQ(RefOf(c->Recv()), 3u);
    // The silenced job was due before the third, whose answer has just arrived, so its place
    // should be free. Three new jobs need all three places; if one were still held, a refusal
    // would come first.
    ASSERT_TRUE(c->Send(Cat({ReadWithRef(4), ReadWithRef(5), ReadWithRef(6)})));
    for (unsigned ref : {4u, 5u, 6u}) EXPECT_EQ(RefOf(c->Recv()), ref);
  }
  {  // dropped mid-answer: the first answer whole, half of the second, then the end
    auto c = ReadyWithJobs(*sim, 3);
    sim->AddFault({.on = Exchange::kRead, .answer = Answer::kDropMidAnswer, .skip = 1, .times = 1});
    ASSERT_TRUE(c->Send(three));
    EXPECT_EQ(RefOf(c->Recv()), 1u);
    // Half of the 26-byte answer is 13 bytes. Asking for the full length makes RecvN go on until
    // the connection ends, so any further byte would show up in the comparison.
    EXPECT_EQ(c->RecvN(read_answer.size()), Bytes(read_answer.begin(), read_answer.begin() + 13));
    EXPECT_TRUE(c->PeerClosed());
  }
  {  // dropped: the first answer, then the end
    auto c = ReadyWithJobs(*sim, 3);
    sim->AddFault({.on = Exchange::kRead, .answer = Answer::kDrop, .skip = 1, .times = 1});
    ASSERT_TRUE(c->Send(three));
    EXPECT_EQ(RefOf(c->Recv()), 1u);
    EXPECT_TRUE(c->PeerClosed());
  }
  EXPECT_EQ(sim->GetStats().jobs_refused, 0u);
}

long ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is 8 characters long and stol skips the blanks before the number. Without such a
    // line, or without the file, the result is -1.
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Every server of the process shares one loop thread: fifty PLCs with a connection each cost at
// most one thread more.
TEST(SimLoop, ServersAndTheirConnectionsShareOneThread) {
  const long before = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<s7sim::Server>> sims;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 50; ++i) {
    sims.push_back(std::make_unique<s7sim::Server>(DefaultOptions()));
    ASSERT_FALSE(sims.back()->Start());
    conns.push_back(std::make_unique<RawConn>(sims.back()->Port()));
    ASSERT_EQ(conns.back()->Exchange(ConnectRequest()).size(), 22u);
  }
  // At most one more and not exactly one, since the shared loop thread may already have been
  // running when the first count was taken.
  EXPECT_LE(ThreadsOfThisProcess(), before + 1);
  // Erasing destroys the first server. The connections were added in step with the servers, so the
  // front one belonged to it and the back one belongs to a server that is still alive.
  sims.erase(sims.begin());  // one stopping leaves the others serving
  EXPECT_TRUE(conns.front()->PeerClosed());
  EXPECT_EQ(conns.back()->Exchange(SetupRequest()).size(), 27u);
}

// --- Memory access from the test and seed texts ---

TEST_F(SimTest, SeedTextWritesAreas) {
  // One text covers the accepted forms: area letters in either case, hex digits joined or spaced,
  // whole-line and trailing # comments. Offsets are bytes in every area here, so T 4 means byte 4,
  // the cell of timer 2, unlike the element numbers on the wire.
  EXPECT_FALSE(sim_->Seed("# demo values\nDB1 0 01 02 03\nm 10 ff\nE 1 0a0b\nA 2 cc  # outputs\nZ 0 00 07\nT 4 12 34\n"));
  EXPECT_EQ(Peek(Area::kDB, 1, 0, 3), Hex("01 02 03"));
  EXPECT_EQ(Peek(Area::kFlags, 0, 10, 1), Hex("FF"));
  EXPECT_EQ(Peek(Area::kInputs, 0, 1, 2), Hex("0A 0B"));
  EXPECT_EQ(Peek(Area::kOutputs, 0, 2, 1), Hex("CC"));
  EXPECT_EQ(Peek(Area::kCounters, 0, 0, 2), Hex("00 07"));
  EXPECT_EQ(Peek(Area::kTimers, 0, 4, 2), Hex("12 34"));
  // The executable's --write passes one line as it stands, without a line end.
  EXPECT_FALSE(sim_->Seed("DB1 4 0a0b 0c"));
  EXPECT_EQ(Peek(Area::kDB, 1, 4, 3), Hex("0A 0B 0C"));
  // Each line breaks one rule: unknown area, offset that is no number, half a byte, bad hex digit,
  // missing DB, data past the end (DB2 holds bytes 0 to 255, so the second byte does not fit), and
  // a DB number that is no number.
  for (const char* bad : {"X 0 01", "DB1 zero 01", "DB1 0 1", "DB1 0 0g", "DB9 0 01", "DB2 255 01 02", "DBx 0 01"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(sim_->Seed(bad));
  }
  EXPECT_FALSE(sim_->Read(Area::kDB, 2, 250, 10).ok());
  // Data blocks can be added and removed while the server runs. A new one reads as zeros over its
  // full size, and once removed it gives an error again.
  EXPECT_FALSE(sim_->SetDB(5, 16));
  EXPECT_EQ(Peek(Area::kDB, 5, 0, 16), Bytes(16, 0));
  sim_->RemoveDB(5);
  EXPECT_FALSE(sim_->Read(Area::kDB, 5, 0, 1).ok());
}

}  // namespace
}  // namespace s7sim_test
