// The registry as /metrics writes it: exact text for each kind, escaping, value forms, the bound on
// series, refreshers, and the strict reader the end-to-end test relies on refusing what it must.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/metrics/registry.h"
#include "sdk/metrics/text_format.h"
#include "tests/metrics/prom_text.h"

namespace {

using sdk::metrics::Registry;

// The families are added as b, a, c and must come out as a, b, c. Labels keep their declared
// order, plc before kind, and the bounds, given as 0.5 and 0.1, are written in rising order.
TEST(MetricsText, WritesEachKindWithHelpTypeAndSortedFamilies) {
  Registry r;
  r.AddGauge("b_up", "Whether it is up.").With().Set(1);
  r.AddCounter("a_total", "Things.", {"plc", "kind"}).With({"10.0.0.1$0$1", "x"}).Inc(3);
  auto& h = r.AddHistogram("c_seconds", "Time.", {"plc"}, {0.5, 0.1}).With({"p"});
  h.Observe(0.1);  // an observation equal to a bound belongs to that bucket
  h.Observe(0.3);
  // Above both bounds, so it counts only in +Inf. The buckets are cumulative: 1 up to 0.1, 2 up to
  // 0.5 and 3 in all, with the sum 0.1 + 0.3 + 7 = 7.4.
  h.Observe(7);
  EXPECT_EQ(r.Text(),
            "# HELP a_total Things.\n# TYPE a_total counter\n"
            "a_total{plc=\"10.0.0.1$0$1\",kind=\"x\"} 3\n"
            "# HELP b_up Whether it is up.\n# TYPE b_up gauge\nb_up 1\n"
            "# HELP c_seconds Time.\n# TYPE c_seconds histogram\n"
            "c_seconds_bucket{plc=\"p\",le=\"0.1\"} 1\n"
            "c_seconds_bucket{plc=\"p\",le=\"0.5\"} 2\n"
            "c_seconds_bucket{plc=\"p\",le=\"+Inf\"} 3\n"
            "c_seconds_sum{plc=\"p\"} 7.4\n"
            "c_seconds_count{plc=\"p\"} 3\n");
  // The reader is held against text known to be right, so it cannot be stricter than the writer.
  EXPECT_TRUE(promtest::Parse(r.Text()).ok()) << promtest::Parse(r.Text()).error().Text();
}

TEST(MetricsText, LabelValuesAndHelpAreEscapedAndReadBack) {
  const std::vector<std::string> values = {"plain", "back\\slash", "say \"hi\"", "two\nlines", "", "日本 $0$1"};
  Registry r;
  auto& family = r.AddGauge("g", "help with \\ and\nnewline", {"v"});
  // Each series has its index as its value, so two label values that got mixed up would show.
  for (std::size_t i = 0; i < values.size(); ++i) family.With({values[i]}).Set(static_cast<double>(i));
  const auto parsed = promtest::Parse(r.Text());
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text() << "\n" << r.Text();
  EXPECT_NE(r.Text().find("# HELP g help with \\\\ and\\nnewline\n"), std::string::npos);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string escaped;
    // Parse escapes the values again in its keys, so the lookup has to do the same: say "hi" is
    // found under g{v="say \"hi\""}. at throws if the key is missing, which fails the test.
    for (char c : values[i]) escaped += c == '\n' ? std::string("\\n") : c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
    EXPECT_EQ(parsed->at("g{v=\"" + escaped + "\"}"), static_cast<double>(i)) << values[i];
  }
}

// A value gets the fewest digits that read back as the same double, so 0.1 stays "0.1". Large and
// small values turn to an exponent of at least two digits, as in 1e+20 and 1e-09, while
// 12345678901 is written out.
TEST(MetricsText, ValuesAreShortestRoundTripOrNamed) {
  const struct {
    double v;
    const char* text;
  } cases[] = {{0, "0"}, {1.5, "1.5"}, {0.1, "0.1"}, {12345678901.0, "12345678901"}, {-2, "-2"}, {1e20, "1e+20"},
               {0.0005, "0.0005"}, {1e-9, "1e-09"}, {NAN, "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}};
  for (const auto& c : cases) EXPECT_EQ(sdk::metrics::FormatValue(c.v), c.text);
}

TEST(MetricsText, AFamilyHoldsAtMostMaxSeriesAndTheRestIsNeverWritten) {
  Registry r;
  auto& family = r.AddCounter("c_total", "C.", {"device"});
  // The loop runs to kMaxSeries inclusive, one series more than fits. The last one, numbered
  // kMaxSeries, must still take its Inc but never appear in the text.
  for (std::size_t i = 0; i <= sdk::metrics::kMaxSeries; ++i) family.With({std::to_string(i)}).Inc();
  const auto parsed = promtest::Parse(r.Text());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->size(), sdk::metrics::kMaxSeries);
  EXPECT_FALSE(parsed->count("c_total{device=\"" + std::to_string(sdk::metrics::kMaxSeries) + "\"}"));
}

TEST(MetricsText, LoadedCountsReplaceTheHistogramWhole) {
  Registry r;
  auto& h = r.AddHistogram("h", "H.", {}, {1, 2}).With();
  h.Observe(5);
  // These are counts per bucket, not cumulative ones: 2 up to 1, none from there to 2, and 1
  // above. Written out they become 2, 2 and 3. The earlier Observe(5) must be gone, or the count
  // would be 4 and the sum 9.5.
  const uint64_t counts[] = {2, 0, 1};
  h.Load(counts, 4.5);
  const auto parsed = promtest::Parse(r.Text());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->at("h_bucket{le=\"1\"}"), 2);
  EXPECT_EQ(parsed->at("h_bucket{le=\"2\"}"), 2);
  EXPECT_EQ(parsed->at("h_count{}"), 3);
  EXPECT_EQ(parsed->at("h_sum{}"), 4.5);
}

