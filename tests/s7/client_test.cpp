// Area reads and writes, timers and counters, the address reader and the exchange step, against a
// PLC played in memory: each test checks the telegrams byte for byte and feeds scripted answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "s7/client.h"
#include "tests/s7/s7_test_util.h"

namespace {

using s7test::Hex;
using s7test::ToHex;

// One fake PLC is handed to the client for both constructor arguments. It must be declared before
// the client, since members are initialised in that order. GoogleTest builds a new fixture for
// each test, so no requests, answers or PDU size carry over from one test to the next.
struct ClientFixture : testing::Test {
  std::shared_ptr<s7test::FakePlc> plc = std::make_shared<s7test::FakePlc>();
  s7::client c{plc, plc};
};

using AreaRead = ClientFixture;

TEST_F(AreaRead, DbReadSendsOneTelegramAndFillsTheBuffer) {
  plc->answers.push_back(s7test::ReadAnswer(0xFF, Hex("01 02 03 04")));
  base::Bytes buf(4);
  ASSERT_FALSE(c.AGReadDB(10, 0, 4, buf));
  ASSERT_EQ(plc->requests.size(), 1u);
  // The telegram is 0x1F = 31 bytes long. Its tail reads: 00 04 for four bytes, 00 0A for DB 10,
  // 84 for the DB area and 00 00 00 for the start.
  EXPECT_EQ(ToHex(plc->requests[0]),
            "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 04 00 0A 84 00 00 00");
  EXPECT_EQ(buf, Hex("01 02 03 04"));
}

TEST_F(AreaRead, AreasCarryTheirCodeAndNoDbNumber) {
  base::Bytes buf(2);
  // Three calls follow, each small enough for one telegram, so three answers are queued.
  for (int i = 0; i < 3; ++i) plc->answers.push_back(s7test::ReadAnswer(0xFF, Hex("00 00")));
  ASSERT_FALSE(c.AGReadMB(100, 2, buf));
  ASSERT_FALSE(c.AGReadEB(1, 2, buf));
  ASSERT_FALSE(c.AGReadAB(2, 2, buf));
  // From byte 23 come the count, the DB number (0 outside the DB area), the area code and the
  // address in bits: byte 100 is 800 = 0x320, byte 1 is 8 and byte 2 is 0x10 in the checks below.
  EXPECT_EQ(ToHex(base::Bytes(plc->requests[0].begin() + 23, plc->requests[0].end())), "00 02 00 00 83 00 03 20");
  EXPECT_EQ(ToHex(base::Bytes(plc->requests[1].begin() + 23, plc->requests[1].end())), "00 02 00 00 81 00 00 08");
  EXPECT_EQ(ToHex(base::Bytes(plc->requests[2].begin() + 23, plc->requests[2].end())), "00 02 00 00 82 00 00 10");
}

// Each request of a chunked read: element count at 23-24, bit address at 28-30.
std::vector<std::pair<int, int>> Chunks(const std::vector<base::Bytes>& requests) {
  // The second number is in bits for byte areas, but for timers and counters it is the element
  // number. A request shorter than 31 bytes must not be passed in, as the indices are not checked.
  std::vector<std::pair<int, int>> out;
  for (const auto& r : requests) out.emplace_back((r[23] << 8) | r[24], (r[28] << 16) | (r[29] << 8) | r[30]);
  return out;
}

// The values repeat only after 256 bytes, and the chunk sizes used here are no multiple of 256, so
// a chunk stored at a wrong multiple of its size shows up as a difference.
base::Bytes Pattern(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// Answers every read with the requested slice of image (byte addresses).
std::function<base::Bytes(const base::Bytes&)> ImageReader(const base::Bytes& image) {
  // The image is captured by copy because the function outlives this call. Nothing checks the
  // range: a request beyond the end of the image would read outside it.
  return [image](const base::Bytes& r) {
    const size_t count = (r[23] << 8) | r[24];
    // The telegram addresses bits, so the division by 8 gives the byte offset: 3696 becomes 462.
    const size_t at = ((r[28] << 16) | (r[29] << 8) | r[30]) / 8;
    return s7test::ReadAnswer(0xFF, base::Bytes(image.begin() + at, image.begin() + at + count));
  };
}

// A read answer spends 18 bytes of the PDU on headers. A PDU of 480 leaves 462 data bytes, so 1000
// bytes go out as 462 + 462 + 76; a PDU of 240 leaves 222, which makes four full chunks and one of
// 112.
TEST_F(AreaRead, SplitsAtNegotiatedPdu) {
  const base::Bytes image = Pattern(1000);
  plc->responder = ImageReader(image);
  struct Case {
    int64_t pdu;
    std::vector<std::pair<int, int>> chunks;
  };
  const Case cases[] = {
      {480, {{462, 0}, {462, 462 * 8}, {76, 924 * 8}}},
      {240, {{222, 0}, {222, 222 * 8}, {222, 444 * 8}, {222, 666 * 8}, {112, 888 * 8}}},
      // A grant above the 480 asked for is not used beyond it: every answer fits the transport.
      {960, {{462, 0}, {462, 462 * 8}, {76, 924 * 8}}},
  };
  for (const Case& k : cases) {
    // The recorded requests add up over calls, so they are cleared before each size. The new PDU
    // size takes effect with the next read, on the same client.
    plc->requests.clear();
    plc->pdu = k.pdu;
    base::Bytes buf(1000);
    ASSERT_FALSE(c.AGReadDB(1, 0, 1000, buf)) << k.pdu;
    EXPECT_EQ(Chunks(plc->requests), k.chunks) << k.pdu;
    EXPECT_EQ(buf, image) << k.pdu;
  }
}

// Each kind of bad answer has to give its own text, and none may touch the caller's buffer, which
// is filled with 0xEE to show it.
TEST_F(AreaRead, RefusedOrMalformedAnswersFailWithTheirOwnText) {
  base::Bytes buf(4, 0xEE);
  struct Case {
    base::Bytes answer;
    std::string error;
  };
  base::Bytes classThree = s7test::ReadAnswer(0xFF, Hex("01 02 03 04"));
  // Byte 1 of the telegram selects how the answer is read. With 3, bytes 10 and 11 are taken as
  // error class and code, here D2 09. With 7, the reported 29 is the telegram's own length byte at
  // index 3. All three variants carry valid data behind it, which must not be accepted.
  classThree[1] = 3;
  classThree[10] = 0xD2;
  classThree[11] = 0x09;
  base::Bytes classSeven = s7test::ReadAnswer(0xFF, Hex("01 02 03 04"));
  classSeven[1] = 7;
  base::Bytes classOne = s7test::ReadAnswer(0xFF, Hex("01 02 03 04"));
  classOne[1] = 1;
  const Case cases[] = {
      {s7test::ReadAnswer(0x05, {}), "CPU : Address out of range"},
      {s7test::ReadAnswer(0x0A, {}), "CPU : Item not available"},
      {s7test::ReadAnswer(0x03, {}), "CLI : function refused by CPU (Unknown error)"},
      {s7test::WriteAnswer(Hex("FF")), "ISO : Invalid Buffer passed to Send/Receive'22'"},
      {Hex("03"), "ISO : Invalid Buffer passed to Send/Receive'1'"},
      // Fewer data bytes than asked for: refused rather than padded with zeros.
      {s7test::ReadAnswer(0xFF, Hex("01 02 03")), "CLI : Invalid data size received"},
      {{}, "s7: response data is empty"},
      {classOne, "S7: exception (UNKNOWN ERROR: 0)'"},
      {classThree, "S7: exception (block doesn’t exist)'"},
      {classSeven, "S7: exception (UNKNOWN ERROR: 29)'"},  // class 0x00, code = length byte 0x1D
      {Hex("03 03 00"), "ISO : Invalid PDU received"},      // class 3 without its class and code
      // The job refused as a whole: its error class and code decide, with or without an item.
      {s7test::AckData({}, {}, 0x85, 0x00), "CPU : total data exceeds the PDU size"},
      {s7test::AckData({0x04, 0x01}, Hex("FF 04 00 20 01 02 03 04"), 0x81, 0x04), "CPU : Function not available"},
      // A pair the table maps to "OK" still refuses the job (never read as success).
      {s7test::AckData({0x04, 0x01}, Hex("FF 04 00 20 01 02 03 04"), 0xD6, 0x05), "S7: exception (UNKNOWN ERROR: 54789)'"},
  };
  for (const Case& k : cases) {
    // Assigning the list, rather than appending, leaves exactly one scripted answer for each case.
    plc->answers = {k.answer};
    EXPECT_EQ(c.AGReadDB(1, 0, 4, buf).Text(), k.error) << ToHex(k.answer);
    EXPECT_EQ(buf, base::Bytes(4, 0xEE));
  }
}

// 600 bytes need two telegrams, 462 and 138. When the second is refused the call reports the
// error, but the first 462 bytes are already in the buffer. A caller must therefore not take an
// error to mean that the buffer is unchanged.
TEST_F(AreaRead, LaterChunkFailureKeepsEarlierChunks) {
  const base::Bytes image = Pattern(600);
  plc->answers = {s7test::ReadAnswer(0xFF, base::Bytes(image.begin(), image.begin() + 462)),
                  s7test::ReadAnswer(0x05, {})};
  base::Bytes buf(600);
  EXPECT_EQ(c.AGReadDB(1, 0, 600, buf).Text(), "CPU : Address out of range");
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 462, buf.begin()));
}

