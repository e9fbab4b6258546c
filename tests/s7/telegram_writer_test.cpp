// The telegram writer: big-endian fields, lengths filled from what was written, and every write
// beyond the reserved size refused with an error instead of reaching memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "s7/errors.h"
#include "s7/telegram_parts.h"
#include "s7/telegram_writer.h"
#include "tests/s7/s7_test_util.h"

namespace {

using s7::TelegramWriter;
using s7test::Hex;
using s7test::ToHex;

TEST(TelegramWriter, AppendsBigEndianFieldsAndFillsReservedLengths) {
  TelegramWriter w(16);
  const auto total = w.Reserve(2);
  w.U8(0x01);
  w.U16(0x0203);
  w.U24(0xFF040506);  // only the low 24 bits travel
  const auto rest = w.Reserve(1);
  w.Bytes(Hex("07 08"));
  w.Zeros(2);
  w.FillWithSizeSince(rest, rest.at + 1);
  w.FillWithSizeSince(total, 0);
  auto out = std::move(w).Finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(ToHex(*out), "00 0D 01 02 03 04 05 06 04 07 08 00 00");
}

TEST(TelegramWriter, FinishGivesOnlyWhatWasWritten) {
  TelegramWriter w(64);
  w.U16(0xABCD);
  auto out = std::move(w).Finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(ToHex(*out), "AB CD");
}

// Each way of going past the reserved size, or of filling a field wrongly, spoils the telegram:
// nothing more is written and Finish reports the overrun.
TEST(TelegramWriter, OverrunsAreRefusedNotWritten) {
  struct Case {
    const char* name;
    std::function<void(TelegramWriter&)> write;
  };
  const Case cases[] = {
      {"u8 past the end", [](TelegramWriter& w) { w.U8(1); }},
      {"u16 past the end", [](TelegramWriter& w) { w.U16(1); }},
      {"u24 past the end", [](TelegramWriter& w) { w.U24(1); }},
      {"bytes past the end", [](TelegramWriter& w) { w.Bytes(Hex("01 02")); }},
      {"zeros beyond any size", [](TelegramWriter& w) { w.Zeros(std::size_t{1} << 40); }},
      {"reserve past the end", [](TelegramWriter& w) { w.Reserve(2); }},
      {"reserve wider than a length", [](TelegramWriter& w) { w.Reserve(5); }},
      {"value wider than its field", [](TelegramWriter& w) { w.Fill({0, 1}, 0x100); }},
      {"field reaching past what was written", [](TelegramWriter& w) { w.Fill({3, 2}, 1); }},
      {"field past any size", [](TelegramWriter& w) { w.Fill({SIZE_MAX, 2}, 1); }},
  };
  for (const Case& c : cases) {
    TelegramWriter w(4);
    w.U8(0xAA);
    w.U16(0xBBCC);
    w.U8(0xDD);  // full
    ASSERT_FALSE(w.overrun()) << c.name;
    c.write(w);
    EXPECT_TRUE(w.overrun()) << c.name;
    const std::size_t size = w.size();
    w.U8(0xEE);  // refused too: the telegram is already spoilt
    EXPECT_EQ(w.size(), size) << c.name;
    auto out = std::move(w).Finish();
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().Text(), s7::kRequestOverrun) << c.name;
  }
}

// A telegram whose parts outgrow the payload its builder reserved fails as a whole.
TEST(TelegramWriter, TelegramLargerThanItsPayloadFails) {
  auto fits = s7::S7Telegram(
      s7::kMessageJob, 0x0100, 2, [](TelegramWriter& w) { w.U16(0x0102); }, s7::NoData);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(ToHex(*fits), "03 00 00 13 02 F0 80 32 01 00 00 01 00 00 02 00 00 01 02");
  auto tooLarge = s7::S7Telegram(
      s7::kMessageJob, 0x0100, 2, [](TelegramWriter& w) { w.U16(0x0102); },
      [](TelegramWriter& w) { w.U8(0x03); });
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().Text(), s7::kRequestOverrun);
}

}  // namespace
