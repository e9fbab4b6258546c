#include "services/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A run that takes `busy`, counting how many such runs were ever under way at once.
struct OverlapMeter {
  std::atomic<int> inside{0}, most{0}, runs{0};

  void Run(std::chrono::milliseconds busy) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(busy);
    --inside;
    ++runs;
  }
};

TEST(Scheduler, RefusesPeriodsOfZeroOrLess) {
  services::Scheduler s("UTC");
  EXPECT_EQ(s.Every(0ms, [] {}).Text(), services::kInvalidInterval);
  EXPECT_EQ(s.Every(-5ms, [] {}).Text(), services::kInvalidInterval);
  EXPECT_EQ(s.JobCount(), 0u);
}

TEST(Scheduler, FirstRunIsDueAtOnceThenEveryPeriod) {
  services::Scheduler s("UTC");
  std::atomic<int> runs{0};
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> firstMs{-1};
  ASSERT_FALSE(s.Every(1h, [&] {
    if (runs++ == 0)
      firstMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }));
  s.StartAsync();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  EXPECT_LT(firstMs.load(), 1000);

  std::atomic<int> fast{0};
  ASSERT_FALSE(s.Every(10ms, [&] { ++fast; }));
  EXPECT_TRUE(Eventually([&] { return fast.load() >= 5; }));
  s.Stop();
  s.RemoveAll();
  s.WaitIdle();
}

TEST(Scheduler, AJobNeverOverlapsItself) {
  services::Scheduler s("UTC");
  OverlapMeter job;
  ASSERT_FALSE(s.Every(1ms, [&] { job.Run(20ms); }));
  s.StartAsync();
  ASSERT_TRUE(Eventually([&] { return job.runs.load() >= 3; }));
  s.Stop();
  s.WaitIdle();
  EXPECT_EQ(job.most.load(), 1);
}

TEST(Scheduler, ABlockedJobDoesNotDelayOthers) {
  services::Scheduler s("UTC");
  std::atomic<bool> release{false};
  std::atomic<int> other{0};
  ASSERT_FALSE(s.Every(5ms, [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  ASSERT_FALSE(s.Every(5ms, [&] { ++other; }));
  s.StartAsync();
  EXPECT_TRUE(Eventually([&] { return other.load() >= 10; }));
  release = true;
  s.Stop();
  s.WaitIdle();
}

TEST(Scheduler, JobsOfOneLaneTakeTurnsAndABlockedLaneDelaysNoOtherLane) {
  services::Scheduler s("UTC");
  OverlapMeter plc1;
  std::atomic<int> plc2Runs{0};
  for (int device = 0; device < 4; ++device) ASSERT_FALSE(s.Every(1ms, [&] { plc1.Run(5ms); }, "plc1"));
  std::atomic<bool> release{false};
  ASSERT_FALSE(s.Every(1ms, [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  }, "dead"));
  ASSERT_FALSE(s.Every(1ms, [&] { ++plc2Runs; }, "plc2"));
  s.StartAsync();
  EXPECT_TRUE(Eventually([&] { return plc1.runs.load() >= 12 && plc2Runs.load() >= 10; }));
  release = true;
  s.Stop();
  s.WaitIdle();
  EXPECT_EQ(plc1.most.load(), 1);
}

TEST(Scheduler, RunsWaitingInALaneDoNotStartAfterStop) {
  services::Scheduler s("UTC");
  std::atomic<bool> entered{false}, release{false};
  std::atomic<int> queuedRuns{0};
  ASSERT_FALSE(s.Every(1ms, [&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
  }, "plc"));
  s.StartAsync();
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  ASSERT_FALSE(s.Every(1ms, [&] { ++queuedRuns; }, "plc"));
  std::this_thread::sleep_for(20ms);  // the second job is now due and waits behind the first
  s.Stop();
  s.RemoveAll();
  release = true;
  s.WaitIdle();
  EXPECT_EQ(queuedRuns.load(), 0);
}

TEST(Scheduler, StopAndRemoveAllEndFurtherRuns) {
  services::Scheduler s("UTC");
  std::atomic<int> runs{0};
  ASSERT_FALSE(s.Every(2ms, [&] { ++runs; }));
  s.StartAsync();
  ASSERT_TRUE(Eventually([&] { return runs.load() >= 2; }));
  s.Stop();
  s.RemoveAll();
  s.WaitIdle();
  const int after = runs.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), after);
  EXPECT_EQ(s.JobCount(), 0u);
}

TEST(Scheduler, EachRunDroppedWhileTheLastIsStillBusyIsReported) {
  services::Scheduler s("UTC");
  std::atomic<int> runs{0}, skipped{0};
  // The first run stays busy until two of its successors were reported dropped (or 5 s passed).
  ASSERT_FALSE(s.Every(
      10ms,
      [&] {
        if (++runs > 1) return;
        Eventually([&] { return skipped >= 2; });
      },
      "", [&] { ++skipped; }));
  s.StartAsync();
  EXPECT_TRUE(Eventually([&] { return runs >= 2; }));
  EXPECT_GE(skipped.load(), 2);
  s.Stop();
  s.WaitIdle();
}

}  // namespace