TEST_F(AreaRead, RefusesWhatCannotWork) {
  base::Bytes buf(10);
  EXPECT_EQ(c.readArea(s7::s7areadb, 1, 0, 1, 0x30, buf).Text(), "ISO : Invalid Buffer passed to Send/Receive");
  EXPECT_EQ(c.AGReadDB(1, 0, 11, buf).Text(), "CLI : The buffer supplied is too small to accomplish the operation");
  // This size is also far beyond the addressable range, yet the buffer text is expected: the
  // buffer is checked first. Multiplying such a size by 8 for the bit address would overflow 64
  // bits, so it has to be refused before that.
  EXPECT_EQ(c.AGReadDB(1, 0, int64_t{1} << 62, buf).Text(),
            "CLI : The buffer supplied is too small to accomplish the operation");
  // A PDU that leaves no room for data fails at once instead of looping.
  plc->pdu = 18;
  // Reading needs 18 bytes of overhead, so a PDU of 18 leaves a chunk size of 0 and the loop over
  // chunks could never advance.
  EXPECT_EQ(c.AGReadDB(1, 0, 4, buf).Text(), "CPU : total data exceeds the PDU size");
  plc->pdu = 35;
  // A write telegram carries its data behind 35 bytes of headers, so 35 is the matching limit for
  // writes.
  EXPECT_EQ(c.AGWriteDB(1, 0, 4, buf).Text(), "CPU : total data exceeds the PDU size");
  EXPECT_TRUE(plc->requests.empty());
  // Nothing to move: no telegram, no error.
  plc->pdu = 480;
  EXPECT_FALSE(c.AGReadDB(1, 0, 0, buf));
  EXPECT_TRUE(plc->requests.empty());
}

