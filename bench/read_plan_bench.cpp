// The read planner on three device layouts (tests/s7/read_layouts.h: a dense HMI device of 200
// tags, a sparse device of 1,000 tags over ten data blocks, 50 contiguous REALs) at PDU 240, 480
// and 960. Printed first, as a table: telegrams per poll when every distinct item is read on its
// own (BOOL tags of one byte sharing it, each read split to the PDU as single-area reads split),
// packed, and the lower bound. Then Google Benchmark measures the planning time, reported per
// 1,000 tags.
//
//   build/bench/bench_read_plan

#include <benchmark/benchmark.h>

#include <cstdio>
#include <set>
#include <tuple>
#include <vector>

#include "s7/read_plan.h"
#include "tests/s7/read_layouts.h"

namespace {

struct Layout {
  const char* name;
  std::vector<s7::ReadRequest> requests;
};

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {{"dense HMI, 200 tags", s7test::DenseHmiLayout()},
                                              {"sparse, 1000 tags", s7test::SparseLayout()},
                                              {"50 contiguous REALs", s7test::ContiguousRealsLayout()}};
  return layouts;
}

constexpr int64_t kPdus[] = {240, 480, 960};

// One single-area read per distinct item, split into telegrams of PDU - 18 data bytes.
int64_t ItemModeTelegrams(const std::vector<s7::ReadRequest>& requests, int64_t pdu) {
  std::set<std::tuple<int64_t, int64_t, int64_t, int64_t>> items;
  for (const auto& r : requests) items.insert({r.area, r.dbNumber, r.start, r.size});
  int64_t telegrams = 0;
  for (const auto& [area, db, start, size] : items) {
    const int64_t perTelegram = (pdu - 18) / s7::UnitBytes(area);
    telegrams += (size + perTelegram - 1) / perTelegram;
  }
  return telegrams;
}

void PrintTable() {
  std::printf("%-22s %5s %10s %8s %12s\n", "layout", "PDU", "item mode", "packed", "lower bound");
  for (const auto& l : Layouts())
    for (const int64_t pdu : kPdus)
      std::printf("%-22s %5lld %10lld %8zu %12lld\n", l.name, static_cast<long long>(pdu),
                  static_cast<long long>(ItemModeTelegrams(l.requests, pdu)), s7::PlanReads(l.requests, pdu).telegrams.size(),
                  static_cast<long long>(s7::ReadLowerBound(l.requests, pdu)));
  std::printf("\n");
}

void BM_PlanReads(benchmark::State& state) {
  const Layout& l = Layouts()[static_cast<std::size_t>(state.range(0))];
  const int64_t pdu = state.range(1);
  for (auto _ : state) benchmark::DoNotOptimize(s7::PlanReads(l.requests, pdu));
  state.SetLabel(l.name);
  // Seconds per 1,000 tags, shown as a rate inverted: the counter reads as time per 1,000 tags.
  state.counters["per_1000_tags"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                            static_cast<double>(l.requests.size()) / 1000.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlanReads)->ArgsProduct({{0, 1, 2}, {240, 480, 960}})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  PrintTable();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
