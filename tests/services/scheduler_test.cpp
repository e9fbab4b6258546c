/*
 * Tests the scheduler on real I/O loops and real time. Each job receives a RunToken, and its run
 * counts as under way until that token is ended or destroyed, so the tests steer overlap, skipping
 * and stalls by choosing when to let the token go. Callbacks run on other threads, so results come
 * back through atomics or mutex-guarded variables that the test polls with Eventually. Tests that
 * start the scheduler stop it and call WaitIdle before the locals captured by their jobs leave
 * scope.
 */
#include "services/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using services::Scheduler;

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last check catches a condition that came true during the final sleep.
  return pred();
}

// Runs that end some time after they start, as a poll ends when its PLC answers: each hands its
// token to a thread of its own that ends it after `busy`. Counts how many were under way at once.
struct PendingRuns {
  std::atomic<int> inside{0}, most{0}, runs{0};
  std::mutex mu;
  std::vector<std::thread> finishers;

  Scheduler::Run Every(std::chrono::milliseconds busy) {
    return [this, busy](services::RunToken done) {
      const int now = ++inside;
      int seen = most.load();
      // Raises the maximum without a lock. A failed exchange reloads seen: with now 2 and seen 1,
      // if another thread stores 3 first, seen becomes 3 and the loop ends without lowering it.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::lock_guard lock(mu);
      finishers.emplace_back([this, busy, done = std::move(done)]() mutable {
        std::this_thread::sleep_for(busy);
        // Must come before End, which lets the next run start: lowered afterwards, inside could
        // reach 2 and report an overlap that never happened.
        --inside;
        ++runs;
        done.End();
      });
    };
  }
  ~PendingRuns() {
    std::vector<std::thread> all;
    {
      // The threads are taken out under the lock but joined without it, so a run adding its
      // finisher is not blocked meanwhile. Destroying a thread unjoined would terminate the
      // process.
      std::lock_guard lock(mu);
      all.swap(finishers);
    }
    for (auto& t : all) t.join();
  }
};

struct SchedulerTest : ::testing::Test {
  // Declared before the scheduler that is built on it, so it is constructed first and destroyed
  // last.
  s7::engine::IoPool loops{2};
  Scheduler s{loops};
};

TEST_F(SchedulerTest, RefusesPeriodsOfZeroOrLess) {
  EXPECT_EQ(s.Every(0ms, [](services::RunToken) {}).Text(), services::kInvalidInterval);
  EXPECT_EQ(s.Every(-5ms, [](services::RunToken) {}).Text(), services::kInvalidInterval);
  EXPECT_EQ(s.JobCount(), 0u);
}

TEST_F(SchedulerTest, FirstRunIsDueAtOnceThenEveryPeriod) {
  std::atomic<int> runs{0};
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> firstMs{-1};
  // With a period of an hour, only an immediate first run can satisfy the five-second wait below.
  ASSERT_FALSE(s.Every(1h, [&](services::RunToken done) {
    if (runs++ == 0)
      firstMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    done.End();
  }));
  s.StartAsync();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  EXPECT_LT(firstMs.load(), 1000);

  // This job is added while the scheduler is already running and must be picked up without another
  // start.
  std::atomic<int> fast{0};
  ASSERT_FALSE(s.Every(10ms, [&](services::RunToken done) {
    ++fast;
    done.End();
  }));
  EXPECT_TRUE(Eventually([&] { return fast.load() >= 5; }));
  s.Stop();
  s.RemoveAll();
  s.WaitIdle();
}

TEST_F(SchedulerTest, AJobNeverOverlapsItselfUntilItsRunHasEnded) {
  PendingRuns job;
  // About twenty periods fall due during each 20 ms run, so an overlap would raise most above 1.
  ASSERT_FALSE(s.Every(1ms, job.Every(20ms)));
  s.StartAsync();
  ASSERT_TRUE(Eventually([&] { return job.runs.load() >= 3; }));
  s.Stop();
  s.WaitIdle();
  EXPECT_EQ(job.most.load(), 1);
}