// What the telegram's fields cannot carry would wrap to other memory (DB 65537 is DB 1, byte
// 2097157 of M is MB5), so it is refused before the first telegram, a split transfer as a whole.
TEST_F(AreaRead, RefusesAddressesTheTelegramCannotCarry) {
  // The buffer is as large as the longest range below, so that the buffer check does not answer
  // before the address check.
  base::Bytes buf(1000);
  struct Case {
    const char* call;
    std::function<base::Error()> run;
    const char* error;
  };
  // The address field has 24 bits and counts bits, so bytes end at 16777216 / 8 - 1 = 2097151.
  // Timers and counters put the element number there directly, which gives the limit 16777215. The
  // DB number has 16 bits. Start and size are checked alone and then as a sum, and the text names
  // the value that failed.
  const Case cases[] = {
      {"AGReadDB(65537, 0, 4)", [&] { return c.AGReadDB(65537, 0, 4, buf); }, "DB number 65537 out of range 0-65535"},
      {"AGWriteDB(65537, 62, 2)", [&] { return c.AGWriteDB(65537, 62, 2, buf); },
       "DB number 65537 out of range 0-65535"},
      {"AGReadDB(-1, 0, 1)", [&] { return c.AGReadDB(-1, 0, 1, buf); }, "DB number -1 out of range 0-65535"},
      {"AGReadMB(2097157, 1)", [&] { return c.AGReadMB(2097157, 1, buf); }, "start 2097157 out of range 0-2097151"},
      {"AGWriteEB(-1, 1)", [&] { return c.AGWriteEB(-1, 1, buf); }, "start -1 out of range 0-2097151"},
      {"AGReadAB(0, -3)", [&] { return c.AGReadAB(0, -3, buf); }, "size -3 out of range 0-2097151"},
      {"AGWriteDB(1, 0, -3)", [&] { return c.AGWriteDB(1, 0, -3, buf); }, "size -3 out of range 0-2097151"},
      // The end counts too, also when the range would go out in several telegrams.
      {"AGReadMB(2097150, 4)", [&] { return c.AGReadMB(2097150, 4, buf); },
       "start+size 2097154 out of range 0-2097151"},
      {"AGReadDB(1, 2097000, 1000)", [&] { return c.AGReadDB(1, 2097000, 1000, buf); },
       "start+size 2098000 out of range 0-2097151"},
      // Timers and counters are addressed by element number, in the same 24 bits.
      {"AGReadTM(16777215, 2)", [&] { return c.AGReadTM(16777215, 2, buf); },
       "start+amount 16777217 out of range 0-16777215"},
      {"AGWriteCT(-1, 1)", [&] { return c.AGWriteCT(-1, 1, buf); }, "start -1 out of range 0-16777215"},
      {"AGReadCT(0, -1)", [&] { return c.AGReadCT(0, -1, buf); }, "amount -1 out of range 0-16777215"},
      {"Read(DB-1.DBB0)", [&] { return c.Read("DB-1.DBB0").error(); }, "DB number -1 out of range 0-65535"},
  };
  for (const Case& k : cases) EXPECT_EQ(k.run().Text(), k.error) << k.call;
  // A single telegram here would mean that part of a refused transfer had already reached the PLC.
  EXPECT_TRUE(plc->requests.empty());

  // The largest addressable ranges still go out.
  plc->responder = [](const base::Bytes&) { return s7test::ReadAnswer(0xFF, Hex("00")); };
  EXPECT_FALSE(c.AGReadDB(65535, 2097150, 1, buf));
  // Byte 2097150 is bit 16777200 = 0xFFFFF0, the last address that still passes with one byte,
  // next to the highest DB number, FF FF.
  EXPECT_EQ(ToHex(base::Bytes(plc->requests[0].begin() + 25, plc->requests[0].end())), "FF FF 84 FF FF F0");
}

