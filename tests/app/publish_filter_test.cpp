// What of a device's points the host publishes when the driver asks for changes only, against an
// in-memory message queue and a clock the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "sdk/driver/app.h"
#include "sdk/driver/config.h"
#include "sdk/driver/publish_filter.h"
#include "tests/app/mem_mq.h"

namespace sdk::driver {
namespace {

using namespace std::chrono_literals;
using apptest::MemMQ;
using entity::Field;
using entity::Point;
using Doc = std::shared_ptr<const entity::TagDocument>;

// Each call makes a separate document. Two calls with equal text give different addresses, and a
// deadband is set by address, so a test has to keep the same Doc for all polls of a tag.
Doc TagOf(const std::string& text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return std::make_shared<const entity::TagDocument>(std::move(*doc));
}

// Each poll runs through the real app::WritePoints into the in-memory queue, so the expected texts
// cover scaling, range rules and filtering together. C is a process-wide setting that SetUp
// changes, hence the copy restored in TearDown.
class PublishFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = C;
    C.Project = "p1";
    mq_ = std::make_shared<MemMQ>();
    app_ = std::make_unique<app>(mq_, [] {});
  }
  void TearDown() override { C = saved_; }

  // The lambda reads now_ on each call, so moving now_ also moves time for filters made earlier.
  // It captures the fixture, so a filter must not outlive the test.
  PublishFilter Filter(bool onChange, PublishFilter::Clock::duration heartbeat = 60s) {
    return PublishFilter({.onChange = onChange, .heartbeat = heartbeat, .now = [this] { return now_; }});
  }

  // One poll of device d1 through filter: the "fields" object it published, or "-" for none.
  std::string Poll(PublishFilter& filter, std::vector<Field> fields) {
    mq_->Clear();
    Point p;
    p.Table = "t1";
    p.ID = "d1";
    p.UnixTime = 1000;
    p.Fields_ = std::move(fields);
    // The point only borrows the filter, which carries what was last published from one poll to
    // the next. Polls in a test therefore depend on their order.
    p.Filter = &filter;
    const auto err = app_->WritePoints(p);
    EXPECT_FALSE(err) << err.Text();
    const auto msgs = mq_->Messages();
    // A poll with nothing to send still succeeds, so the error cannot tell the two outcomes apart;
    // LastSent must agree with the queue.
    EXPECT_EQ(msgs.size(), filter.LastSent() ? 1u : 0u);
    if (msgs.empty()) return "-";
    const std::string& s = msgs[0].payload;
    // Skips the 9 characters of "fields": and stops before the time member, which follows the
    // fields object in the payload.
    const auto from = s.find("\"fields\":") + 9, to = s.find(",\"time\":");
    return s.substr(from, to - from);
  }

  Config saved_;
  std::shared_ptr<MemMQ> mq_;
  std::unique_ptr<app> app_;
  PublishFilter::Clock::time_point now_{1h};
};

TEST_F(PublishFilterTest, ChangesOnlyPublishWhatChangedBeyondItsDeadbandAfterScaling) {
  // Scaled by ten: a deadband of 5 is half a raw unit.
  const Doc scaled = TagOf(R"({"id":"s","tagValue":{"minRaw":0,"maxRaw":10,"minValue":0,"maxValue":100}})");
  const Doc plain = TagOf(R"({"id":"p"})");
  const Doc text = TagOf(R"({"id":"t"})");
  const Doc flag = TagOf(R"({"id":"f"})");
  const Doc bytes = TagOf(R"({"id":"b"})");
  PublishFilter filter = Filter(true);
  // The deadband is in scaled units. Raw 1.0 publishes 10; raw 1.4 gives 14 and 1.5 gives 15, a
  // difference of at most 5, so both are held back. Raw 1.6 gives 16, a difference of 6, and goes
  // out.
  filter.SetDeadband(scaled.get(), 5);

  struct Step {
    const char* what;
    double s;
    int16_t p;
    const char* t;
    bool f;
    base::Bytes b;
    const char* published;
  };
  // Each step is compared with what the earlier ones published, so the order matters. After 16
  // went out, raw 1.2 gives 12, only 4 away, and stays back; raw 1.0 gives 10, 6 away, and is
  // sent.
  const Step steps[] = {
      {"the first point goes out whole", 1.0, 7, "a", false, {0x01}, R"({"b":"hex__01","f":0,"p":7,"s":10,"t":"a"})"},
      {"nothing changed", 1.0, 7, "a", false, {0x01}, "-"},
      {"within the deadband", 1.4, 7, "a", false, {0x01}, "-"},
      {"exactly the deadband is no change", 1.5, 7, "a", false, {0x01}, "-"},
      {"beyond it, from the last published", 1.6, 7, "a", false, {0x01}, R"({"s":16})"},
      {"an integer without a deadband", 1.6, 8, "a", false, {0x01}, R"({"p":8})"},
      {"text, truth and bytes change when they differ", 1.6, 8, "b", true, {0x02}, R"({"b":"hex__02","f":1,"t":"b"})"},
      {"the deadband counts from the last published", 1.2, 8, "b", true, {0x02}, "-"},
      {"and both ways", 1.0, 8, "b", true, {0x02}, R"({"s":10})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(Poll(filter, {{scaled, step.s}, {plain, step.p}, {text, std::string(step.t)}, {flag, step.f},
                            {bytes, step.b}}),
              step.published);
  }
  // The counters describe the last point only, not a running total: its s was published and the
  // other four fields were held back.
  EXPECT_EQ(filter.LastPublished(), 1u);
  EXPECT_EQ(filter.LastSuppressed(), 4u);
}

