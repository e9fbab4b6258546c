// Every request the client builds, byte for byte, pinned as hex: the telegrams the PLC sees must
// not change however they are put together. Each case drives one client operation against a PLC
// played in memory and compares every telegram it sent, in order.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "s7/client.h"
#include "s7/packed_read.h"
#include "s7/read_plan.h"
#include "tests/s7/s7_test_util.h"

namespace {

using s7test::Hex;
using s7test::ToHex;

// One pinned operation. Sent runs it against a fresh PLC and ExpectSent compares the result with
// hex as text, so spacing, letter case and the separator between telegrams must match what ToHex
// and Sent produce.
struct Case {
  const char* name;
  // Whatever the operation returns is dropped by the lambdas in these tables. A case without a
  // responder may well fail inside the client and still pass, since what was sent is the sole
  // thing compared.
  std::function<void(s7::client&)> run;
  const char* hex;  // every request sent, " | " between telegrams
};

// The requests one operation sends. Without a responder the PLC answers nothing and the operation
// stops after its first request; a responder lets chunks and follow-ups go out too.
std::string Sent(const Case& c, std::function<base::Bytes(const base::Bytes&)> responder = {}, int64_t pdu = 480) {
  // A new PLC for every case, so its request log starts empty and no client state carries over
  // from the case before. The test keeps its own pointer because the log is read after the run.
  auto plc = std::make_shared<s7test::FakePlc>();
  plc->pdu = pdu;
  plc->responder = std::move(responder);
  // The same object is handed over for both constructor arguments, so the traffic of the client
  // ends up in one place.
  s7::client client{plc, plc};
  testing::internal::CaptureStdout();  // the multi write prints its request
  c.run(client);
  testing::internal::GetCapturedStdout();
  std::string out;
  // The separator goes in front of every telegram but the first, so two requests give "03 00 .. |
  // 03 00 ..". An operation that sends nothing gives an empty text, which matches none of the hex
  // strings here.
  for (const base::Bytes& r : plc->requests) out += (out.empty() ? "" : " | ") + ToHex(r);
  return out;
}

// The PDU applies to all cases of one call, which is why tests needing another PDU or another
// responder make a separate call.
void ExpectSent(const std::vector<Case>& cases, std::function<base::Bytes(const base::Bytes&)> responder = {},
                int64_t pdu = 480) {
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name says
  // which one differed. The responder is copied into each run, so a stateless one behaves the same
  // for every case.
  for (const Case& c : cases) EXPECT_EQ(Sent(c, responder, pdu), c.hex) << c.name;
}

// Test data that shows its own offset: byte i is 0xA0 + i, so a chunk starting with A5 begins at
// offset 5. Values are distinct for up to 256 bytes; after 96 bytes they wrap from FF to 00.
base::Bytes Pattern(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  return b;
}

// Builds a read to be run later. The arguments are captured by value because the closure outlives
// this call. The start and amount are passed on as given; turning them into a bit address and a
// byte count is the client's work that the hex checks.
std::function<void(s7::client&)> ReadArea(int64_t area, int64_t db, int64_t start, int64_t amount, int64_t wordLen) {
  return [=](s7::client& c) {
    // Far more room than the largest read here, 40 bytes, needs. The contents are never looked at.
    base::Bytes buf(4096);
    c.readArea(area, db, start, amount, wordLen, buf);
  };
}

// The write counterpart of ReadArea. It always offers 64 pattern bytes, more than any case writes,
// so the hex also proves that the amount and word length decide how much is sent: 3 words take A0
// to A5 and leave the rest.
std::function<void(s7::client&)> WriteArea(int64_t area, int64_t db, int64_t start, int64_t amount, int64_t wordLen) {
  return [=](s7::client& c) { c.writeArea(area, db, start, amount, wordLen, Pattern(64)); };
}

// Pins how start and amount are translated. Byte-addressed starts become bit addresses, 0x123 * 8
// = 0x918, while bits, timers and counters keep 0x123 as it is. Wider types are asked for as
// bytes, so 3 dwords become 00 0C with type 02. A bit read asks for one bit even when 5 are
// requested.
TEST(RequestBytes, SingleReadOfEachAreaAndWordLength) {
  using namespace s7;
  // No responder is needed because each of these reads fits one telegram.
  ExpectSent({
      {"read DB bit", ReadArea(s7areadb, 0x0102, 0x123, 5, s7wlbit), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 01 00 01 01 02 84 00 01 23"},
      {"read DB byte", ReadArea(s7areadb, 0x0102, 0x123, 3, s7wlbyte), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 03 01 02 84 00 09 18"},
      {"read DB char", ReadArea(s7areadb, 0x0102, 0x123, 3, s7wlchar), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 03 01 02 84 00 09 18"},
      {"read DB word", ReadArea(s7areadb, 0x0102, 0x123, 3, s7wlword), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 06 01 02 84 00 09 18"},
      {"read DB int", ReadArea(s7areadb, 0x0102, 0x123, 3, s7wlint), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 06 01 02 84 00 09 18"},
      {"read DB dword", ReadArea(s7areadb, 0x0102, 0x123, 3, s7wldword), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 0C 01 02 84 00 09 18"},
      {"read DB dint", ReadArea(s7areadb, 0x0102, 0x123, 3, s7wldint), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 0C 01 02 84 00 09 18"},
      {"read DB real", ReadArea(s7areadb, 0x0102, 0x123, 3, s7wlreal), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 0C 01 02 84 00 09 18"},
      {"read MK byte, DB number dropped", ReadArea(s7areamk, 0x0102, 0x123, 3, s7wlbyte), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 03 00 00 83 00 09 18"},
      {"read MK bit", ReadArea(s7areamk, 0, 0x123, 1, s7wlbit), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 01 00 01 00 00 83 00 01 23"},
      {"read PE byte", ReadArea(s7areape, 0, 7, 2, s7wlbyte), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 02 00 00 81 00 00 38"},
      {"read PA word", ReadArea(s7areapa, 0, 7, 2, s7wlword), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 04 00 00 82 00 00 38"},
      {"read CT counter", ReadArea(s7areact, 0, 0x123, 3, s7wlcounter), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 1C 00 03 00 00 1C 00 01 23"},
      {"read TM timer", ReadArea(s7areatm, 0, 0x123, 3, s7wltimer), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 1D 00 03 00 00 1D 00 01 23"},
      {"read TM area forces timer cells", ReadArea(s7areatm, 0, 4, 2, s7wlbyte), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 1D 00 02 00 00 1D 00 00 04"},
      {"read 24-bit address keeps its low bits", ReadArea(s7areadb, 1, 0xFFFF, 1, s7wlbyte), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 01 00 01 84 07 FF F8"},
  });
}

// The item part follows the same rules as the reads; what is new is the data behind it. For 3
// bytes that is a four-byte head, 00 04 00 18, with the length in bits (3 * 8 = 24), then the
// bytes. The data length field counts both: 4 + 3 = 7. A bit write sends length 1 and a single
// byte, whatever amount was given. Timer data gives its length in bytes, 00 06 for 3 cells.
TEST(RequestBytes, SingleWriteOfEachAreaAndWordLength) {
  using namespace s7;
  ExpectSent({
      {"write DB bit", WriteArea(s7areadb, 0x0102, 0x123, 5, s7wlbit), "03 00 00 24 02 F0 80 32 01 00 00 05 00 00 0E 00 05 05 01 12 0A 10 01 00 01 01 02 84 00 01 23 00 03 00 01 A0"},
      {"write DB byte", WriteArea(s7areadb, 0x0102, 0x123, 3, s7wlbyte), "03 00 00 26 02 F0 80 32 01 00 00 05 00 00 0E 00 07 05 01 12 0A 10 02 00 03 01 02 84 00 09 18 00 04 00 18 A0 A1 A2"},
      {"write DB char", WriteArea(s7areadb, 0x0102, 0x123, 3, s7wlchar), "03 00 00 26 02 F0 80 32 01 00 00 05 00 00 0E 00 07 05 01 12 0A 10 02 00 03 01 02 84 00 09 18 00 04 00 18 A0 A1 A2"},
      {"write DB word", WriteArea(s7areadb, 0x0102, 0x123, 3, s7wlword), "03 00 00 29 02 F0 80 32 01 00 00 05 00 00 0E 00 0A 05 01 12 0A 10 02 00 06 01 02 84 00 09 18 00 04 00 30 A0 A1 A2 A3 A4 A5"},
      {"write DB int", WriteArea(s7areadb, 0x0102, 0x123, 3, s7wlint), "03 00 00 29 02 F0 80 32 01 00 00 05 00 00 0E 00 0A 05 01 12 0A 10 02 00 06 01 02 84 00 09 18 00 04 00 30 A0 A1 A2 A3 A4 A5"},
      {"write DB dword", WriteArea(s7areadb, 0x0102, 0x123, 3, s7wldword), "03 00 00 2F 02 F0 80 32 01 00 00 05 00 00 0E 00 10 05 01 12 0A 10 02 00 0C 01 02 84 00 09 18 00 04 00 60 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB"},
      {"write DB dint", WriteArea(s7areadb, 0x0102, 0x123, 3, s7wldint), "03 00 00 2F 02 F0 80 32 01 00 00 05 00 00 0E 00 10 05 01 12 0A 10 02 00 0C 01 02 84 00 09 18 00 04 00 60 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB"},
      {"write DB real", WriteArea(s7areadb, 0x0102, 0x123, 3, s7wlreal), "03 00 00 2F 02 F0 80 32 01 00 00 05 00 00 0E 00 10 05 01 12 0A 10 02 00 0C 01 02 84 00 09 18 00 04 00 60 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB"},
      {"write MK byte, DB number dropped", WriteArea(s7areamk, 0x0102, 0x123, 3, s7wlbyte), "03 00 00 26 02 F0 80 32 01 00 00 05 00 00 0E 00 07 05 01 12 0A 10 02 00 03 00 00 83 00 09 18 00 04 00 18 A0 A1 A2"},
      {"write MK bit", WriteArea(s7areamk, 0, 0x123, 1, s7wlbit), "03 00 00 24 02 F0 80 32 01 00 00 05 00 00 0E 00 05 05 01 12 0A 10 01 00 01 00 00 83 00 01 23 00 03 00 01 A0"},
      {"write PE byte", WriteArea(s7areape, 0, 7, 2, s7wlbyte), "03 00 00 25 02 F0 80 32 01 00 00 05 00 00 0E 00 06 05 01 12 0A 10 02 00 02 00 00 81 00 00 38 00 04 00 10 A0 A1"},
      {"write PA word", WriteArea(s7areapa, 0, 7, 2, s7wlword), "03 00 00 27 02 F0 80 32 01 00 00 05 00 00 0E 00 08 05 01 12 0A 10 02 00 04 00 00 82 00 00 38 00 04 00 20 A0 A1 A2 A3"},
      {"write CT counter", WriteArea(s7areact, 0, 0x123, 3, s7wlcounter), "03 00 00 29 02 F0 80 32 01 00 00 05 00 00 0E 00 0A 05 01 12 0A 10 1C 00 03 00 00 1C 00 01 23 00 04 00 06 A0 A1 A2 A3 A4 A5"},
      {"write TM timer", WriteArea(s7areatm, 0, 0x123, 3, s7wltimer), "03 00 00 29 02 F0 80 32 01 00 00 05 00 00 0E 00 0A 05 01 12 0A 10 1D 00 03 00 00 1D 00 01 23 00 09 00 06 A0 A1 A2 A3 A4 A5"},
  });
}

// A transfer larger than the PDU goes out in chunks; every chunk is its own telegram.
TEST(RequestBytes, ChunkedTransfersAtTheirPdu) {
  using namespace s7;
  // Grants each chunk exactly the bytes it asked for, all zero. Without a good answer the client
  // would stop after the first chunk. In a single-area read the amount sits in bytes 23 and 24,
  // high byte first: 00 16 asks for 22.
  auto answerReads = [](const base::Bytes& req) {
    const size_t n = static_cast<size_t>((req[23] << 8) | req[24]);
    return s7test::ReadAnswer(0xFF, base::Bytes(n));
  };
  // At PDU 40 the 40 bytes go as 22 and then 18. The second start is 10 + 22 = 32, so the address
  // moves from 0x50 (10 * 8) to 0x100 (32 * 8).
  ExpectSent({{"DB read of 40 bytes at PDU 40", ReadArea(s7areadb, 3, 10, 40, s7wlbyte), "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 16 00 03 84 00 00 50 | "
        "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 12 00 03 84 00 01 00"}}, answerReads, 40);
  // The write head takes 35 bytes of the telegram, leaving 5 for data at PDU 40, so 12 bytes go as
  // 5, 5 and 2. Addresses advance by 5 * 8 = 0x28, and the pattern carries on across chunks: A0,
  // A5, AA.
  ExpectSent({{"DB write of 12 bytes at PDU 40", WriteArea(s7areadb, 3, 10, 12, s7wlbyte), "03 00 00 28 02 F0 80 32 01 00 00 05 00 00 0E 00 09 05 01 12 0A 10 02 00 05 00 03 84 00 00 50 00 04 00 28 A0 A1 A2 A3 A4 | "
        "03 00 00 28 02 F0 80 32 01 00 00 05 00 00 0E 00 09 05 01 12 0A 10 02 00 05 00 03 84 00 00 78 00 04 00 28 A5 A6 A7 A8 A9 | "
        "03 00 00 25 02 F0 80 32 01 00 00 05 00 00 0E 00 06 05 01 12 0A 10 02 00 02 00 03 84 00 00 A0 00 04 00 10 AA AB"}},
             [](const base::Bytes&) { return s7test::WriteAnswer(Hex("FF")); }, 40);
}

// Makes a multi-variable item with pattern data to match. Start goes into the telegram unscaled,
// unlike the start of readArea: byte-addressed areas need it in bits, so callers multiply by 8,
// while timers and counters give the cell number.
s7::S7DataItem Item(int64_t area, int64_t wordLen, int64_t db, int64_t start, int64_t amount) {
  s7::S7DataItem it;
  it.Area = area;
  it.WordLen = wordLen;
  it.DBNumber = db;
  it.Start = start;
  it.Amount = amount;
  // Sized for the write: 2 words get 4 bytes, one counter gets 2. The lower limit of 1 keeps a
  // word length whose size is reported as 0 from leaving the item without data.
  it.Data = Pattern(static_cast<size_t>(amount * std::max<int64_t>(s7::dataSizeByte(wordLen), 1)));
  return it;
}

// Items of every shape: a data block's bytes, flags with a stray DB number (sent by writes only),
// a single bit, timer and counter cells, an odd length that a write fills to even.
std::vector<s7::S7DataItem> MixedItems() {
  using namespace s7;
  // The amount stays in units of the word length, so 2 words go out as type 04 with count 2, not
  // as 4 bytes the way a single-area read would send them. Start 16 in the flags is byte 2, and
  // 0x13 in the inputs is byte 2, bit 3.
  return {Item(s7areadb, s7wlbyte, 0x0102, 0x123 * 8, 3), Item(s7areamk, s7wlword, 7, 16, 2),
          Item(s7areape, s7wlbit, 0, 0x13, 1),           Item(s7areatm, s7wltimer, 0, 5, 2),
          Item(s7areact, s7wlcounter, 0, 6, 1),          Item(s7areapa, s7wlreal, 0, 8, 1)};
}

// Both read calls must send the same telegram: 19 bytes of head plus 6 items of 12 make 91, 0x5B.
// The write repeats the items, apart from the DB number 7 that reads send as 0, and appends the
// data. With heads and fill bytes that is 8 + 8 + 6 + 8 + 6 + 8 = 44, 0x2C.
TEST(RequestBytes, MultiReadAndWrite) {
  ExpectSent({
      {"AGReadMulti",
       [](s7::client& c) {
         auto items = MixedItems();
         c.AGReadMulti(items, static_cast<int64_t>(items.size()));
       },
       "03 00 00 5B 02 F0 80 32 01 00 00 05 00 00 4A 00 00 04 06 12 0A 10 02 00 03 01 02 84 00 09 18 12 0A 10 04 00 02 00 00 83 00 00 10 12 0A 10 01 00 01 00 00 81 00 00 13 12 0A 10 1D 00 02 00 00 1D 00 00 05 12 0A 10 1C 00 01 00 00 1C 00 00 06 12 0A 10 08 00 01 00 00 82 00 00 08"},
      {"readVariables",
       [](s7::client& c) {
         auto items = MixedItems();
         c.readVariables(items);
       },
       "03 00 00 5B 02 F0 80 32 01 00 00 05 00 00 4A 00 00 04 06 12 0A 10 02 00 03 01 02 84 00 09 18 12 0A 10 04 00 02 00 00 83 00 00 10 12 0A 10 01 00 01 00 00 81 00 00 13 12 0A 10 1D 00 02 00 00 1D 00 00 05 12 0A 10 1C 00 01 00 00 1C 00 00 06 12 0A 10 08 00 01 00 00 82 00 00 08"},
      {"AGWriteMulti",
       [](s7::client& c) {
         auto items = MixedItems();
         c.AGWriteMulti(items, static_cast<int64_t>(items.size()));
       },
       "03 00 00 87 02 F0 80 32 01 00 00 05 00 00 4A 00 2C 05 06 12 0A 10 02 00 03 01 02 84 00 09 18 12 0A 10 04 00 02 00 07 83 00 00 10 12 0A 10 01 00 01 00 00 81 00 00 13 12 0A 10 1D 00 02 00 00 1D 00 00 05 12 0A 10 1C 00 01 00 00 1C 00 00 06 12 0A 10 08 00 01 00 00 82 00 00 08 00 04 00 18 A0 A1 A2 00 00 04 00 20 A0 A1 A2 A3 00 03 00 01 A0 00 00 09 00 04 A0 A1 A2 A3 00 09 00 02 A0 A1 00 04 00 20 A0 A1 A2 A3"},
  });
}

// Answers a multi-variable read with zeros for every item, so that every planned telegram goes out.
base::Bytes MultiReadAnswer(const base::Bytes& req) {
  // The item count is byte 18 of the request and the items start at byte 19, 12 bytes apart. The
  // request must be a well-formed multi-variable read, since nothing is checked against its size.
  const size_t count = req[18];
  base::Bytes data;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* item = &req[19 + 12 * i];
    const size_t amount = static_cast<size_t>((item[4] << 8) | item[5]);
    // Timers and counters are asked for by cell, two bytes each; any other amount is taken as
    // bytes. That holds for packed reads, which use type 02, but not for items asked for in words
    // or reals.
    const bool cells = item[3] == s7::s7wlcounter || item[3] == s7::s7wltimer;
    const size_t bytes = cells ? amount * 2 : amount;
    // The length unit goes with the type code sent beside it: bytes with 09, bits with 04. A range
    // of 150 bytes is announced as 1200, 04 B0; one timer as 00 02.
    const size_t length = cells ? bytes : bytes * 8;
    data.insert(data.end(), {0xFF, static_cast<uint8_t>(cells ? 0x09 : 0x04), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length)});
    // Adds the zero payload and, after an odd number of bytes, one fill byte that the announced
    // length leaves out. The next item then starts at an even offset, where the client looks for
    // it.
    data.resize(data.size() + bytes + bytes % 2);
  }
  return s7test::AckData({0x04, static_cast<uint8_t>(count)}, data);
}

// Follows a plan from PlanReads through ReadPacked to the wire. Items come out by ascending area
// code rather than in request order. The two overlapping ranges in block 1, bytes 0 to 3 and 2 to
// 7, become one item of 8 bytes.
TEST(RequestBytes, PackedReadTelegrams) {
  using namespace s7;
  // The last field is the request's id, kept equal to its position in the list.
  const std::vector<ReadRequest> requests = {
      {s7areadb, 1, 0, 4, 0},  {s7areadb, 1, 2, 6, 1},  {s7areadb, 2, 100, 120, 2}, {s7areamk, 0, 5, 1, 3},
      {s7areact, 0, 3, 2, 4},  {s7areatm, 0, 9, 1, 5},  {s7areape, 0, 0, 150, 6}, {s7areapa, 0, 1, 2, 7},
  };
  // The plan and the PLC must use the same PDU, so 240 appears twice. The first answer fills it
  // exactly: 14 + 8 + 6 + 154 + 6 + 6 + 12 + 34 = 240. The last 34 hold a 4-byte head and the 30
  // bytes of block 2 that still fit. The other 90 go out in the second telegram from byte 130,
  // address 0x410.
  ExpectSent({{"two telegrams at PDU 240",
               [&](client& c) { ReadPacked(c, requests, PlanReads(requests, 240)); },
               "03 00 00 67 02 F0 80 32 01 00 00 05 00 00 56 00 00 04 07 12 0A 10 1C 00 02 00 00 1C 00 00 03 12 0A 10 1D 00 01 00 00 1D 00 00 09 12 0A 10 02 00 96 00 00 81 00 00 00 12 0A 10 02 00 02 00 00 82 00 00 08 12 0A 10 02 00 01 00 00 83 00 00 28 12 0A 10 02 00 08 00 01 84 00 00 00 12 0A 10 02 00 1E 00 02 84 00 03 20 | "
        "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 5A 00 02 84 00 04 10"}},
             MultiReadAnswer, 240);
}

// Answers a user-data job with a data unit that announces one more, and its follow-up with the last.
base::Bytes TwoDataUnits(const base::Bytes& req) {
  // Byte 21 tells the two requests apart: 0x11 in the opening job, 0x12 in a follow-up.
  const bool followUp = req[21] == 0x12;
  // The follow-up must echo the sequence number of the first answer, hence the 37 in the second
  // telegram of each case. The last argument is 1 while more is to come; the 0 on the second
  // answer ends the exchange after two telegrams.
  return s7test::UserDataAnswer(base::Bytes(12, 0x00), followUp ? 0x38 : 0x37, followUp ? 0x00 : 0x01);
}

// Covers both kinds of user-data job that continue over several data units, then block info, which
// needs no follow-up here.
TEST(RequestBytes, SystemStatusListsAndBlocksWithTheirFollowUps) {
  using namespace s7;
  // Returns the operation as a closure with the id and index copied in. Both go out high byte
  // first, so 0x0131 with index 1 ends the first telegram as 01 31 00 01.
  auto szl = [](uint16_t id, uint16_t index) { return [=](client& c) { c.readSzl(id, index); }; };
  auto blockList = [](int64_t type) { return [=](client& c) { c.pgBlockList(type); }; };
  ExpectSent(
      {
          {"SZL 0x001C/0", szl(0x001C, 0), "03 00 00 21 02 F0 80 32 07 00 00 00 01 00 08 00 08 00 01 12 04 11 44 01 00 FF 09 00 04 00 1C 00 00 | "
        "03 00 00 21 02 F0 80 32 07 00 00 00 01 00 0C 00 04 00 01 12 08 12 44 01 37 00 00 00 00 0A 00 00 00"},
          {"SZL 0x0131/1", szl(0x0131, 1), "03 00 00 21 02 F0 80 32 07 00 00 00 01 00 08 00 08 00 01 12 04 11 44 01 00 FF 09 00 04 01 31 00 01 | "
        "03 00 00 21 02 F0 80 32 07 00 00 00 01 00 0C 00 04 00 01 12 08 12 44 01 37 00 00 00 00 0A 00 00 00"},
          {"SZL 0x0011/0", szl(0x0011, 0), "03 00 00 21 02 F0 80 32 07 00 00 00 01 00 08 00 08 00 01 12 04 11 44 01 00 FF 09 00 04 00 11 00 00 | "
        "03 00 00 21 02 F0 80 32 07 00 00 00 01 00 0C 00 04 00 01 12 08 12 44 01 37 00 00 00 00 0A 00 00 00"},
          {"SZL 0x0232/4", szl(0x0232, 4), "03 00 00 21 02 F0 80 32 07 00 00 00 01 00 08 00 08 00 01 12 04 11 44 01 00 FF 09 00 04 02 32 00 04 | "
        "03 00 00 21 02 F0 80 32 07 00 00 00 01 00 0C 00 04 00 01 12 08 12 44 01 37 00 00 00 00 0A 00 00 00"},
          {"block list OB", blockList(blockOB), "03 00 00 1F 02 F0 80 32 07 00 00 05 00 00 08 00 06 00 01 12 04 11 43 02 00 FF 09 00 02 30 38 | "
        "03 00 00 21 02 F0 80 32 07 00 00 05 00 00 0C 00 04 00 01 12 08 12 43 02 37 00 00 00 00 0A 00 00 00"},
          {"block list DB", blockList(blockDB), "03 00 00 1F 02 F0 80 32 07 00 00 05 00 00 08 00 06 00 01 12 04 11 43 02 00 FF 09 00 02 30 41 | "
        "03 00 00 21 02 F0 80 32 07 00 00 05 00 00 0C 00 04 00 01 12 08 12 43 02 37 00 00 00 00 0A 00 00 00"},
          {"block list SDB", blockList(blockSDB), "03 00 00 1F 02 F0 80 32 07 00 00 05 00 00 08 00 06 00 01 12 04 11 43 02 00 FF 09 00 02 30 42 | "
        "03 00 00 21 02 F0 80 32 07 00 00 05 00 00 0C 00 04 00 01 12 08 12 43 02 37 00 00 00 00 0A 00 00 00"},
          {"block list FC", blockList(blockFC), "03 00 00 1F 02 F0 80 32 07 00 00 05 00 00 08 00 06 00 01 12 04 11 43 02 00 FF 09 00 02 30 43 | "
        "03 00 00 21 02 F0 80 32 07 00 00 05 00 00 0C 00 04 00 01 12 08 12 43 02 37 00 00 00 00 0A 00 00 00"},
          {"block list SFC", blockList(blockSFC), "03 00 00 1F 02 F0 80 32 07 00 00 05 00 00 08 00 06 00 01 12 04 11 43 02 00 FF 09 00 02 30 44 | "
        "03 00 00 21 02 F0 80 32 07 00 00 05 00 00 0C 00 04 00 01 12 08 12 43 02 37 00 00 00 00 0A 00 00 00"},
          {"block list FB", blockList(blockFB), "03 00 00 1F 02 F0 80 32 07 00 00 05 00 00 08 00 06 00 01 12 04 11 43 02 00 FF 09 00 02 30 45 | "
        "03 00 00 21 02 F0 80 32 07 00 00 05 00 00 0C 00 04 00 01 12 08 12 43 02 37 00 00 00 00 0A 00 00 00"},
          {"block list SFB", blockList(blockSFB), "03 00 00 1F 02 F0 80 32 07 00 00 05 00 00 08 00 06 00 01 12 04 11 43 02 00 FF 09 00 02 30 46 | "
        "03 00 00 21 02 F0 80 32 07 00 00 05 00 00 0C 00 04 00 01 12 08 12 43 02 37 00 00 00 00 0A 00 00 00"},
      },
      TwoDataUnits);
  // The block number goes as five decimal digits in ASCII: 1 is padded to 30 30 30 30 31, and
  // 654321 keeps its low digits, 54321. Without a responder one telegram per case is expected.
  ExpectSent({
      {"block info DB 12345", [](client& c) { c.GetAgBlockInfo(blockDB, 12345); }, "03 00 00 25 02 F0 80 32 07 00 00 05 00 00 08 00 0C 00 01 12 04 11 43 03 00 FF 09 00 08 30 41 31 32 33 34 35 41"},
      {"block info OB 1", [](client& c) { c.GetAgBlockInfo(blockOB, 1); }, "03 00 00 25 02 F0 80 32 07 00 00 05 00 00 08 00 0C 00 01 12 04 11 43 03 00 FF 09 00 08 30 38 30 30 30 30 31 41"},
      {"block info FB 654321 keeps five digits", [](client& c) { c.GetAgBlockInfo(blockFB, 654321); }, "03 00 00 25 02 F0 80 32 07 00 00 05 00 00 08 00 0C 00 01 12 04 11 43 03 00 FF 09 00 08 30 45 35 34 33 32 31 41"},
  });
}

// Jobs that are complete in one request, so no responder is given. The time zone is set for the
// whole process and stays set for tests that run later.
TEST(RequestBytes, ControlClockAndPasswordRequests) {
  using namespace s7;
  ::setenv("TZ", "UTC0", 1);  // the clock is set in local time
  ::tzset();
  // A fixed instant whose UTC time of day is 22:13:20.345. The clock telegram holds it as decimal
  // digits, 22 13 20 and then 34 5, so in another zone the hour digits would differ.
  const TimePoint t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(345);
  // PGClockRead is the call that carries a time to the PLC; PGClockWrite sends a request without
  // one. Passwords are padded with spaces or cut to eight characters, then each is XORed with 0x55
  // and, from the third on, with the encoded byte two places earlier: s gives 73 ^ 55 = 26, and c
  // gives 63 ^ 55 ^ 26 = 10. A cold start differs from a hot start by two extra argument bytes, 43
  // 20, which raise the parameter length from 0x14 to 0x16.
  ExpectSent({
      {"status", [](client& c) { c.PLCGetStatus(); }, "03 00 00 21 02 F0 80 32 07 00 00 2C 00 00 08 00 08 00 01 12 04 11 44 01 00 FF 09 00 04 04 24 00 00"},
      {"get clock", [](client& c) { c.PGClockWrite(); }, "03 00 00 1D 02 F0 80 32 07 00 00 38 00 00 08 00 04 00 01 12 04 11 47 01 00 0A 00 00 00"},
      {"set clock", [t](client& c) { c.PGClockRead(t); }, "03 00 00 27 02 F0 80 32 07 00 00 89 03 00 08 00 0E 00 01 12 04 11 47 02 00 FF 09 00 0A 00 19 23 11 14 22 13 20 34 52"},
      {"set password", [](client& c) { c.SetSessionPassword("secret"); }, "03 00 00 25 02 F0 80 32 07 00 00 27 00 00 08 00 0C 00 01 12 04 11 45 01 00 FF 09 00 08 26 30 10 17 20 36 55 43"},
      {"set empty password", [](client& c) { c.SetSessionPassword(""); }, "03 00 00 25 02 F0 80 32 07 00 00 27 00 00 08 00 0C 00 01 12 04 11 45 01 00 FF 09 00 08 75 75 00 00 75 75 00 00"},
      {"set password beyond eight", [](client& c) { c.SetSessionPassword("0123456789"); }, "03 00 00 25 02 F0 80 32 07 00 00 27 00 00 08 00 0C 00 01 12 04 11 45 01 00 FF 09 00 08 65 64 02 02 63 62 00 00"},
      {"clear password", [](client& c) { c.ClearSessionPassword(); }, "03 00 00 1D 02 F0 80 32 07 00 00 29 00 00 08 00 04 00 01 12 04 11 45 02 00 0A 00 00 00"},
      {"hot start", [](client& c) { c.PLCHotStart(); }, "03 00 00 25 02 F0 80 32 01 00 00 0C 00 00 14 00 00 28 00 00 00 00 00 00 FD 00 00 09 50 5F 50 52 4F 47 52 41 4D"},
      {"cold start", [](client& c) { c.PLCColdStart(); }, "03 00 00 27 02 F0 80 32 01 00 00 0F 00 00 16 00 00 28 00 00 00 00 00 00 FD 00 02 43 20 09 50 5F 50 52 4F 47 52 41 4D"},
      {"stop", [](client& c) { c.PLCStop(); }, "03 00 00 21 02 F0 80 32 01 00 00 0E 00 00 10 00 00 29 00 00 00 00 00 09 50 5F 50 52 4F 47 52 41 4D"},
  });
}

}  // namespace