using AreaWrite = ClientFixture;

// The length is 0x25 = 37 bytes, 35 of headers and 2 of data. The data part counts 00 06, its
// 4-byte header plus the data, while the length inside that header is in bits: 00 10 = 16.
TEST_F(AreaWrite, DbWriteSendsTheDataInOneTelegram) {
  plc->answers.push_back(s7test::WriteAnswer(Hex("FF")));
  ASSERT_FALSE(c.AGWriteDB(1, 0, 2, Hex("12 34")));
  EXPECT_EQ(ToHex(plc->requests[0]),
            "03 00 00 25 02 F0 80 32 01 00 00 05 00 00 0E 00 06 05 01 12 0A 10 02 00 02 00 01 84 00 00 00 00 04 00 10 "
            "12 34");
}

TEST_F(AreaWrite, SplitsAtNegotiatedPdu) {
  const base::Bytes data = Pattern(1000);
  plc->responder = [](const base::Bytes&) { return s7test::WriteAnswer(Hex("FF")); };
  ASSERT_FALSE(c.AGWriteMB(0, 1000, data));
  // With the default PDU of 480 used here a write has room for 480 - 35 = 445 bytes, less than a
  // read, so 1000 splits into 445 + 445 + 110.
  EXPECT_EQ(Chunks(plc->requests), (std::vector<std::pair<int, int>>{{445, 0}, {445, 445 * 8}, {110, 890 * 8}}));
  base::Bytes sent;
  for (const auto& r : plc->requests) {
    // No padding is added: each telegram is exactly its headers plus the number of bytes it
    // announces.
    EXPECT_EQ(r.size(), 35u + ((r[23] << 8) | r[24]));
    EXPECT_EQ(r[27], 0x83);
    // Joining the data parts in sending order must give back the input, which shows that no byte
    // is lost or sent twice at a chunk border.
    sent.insert(sent.end(), r.begin() + 35, r.end());
  }
  EXPECT_EQ(sent, data);
}

