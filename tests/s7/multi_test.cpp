/*
 * Checks the client's multi-item read and write, which carry up to twenty items in one telegram,
 * against a fake PLC. A test fills a list of items, queues an answer and compares the request
 * bytes, the items and the returned error. Failures have two levels: one of the whole exchange is
 * returned by the call, while a refused item gets a text in its own Error and the call still
 * succeeds. A request has a 19-byte head and 12 bytes per item, and a write adds its data items
 * after these. The last test covers the item's JSON and printed forms.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "base/sprintf.h"
#include "json/json.h"
#include "json/writer.h"
#include "s7/client.h"
#include "tests/s7/s7_test_util.h"

namespace {

using s7test::Hex;
using s7test::ToHex;

// plc has to stay declared before c, which is built from it. Output is captured for the length of
// each test, and TearDown must end that capture because gtest allows only one at a time. The text
// is passed on to stderr only if the test failed.
struct Multi : testing::Test {
  std::shared_ptr<s7test::FakePlc> plc = std::make_shared<s7test::FakePlc>();
  s7::client c{plc, plc};
  void SetUp() override { testing::internal::CaptureStdout(); }  // the write prints its request
  void TearDown() override {
    const std::string out = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out.c_str(), stderr);  // failure messages went to the capture too
  }
  // Starts a new capture at once, because TearDown expects to find one open. What is taken here no
  // longer appears in TearDown's output.
  std::string TakePrinted() {
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return out;
  }
};

// Without data the item gets amount zero bytes, one per element. That is the full size only for
// one-byte elements, so a test that changes WordLen afterwards either sets Data itself or leaves
// it short.
s7::S7DataItem DbItem(int64_t db, int64_t start, int64_t amount, base::Bytes data = {}) {
  s7::S7DataItem it;
  it.Area = s7::s7areadb;
  it.WordLen = s7::s7wlbyte;
  it.DBNumber = db;
  it.Start = start;
  it.Amount = amount;
  it.Data = data.empty() ? base::Bytes(static_cast<size_t>(amount)) : data;
  return it;
}

// A multi-read answer from item results (each already laid out with its fill byte).
base::Bytes MultiReadAnswer(uint8_t count, const base::Bytes& results, uint8_t cls = 0, uint8_t code = 0) {
  // The parameters are 04 and the item count, so the results start at byte 21 of the answer.
  return s7test::AckData({0x04, count}, results, cls, code);
}

TEST_F(Multi, OneItemReadSendsItsTelegramAndFillsTheItem) {
  std::vector<s7::S7DataItem> items = {DbItem(1, 0, 4)};
  // The length 00 20 counts bits: 32 bits are the four bytes that follow. With the 21 bytes in
  // front the answer has 29.
  plc->answers.push_back(MultiReadAnswer(1, Hex("FF 04 00 20 0A 0B 0C 0D")));
  auto r = c.AGReadMulti(items, 1);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(ToHex(r.Request),
            "03 00 00 1F 02 F0 80 32 01 00 00 05 00 00 0E 00 00 04 01 12 0A 10 02 00 04 00 01 84 00 00 00");
  EXPECT_EQ(r.Request, plc->requests[0]);
  EXPECT_EQ(r.Answer.size(), 29u);
  EXPECT_EQ(items[0].Data, Hex("0A 0B 0C 0D"));
  EXPECT_EQ(items[0].Error, "");
}

TEST_F(Multi, AnItemOutsideADataBlockCarriesNoDbNumber) {
  // DB 9 is set so that the request can show it is left out: the two DB bytes go out as 00 00.
  // Start is sent unchanged as the address, 80 becoming 00 00 50.
  s7::S7DataItem mk = DbItem(9, 80, 1);
  mk.Area = s7::s7areamk;  // DB number not sent for other areas
  std::vector<s7::S7DataItem> items = {DbItem(1, 0, 4), mk};
  plc->answers.push_back(MultiReadAnswer(2, Hex("FF 04 00 20 01 02 03 04 FF 04 00 08 05")));
  auto r = c.AGReadMulti(items, 2);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Request.size(), 43u);
  EXPECT_EQ(ToHex(base::Bytes(r.Request.begin(), r.Request.begin() + 19)),
            "03 00 00 2B 02 F0 80 32 01 00 00 05 00 00 1A 00 00 04 02");
  EXPECT_EQ(ToHex(base::Bytes(r.Request.begin() + 31, r.Request.end())), "12 0A 10 02 00 01 00 00 83 00 00 50");
  EXPECT_EQ(items[1].Data, Hex("05"));
}

TEST_F(Multi, MoreThanTwentyItemsOrMoreThanTheListHoldsAreRefused) {
  std::vector<s7::S7DataItem> items(21, DbItem(1, 0, 1));
  // The count is checked before anything is built, so Request and Answer are both empty and the
  // PLC receives nothing.
  auto r = c.AGReadMulti(items, 21);
  EXPECT_EQ(r.Err.Text(), "CLI : too may items (>20) in multi read/write");
  EXPECT_TRUE(r.Request.empty());
  EXPECT_TRUE(r.Answer.empty());
  EXPECT_EQ(c.AGWriteMulti(items, 21).Text(), "CLI : too may items (>20) in multi read/write");
  EXPECT_TRUE(plc->requests.empty());
  // Twenty items are built and sent; the failed exchange keeps the request only.
  r = c.AGReadMulti(items, 20);
  EXPECT_EQ(r.Err.Text(), "s7: response data is empty");
  EXPECT_EQ(r.Request.size(), 19u + 12 * 20);
  EXPECT_TRUE(r.Answer.empty());
  // More than the list holds is refused rather than read past the list.
  EXPECT_EQ(c.AGReadMulti(std::span(items).first(2), 3).Err.Text(), "CLI : invalid param(s) supplied");
}

TEST_F(Multi, RequestLargerThanPdu) {
  std::vector<s7::S7DataItem> items(3, DbItem(1, 0, 1));
  plc->pdu = 54;  // 19 + 36 = 55
  auto r = c.AGReadMulti(items, 3);
  EXPECT_EQ(r.Err.Text(), "CPU : total data exceeds the PDU size");
  EXPECT_TRUE(r.Request.empty());

  // Writes are judged by the whole telegram: header 19 + item 12 + data item 4 + data.
  auto counters = [](int64_t amount) {  // two bytes per counter
    s7::S7DataItem it = DbItem(0, 0, amount);
    it.Area = s7::s7areact;
    it.WordLen = s7::s7wlcounter;
    return it;
  };
  auto words = [](int64_t amount) {  // two bytes per word
    s7::S7DataItem it = DbItem(1, 0, amount);
    it.WordLen = s7::s7wlword;
    return it;
  };
  // Amount is raised only after DbItem has run, since DbItem would otherwise allocate 65535 bytes
  // itself.
  s7::S7DataItem huge = DbItem(1, 0, 1, Hex("01"));
  huge.Amount = 0xFFFF;  // the most an item can address, refused before anything is allocated for it
  struct Case {
    s7::S7DataItem item;
    int64_t pdu;
    std::string error;
  };
  // A write weighs 35 bytes plus its data: 35 + 446 = 481 is refused at 480, and 35 + 444 = 479
  // passes. Words and counters weigh two bytes per element, so 222 words equal 444 bytes. A total
  // equal to the PDU still passes, as two counters show with 39.
  const Case cases[] = {
      {DbItem(1, 0, 446), 480, "CPU : total data exceeds the PDU size"},  // 481
      {DbItem(1, 0, 444), 480, ""},                                        // 479
      {huge, 480, "CPU : total data exceeds the PDU size"},
      {words(223), 480, "CPU : total data exceeds the PDU size"},          // 481
      {words(222), 480, ""},                                               // 479
      {counters(1000), 480, "CPU : total data exceeds the PDU size"},
      {counters(2), 38, "CPU : total data exceeds the PDU size"},          // 39
      {counters(2), 39, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(base::Sprintf("amount %d pdu %d", k.item.Amount, k.pdu));
    plc->pdu = k.pdu;
    plc->requests.clear();
    // An answer is queued for the refused cases too. Their empty request list proves that they
    // were stopped before sending.
    plc->answers = {s7test::WriteAnswer(Hex("FF"))};
    std::vector<s7::S7DataItem> items = {k.item};
    EXPECT_EQ(c.AGWriteMulti(items, 1).Text(), k.error);
    EXPECT_EQ(plc->requests.size(), k.error.empty() ? 1u : 0u);
  }
}

TEST_F(Multi, EachItemTakesItsOwnResultAcrossFillBytes) {
  std::vector<s7::S7DataItem> items = {DbItem(1, 0, 3), DbItem(1, 8, 1), DbItem(2, 0, 2, Hex("EE EE")),
                                       DbItem(2, 0, 2, Hex("EE EE"))};
  // Results of odd length have a fill byte before the next one: 01 02 03 is followed by 00, and so
  // is 09. A refused result is only its four header bytes, so the walk moves on by 4 and leaves
  // that item's Data as it was.
  plc->answers.push_back(MultiReadAnswer(4, Hex("FF 04 00 18 01 02 03 00 FF 04 00 08 09 00 0A 00 00 00 05 00 00 00")));
  auto r = c.AGReadMulti(items, 4);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(items[0].Data, Hex("01 02 03"));
  EXPECT_EQ(items[1].Data, Hex("09"));
  EXPECT_EQ(items[2].Data, Hex("EE EE"));
  EXPECT_EQ(items[2].Error, "CPU : Item not available");
  EXPECT_EQ(items[3].Error, "CPU : Address out of range");
  EXPECT_EQ(items[0].Error, "");
}

TEST_F(Multi, AmountMismatchStopsTheWalk) {
  std::vector<s7::S7DataItem> items = {DbItem(1, 0, 1), DbItem(1, 0, 2), DbItem(1, 0, 1)};
  items[2].Error = "untouched";
  // The second result states 0x18 = 24 bits, three bytes, where two were asked for. The walk ends
  // there: the first item keeps its data, the third is not touched, and the raw answer is still
  // returned.
  plc->answers.push_back(MultiReadAnswer(3, Hex("FF 04 00 08 07 00 FF 04 00 18 01 02 03 00 FF 04 00 08 01")));
  auto r = c.AGReadMulti(items, 3);
  EXPECT_EQ(r.Err.Text(), "reqAmount!=resAmount");
  EXPECT_FALSE(r.Answer.empty());
  EXPECT_EQ(items[0].Data, Hex("07"));
  EXPECT_EQ(items[2].Error, "untouched");
}

// Results state their length in bits (transport sizes 03, 04, 05) or bytes (07, 09); the item asks
// for Amount elements of its word length. A bit travels in a byte of its own.
TEST_F(Multi, ReadLengthsAreComparedInTheResultsOwnUnit) {
  struct Case {
    int64_t wordLen;
    int64_t amount;
    std::string result;  // return code, transport size, length, data
    std::string data;    // what the item receives; empty: "reqAmount!=resAmount"
  };
  // The expected length is Amount times the element size, in the unit of the transport size. Two
  // words under 04 must state 2 * 2 * 8 = 32 (00 20), two reals under 07 must state 2 * 4 = 8, and
  // two timers under 09 must state 4.
  const Case cases[] = {
      {s7::s7wlbit, 1, "FF 03 00 01 01", "01"},
      {s7::s7wlbyte, 2, "FF 04 00 10 01 02", "01 02"},
      {s7::s7wlchar, 2, "FF 04 00 10 4F 4B", "4F 4B"},
      {s7::s7wlword, 2, "FF 04 00 20 01 02 03 04", "01 02 03 04"},
      {s7::s7wlint, 2, "FF 05 00 20 FF FE 00 02", "FF FE 00 02"},
      {s7::s7wldword, 2, "FF 04 00 40 01 02 03 04 05 06 07 08", "01 02 03 04 05 06 07 08"},
      {s7::s7wldint, 2, "FF 05 00 40 01 02 03 04 05 06 07 08", "01 02 03 04 05 06 07 08"},
      {s7::s7wlreal, 2, "FF 07 00 08 3F C0 00 00 C0 10 00 00", "3F C0 00 00 C0 10 00 00"},
      {s7::s7wltimer, 2, "FF 09 00 04 12 34 56 78", "12 34 56 78"},
      {s7::s7wlcounter, 2, "FF 09 00 04 00 07 00 09", "00 07 00 09"},
      // Lengths that do not match the request in the result's own unit.
      {s7::s7wlword, 2, "FF 04 00 10 01 02", ""},                         // one word's bits
      {s7::s7wlreal, 2, "FF 07 00 40 3F C0 00 00 C0 10 00 00", ""},       // bits where bytes are due
      {s7::s7wltimer, 2, "FF 09 00 02 12 34", ""},                        // one cell
      {s7::s7wlbyte, 2, "FF 04 00 02 01 02", ""},                         // bytes where bits are due
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.result);
    s7::S7DataItem it = DbItem(1, 0, k.amount);
    it.WordLen = k.wordLen;
    // Sized to the bytes the elements really take and filled with EE, so that a byte the read did
    // not write would show.
    it.Data.assign(static_cast<size_t>(k.amount * s7::dataSizeByte(k.wordLen)), 0xEE);
    std::vector<s7::S7DataItem> items = {it};
    plc->answers = {MultiReadAnswer(1, Hex(k.result))};
    auto r = c.AGReadMulti(items, 1);
    if (k.data.empty()) {
      EXPECT_EQ(r.Err.Text(), "reqAmount!=resAmount");
      continue;
    }
    ASSERT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(ToHex(items[0].Data), k.data);
  }
}

TEST_F(Multi, BitResultsCountBytes) {
  s7::S7DataItem bit = DbItem(1, 3, 1);
  bit.WordLen = s7::s7wlbit;
  std::vector<s7::S7DataItem> items = {bit};
  // The length of 1 counts bits, yet the result takes a whole byte. Dividing by 8 would give 0
  // bytes and lose the value.
  plc->answers.push_back(MultiReadAnswer(1, Hex("FF 03 00 01 01")));
  ASSERT_FALSE(c.AGReadMulti(items, 1).Err);
  EXPECT_EQ(items[0].Data, Hex("01"));
}

TEST_F(Multi, ReadAnswersThatDoNotFitTheRequestAreRefused) {
  std::vector<s7::S7DataItem> items = {DbItem(1, 0, 2), DbItem(1, 0, 2)};
  struct Case {
    base::Bytes answer;
    std::string error;
  };
  // Error class 85 is reported before the cut results are looked at. A count of 3 for two items is
  // an invalid answer, whatever the results hold. In the last case the first result is a refusal
  // of four bytes, which leaves two bytes where the next header needs four.
  const Case cases[] = {
      {Hex("03 00 00 15 02 F0 80 32 03 00 00 00 05 00 02 00 00 00 00 04 02"), "ISO : Invalid PDU received"},
      {MultiReadAnswer(2, Hex("FF 04 00 10 01 02 FF 04"), 0x85, 0x00), "CPU : total data exceeds the PDU size"},
      {MultiReadAnswer(2, Hex("FF 04 00 10 01 02 FF 04"), 0xD6, 0x05), "ISO : Invalid PDU received"},
      {MultiReadAnswer(2, Hex("FF 04 00 10 01 02 FF 04 00 10 01 02"), 0x00, 0x0A), ""},
      {MultiReadAnswer(3, Hex("FF 04 00 10 01 02")), "CLI : invalid CPU answer"},
      // Results running past the answer: nothing beyond it is read.
      {MultiReadAnswer(2, Hex("FF 04 00 10 01 02 FF 04 00 10 01")), "ISO : Invalid PDU received"},
      {MultiReadAnswer(2, Hex("FF 04 00 10 01 02")), "ISO : Invalid PDU received"},
      {MultiReadAnswer(2, Hex("05 00 00 00 05 00")), "ISO : Invalid PDU received"},
  };
  for (const Case& k : cases) {
    plc->answers = {k.answer};
    auto r = c.AGReadMulti(items, 2);
    EXPECT_EQ(r.Err ? r.Err.Text() : "", k.error) << ToHex(k.answer);
    // The raw answer is handed back in all these cases, including the refused ones.
    EXPECT_EQ(r.Answer, k.answer);
  }
}

TEST_F(Multi, AnOddLengthWriteItemIsFollowedByAFillByte) {
  std::vector<s7::S7DataItem> items = {DbItem(3, 16, 1, Hex("7F"))};
  plc->answers.push_back(s7test::WriteAnswer(Hex("FF")));
  ASSERT_FALSE(c.AGWriteMulti(items, 1));
  // The fill byte is sent even after the last item. It counts in the data length at bytes 15 and
  // 16, 4 + 1 + 1 = 6, but not in the item's own length, which stays at 8 bits.
  EXPECT_EQ(ToHex(plc->requests[0]),
            "03 00 00 25 02 F0 80 32 01 00 00 05 00 00 0E 00 06 05 01 12 0A 10 02 00 01 00 03 84 00 00 10 "
            "00 04 00 08 7F 00");
  EXPECT_EQ(items[0].Error, "");
}

TEST_F(Multi, WriteItemsTakeTheTransportSizeOfTheirWordLength) {
  s7::S7DataItem counter = DbItem(0, 4, 2, Hex("00 07 00 09"));
  counter.Area = s7::s7areact;
  counter.WordLen = s7::s7wlcounter;
  s7::S7DataItem timer = DbItem(0, 1, 1, Hex("12 34"));
  timer.Area = s7::s7areatm;
  timer.WordLen = s7::s7wltimer;
  s7::S7DataItem bit = DbItem(7, 9, 1, Hex("01"));
  bit.WordLen = s7::s7wlbit;
  s7::S7DataItem shortData = DbItem(7, 0, 3, Hex("AA"));  // the rest is sent as 00
  shortData.Data = Hex("AA");
  std::vector<s7::S7DataItem> items = {counter, timer, bit, shortData};
  plc->answers.push_back(s7test::WriteAnswer(Hex("FF FF FF FF")));
  ASSERT_FALSE(c.AGWriteMulti(items, 4));
  const base::Bytes& r = plc->requests[0];
  // The data items follow the head and all four item addresses, so they begin at byte 67.
  const size_t dataAt = 19 + 4 * 12;
  EXPECT_EQ(ToHex(base::Bytes(r.begin() + dataAt, r.end())),
            "00 09 00 04 00 07 00 09 "  // counter: 2 bytes per counter
            "00 09 00 02 12 34 "        // timer: 2 bytes per timer
            "00 03 00 01 01 00 "        // bit: one byte per bit, fill byte
            "00 04 00 18 AA 00 00 00");  // bytes: length in bits, padded data, fill byte
  // With their headers and fill bytes the four data items take 8 + 6 + 6 + 8 = 28 bytes.
  EXPECT_EQ((r[15] << 8) | r[16], 28);
  EXPECT_EQ((r[2] << 8) | r[3], static_cast<int>(r.size()));
  // Writes always carry the DB number.
  EXPECT_EQ(ToHex(base::Bytes(r.begin() + 19, r.begin() + 31)), "12 0A 10 1C 00 02 00 00 1C 00 00 04");
}

TEST_F(Multi, WriteCarriesEveryByteOfEachElement) {
  struct Case {
    int64_t wordLen;
    std::string dataItem;  // reserved, transport size, length, data (two elements)
  };
  // Data holds eight bytes each time, but only Amount times the element size goes out: two bytes
  // for chars, four for words, eight for double words. Reals are written under 04 with a length in
  // bits, 00 40 = 64, whereas a read result states them under 07 in bytes.
  const Case cases[] = {
      {s7::s7wlchar, "00 04 00 10 01 02"},
      {s7::s7wlword, "00 04 00 20 01 02 03 04"},
      {s7::s7wlint, "00 04 00 20 01 02 03 04"},
      {s7::s7wldword, "00 04 00 40 01 02 03 04 05 06 07 08"},
      {s7::s7wldint, "00 04 00 40 01 02 03 04 05 06 07 08"},
      {s7::s7wlreal, "00 04 00 40 01 02 03 04 05 06 07 08"},
      {s7::s7wlcounter, "00 09 00 04 01 02 03 04"},
  };
  for (const Case& k : cases) {
    s7::S7DataItem it = DbItem(1, 0, 2, Hex("01 02 03 04 05 06 07 08"));
    it.WordLen = k.wordLen;
    std::vector<s7::S7DataItem> items = {it};
    plc->requests.clear();
    plc->answers = {s7test::WriteAnswer(Hex("FF"))};
    ASSERT_FALSE(c.AGWriteMulti(items, 1));
    const base::Bytes& r = plc->requests[0];
    EXPECT_EQ(ToHex(base::Bytes(r.begin() + 31, r.end())), k.dataItem) << "word length " << k.wordLen;
  }
}

TEST_F(Multi, EachWriteItemGetsItsReturnCodeAndBadAnswersFailTheWrite) {
  std::vector<s7::S7DataItem> items = {DbItem(1, 0, 2, Hex("01 02")), DbItem(1, 0, 2, Hex("01 02"))};
  items[0].Error = "stale";
  // FF clears the text left in the first item, and 05 sets one in the second. The call itself
  // reports no error, so a caller has to look at each item's Error as well.
  plc->answers.push_back(s7test::WriteAnswer(Hex("FF 05")));
  EXPECT_FALSE(c.AGWriteMulti(items, 2));
  EXPECT_EQ(items[0].Error, "");
  EXPECT_EQ(items[1].Error, "CPU : Address out of range");

  struct Case {
    base::Bytes answer;
    std::string error;
  };
  // The header's error is reported before the return codes are matched with the items. An answer
  // for one item where two were written and an answer for two that holds a single code are
  // different faults with different texts.
  const Case cases[] = {
      {s7test::AckData({0x05, 0x02}, Hex("FF"), 0x81, 0x04), "CPU : Function not available"},
      {s7test::WriteAnswer(Hex("FF")), "CLI : invalid CPU answer"},
      {s7test::AckData({0x05, 0x02}, Hex("FF")), "ISO : Invalid PDU received"},  // one return code for two
      {Hex("03 00 00 10 02 F0 80 32 03 00 00 00 05 00 02 00"), "ISO : Invalid PDU received"},
      {{}, "s7: response data is empty"},
  };
  for (const Case& k : cases) {
    plc->answers = {k.answer};
    EXPECT_EQ(c.AGWriteMulti(items, 2).Text(), k.error) << ToHex(k.answer);
  }
}

TEST_F(Multi, WritePrintsRequestAsDecimalList) {
  std::vector<s7::S7DataItem> items = {DbItem(1, 0, 1, Hex("FF"))};
  plc->answers.push_back(s7test::WriteAnswer(Hex("FF")));
  ASSERT_FALSE(c.AGWriteMulti(items, 1));
  const std::string printed = TakePrinted();
  // Only the start of the output is compared, since rfind at position 0 matches nowhere else. The
  // numbers are the telegram's bytes in decimal: 37 is the length 0x25, 132 the area 0x84, 255 the
  // data and the last 0 its fill byte.
  EXPECT_EQ(printed.rfind("[3 0 0 37 2 240 128 50 1 0 0 5 0 0 14 0 6 5 1 18 10 16 2 0 1 0 1 132 0 0 0 0 4 0 8 255 0]", 0),
            0u)
      << printed;
}

// Reading accepts the key wordlen for WordLen, while writing uses the field's own spelling. In
// JSON Data is base64, AQI= for 01 02, but %+v prints it as a list of decimal bytes.
TEST(S7DataItem, ReadsAndWritesJsonUnderItsFieldNames) {
  s7::S7DataItem it;
  ASSERT_FALSE(json::Unmarshal(R"({"Area":132,"wordlen":2,"DBNumber":5,"Start":8,"Amount":2,"Data":"AQI=",)"
                               R"("Error":"x","ReadSuccess":true})",
                               it));
  EXPECT_EQ(it.Area, 132);
  EXPECT_EQ(it.WordLen, 2);
  EXPECT_EQ(it.DBNumber, 5);
  EXPECT_EQ(it.Data, Hex("01 02"));
  EXPECT_TRUE(it.ReadSuccess);
  EXPECT_EQ(*json::Marshal(it),
            R"({"Area":132,"WordLen":2,"DBNumber":5,"Start":8,"Amount":2,"Data":"AQI=","Error":"x","ReadSuccess":true})");
  EXPECT_EQ(base::Sprintf("%+v", it),
            "{Area:132 WordLen:2 DBNumber:5 Start:8 Amount:2 Data:[1 2] Error:x ReadSuccess:true}");
}

}  // namespace