TEST_F(SchedulerTest, ARunThatNeverEndsDelaysNoOtherJobOfItsLaneOrAnother) {
  std::atomic<int> sameLane{0}, otherLane{0};
  services::RunToken stuck;
  std::mutex mu;
  ASSERT_FALSE(s.Every(5ms, [&](services::RunToken done) {
    std::lock_guard lock(mu);
    stuck = std::move(done);  // a PLC that never answers
  }, "dead"));
  ASSERT_FALSE(s.Every(5ms, [&](services::RunToken done) {
    ++sameLane;
    done.End();
  }, "dead"));
  ASSERT_FALSE(s.Every(5ms, [&](services::RunToken done) {
    ++otherLane;
    done.End();
  }, "alive"));
  s.StartAsync();
  EXPECT_TRUE(Eventually([&] { return sameLane.load() >= 10 && otherLane.load() >= 10; }));
  s.Stop();
  std::lock_guard lock(mu);
  // Ended before WaitIdle, since nothing else would end this run.
  stuck.End();
  s.WaitIdle();
}

TEST_F(SchedulerTest, RunsOfOneLaneStartOnOneThread) {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  for (int device = 0; device < 4; ++device) {
    ASSERT_FALSE(s.Every(1ms, [&](services::RunToken done) {
      {
        std::lock_guard lock(mu);
        threads.push_back(std::this_thread::get_id());
      }
      done.End();
    }, "plc1"));
  }
  s.StartAsync();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return threads.size() >= 40;
  }));
  s.Stop();
  s.WaitIdle();
  std::lock_guard lock(mu);
  // Four jobs share the lane, so a single differing id among the 40 or more starts fails the test.
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
}

TEST_F(SchedulerTest, StopAndRemoveAllEndFurtherRuns) {
  std::atomic<int> runs{0};
  ASSERT_FALSE(s.Every(2ms, [&](services::RunToken done) {
    ++runs;
    done.End();
  }));
  s.StartAsync();
  ASSERT_TRUE(Eventually([&] { return runs.load() >= 2; }));
  s.Stop();
  s.RemoveAll();
  s.WaitIdle();
  const int after = runs.load();
  // Fifteen periods of 2 ms, ample for a leftover job to change the count.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), after);
  EXPECT_EQ(s.JobCount(), 0u);
}

TEST_F(SchedulerTest, EachRunDroppedWhileTheLastIsStillBusyIsReported) {
  std::atomic<int> runs{0}, skipped{0};
  services::RunToken first;
  std::mutex mu;
  // The first run stays busy until two of its successors were reported dropped.
  ASSERT_FALSE(s.Every(
      10ms,
      [&](services::RunToken done) {
        // Only the first run gets past this line and keeps its token; later ones end at once.
        if (++runs > 1) return done.End();
        std::lock_guard lock(mu);
        first = std::move(done);
      },
      "", [&] { ++skipped; }));
  s.StartAsync();
  ASSERT_TRUE(Eventually([&] { return skipped.load() >= 2; }));
  {
    std::lock_guard lock(mu);
    first.End();
  }
  EXPECT_TRUE(Eventually([&] { return runs >= 2; }));
  s.Stop();
  s.WaitIdle();
}

// A run ends with its token, however the token goes: a run that throws (the loop tells what it
// threw and goes on) and one that drops its token unended both run again.
TEST(SchedulerRuns, ARunThatThrowsOrDropsItsTokenEndsAndTheJobRunsAgain) {
  // The mutex and the list precede the pool because its handler refers to them and they must
  // outlive it.
  std::mutex mu;
  std::vector<std::string> thrown;
  s7::engine::IoPool loops(1, "s7-io", [&](const std::string& what) {
    std::lock_guard lock(mu);
    thrown.push_back(what);
  });
  Scheduler s(loops);
  std::atomic<int> throwing{0}, dropping{0};
  // The token is a by-value parameter, so unwinding from the throw destroys it.
  ASSERT_FALSE(s.Every(2ms, [&](services::RunToken) {
    ++throwing;
    throw std::runtime_error("boom");
  }));
  ASSERT_FALSE(s.Every(2ms, [&](services::RunToken) { ++dropping; }));
  s.StartAsync();
  EXPECT_TRUE(Eventually([&] { return throwing.load() >= 3 && dropping.load() >= 3; }));
  s.Stop();
  s.WaitIdle();
  std::lock_guard lock(mu);
  ASSERT_GE(thrown.size(), 3u);
  EXPECT_EQ(thrown.front(), "boom");
}

}  // namespace