TEST_F(AreaWrite, RefusedOrMalformedAnswersFailWithTheirOwnText) {
  // The item's return code is FF, but one byte follows it that a write answer does not have. The
  // client has to check the length and not just the code.
  base::Bytes longer = s7test::WriteAnswer(Hex("FF"));
  longer.push_back(0);
  s7test::SetLength(longer);
  base::Bytes refusedWithItem = s7test::WriteAnswer(Hex("FF"));
  // Bytes 17 and 18 of an answer are the error class and code of the whole job. They are set here
  // while the item still says FF, so the header has to win over the item.
  refusedWithItem[17] = 0x81;
  refusedWithItem[18] = 0x04;
  struct Case {
    base::Bytes answer;
    std::string error;
  };
  const Case cases[] = {
      {longer, "ISO : Invalid PDU received"},
      {s7test::WriteAnswer(Hex("05")), "CPU : Address out of range"},
      {s7test::WriteAnswer(Hex("0A")), "CPU : Item not available"},
      {s7test::ReadAnswer(0xFF, Hex("00")), "ISO : Invalid PDU received"},
      {{}, "s7: response data is empty"},
      {s7test::AckData({}, {}, 0x85, 0x00), "CPU : total data exceeds the PDU size"},  // the header alone
      {refusedWithItem, "CPU : Function not available"},
  };
  for (const Case& k : cases) {
    plc->answers = {k.answer};
    EXPECT_EQ(c.AGWriteEB(0, 1, Hex("01")).Text(), k.error) << ToHex(k.answer);
  }
}

using TimersCounters = ClientFixture;

// The PLC sends two bytes for each timer, but the caller's buffer holds one for each: of 12 34 and
// 56 78 only 12 and 56 are kept. In the request the address is the timer number 5 itself, not
// multiplied by 8.
TEST_F(TimersCounters, ReadTimersKeepsFirstByteOfEachCell) {
  plc->answers.push_back(s7test::ReadAnswer(0xFF, Hex("12 34 56 78"), 0x09));
  base::Bytes buf(2);
  ASSERT_FALSE(c.AGReadTM(5, 2, buf));
  EXPECT_EQ(ToHex(plc->requests[0]),
            "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 1D 00 02 00 00 1D 00 00 05");
  EXPECT_EQ(buf, Hex("12 56"));
}

TEST_F(TimersCounters, ReadCountersAndFailureLeavesBufferAlone) {
  plc->answers.push_back(s7test::ReadAnswer(0xFF, Hex("00 07"), 0x09));
  base::Bytes buf(1, 0xEE);
  ASSERT_FALSE(c.AGReadCT(3, 1, buf));
  EXPECT_EQ(ToHex(base::Bytes(plc->requests[0].begin() + 22, plc->requests[0].end())), "1C 00 01 00 00 1C 00 00 03");
  EXPECT_EQ(buf, Hex("00"));
  // The buffer is set back to a marker value, so that the refused read can be seen to leave it
  // alone.
  buf = {0xEE};
  plc->answers.push_back(s7test::ReadAnswer(0x0A, {}));
  EXPECT_EQ(c.AGReadCT(3, 1, buf).Text(), "CPU : Item not available");
  EXPECT_EQ(buf, Hex("EE"));
  // The buffer has one byte, and three timers need three, one for each.
  EXPECT_EQ(c.AGReadTM(0, 3, buf).Text(), "CLI : The buffer supplied is too small to accomplish the operation");
}

