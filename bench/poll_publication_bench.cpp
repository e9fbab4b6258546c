// What publishing one poll of a 20-tag device costs the driver: its decoded point handed to the host
// (WritePoints, the point naming its table) and its "读取成功" record, to an in-memory message queue that keeps nothing.
// "Printed" makes the record as the driver did before (the point printed whole with %+v, then
// escaped by the host) with a fresh point every poll; "FromParts" is the driver's path now (the
// job's point reused, the record written from parts escaped once per document). Reports polls per
// second and heap allocations per poll.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "base/sprintf.h"
#include "bench/alloc_count.h"
#include "sdk/driver/app.h"
#include "sdk/driver/config.h"
#include "services/device_reads.h"
#include "services/read_record.h"
#include "tests/app/mem_mq.h"

namespace {

using sdk::driver::entity::Point;

constexpr int kTags = 20;

// The tags, and the map of them (which keeps them).
std::shared_ptr<const services::TagMap> Tags() {
  auto held = std::make_shared<std::pair<std::vector<models::Tag>, services::TagMap>>();
  for (int i = 0; i < kTags; ++i) {
    models::Tag& tag = held->first.emplace_back();
    tag.ID = "tag" + std::to_string(100 + i);
    tag.Name = "Tag " + std::to_string(i);
    tag.Area = 132;
    tag.DBNumber = 1;
    tag.Start = 4 * i;
    tag.DataType = i % 2 ? "REAL" : "INT";
    tag.Amount = i % 2 ? 4 : 2;
  }
  held->second = services::TagMapOf(held->first);
  return {held, &held->second};
}

// A poll's decode: the fields in tag order, REALs and INTs.
void Decode(const services::DeviceReads& reads, int poll, Point& point) {
  point.Fields_.clear();
  for (std::size_t i = 0; i < reads.Tags().size(); ++i) {
    base::Any value = i % 2 ? base::Any(static_cast<float>(poll % 100) * 0.5f + static_cast<float>(i))
                            : base::Any(static_cast<int16_t>(poll % 1000 + static_cast<int>(i)));
    point.Fields_.push_back({reads.Tags()[i].doc, std::move(value)});
  }
}

struct Host {
  Host() : mq(std::make_shared<apptest::MemMQ>()), app(mq, nullptr) {
    sdk::driver::C.Project = "p1";
    mq->KeepNothing();
  }
  std::shared_ptr<apptest::MemMQ> mq;
  sdk::driver::app app;
};

template <class Poll>
void Measure(benchmark::State& state, Poll poll) {
  bench::CountGmpAllocations();
  // The first poll makes what later ones reuse, and must publish.
  if (auto err = poll(0)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  const uint64_t before = bench::Allocations();
  int n = 1;
  for (auto _ : state) benchmark::DoNotOptimize(poll(n++));
  const double polls = static_cast<double>(state.iterations());
  state.counters["allocs/poll"] = benchmark::Counter(static_cast<double>(bench::Allocations() - before) / polls);
  state.counters["polls/s"] = benchmark::Counter(polls, benchmark::Counter::kIsRate);
}

void BM_PollPublishedPrinted(benchmark::State& state) {
  Host host;
  const services::DeviceReads reads(Tags(), {});
  Measure(state, [&](int n) {
    Point point;
    point.Table = "table-1";
    point.ID = "device-0001";
    Decode(reads, n, point);
    point.UnixTime = 1797506118930 + n;
    base::Error err = host.app.WritePoints(point);
    host.app.LogInfo("table-1", point.ID, base::Sprintf("读取成功:%+v", point));
    return err;
  });
}

void BM_PollPublishedFromParts(benchmark::State& state) {
  Host host;
  const services::DeviceReads reads(Tags(), {});
  Point point;
  point.Table = "table-1";
  point.ID = "device-0001";
  std::optional<services::ReadRecord> record;
  Measure(state, [&](int n) {
    Decode(reads, n, point);
    point.UnixTime = 1797506118930 + n;
    base::Error err = host.app.WritePoints(point);
    if (!record) record.emplace(point);
    host.app.LogInfoEscaped("table-1", point.ID, record->Message(point));
    return err;
  });
}

BENCHMARK(BM_PollPublishedPrinted);
BENCHMARK(BM_PollPublishedFromParts);

}  // namespace

BENCHMARK_MAIN();
