// Pipelined jobs on the engine: one poll of the dense HMI device (200 tags, tests/s7/read_layouts.h)
// packed at PDU 240, against s7sim answering every job 5 ms after it arrived and granting 4 jobs,
// with the connection asking for 1 job (one telegram at a time) or 4. Each iteration is one whole
// poll: every telegram of the plan sent and its answer taken. Wall time per poll is the figure.
//
//   build/bench/bench_pipeline
//
// Not a test: it asserts nothing and is never registered in CTest.

#include <benchmark/benchmark.h>

#include <future>

#include "s7/engine/batch_run.h"
#include "s7/engine/connection.h"
#include "s7/engine/io_pool.h"
#include "s7/packed_read.h"
#include "tests/s7/read_layouts.h"
#include "tools/s7sim/s7sim.h"

namespace {

void PackedPoll(benchmark::State& state) {
  s7sim::Options opt;
  opt.pdu = 240;
  opt.maxJobs = 4;
  opt.delay = std::chrono::milliseconds(5);
  opt.dbs = {{1, 2048}, {2, 2048}, {3, 2048}};
  s7sim::Server sim(opt);
  if (sim.Start()) {
    state.SkipWithError("s7sim did not start");
    return;
  }
  s7::engine::IoPool loops(1);
  s7::engine::ConnectionOptions o;
  o.address = sim.Address();
  o.requestedPdu = 240;
  o.maxJobs = state.range(0);
  auto connection = s7::engine::Connection::Make(loops.Loop(0), o);
  std::promise<base::Error> opened;
  connection->Open([&](base::Error err) { opened.set_value(err); });
  if (opened.get_future().get()) {
    state.SkipWithError("the connection did not open");
    return;
  }
  const std::vector<s7::ReadRequest> requests = s7test::DenseHmiLayout();
  const s7::PackedProgram program = s7::MakePackedProgram(s7::PlanReads(requests, connection->PduLength()));
  for (auto _ : state) {
    s7::PackedRead read(requests, program);
    std::promise<void> done;
    s7::engine::RunBatch(connection, read, [&] { done.set_value(); });
    done.get_future().wait();
    if (read.Result().status != s7::PackedReadStatus::kOk) state.SkipWithError(read.Result().err.Text().c_str());
  }
  state.counters["telegrams"] = static_cast<double>(program.plan.telegrams.size());
  state.counters["granted_jobs"] = static_cast<double>(connection->Jobs());
  connection->Close();
}
BENCHMARK(PackedPoll)->ArgName("maxJobs")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