// Writes mirror the reads: each byte given becomes the first of a two-byte cell, and the second is
// 00. So 07 is sent as 07 00, and 01 02 as 01 00 02 00, which makes the second telegram two bytes
// longer than the first (0x27 against 0x25).
TEST_F(TimersCounters, CounterAndTimerWritesSendTwoByteCells) {
  plc->responder = [](const base::Bytes&) { return s7test::WriteAnswer(Hex("FF")); };
  ASSERT_FALSE(c.AGWriteCT(3, 1, Hex("07")));
  EXPECT_EQ(ToHex(plc->requests[0]),
            "03 00 00 25 02 F0 80 32 01 00 00 05 00 00 0E 00 06 05 01 12 0A 10 1C 00 01 00 00 1C 00 00 03 00 04 00 02 "
            "07 00");
  ASSERT_FALSE(c.AGWriteTM(9, 2, Hex("01 02")));
  EXPECT_EQ(ToHex(plc->requests[1]),
            "03 00 00 27 02 F0 80 32 01 00 00 05 00 00 0E 00 08 05 01 12 0A 10 1D 00 02 00 00 1D 00 00 09 00 09 00 04 "
            "01 00 02 00");
}

TEST_F(TimersCounters, TimerReadsSplitAtThePduByWholeCells) {
  plc->pdu = 240;  // (240 - 18) / 2 = 111 timers per read telegram
  plc->responder = [](const base::Bytes& r) {
    const size_t n = (r[23] << 8) | r[24];
    // The count in the request is in timers, so the answer needs twice as many bytes.
    return s7test::ReadAnswer(0xFF, base::Bytes(n * 2, 0x42), 0x09);
  };
  base::Bytes buf(200);
  ASSERT_FALSE(c.AGReadTM(10, 200, buf));
  // Timer addresses number cells: the second telegram starts 111 timers on.
  EXPECT_EQ(Chunks(plc->requests), (std::vector<std::pair<int, int>>{{111, 10}, {89, 10 + 111}}));
  EXPECT_EQ(buf, base::Bytes(200, 0x42));
}

using AddressRead = ClientFixture;

// Addresses are trimmed and read without regard to case, so " db1.dbx0.9 " gets as far as its bit
// number, where 9 is refused because a byte has bits 0 to 7. Some forms are not supported yet give
// no error: they come back as a null value, so a caller has to test for null as well as for an
// error.
TEST_F(AddressRead, MalformedAddressesFailAndUnsupportedFormsReadNothing) {
  struct Case {
    const char* address;
    const char* error;  // null: no error and no value
  };
  const Case cases[] = {
      {" db1.dbx0.9 ", "Db read bit is invalid"},
      {"DB1.DBX0", "Db read bit is invalid"},
      {"MW10", nullptr},
      {"eb 3", nullptr},
      {"M0.0", nullptr},
      {"Z7", nullptr},
      {"Q0.0", "error when parsing db area"},
      {"D", "error when parsing db area"},
      {"", "input variable is empty, variable should be S7 syntax"},
      {"   ", "input variable is empty, variable should be S7 syntax"},
      {"DB1", "Db Area read variable should not be empty"},
      {"DB1.DBQ0", "error when parsing dbtype"},
      {"DB1.D", "error when parsing dbtype"},
  };
  for (const Case& k : cases) {
    auto r = c.Read(k.address);
    if (k.error) {
      EXPECT_EQ(r.error().Text(), k.error) << k.address;
    } else {
      ASSERT_TRUE(r.ok()) << k.address;
      EXPECT_TRUE(r->IsNull()) << k.address;
    }
  }
  // Both kinds are settled from the text alone, before anything is sent.
  EXPECT_TRUE(plc->requests.empty());
}

