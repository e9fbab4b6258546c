// Cost of the per-tag work of every poll: decoding the PLC image, encoding a write, and the
// conversion of a decoded value by its tag's rules. Reports ns per call and heap allocations per
// call (operator new and GMP's allocator both counted).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>

#include "bench/alloc_count.h"

#include "json/json.h"
#include "sdk/driver/convert/convert_tag.h"
#include "utils/buf2value.h"
#include "utils/value2Byte.h"

namespace {

// Runs body once per iteration and reports the allocations per call.
template <class Body>
void Measure(benchmark::State& state, Body body) {
  bench::CountGmpAllocations();
  const uint64_t before = bench::Allocations();
  for (auto _ : state) body();
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::Allocations() - before) /
                                                   static_cast<double>(state.iterations()));
}

void Decode(benchmark::State& state, const char* type, base::Bytes image) {
  Measure(state, [&] {
    auto v = utils::Buf2TypeValue(type, 0, image);
    benchmark::DoNotOptimize(v);
  });
}

void BM_DecodeInt(benchmark::State& s) { Decode(s, "INT", {0x01, 0x2c}); }
void BM_DecodeReal(benchmark::State& s) { Decode(s, "REAL", {0x41, 0x20, 0x00, 0x00}); }
void BM_DecodeString20(benchmark::State& s) {
  base::Bytes image{20, 20};
  for (int i = 0; i < 20; ++i) image.push_back(static_cast<uint8_t>('A' + i));
  Decode(s, "STRING", image);
}
void BM_DecodeDateAndTime(benchmark::State& s) { Decode(s, "DATE_AND_TIME", {0x23, 0x01, 0x15, 0x13, 0x45, 0x30, 0x12, 0x34}); }

void Encode(benchmark::State& state, const char* type, base::Any value) {
  Measure(state, [&] {
    auto b = utils::WriteTypeConvert(type, value, 0, 0, 0, "dev1");
    benchmark::DoNotOptimize(b);
  });
}

void BM_EncodeInt(benchmark::State& s) { Encode(s, "INT", base::Any(300.0)); }
void BM_EncodeReal(benchmark::State& s) { Encode(s, "REAL", base::Any(12.5)); }

sdk::driver::entity::Tag TagOf(const char* text) {
  sdk::driver::entity::Tag tag;
  if (json::Unmarshal(text, tag)) std::abort();
  return tag;
}

// What the host does per numeric field: the decimal of the decoded value, Value, Range with the
// previous value, and the doubles out.
void Convert(benchmark::State& state, const char* tagJson) {
  const auto tag = TagOf(tagJson);
  const std::optional<sdk::driver::convert::Decimal> prev = sdk::driver::convert::Decimal::FromDouble(51.5);
  int16_t raw = 13824;
  Measure(state, [&] {
    const auto val = sdk::driver::convert::Value(tag, sdk::driver::convert::Decimal::FromInt(raw));
    auto out = sdk::driver::convert::Range(tag.Range, prev, val);
    benchmark::DoNotOptimize(out);
    raw = static_cast<int16_t>(raw ^ 1);
  });
}

constexpr char kNoRules[] = R"({"id":"t1"})";
constexpr char kScaling[] = R"({"id":"t1","tagValue":{"minRaw":0,"maxRaw":27648,"minValue":0,"maxValue":100}})";
constexpr char kFull[] = R"({"id":"t1","tagValue":{"minRaw":0,"maxRaw":27648,"minValue":0,"maxValue":100},"fixed":2,
  "range":{"method":"valid","active":"boundary","invalidAction":"save","conditions":[
    {"mode":"number","condition":"range","minValue":0,"maxValue":100,"defaultCondition":true},
    {"mode":"rate","condition":"range","minValue":-10,"maxValue":10}]}})";

void BM_ConvertNoRules(benchmark::State& s) { Convert(s, kNoRules); }
void BM_ConvertScaling(benchmark::State& s) { Convert(s, kScaling); }
void BM_ConvertScalingFixedValidRange(benchmark::State& s) { Convert(s, kFull); }

// For comparison: reading the conversion settings from the tag's JSON document, which the host
// does per field before it converts.
void BM_TagFromJsonDoc(benchmark::State& state) {
  const auto doc = json::Parse(kFull);
  Measure(state, [&] {
    sdk::driver::entity::Tag tag;
    auto err = json::Decode(*doc, tag);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(tag);
  });
}

BENCHMARK(BM_DecodeInt);
BENCHMARK(BM_DecodeReal);
BENCHMARK(BM_DecodeString20);
BENCHMARK(BM_DecodeDateAndTime);
BENCHMARK(BM_EncodeInt);
BENCHMARK(BM_EncodeReal);
BENCHMARK(BM_ConvertNoRules);
BENCHMARK(BM_ConvertScaling);
BENCHMARK(BM_ConvertScalingFixedValidRange);
BENCHMARK(BM_TagFromJsonDoc);

}  // namespace

BENCHMARK_MAIN();
