#include "services/read_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/sprintf.h"
#include "json/writer.h"
#include "services/device_reads.h"
#include "tests/services/tag_maps.h"

namespace {

using sdk::driver::entity::Field;
using sdk::driver::entity::Point;
using services::DeviceReads;
using services::ReadRecord;

// What the record's message was before it was written from parts: the point printed whole, then
// escaped as a JSON string's inside.
std::string PrintedWhole(const Point& point) {
  json::Writer w;
  w.String(base::Sprintf("读取成功:%+v", point));
  const std::string quoted = w.Take();
  return quoted.substr(1, quoted.size() - 2);
}

models::Tag MakeTag(const std::string& id, const std::string& name, const std::string& type) {
  models::Tag tag;
  tag.ID = id;
  tag.Name = name;
  tag.Area = 132;
  tag.DBNumber = 1;
  tag.DataType = type;
  tag.Amount = 4;
  return tag;
}

// Every poll's message equals the whole point printed and escaped, whichever fields it carries,
// whatever their values hold (quotes, markup, non-ASCII, broken UTF-8) and however often the
// buffers are reused.
TEST(ReadRecord, EveryPollsMessageIsTheWholePointPrintedAndEscaped) {
  const auto tags = servicestest::TagMapOf({MakeTag("a", "流量 <m³/h>", "REAL"), MakeTag("b", "say \"hi\" & go", "STRING"),
                                           MakeTag("c", "on", "BOOL"), MakeTag("d", "raw", "BYTE")});
  const DeviceReads reads(tags, {});
  const auto& t = reads.Tags();
  const auto foreign = sdk::driver::entity::TagDoc(MakeTag("z", "not of these reads", "INT"));

  Point head;
  head.ID = "dev \"1\"";
  ReadRecord record(head);
  struct Case {
    const char* name;
    std::vector<Field> fields;
  };
  const Case cases[] = {
      {"every tag", {{t[0].doc, 2.5f}, {t[1].doc, std::string("a \"b\" <c> \xe2\x80\xa8")}, {t[2].doc, true},
                     {t[3].doc, base::Bytes{1, 2}}}},
      {"some failed", {{t[1].doc, std::string("bad \xff utf-8")}, {t[3].doc, uint8_t{7}}}},
      {"none", {}},
      {"a document of another device", {{t[0].doc, -1.0}, {foreign, int16_t{-3}}, {t[2].doc, false}}},
      {"no document", {{nullptr, int32_t{5}}}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Point point = head;
      point.Fields_ = c.fields;
      point.UnixTime = 1797506118930 + round;
      EXPECT_EQ(record.Message(point), PrintedWhole(point));
    }
  }
}

}  // namespace