// The numbers of an address are decimal: a text that is not all digits counts as 0, even where its
// digits alone would overflow, and a value beyond 16 bits is clamped (and so refused as a bit).
TEST_F(AddressRead, ANumberWithOtherCharactersCountsAsZeroAndATooLargeOneIsClamped) {
  // Only bit 7 of this byte is set. A true result therefore proves that "+7" was read as 7, and a
  // false one that the text fell back to bit 0.
  plc->responder = [](const base::Bytes&) { return s7test::ReadAnswer(0xFF, Hex("80")); };
  struct Case {
    const char* address;
    std::optional<bool> bit;  // none: refused as an invalid bit
  };
  const Case cases[] = {
      {"DB1.DBX0.+7", true},
      {"DB1.DBX0.x", false},
      {"DB1.DBX0.99999999x", false},
      {"DB1.DBX0.99999999", std::nullopt},
      {"DB1.DBX0.-99999999", std::nullopt},
  };
  for (const Case& k : cases) {
    auto r = c.Read(k.address);
    // Here the missing value stands for a refused address; false is a real bit value and has to be
    // told apart from it.
    if (!k.bit) {
      EXPECT_EQ(r.error().Text(), "Db read bit is invalid") << k.address;
    } else {
      ASSERT_TRUE(r.ok()) << k.address << ": " << r.error().Text();
      EXPECT_EQ(*r, base::Any(*k.bit)) << k.address;
    }
  }
}

TEST_F(AddressRead, ReadsDbValuesCountersAndTimers) {
  // The answers are queued in the order of the reads below. The type of the result follows the
  // address: DBB gives 8 bits, DBW 16, DBD 32, DBX a bool, and counters and timers 16 bits each.
  plc->answers = {s7test::ReadAnswer(0xFF, Hex("AB")), s7test::ReadAnswer(0xFF, Hex("12 34")),
                  s7test::ReadAnswer(0xFF, Hex("01 02 03 04")), s7test::ReadAnswer(0xFF, Hex("08")),
                  s7test::ReadAnswer(0xFF, Hex("00 99"), 0x09), s7test::ReadAnswer(0xFF, Hex("12 34"), 0x09)};
  EXPECT_EQ(*c.Read("DB2.DBB7"), base::Any(uint8_t{0xAB}));
  EXPECT_EQ(*c.Read("db2.dbw 8"), base::Any(uint16_t{0x1234}));
  EXPECT_EQ(*c.Read("DB2.DBD10"), base::Any(uint32_t{0x01020304}));
  // The answer 08 has only bit 3 set, which is the bit asked for.
  EXPECT_EQ(*c.Read("DB3.DBX1.3"), base::Any(true));
  // Unlike the timer and counter reads into a buffer, this form keeps both bytes of the cell, and
  // the raw number is returned without decoding.
  EXPECT_EQ(*c.Read("C5"), base::Any(uint16_t{0x0099}));
  EXPECT_EQ(*c.Read("T6"), base::Any(uint16_t{0x1234}));
  ASSERT_EQ(plc->requests.size(), 6u);
  // A word is read as two bytes: count 00 02, DB 2, and byte 8 as bit address 0x40.
  EXPECT_EQ(ToHex(base::Bytes(plc->requests[1].begin() + 22, plc->requests[1].end())), "02 00 02 00 02 84 00 00 40");
  // For DBX1.3 the whole byte 1 is requested (bit address 8), and bit 3 is then picked from the
  // answer.
  EXPECT_EQ(ToHex(base::Bytes(plc->requests[3].begin() + 22, plc->requests[3].end())), "02 00 01 00 03 84 00 00 08");
  EXPECT_EQ(ToHex(base::Bytes(plc->requests[4].begin() + 22, plc->requests[4].end())), "1C 00 01 00 00 1C 00 00 05");
  EXPECT_EQ(ToHex(base::Bytes(plc->requests[5].begin() + 22, plc->requests[5].end())), "1D 00 01 00 00 1D 00 00 06");
  // A read error comes back as it is.
  plc->answers = {s7test::ReadAnswer(0x05, {})};
  EXPECT_EQ(c.Read("C1").error().Text(), "CPU : Address out of range");
}