TEST_F(PublishFilterTest, TheWholePointGoesOutAfterTheHeartbeatAReconnectOrAFailedPublication) {
  const Doc a = TagOf(R"({"id":"a"})");
  const Doc b = TagOf(R"({"id":"b"})");
  PublishFilter filter = Filter(true, 10s);
  const std::string whole = R"({"a":1,"b":2})";
  EXPECT_EQ(Poll(filter, {{a, 1.0}, {b, 2.0}}), whole);
  now_ += 9s;
  EXPECT_EQ(Poll(filter, {{a, 1.0}, {b, 2.0}}), "-");
  // Now exactly 10s after the first whole point, which is enough: the heartbeat is due at its full
  // length, not only past it.
  now_ += 1s;
  EXPECT_EQ(Poll(filter, {{a, 1.0}, {b, 2.0}}), whole) << "the heartbeat";
  EXPECT_EQ(Poll(filter, {{a, 1.0}, {b, 2.0}}), "-") << "the heartbeat counts from the whole point";

  filter.PublishAllNext();
  EXPECT_EQ(Poll(filter, {{a, 1.0}, {b, 2.0}}), whole) << "asked for, as after a reconnect";

  // The new value 5 is offered while the queue fails. Had the filter recorded it anyway, the next
  // poll would hold it back and the change would be lost.
  mq_->FailWith(base::Error("broker gone"));
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.Fields_ = {{a, 5.0}, {b, 2.0}};
  p.Filter = &filter;
  EXPECT_EQ(app_->WritePoints(p).Text(), "broker gone");
  EXPECT_FALSE(filter.LastSent());
  mq_->FailWith({});
  // Field b still has the value 2 that went out earlier, yet it is sent too: after a failure the
  // whole point is due, not just the changed field. Poll clears the queue first, so the failed
  // attempt cannot be counted here.
  EXPECT_EQ(Poll(filter, {{a, 5.0}, {b, 2.0}}), R"({"a":5,"b":2})") << "what did not go out is not taken as published";

  PublishFilter never = Filter(true, 0s);
  EXPECT_EQ(Poll(never, {{a, 1.0}}), R"({"a":1})");
  now_ += 24h;
  EXPECT_EQ(Poll(never, {{a, 1.0}}), "-") << "a heartbeat of zero never sends the whole point";
}

// The clock stands still here, so no heartbeat can explain a publication. A field's absence is
// itself remembered: a returns with the same 1 it last published and still goes out.
TEST_F(PublishFilterTest, AFieldThatWentMissingIsPublishedWhenItComesBackAndQualityFieldsChangeLikeValues) {
  const Doc a = TagOf(R"({"id":"a"})");
  const Doc b = TagOf(R"({"id":"b"})");
  const Doc aBad = TagOf(R"({"id":"a__bad"})");
  PublishFilter filter = Filter(true);
  const std::string read = "read", decode = "decode";
  EXPECT_EQ(Poll(filter, {{a, 1.0}, {b, 2.0}}), R"({"a":1,"b":2})");
  EXPECT_EQ(Poll(filter, {{b, 2.0}, {aBad, read}}), R"({"a__bad":"read"})");
  EXPECT_EQ(Poll(filter, {{b, 2.0}, {aBad, read}}), "-");
  EXPECT_EQ(Poll(filter, {{b, 2.0}, {aBad, decode}}), R"({"a__bad":"decode"})");
  EXPECT_EQ(Poll(filter, {{a, 1.0}, {b, 2.0}}), R"({"a":1})") << "good again, at the value it had";

  // A range rule that publishes the raw value and its label instead: they go out with the tag.
  const Doc ranged = TagOf(
      R"({"id":"x","range":{"method":"invalid","conditions":[{"mode":"number","condition":"greater","value":100,
          "invalidType":"high"}],"active":"discard","invalidAction":"save"}})");
  EXPECT_EQ(Poll(filter, {{a, 1.0}, {ranged, 50.0}}), R"({"x":50})");
  // One field yields two keys here, since 150 is above 100. Field a is unchanged and stays back,
  // so suppression works per field of the point, not per published key.
  EXPECT_EQ(Poll(filter, {{a, 1.0}, {ranged, 150.0}}), R"({"x__invalid":150,"x__invalid__type":"high"})");
  EXPECT_EQ(Poll(filter, {{a, 1.0}, {ranged, 150.0}}), "-");
  // 50 was published for x before, but the invalid pair went out since, so returning to it counts
  // as a change.
  EXPECT_EQ(Poll(filter, {{a, 1.0}, {ranged, 50.0}}), R"({"x":50})");
}

TEST_F(PublishFilterTest, EveryFieldGoesOutUnlessChangesOnlyAreAsked) {
  const Doc a = TagOf(R"({"id":"a"})");
  PublishFilter filter = Filter(false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Poll(filter, {{a, 1.0}}), R"({"a":1})");
    // Published takes the position in the point's Fields_, here its only field.
    EXPECT_TRUE(filter.Published(0));
    EXPECT_EQ(filter.LastPublished(), 1u);
    EXPECT_EQ(filter.LastSuppressed(), 0u);
  }
}

}  // namespace
}  // namespace sdk::driver
