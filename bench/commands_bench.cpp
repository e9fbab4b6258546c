// One tag write command, and one batch run of ten ids, to a driver started with the load document
// of D devices of 20 tags (bench/load_document.h) on one simulated CPU: the cost of finding the
// commanded device grows with the plant, the write itself does not.
//
//   build/bench/bench_commands 2>/dev/null     # the driver logs to standard error

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/load_document.h"
#include "services/s7_driver.h"
#include "tests/null_app.h"
#include "tools/s7sim/s7sim.h"

namespace {

constexpr int kTags = 20;
constexpr int kDevicesPerDataBlockRow = 1000;  // devices sharing one row of data block bytes

base::Bytes Bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

// A host that only counts the points it is given.
class CountingApp final : public testing_support::NullApp {
 public:
  CountingApp() : NullApp("bench") {}
  std::atomic<size_t> points{0};
  base::Error WritePoints(const sdk::driver::entity::Point&) override {
    ++points;
    return {};
  }
};

// A started driver of D devices, all on one simulated CPU, whose first polls are over: the
// measurement does not share the CPU with them. Made once per size.
struct Plant {
  std::unique_ptr<s7sim::Server> sim;
  CountingApp app;
  services::S7Driver driver;
};

Plant& PlantOf(int devices) {
  static std::map<int, std::unique_ptr<Plant>> plants;
  auto& plant = plants[devices];
  if (plant) return *plant;
  plant = std::make_unique<Plant>();
  s7sim::Options opt;
  opt.dbs = {{1, (devices / kDevicesPerDataBlockRow + 1) * kTags * bench::kSlotBytes}};
  plant->sim = std::make_unique<s7sim::Server>(opt);
  if (auto err = plant->sim->Start()) std::fprintf(stderr, "s7sim: %s\n", err.Text().c_str());
  const std::string address = plant->sim->Address();
  const auto doc = bench::LoadDocument(devices, kTags, kDevicesPerDataBlockRow, 3600, "packed",
                                       [&](int) { return address; });
  if (auto err = plant->driver.Start(plant->app, Bytes(doc))) std::fprintf(stderr, "start: %s\n", err.Text().c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (plant->app.points < static_cast<size_t>(devices) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return *plant;
}

void BM_WriteTag(benchmark::State& state) {
  auto& plant = PlantOf(static_cast<int>(state.range(0)));
  const std::string last = "d" + std::to_string(state.range(0) - 1);
  sdk::driver::entity::Command cmd{"m0", last, "s", Bytes(R"({"Area":131,"Start":20,"DataType":"INT","Params":1234})")};
  for (auto _ : state) {
    if (plant.driver.WriteTag(plant.app, cmd).Err) state.SkipWithError("the write failed");
  }
}
BENCHMARK(BM_WriteTag)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_BatchRunOfTen(benchmark::State& state) {
  auto& plant = PlantOf(static_cast<int>(state.range(0)));
  sdk::driver::entity::BatchCommand batch{"m0", {}, "s", Bytes(R"({"ops":[{"area":131,"start":9,"dataType":"BYTE","Value":9}]})")};
  for (int i = 0; i < 10; ++i) batch.Ids.push_back("d" + std::to_string(i * (state.range(0) / 10)));
  for (auto _ : state) {
    if (plant.driver.BatchRun(plant.app, batch).Err) state.SkipWithError("the batch failed");
  }
}
BENCHMARK(BM_BatchRunOfTen)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