// The start is given in bits and the amount in bytes. Any value is accepted, since the tests need
// items that cannot be addressed.
s7::S7DataItem Item(int64_t area, int64_t db, int64_t bitStart, int64_t amount) {
  s7::S7DataItem it;
  it.Area = area;
  it.WordLen = s7::s7wlbyte;
  it.DBNumber = db;
  it.Start = bitStart;
  it.Amount = amount;
  // The clamp keeps a negative amount from becoming a huge size and spares 70000 bytes for an item
  // that is refused anyway. Amounts above 4 thus have a buffer that is too small, so such items
  // are fit only for refusal.
  it.Data = base::Bytes(static_cast<size_t>(std::clamp<int64_t>(amount, 0, 4)));
  return it;
}

using MultiAddress = ClientFixture;

// Each item the telegram cannot address gets its own error; the others go out together.
TEST_F(MultiAddress, RefusedItemsStayOutAndTheOthersProceed) {
  // A function and not a list, because the calls write errors and data into the items, and reading
  // and writing should each start from fresh ones.
  auto items = [] {
    return std::vector<s7::S7DataItem>{
        Item(s7::s7areadb, 1, 0, 2),        Item(s7::s7areadb, 65537, 0, 1),
        Item(s7::s7areamk, 0, -8, 1),       Item(s7::s7areamk, 0, 0, 70000),
        Item(s7::s7areamk, 0, 0xFFFFF8, 2),  // the second byte would end beyond 24 bits
        Item(s7::s7areamk, 0, 16, 1)};
  };
  const std::vector<std::string> refused = {"",
                                            "DB number 65537 out of range 0-65535",
                                            "start -8 out of range 0-16777215",
                                            "amount 70000 out of range 0-65535",
                                            "end address 16777224 out of range 0-16777215",
                                            ""};

  auto reads = items();
  // The answer holds two items only. The second belongs to index 5 of the caller's list, so the
  // client has to map positions in the telegram back to positions in the list.
  plc->answers = {s7test::AckData({0x04, 0x02}, Hex("FF 04 00 10 AA BB FF 04 00 08 CC"))};
  auto r = c.AGReadMulti(reads, 6);
  // Refused items are reported in their own Error; the error of the call as a whole stays empty.
  ASSERT_FALSE(r.Err) << r.Err.Text();
  for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i].Error, refused[i]) << i;
  EXPECT_EQ(reads[0].Data, Hex("AA BB"));
  EXPECT_EQ(reads[5].Data, Hex("CC"));
  ASSERT_EQ(plc->requests.size(), 1u);
  EXPECT_EQ(plc->requests[0][18], 2);  // two items in the telegram

  auto writes = items();
  plc->answers = {s7test::WriteAnswer(Hex("FF 05"))};
  // Whatever the write call prints is captured and dropped, to keep it out of the test output.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(c.AGWriteMulti(writes, 6));
  testing::internal::GetCapturedStdout();
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(writes[i].Error, refused[i]) << i;
  EXPECT_EQ(writes[0].Error, "");
  // The second return code, 05, must land on item 5 and not on item 1, its place in the telegram.
  EXPECT_EQ(writes[5].Error, "CPU : Address out of range");  // the PLC's own answer for it
  ASSERT_EQ(plc->requests.size(), 2u);
  EXPECT_EQ(plc->requests[1][18], 2);

  // Nothing addressable: nothing is sent.
  std::vector<s7::S7DataItem> none = {Item(s7::s7areadb, -1, 0, 1)};
  EXPECT_FALSE(c.AGReadMulti(none, 1).Err);
  EXPECT_FALSE(c.AGWriteMulti(none, 1));
  EXPECT_EQ(none[0].Error, "DB number -1 out of range 0-65535");
  // The count is still that of the two calls above, so neither of the last two calls sent a
  // telegram.
  EXPECT_EQ(plc->requests.size(), 2u);
}

// The constructor takes two arguments, whereas NewClient takes one handler and uses it for both. A
// full read through the result shows that sending works with it.
TEST(NewClient, UsesTheHandlerForBoth) {
  auto plc = std::make_shared<s7test::FakePlc>();
  auto cl = s7::NewClient(plc);
  plc->answers.push_back(s7test::ReadAnswer(0xFF, Hex("05")));
  base::Bytes buf(1);
  ASSERT_FALSE(cl->AGReadDB(1, 0, 1, buf));
  EXPECT_EQ(buf, Hex("05"));
}

}  // namespace
