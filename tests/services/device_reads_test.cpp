#include "services/device_reads.h"

#include <gtest/gtest.h>

#include <memory>
#include "tests/services/tag_maps.h"

namespace {

using services::DeviceReads;

models::Tag MakeTag(const std::string& id, const std::string& type, int64_t start, int64_t amount, int64_t bit = 0) {
  models::Tag tag;
  tag.ID = id;
  tag.Area = 132;
  tag.DBNumber = 1;
  tag.DataType = type;
  tag.Start = start;
  tag.Amount = amount;
  tag.BitIndex = bit;
  return tag;
}

DeviceReads ReadsOf(std::initializer_list<models::Tag> tags) {
  return DeviceReads(servicestest::TagMapOf(tags), {});
}

// Tags in id order; the item each reads, and what that item covers.
TEST(DeviceReads, BoolTagsOfOneByteShareAnItemAndEveryOtherTagReadsTheBytesItsTypeCovers) {
  const DeviceReads reads = ReadsOf({
      MakeTag("a", "BOOL", 0, 1, 0),
      MakeTag("b", "BOOL", 0, 1, 3),    // same byte as a: a's item
      MakeTag("c", "BOOL", 1, 1, 0),    // another byte: an item of its own
      MakeTag("d", "STRING", 2, 10),    // two length bytes before the characters
      MakeTag("e", "WSTRING", 20, 3),   // two 2-byte lengths, then 2 bytes a character
      MakeTag("f", "BYTE", 40, -1),     // an amount no read can serve: never read
      MakeTag("g", "int", 50, 2),       // unknown: read as its amount, refused when decoded
  });
  struct Want {
    const char* id;
    size_t item;
    int64_t bytes;
  };
  const Want want[] = {{"a", 0, 1}, {"b", 0, 1}, {"c", 1, 1}, {"d", 2, 12}, {"e", 3, 10}, {"f", 4, 0}, {"g", 5, 2}};
  ASSERT_EQ(reads.Tags().size(), std::size(want));
  services::PollItems poll;
  reads.Refresh(poll);
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    const auto& typed = reads.Tags()[i];
    EXPECT_EQ(typed.tag->ID, want[i].id);
    EXPECT_EQ(typed.item, want[i].item);
    EXPECT_EQ(static_cast<int64_t>(poll.items[typed.item].Data.size()), want[i].bytes);
  }
  EXPECT_EQ(reads.Tags()[6].type, nullptr);
  EXPECT_FALSE(poll.items[4].Error.empty());
  ASSERT_EQ(reads.ItemsToRead(), 5u);  // all distinct items but f's
  ASSERT_EQ(poll.toRead.size(), 5u);
  for (size_t i = 0; i < poll.toRead.size(); ++i) EXPECT_EQ(poll.toRead[i], &poll.items[i < 4 ? i : i + 1]);
}

// The items are made once per device; what one poll reads into them never reaches the next.
TEST(DeviceReads, EveryPollStartsFromZeroedBuffersWithoutAnOutcome) {
  const DeviceReads reads = ReadsOf({MakeTag("a", "INT", 0, 2), MakeTag("b", "BYTE", 2, -1)});
  services::PollItems next;
  reads.Refresh(next);
  next.items[0].Data = {0x12, 0x34, 0x56};
  next.items[0].Error = "refused";
  next.items[0].ReadSuccess = true;
  next.items[1].Error += " again";

  reads.Refresh(next);
  EXPECT_EQ(next.items[0].Data, (base::Bytes{0, 0}));
  EXPECT_TRUE(next.items[0].Error.empty());
  EXPECT_FALSE(next.items[0].ReadSuccess);
  EXPECT_EQ(next.items[1].Error, "数据点字节数-1无效,应为0到65535");
  ASSERT_EQ(next.toRead.size(), 1u);
  EXPECT_EQ(next.toRead[0], &next.items[0]);
}

TEST(DeviceReads, NoTagMapGivesNoTags) {
  const DeviceReads reads(nullptr, {});
  EXPECT_TRUE(reads.Tags().empty());
  services::PollItems poll;
  reads.Refresh(poll);
  EXPECT_TRUE(poll.items.empty());
}

}  // namespace

namespace {

// One entry per id, sorted by id; of tags sharing an id the last one, as a later tag replaces an
// earlier one of the same id in the document.
TEST(TagMap, SortsByIdAndKeepsTheLastTagOfAnId) {
  const std::vector<models::Tag> tags = {MakeTag("b", "INT", 0, 2), MakeTag("a", "INT", 2, 2), MakeTag("b", "INT", 4, 2),
                                         MakeTag("c", "INT", 6, 2), MakeTag("b", "INT", 8, 2)};
  const services::TagMap map = services::TagMapOf(tags);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].first, "a");
  EXPECT_EQ(map[0].second, &tags[1]);
  EXPECT_EQ(map[1].first, "b");
  EXPECT_EQ(map[1].second, &tags[4]);
  EXPECT_EQ(map[2].first, "c");
  EXPECT_EQ(map[2].second, &tags[3]);
}

}  // namespace