TEST(MetricsText, ARefresherRunsAtEachScrapeUntilItsSubscriptionEnds) {
  Registry r;
  auto& g = r.AddGauge("g", "G.").With();
  int runs = 0;
  {
    // Each call of Text runs the refresher before writing, so the first text already shows 1 and
    // the second 2. The subscription ends with the block.
    auto sub = r.OnScrape([&] { g.Set(++runs); });
    EXPECT_NE(r.Text().find("g 1\n"), std::string::npos);
    EXPECT_NE(r.Text().find("g 2\n"), std::string::npos);
  }
  // With the subscription gone this call must not run the refresher, so runs stays at 2.
  r.Text();
  EXPECT_EQ(runs, 2);
}

TEST(MetricsText, AskingForAFamilyAgainGivesTheSameOne) {
  Registry r;
  r.AddCounter("c_total", "C.", {"plc"}).With({"a"}).Inc();
  // Both increments must reach the same series and add up to 2; a second family would show 1.
  r.AddCounter("c_total", "C.", {"plc"}).With({"a"}).Inc();
  EXPECT_NE(r.Text().find("c_total{plc=\"a\"} 2\n"), std::string::npos);
}

// Each statement runs in a child process, so the registry here is unchanged for the next one. The
// shapes differ in kind and then in label names; the last name is invalid because of its hyphen.
// The pattern must match what the dying process prints.
TEST(MetricsTextDeathTest, AFamilyDeclaredInAnotherShapeEndsTheProcess) {
  Registry r;
  r.AddCounter("c_total", "C.", {"plc"});
  EXPECT_DEATH(r.AddGauge("c_total", "C.", {"plc"}), "c_total");
  EXPECT_DEATH(r.AddCounter("c_total", "C.", {"device"}), "c_total");
  EXPECT_DEATH(r.AddCounter("bad-name", "C."), "bad-name");
}

// The reader must refuse each of these, or the end-to-end proof would prove nothing.
TEST(PrometheusReader, RefusesTextThatBreaksTheFormat) {
  // Each text breaks one rule and keeps the others, so it is refused for the reason given. In the
  // case without +Inf, for example, _count equals the last bucket and _sum is present.
  const struct {
    const char* why;
    const char* text;
  } cases[] = {
      {"no TYPE", "x 1\n"},
      {"bad value", "# TYPE x gauge\nx one\n"},
      {"bad name", "# TYPE x gauge\n1x 1\n"},
      {"unquoted label", "# TYPE x gauge\nx{a=b} 1\n"},
      {"bad escape", "# TYPE x gauge\nx{a=\"\\t\"} 1\n"},
      {"unterminated labels", "# TYPE x gauge\nx{a=\"b\" 1\n"},
      {"repeated series", "# TYPE x gauge\nx{a=\"b\"} 1\nx{a=\"b\"} 2\n"},
      {"repeated label", "# TYPE x gauge\nx{a=\"b\",a=\"c\"} 1\n"},
      {"TYPE twice", "# TYPE x gauge\n# TYPE x gauge\nx 1\n"},
      {"split family", "# TYPE x gauge\n# TYPE y gauge\nx{a=\"1\"} 1\ny 1\nx{a=\"2\"} 1\n"},
      {"negative counter", "# TYPE x counter\nx -1\n"},
      {"no final line feed", "# TYPE x gauge\nx 1"},
      {"buckets not cumulative",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"no +Inf bucket", "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_sum 1\nh_count 2\n"},
      {"+Inf is not count", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n"},
      {"trailing text", "# TYPE x gauge\nx 1 2 3\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(promtest::Parse(c.text).ok()) << c.why;
  // A reader that refused everything would pass the cases above, so valid text with a plain
  // comment, a timestamp and an empty line must get through.
  EXPECT_TRUE(promtest::Parse("# a comment\n# HELP x X.\n# TYPE x gauge\nx 1 1700000000000\n\n").ok());
}

}  // namespace
