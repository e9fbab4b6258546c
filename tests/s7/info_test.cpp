/*
 * Checks the client's information and control calls against a fake PLC in memory. A test queues
 * answers or sets a responder, makes the call, then compares the decoded result and the raw bytes
 * recorded in plc->requests. The helpers lay out whole answers, and the tests cut or alter those
 * bytes to reach the failure paths. Offsets count from the start of the telegram: a user data
 * answer states its data length in bytes 31 and 32 and carries the data from byte 33. Requests
 * pile up within a test until it clears them, so requests[0] is the first since the last clear.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "s7/client.h"
#include "tests/s7/s7_test_util.h"

namespace {

using s7test::Hex;
using s7test::ToHex;
using s7test::UserDataAnswer;
using namespace std::chrono;

// plc has to stay declared before c, because members are initialised in that order and c is built
// from plc. gtest makes a new fixture for each test, so queued answers and recorded requests do
// not carry over.
struct Info : testing::Test {
  std::shared_ptr<s7test::FakePlc> plc = std::make_shared<s7test::FakePlc>();
  s7::client c{plc, plc};
};

// The caller must keep from + n within b, since the iterators are not checked. With from at 0 it
// gives the first n bytes, which is how the tests make a truncated answer.
base::Bytes Slice(const base::Bytes& b, size_t from, size_t n) { return base::Bytes(b.begin() + from, b.begin() + from + n); }

// The first SZL answer: id, index, record length (words), record count, then the records.
base::Bytes SzlFirst(uint16_t id, uint16_t index, const base::Bytes& records, uint8_t more = 0, uint8_t seq = 0x31) {
  // These eight header bytes put the records at byte 41 of the telegram (33 + 8). The record
  // length is fixed at 0x000E, 14 words, and the count at 1, whatever records really holds.
  base::Bytes data = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(index >> 8),
                      static_cast<uint8_t>(index), 0x00, 0x0E, 0x00, 0x01};
  data.insert(data.end(), records.begin(), records.end());
  return UserDataAnswer(data, seq, more);
}

// A follow-up SZL answer: its data length counts the bytes taken from offset 37.
base::Bytes SzlNext(const base::Bytes& records, uint8_t more = 0) {
  // Four bytes in front of the records move them from offset 33 to 37.
  base::Bytes data(4, 0x00);
  data.insert(data.end(), records.begin(), records.end());
  base::Bytes a = UserDataAnswer(data, 0x32, more);
  // The stated length leaves out the four leading bytes: for the records 04 05 it is 2, although
  // six data bytes are present.
  a[31] = static_cast<uint8_t>(records.size() >> 8);
  a[32] = static_cast<uint8_t>(records.size());
  return a;
}

// The read asks again while an answer has its more flag at 1 and stops at the first with 0,
// joining the records in the order they came: 01 02 03, then 04 05, then 06.
TEST_F(Info, SzlRequestAndFragments) {
  plc->answers = {SzlFirst(0x0232, 4, Hex("01 02 03"), 1, 0x5A), SzlNext(Hex("04 05"), 1), SzlNext(Hex("06"))};
  auto szl = c.readSzl(0x0232, 4);
  ASSERT_TRUE(szl.ok()) << szl.error().Text();
  EXPECT_EQ(szl->Data, Hex("01 02 03 04 05 06"));
  EXPECT_EQ(szl->Header.NumberOfDataRecord, 1);
  // The 14 words are 28 bytes after the first answer, 56 after the second and 112 after the third.
  EXPECT_EQ(szl->Header.LengthHeader, 14 * 2 * 2 * 2);  // doubled once per follow-up
  ASSERT_EQ(plc->requests.size(), 3u);
  const base::Bytes& first = plc->requests[0];
  EXPECT_EQ(ToHex(first), "03 00 00 21 02 F0 80 32 07 00 00 00 01 00 08 00 08 00 01 12 04 11 44 01 00 FF 09 00 04 02 32 00 04");
  // A follow-up has 12 at byte 21 where the first request has 11, and byte 24 repeats 5A, the
  // sequence number of the answer that announced more.
  EXPECT_EQ(ToHex(plc->requests[1]),
            "03 00 00 21 02 F0 80 32 07 00 00 00 01 00 0C 00 04 00 01 12 08 12 44 01 5A 00 00 00 00 0A 00 00 00");
  EXPECT_EQ(plc->requests[2][24], 0x32);  // the previous answer's sequence number
}

TEST_F(Info, SzlAnswersThatAreShortRefusedOrOverstateTheirLengthFail) {
  struct Case {
    base::Bytes answer;
    std::string error;
  };
  base::Bytes declaresTooMuch = SzlFirst(0x1C, 0, Hex("01 02"));
  // Raises the low byte of the data length, so the answer claims one byte more than it holds.
  declaresTooMuch[32] += 1;
  // The first answer stops one byte before its data would begin. The second has an error code
  // together with return code 0A, and it takes both to refuse it, as the FF case below shows. The
  // empty answer is an exchange that brought nothing back.
  const Case cases[] = {
      {Slice(SzlFirst(0x1C, 0, {}), 0, 32), "ISO : Invalid PDU received"},
      {UserDataAnswer(Hex("00 1C 00 00 00 01 00 01"), 0, 0, 0xD401, 0x0A), "CLI : invalid CPU answer"},
      {UserDataAnswer(Hex("00 1C 00 00"), 0, 0), "ISO : Invalid PDU received"},  // under 8 data bytes
      {declaresTooMuch, "ISO : Invalid PDU received"},
      {{}, "s7: response data is empty"},
  };
  for (const Case& k : cases) {
    plc->answers = {k.answer};
    EXPECT_EQ(c.readSzl(0x1C, 0).error().Text(), k.error) << ToHex(k.answer);
  }
  // An error code with return code FF still passes.
  plc->answers = {UserDataAnswer(Hex("00 1C 00 00 00 01 00 01 AA"), 0, 0, 0xD401, 0xFF)};
  EXPECT_TRUE(c.readSzl(0x1C, 0).ok());
  // A fragment that runs past its answer, and a PLC that never stops sending fragments.
  base::Bytes overrun = SzlNext(Hex("01 02"));
  // The fragment now claims nine bytes from offset 37 where only two are present, so copying by
  // the claim would read past the answer.
  overrun[32] = 9;
  plc->answers = {SzlFirst(0x1C, 0, Hex("01"), 1), overrun};
  EXPECT_EQ(c.readSzl(0x1C, 0).error().Text(), "ISO : Invalid PDU received");
  plc->answers.clear();
  // Byte 21 tells a first request (11) from a follow-up, so the responder can answer each in its
  // own layout. Both answers say that more follows, so the client has to end the loop itself.
  plc->responder = [](const base::Bytes& r) { return r[21] == 0x11 ? SzlFirst(0x1C, 0, Hex("01"), 1) : SzlNext(Hex("01"), 1); };
  EXPECT_EQ(c.readSzl(0x1C, 0).error().Text(), "CLI : Invalid data size received");
  // The list is not cleared in this test, so the bound also takes in the requests of the reads
  // above.
  EXPECT_LE(plc->requests.size(), 300u);
}

base::Bytes Padded(const std::string& text, size_t n) {
  // Blanks fill the text up to n, and a longer text would be cut to n.
  base::Bytes b(text.begin(), text.end());
  b.resize(n, ' ');
  return b;
}

// The decoder finds the texts by their offset in the record: 2, 36, 104, 138 and 172. Leading
// blanks, trailing blanks and the trailing tab must be gone from the results, while blanks inside
// a text stay.
TEST_F(Info, CpuInfoTrimsItsTexts) {
  base::Bytes rec(204, 0x00);
  // There is no bounds check here, so offset plus length must stay within the record. The last
  // text ends exactly at its end: 172 + 32 = 204.
  auto put = [&](size_t at, const base::Bytes& b) { std::copy(b.begin(), b.end(), rec.begin() + at); };
  put(2, Padded("  SIM-PLC", 24));
  put(36, Padded("CPU 315-2 PN/DP", 24));
  put(104, Padded("Original Siemens Equipment", 26));
  put(138, Padded("S C-X4U421302009", 24));
  put(172, Padded("CPU 315-2 PN/DP\t", 32));
  plc->answers = {SzlFirst(0x1C, 0, rec)};
  auto info = c.GetCPUInfo();
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->ASName, "SIM-PLC");
  EXPECT_EQ(info->ModuleName, "CPU 315-2 PN/DP");
  EXPECT_EQ(info->Copyright, "Original Siemens Equipment");
  EXPECT_EQ(info->SerialNumber, "S C-X4U421302009");
  EXPECT_EQ(info->ModuleTypeName, "CPU 315-2 PN/DP");
  EXPECT_EQ(ToHex(Slice(plc->requests[0], 29, 4)), "00 1C 00 00");

  // At 203 bytes only the last text is cut, yet the whole answer is refused and no partial info
  // comes back.
  plc->answers = {SzlFirst(0x1C, 0, base::Bytes(203))};
  EXPECT_EQ(c.GetCPUInfo().error().Text(), "ISO : Invalid PDU received");
}

base::Bytes Cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const base::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A module identification record: index, 20-character order number, module type, two version words.
base::Bytes ModuleIdRecord(uint16_t index, const std::string& orderNumber, const base::Bytes& versions) {
  // A record comes to 2 + 20 + 2 + 4 = 28 bytes, which agrees with the 14 words that SzlFirst
  // states.
  base::Bytes r = {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
  const base::Bytes number = Padded(orderNumber, 20);
  r.insert(r.end(), number.begin(), number.end());
  r.insert(r.end(), {0x00, 0xC0});
  r.insert(r.end(), versions.begin(), versions.end());
  return r;
}

TEST_F(Info, CpInfoReadsTheGeneralCapabilitiesWithDoubleWordRates) {
  // PDU 480, 16 connections, MPI 187500 bit/s, bus 12000000 bit/s, then reserved bytes.
  base::Bytes cp = Hex("00 01 01 E0 00 10 00 02 DC 6C 00 B7 1B 00");
  // The fields are big-endian and follow a two-byte index: 01 E0 is 480 and 00 10 is 16. The rates
  // take four bytes each, as 00 02 DC 6C = 187500 would not fit in two.
  cp.resize(40, 0x00);
  plc->answers = {SzlFirst(0x0131, 1, cp)};
  auto cpInfo = c.GetCPInfo();
  ASSERT_TRUE(cpInfo.ok()) << cpInfo.error().Text();
  EXPECT_EQ(ToHex(Slice(plc->requests[0], 29, 4)), "01 31 00 01");
  EXPECT_EQ(cpInfo->MaxPduLength, 480);
  EXPECT_EQ(cpInfo->MaxConnections, 16);
  EXPECT_EQ(cpInfo->MaxMpiRate, 187500);
  EXPECT_EQ(cpInfo->MaxBusRate, 12000000);

  // The bus rate ends at byte 14 of the record, so 13 bytes are one too few.
  plc->answers = {SzlFirst(0x0131, 1, base::Bytes(13))};
  EXPECT_EQ(c.GetCPInfo().error().Text(), "ISO : Invalid PDU received");
}

// The code and the version come from different records, told apart by their index and not by their
// position. Index 7 gives the version from the bytes after 'V', so 56 03 02 06 becomes 3, 2, 6. A
// missing version leaves zeros, but a missing order number is an error.
TEST_F(Info, OrderCodeComesFromTheModuleIdentification) {
  const base::Bytes records[] = {ModuleIdRecord(1, "6ES7 315-2EH14-0AB0", Hex("00 01 00 01")),
                                 ModuleIdRecord(6, "6ES7 315-2EH14-0AB0", Hex("00 01 00 01")),
                                 ModuleIdRecord(7, "", Hex("56 03 02 06"))};  // 'V' 3, 2 6
  struct Case {
    const char* what;
    base::Bytes data;
    std::string code, error;
    uint8_t v1, v2, v3;
  };
  // The order number has 19 characters in a field of 20, and the result keeps the filling blank,
  // unlike the trimmed CPU texts. Record 1 also ends in version words, 00 01 00 01, yet they are
  // not taken for the firmware version. The cut record lacks the last of its 28 bytes.
  const Case cases[] = {
      {"as a CPU sends it", Cat({records[0], records[1], records[2]}), "6ES7 315-2EH14-0AB0 ", "", 3, 2, 6},
      {"firmware first", Cat({records[2], records[0]}), "6ES7 315-2EH14-0AB0 ", "", 3, 2, 6},
      {"no firmware record", records[0], "6ES7 315-2EH14-0AB0 ", "", 0, 0, 0},
      {"no order number", records[2], "", "ISO : Invalid PDU received", 0, 0, 0},
      {"cut record", Slice(records[0], 0, 27), "", "ISO : Invalid PDU received", 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Cleared so that requests[0] below belongs to this round.
    plc->requests.clear();
    plc->answers = {SzlFirst(0x0011, 0, k.data)};
    auto code = c.GetOrderCode();
    EXPECT_EQ(ToHex(Slice(plc->requests[0], 29, 4)), "00 11 00 00");
    if (!k.error.empty()) {
      EXPECT_EQ(code.error().Text(), k.error);
      continue;
    }
    ASSERT_TRUE(code.ok()) << code.error().Text();
    EXPECT_EQ(code->Code, k.code);
    EXPECT_EQ(code->V1, k.v1);
    EXPECT_EQ(code->V2, k.v2);
    EXPECT_EQ(code->V3, k.v3);
  }
}

// The data is six big-endian words, the index and then 1 to 5, so schSchal comes from bytes 2 and
// 3 and anlSch from bytes 10 and 11. Eleven bytes cut that last word in half.
TEST_F(Info, ProtectionComesFromItsSystemStatusListAndAShortAnswerIsRefused) {
  plc->answers = {SzlFirst(0x0232, 4, Hex("00 00 00 01 00 02 00 03 00 04 00 05"))};
  auto p = c.GetProtection();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->schSchal, 1u);
  EXPECT_EQ(p->anlSch, 5u);
  EXPECT_EQ(ToHex(Slice(plc->requests[0], 29, 4)), "02 32 00 04");

  plc->answers = {SzlFirst(0x0232, 4, base::Bytes(11))};
  EXPECT_EQ(c.GetProtection().error().Text(), "ISO : Invalid PDU received");
}

base::Bytes BlockInfoAnswer(uint16_t mc7Size) {
  // 33 bytes in front and 70 of data make 103, so the low checksum byte at 102 is the last one.
  // Fields not set below stay zero, and the interface date relies on that.
  base::Bytes a = UserDataAnswer(base::Bytes(70, 0x00));
  a[42] = 0x01;  // flags
  a[43] = 0x05;  // language
  a[44] = 0x0A;  // type
  a[45] = 0x00, a[46] = 0x07;
  a[47] = 0x00, a[48] = 0x01, a[49] = 0x02, a[50] = 0x03;
  // Dates count days from 01.01.1984. That year had 366 days, so day 365 (0x016D) is 31.12.1984
  // and day 0 is 01.01.1984.
  a[59] = 0x01, a[60] = 0x6D;  // 365 days
  a[67] = 0x00, a[68] = 0x14;
  a[71] = 0x00, a[72] = 0x20;
  a[73] = static_cast<uint8_t>(mc7Size >> 8), a[74] = static_cast<uint8_t>(mc7Size);
  // Three texts of eight characters each, filled with blanks, take bytes 75 to 98. A change in the
  // length of one would shift those after it.
  const std::string texts = "AUTHOR  FAMILY  HEADER  ";
  std::copy(texts.begin(), texts.end(), a.begin() + 75);
  a[99] = 0x11;
  a[101] = 0xBE, a[102] = 0xEF;
  return a;
}

TEST_F(Info, BlockInfoRequestAndDecoding) {
  plc->answers = {BlockInfoAnswer(64), BlockInfoAnswer(64)};
  auto info = c.GetAgBlockInfo(0x41, 1);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  // The data is '0', the block type, the number as five decimal digits and a closing 'A', so block
  // 1 goes out as 30 30 30 30 31.
  EXPECT_EQ(ToHex(Slice(plc->requests[0], 29, 8)), "30 41 30 30 30 30 31 41");
  EXPECT_EQ(info->BlkFlags, 1);
  EXPECT_EQ(info->BlkLang, 5);
  EXPECT_EQ(info->BlkType, 0x0A);
  EXPECT_EQ(info->BlkNumber, 7);
  EXPECT_EQ(info->LoadSize, 0x010203);
  EXPECT_EQ(info->CodeDate, "31.12.1984");
  EXPECT_EQ(info->IntfDate, "01.01.1984");
  EXPECT_EQ(info->SBBLength, 0x14);
  EXPECT_EQ(info->LocalData, 0x20);
  EXPECT_EQ(info->MC7Size, 64);
  // The block texts keep their filling blanks.
  EXPECT_EQ(info->Author, "AUTHOR  ");
  EXPECT_EQ(info->Family, "FAMILY  ");
  EXPECT_EQ(info->Header, "HEADER  ");
  EXPECT_EQ(info->Version, 0x11);
  EXPECT_EQ(info->CheckSum, 0xBEEF);
  ASSERT_TRUE(c.GetAgBlockInfo(0x45, 12345).ok());
  EXPECT_EQ(ToHex(Slice(plc->requests[1], 30, 6)), "45 31 32 33 34 35");

  struct Case {
    base::Bytes answer;
    std::string error;
  };
  // An answer of 102 bytes lacks only the low byte of the checksum and is still refused, so a
  // block info is decoded whole or not at all.
  const Case cases[] = {
      {Slice(BlockInfoAnswer(1), 0, 32), "ISO : Invalid PDU received"},
      {UserDataAnswer({}, 0, 0, 0xD209), "CPU : Item not available"},
      {UserDataAnswer({}, 0, 0, 0x000A), "OK"},
      {Slice(BlockInfoAnswer(1), 0, 102), "ISO : Invalid PDU received"},
  };
  for (const Case& k : cases) {
    plc->answers = {k.answer};
    EXPECT_EQ(c.GetAgBlockInfo(0x41, 1).error().Text(), k.error);
  }
}

// Both operations first ask for the block info and take MC7Size as the number of bytes to move. A
// successful call therefore needs two answers in this order: the info, then the read or write
// result.
TEST_F(Info, DbGetAndFillUseTheBlockSize) {
  plc->answers = {BlockInfoAnswer(6), s7test::ReadAnswer(0xFF, Hex("01 02 03 04 05 06"))};
  base::Bytes buf(8);
  // Six bytes go into a buffer of eight, and the two after them keep their zeros. The last
  // argument is 0 and does not limit the read.
  ASSERT_FALSE(c.DBGet(3, buf, 0));
  EXPECT_EQ(buf, Hex("01 02 03 04 05 06 00 00"));
  EXPECT_EQ(ToHex(Slice(plc->requests[1], 23, 8)), "00 06 00 03 84 00 00 00");

  // Nine bytes do not fit into the eight of buf. The 100 passed as last argument does not help, as
  // the buffer's own length decides.
  plc->answers = {BlockInfoAnswer(9)};
  EXPECT_EQ(c.DBGet(3, buf, 100).Text(), "CLI : The buffer supplied is too small to accomplish the operation");

  plc->requests.clear();
  plc->answers = {BlockInfoAnswer(3), s7test::WriteAnswer(Hex("FF"))};
  ASSERT_FALSE(c.DBFill(4, 0x1AB));
  // From byte 23 come the amount 3, DB 4, area 84, address 0 and the data item, whose length
  // counts bits: 0x18 = 24. Only the low byte of 0x1AB is used, once for each byte of the block.
  EXPECT_EQ(ToHex(Slice(plc->requests[1], 23, 15)), "00 03 00 04 84 00 00 00 00 04 00 18 AB AB AB");

  plc->answers = {UserDataAnswer({}, 0, 0, 0xD209)};
  EXPECT_EQ(c.DBFill(4, 0).Text(), "CPU : Item not available");
}

TEST_F(Info, BlockListKeepsWholeEntriesAndListBlocksAsksForEachTypeInTurn) {
  // Type 0x47 gives an empty list and no error, without any exchange with the PLC.
  auto list = c.pgBlockList(0x47);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(plc->requests.empty());

  // An entry takes four bytes and starts with the block number. Ten bytes make two entries and
  // leave 00 03 over.
  plc->answers = {UserDataAnswer(Hex("00 01 22 33 00 02 44 55 00 03"))};
  list = c.pgBlockList(0x41);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<int64_t>{1, 2}));  // a partial tail entry is ignored
  EXPECT_EQ(ToHex(plc->requests[0]),
            "03 00 00 1F 02 F0 80 32 07 00 00 05 00 00 08 00 06 00 01 12 04 11 43 02 00 FF 09 00 02 30 41");
  plc->answers = {Slice(UserDataAnswer({}), 0, 32)};
  EXPECT_EQ(c.pgBlockList(0x41).error().Text(), "ISO : Invalid PDU received");

  // The list asks for OB twice (the second answer replaces the first) and prints the empty DB list.
  plc->requests.clear();
  plc->responder = [](const base::Bytes& r) {
    // Turns the type asked for into a block number, so each list shows which request filled it:
    // '8' (38) gives 1, 'A' (41) gives 10 and 'D' (44) gives 13.
    const uint8_t n = r[30] - 0x37;
    return UserDataAnswer({0x00, n, 0x00, 0x00});
  };
  testing::internal::CaptureStdout();
  auto blocks = c.PGListBlocks();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[]");
  ASSERT_TRUE(blocks.ok());
  std::string order;
  for (const auto& r : plc->requests) order += static_cast<char>(r[30]);
  EXPECT_EQ(order, "8AC8EBFD");
  EXPECT_EQ(blocks->OBList, std::vector<int64_t>{1});
  EXPECT_EQ(blocks->DBList, std::vector<int64_t>{10});
  EXPECT_EQ(blocks->SFCList, std::vector<int64_t>{13});

  // Only the last list's failure is reported.
  plc->responder = [](const base::Bytes& r) { return r[30] == 0x44 ? base::Bytes() : UserDataAnswer({0, 1, 0, 0}); };
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.PGListBlocks().error().Text(), "s7: response data is empty");
  // Now 'A' is lost instead of 'D', the last type asked for. The later lists still arrive, so the
  // call succeeds and only leaves DBList empty.
  plc->responder = [](const base::Bytes& r) { return r[30] == 0x41 ? base::Bytes() : UserDataAnswer({0, 1, 0, 0}); };
  blocks = c.PGListBlocks();
  // Ends the capture that spans both calls. gtest allows one capture at a time, so one left open
  // would break the next CaptureStdout.
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(blocks.ok());
  EXPECT_TRUE(blocks->DBList.empty());
}

TEST_F(Info, BlockListFollowsMoreDataUnitsToTheLast) {
  // The third answer has its more flag at 0, so the fourth is not fetched and block 9 stays out.
  // Unlike SZL fragments, these follow-ups carry their entries from the first data byte.
  plc->answers = {UserDataAnswer(Hex("00 01 22 05 00 02 22 05"), 0x21, 1), UserDataAnswer(Hex("00 03 22 05"), 0x22, 1),
                  UserDataAnswer(Hex("00 04 22 05"), 0x23, 0), UserDataAnswer(Hex("00 09 22 05"))};
  auto list = c.pgBlockList(0x41);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_EQ(*list, (std::vector<int64_t>{1, 2, 3, 4}));
  ASSERT_EQ(plc->requests.size(), 3u);
  // The follow-up names the block list's group and subfunction and the sequence number of the
  // answer that announced more.
  EXPECT_EQ(ToHex(plc->requests[1]),
            "03 00 00 21 02 F0 80 32 07 00 00 05 00 00 0C 00 04 00 01 12 08 12 43 02 21 00 00 00 00 0A 00 00 00");
  EXPECT_EQ(plc->requests[2][24], 0x22);

  struct Case {
    const char* what;
    base::Bytes followUp;
    std::string error;
  };
  const Case cases[] = {
      {"refused", UserDataAnswer({}, 0, 0, 0xD802, 0x0A), "CLI : invalid CPU answer"},
      {"short", Slice(UserDataAnswer({}), 0, 32), "ISO : Invalid PDU received"},
      {"lost", {}, "s7: response data is empty"},
  };
  for (const Case& k : cases) {
    // The first answer is whole and announces more, so each failure comes from the follow-up.
    // Block 1 is not returned as a partial list; the error takes its place.
    plc->answers = {UserDataAnswer(Hex("00 01 22 05"), 0x21, 1), k.followUp};
    EXPECT_EQ(c.pgBlockList(0x41).error().Text(), k.error) << k.what;
  }
  // A PLC that never sends its last unit is cut off, as the SZL read is.
  plc->requests.clear();
  plc->answers.clear();
  plc->responder = [](const base::Bytes&) { return UserDataAnswer(Hex("00 01 22 05"), 0x21, 1); };
  EXPECT_EQ(c.pgBlockList(0x41).error().Text(), "CLI : Invalid data size received");
  EXPECT_LE(plc->requests.size(), 300u);
}

// The function and the state land at bytes 19 and 20, behind a header that holds the error class
// and code at 17 and 18.
base::Bytes ControlAnswer(uint8_t function, uint8_t state, uint8_t cls = 0, uint8_t code = 0) {
  return s7test::AckData({function, state}, {}, cls, code);
}

TEST_F(Info, StartAndStopTellSuccessRefusalAndAlreadyInThatState) {
  struct Case {
    base::Bytes answer;
    std::string hot, stop;  // expected texts; empty = success
  };
  // The function is judged before the state. An answer for 0x28 cut to 20 bytes still has the
  // function but no state: the starts accept the function and then miss the state, while the stop
  // has already failed on the function. Likewise, state 02 means "already" only under the function
  // that was asked for. Error class 84 refuses the start even with state 00.
  const Case cases[] = {
      {ControlAnswer(0x28, 0x00), "", "CPU : Cannot stop PLC"},
      {ControlAnswer(0x29, 0x00), "CPU : Cannot start PLC", ""},
      {ControlAnswer(0x28, 0x02), "CPU : PLC already RUN", "CPU : Cannot stop PLC"},
      {ControlAnswer(0x29, 0x02), "CPU : Cannot start PLC", "CPU : PLC already STOP"},
      {ControlAnswer(0x28, 0x00, 0x84, 0x04), "CPU : Cannot start PLC", "CPU : Cannot stop PLC"},
      {Slice(ControlAnswer(0x28, 0x00), 0, 18), "ISO : Invalid PDU received", "ISO : Invalid PDU received"},
      {Slice(ControlAnswer(0x28, 0x00), 0, 20), "ISO : Invalid PDU received", "CPU : Cannot stop PLC"},
      {{}, "s7: response data is empty", "s7: response data is empty"},
  };
  for (const Case& k : cases) {
    // One copy for each of the three calls below, which run in the order they are declared. Hot
    // and cold start must judge an answer alike.
    plc->answers = {k.answer, k.answer, k.answer};
    const base::Error hot = c.PLCHotStart(), cold = c.PLCColdStart(), stop = c.PLCStop();
    EXPECT_EQ(hot ? hot.Text() : "", k.hot) << ToHex(k.answer);
    EXPECT_EQ(cold ? cold.Text() : "", k.hot) << ToHex(k.answer);
    EXPECT_EQ(stop ? stop.Text() : "", k.stop) << ToHex(k.answer);
  }
  ASSERT_GE(plc->requests.size(), 3u);
  // The first three requests are the hot start, cold start and stop of the first case. The stop
  // has its function at byte 17, not 19, because a request header carries no error class and code.
  EXPECT_EQ(plc->requests[0].size(), 37u);
  EXPECT_EQ(ToHex(Slice(plc->requests[1], 24, 5)), "FD 00 02 43 20");
  EXPECT_EQ(plc->requests[2][17], 0x29);
}

base::Bytes StatusAnswer(uint8_t status) {
  // The status is the fourth byte of the record and so byte 44 of the telegram: 33 + 8 + 3.
  base::Bytes rec = {0x00, 0x00, 0x00, status, 0x00, 0x00};
  base::Bytes data = {0x04, 0x24, 0x00, 0x00, 0x00, 0x14, 0x00, 0x01};
  data.insert(data.end(), rec.begin(), rec.end());
  return UserDataAnswer(data);
}

TEST_F(Info, StatusReportsRunOrStopAndRefusesFaultyAnswers) {
  struct Case {
    base::Bytes answer;
    int64_t status;
    std::string error;
  };
  // A status of 02 is reported as 4, the same as 04, while 00 stays 0. Cutting at 44 removes the
  // status byte and what follows it.
  const Case cases[] = {
      {StatusAnswer(0x08), 8, ""},
      {StatusAnswer(0x04), 4, ""},
      {StatusAnswer(0x00), 0, ""},
      {StatusAnswer(0x02), 4, ""},
      {Slice(StatusAnswer(0x08), 0, 30), 0, "ISO : Invalid PDU received"},
      {Slice(StatusAnswer(0x08), 0, 44), 0, "ISO : Invalid PDU received"},
      {UserDataAnswer({}, 0, 0, 0x8104), 0, "CPU : Function not available"},
  };
  for (const Case& k : cases) {
    plc->answers = {k.answer};
    auto s = c.PLCGetStatus();
    if (k.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().Text();
      EXPECT_EQ(*s, k.status);
    } else {
      EXPECT_EQ(s.error().Text(), k.error);
    }
  }
  EXPECT_EQ(ToHex(plc->requests[0]),
            "03 00 00 21 02 F0 80 32 07 00 00 2C 00 00 08 00 08 00 01 12 04 11 44 01 00 FF 09 00 04 04 24 00 00");
}

// PGClockWrite is the call that fetches the time here, and PGClockRead the one that sends it.
TEST_F(Info, ClockIsReadFromItsBcdFieldsAndSetInLocalTime) {
  const auto when = sys_days(year(2024) / 3 / 15) + hours(13) + minutes(45) + seconds(30) + milliseconds(123);
  // Each byte holds two decimal digits. The year comes from 24 alone, giving 2024 in spite of the
  // 19 before it. The milliseconds are 12 and the first digit of 35, so 123; the final 5 is not
  // part of the time.
  plc->answers = {UserDataAnswer(Hex("00 19 24 03 15 13 45 30 12 35"))};
  auto got = c.PGClockWrite();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, when);
  EXPECT_EQ(ToHex(plc->requests[0]), "03 00 00 1D 02 F0 80 32 07 00 00 38 00 00 08 00 04 00 01 12 04 11 47 01 00 0A 00 00 00");

  struct Case {
    base::Bytes answer;
    std::string error;
  };
  // Either sign of trouble is enough to fail this read: return code 0A without an error code, or
  // an error code with FF. Nine data bytes are one short of a whole time.
  const Case reads[] = {
      {UserDataAnswer({}, 0, 0, 0x0000, 0x0A), "CLI : invalid CPU answer"},
      {UserDataAnswer({}, 0, 0, 0xD401, 0xFF), "CLI : invalid CPU answer"},
      {Slice(UserDataAnswer({}), 0, 30), "ISO : Invalid PDU received"},
      {UserDataAnswer(Hex("00 19 24 03 15 13 45 30 12")), "ISO : Invalid PDU received"},
  };
  for (const Case& k : reads) {
    plc->answers = {k.answer};
    EXPECT_EQ(c.PGClockWrite().error().Text(), k.error);
  }

  plc->requests.clear();
  // Return code 0A, which fails the read above, counts as success when the clock is set.
  plc->answers = {UserDataAnswer({}, 0, 0, 0, 0x0A)};
  ASSERT_FALSE(c.PGClockRead(when));
  const base::Bytes& set = plc->requests[0];
  // 29 bytes come before the data, then 00 19 and the eight bytes of the time.
  EXPECT_EQ(set.size(), 39u);
  EXPECT_EQ(ToHex(Slice(set, 29, 2)), "00 19");
  base::Bytes field(8);
  s7::Helper{}.SetDateTimeAt(field, 0, when);  // the local zone, as the operation writes it
  EXPECT_EQ(Slice(set, 31, 8), field);
  const Case sets[] = {
      {UserDataAnswer({}, 0, 0, 0xD602), "CLI : invalid CPU answer"},
      {Slice(UserDataAnswer({}), 0, 30), "ISO : Invalid PDU received"},
  };
  for (const Case& k : sets) {
    plc->answers = {k.answer};
    EXPECT_EQ(c.PGClockRead(when).Text(), k.error);
  }
}

// The password encoding, written out by hand for one case.
base::Bytes Encoded(const std::string& pwd) {
  // The password is cut or filled with blanks to eight bytes. From the third on, each byte also
  // takes in the encoded byte two places back, so the loop must run upwards. For an empty password
  // 20 ^ 55 gives 75 75, then 75 ^ 75 gives 00 00, and the pattern repeats.
  base::Bytes b(8, 0x20);
  for (size_t k = 0; k < 8 && k < pwd.size(); ++k) b[k] = static_cast<uint8_t>(pwd[k]);
  base::Bytes e(8);
  e[0] = b[0] ^ 0x55;
  e[1] = b[1] ^ 0x55;
  for (size_t k = 2; k < 8; ++k) e[k] = b[k] ^ 0x55 ^ e[k - 2];
  return e;
}

TEST_F(Info, PasswordIsSentEncodedAndEachRefusalIsNamed) {
  plc->responder = [](const base::Bytes&) { return UserDataAnswer({}, 0, 0, 0, 0x0A); };
  ASSERT_FALSE(c.SetSessionPassword(""));
  EXPECT_EQ(ToHex(Slice(plc->requests[0], 29, 8)), "75 75 00 00 75 75 00 00");
  // Nine characters: the last is dropped, and the 29 bytes before the password are the same as for
  // the empty one.
  ASSERT_FALSE(c.SetSessionPassword("secret123"));
  EXPECT_EQ(Slice(plc->requests[1], 29, 8), Encoded("secret12"));
  EXPECT_EQ(Slice(plc->requests[1], 0, 29), Slice(plc->requests[0], 0, 29));
  ASSERT_FALSE(c.ClearSessionPassword());
  EXPECT_EQ(ToHex(plc->requests[2]), "03 00 00 1D 02 F0 80 32 07 00 00 29 00 00 08 00 04 00 01 12 04 11 45 02 00 0A 00 00 00");

  struct Case {
    base::Bytes answer;
    std::string error;
  };
  const Case cases[] = {
      {UserDataAnswer({}, 0, 0, 0xD602), "CPU : Invalid password"},
      {UserDataAnswer({}, 0, 0, 0xD604), "CPU : No password to set or clear"},
      {UserDataAnswer({}, 0, 0, 0xD605), "OK"},
      {Slice(UserDataAnswer({}), 0, 30), "ISO : Invalid PDU received"},
      {{}, "s7: response data is empty"},
  };
  // Taken away so that the queued answers are used from here on, one copy for setting and one for
  // clearing.
  plc->responder = nullptr;
  for (const Case& k : cases) {
    plc->answers = {k.answer, k.answer};
    EXPECT_EQ(c.SetSessionPassword("pw").Text(), k.error);
    EXPECT_EQ(c.ClearSessionPassword().Text(), k.error);
  }
}

}  // namespace
