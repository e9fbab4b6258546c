// Cost of publishing one poll: WritePoints of a 100-field point of mixed kinds to an in-memory
// message queue, with tags without rules and with scaling + range rules. Yardsticks: writing the
// same payload as JSON alone, and reading 100 tags' settings from their JSON form (what every
// sample would cost if each tag document did not keep its settings). Reports points per second and heap allocations per
// point (operator new and GMP both counted).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "json/json.h"
#include "sdk/driver/app.h"
#include "sdk/driver/config.h"
#include "sdk/driver/publication.h"
#include "tests/app/mem_mq.h"

namespace {

using sdk::driver::entity::Field;
using sdk::driver::entity::Point;

constexpr int kFields = 100;

std::shared_ptr<const sdk::driver::entity::TagDocument> TagOf(const std::string& text) {
  return std::make_shared<const sdk::driver::entity::TagDocument>(std::move(*json::Parse(text)));
}

// The i-th field's value: floats, INTs, DINTs, WORDs, LREALs, BOOLs and a few texts, as a poll
// of an S7 device hands them over.
base::Any ValueOf(int i) {
  switch (i % 10) {
    case 0:
    case 1:
    case 2: return static_cast<float>(i) * 1.25f + 0.1f;
    case 3:
    case 4: return static_cast<int16_t>(i * 100);
    case 5: return static_cast<int32_t>(i * 10000);
    case 6: return static_cast<uint16_t>(i * 7);
    case 7: return static_cast<double>(i) / 3;
    case 8: return i % 20 == 8;
    default: return std::string("text-") + std::to_string(i);
  }
}

// Scaling, rounding and a "valid" range rule that keeps the previous value; or no rules at all.
std::string TagText(int i, bool rules) {
  const std::string id = "tag" + std::to_string(i);
  if (!rules) return R"({"id":")" + id + R"(","name":"n"})";
  return R"({"id":")" + id +
         R"(","name":"n","tagValue":{"minRaw":0,"maxRaw":27648,"minValue":0,"maxValue":100},"fixed":2,)"
         R"("range":{"method":"valid","conditions":[{"mode":"number","condition":"range","minValue":-1000,)"
         R"("maxValue":1000000}],"active":"latest"}})";
}

Point MakePoint(bool rules) {
  Point p;
  p.Table = "t1";
  p.ID = "dev1";
  p.UnixTime = 1700000000000;
  for (int i = 0; i < kFields; ++i) p.Fields_.push_back({TagOf(TagText(i, rules)), ValueOf(i)});
  return p;
}

template <class Body>
void Measure(benchmark::State& state, Body body) {
  bench::CountGmpAllocations();
  const uint64_t before = bench::Allocations();
  for (auto _ : state) body();
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs/point"] = benchmark::Counter(static_cast<double>(bench::Allocations() - before) / n);
  state.counters["points/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
}

void WritePoints(benchmark::State& state, bool rules) {
  sdk::driver::C.Project = "p1";
  auto mq = std::make_shared<apptest::MemMQ>();
  mq->KeepNothing();
  sdk::driver::app app(mq, nullptr);
  const Point p = MakePoint(rules);
  if (auto err = app.WritePoints(p)) state.SkipWithError(err.Text().c_str());
  Measure(state, [&] { benchmark::DoNotOptimize(app.WritePoints(p)); });
}

void BM_WritePointsNoRules(benchmark::State& s) { WritePoints(s, false); }
void BM_WritePointsRules(benchmark::State& s) { WritePoints(s, true); }

// The published record, written by the generic record writer: the JSON writing alone.
struct WritePoint {
  std::string ID, CID, Source;
  base::AnyMap Fields_;
  int64_t UnixTime = 0;
  std::map<std::string, std::string> FieldTypes;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("id", s.ID);
    v("cid", s.CID);
    v("source", s.Source);
    v("fields", s.Fields_);
    v("time", s.UnixTime);
    v("fieldTypes", s.FieldTypes);
  }
};

void BM_MarshalPayloadOnly(benchmark::State& state) {
  WritePoint w{"dev1", "", "device", {}, 1700000000000, {}};
  for (int i = 0; i < kFields; ++i) {
    base::Any v = ValueOf(i);
    if (const auto* b = v.Get<bool>()) v = *b ? 1.0 : 0.0;
    else if (!v.Is<std::string>() && !v.Is<double>()) v = std::stod(base::Sprintf("%v", v));
    w.Fields_["tag" + std::to_string(i)] = v;
  }
  Measure(state, [&] { benchmark::DoNotOptimize(json::Marshal(w)); });
}

// Reading every tag's settings from its JSON form, as each sample did before the cache.
void BM_ReadTagSettingsPerSample(benchmark::State& state) {
  std::vector<std::shared_ptr<const sdk::driver::entity::TagDocument>> tags;
  for (int i = 0; i < kFields; ++i) tags.push_back(TagOf(TagText(i, state.range(0) != 0)));
  Measure(state, [&] {
    for (const auto& t : tags) benchmark::DoNotOptimize(sdk::driver::compileTag(*t));
  });
}

BENCHMARK(BM_WritePointsNoRules);
BENCHMARK(BM_WritePointsRules);
BENCHMARK(BM_MarshalPayloadOnly);
BENCHMARK(BM_ReadTagSettingsPerSample)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
