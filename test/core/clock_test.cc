// The production clock against CLOCK_MONOTONIC itself. Only orders are
// asserted: a reading lies between one CLOCK_MONOTONIC reading taken 1 ms
// before it and one taken right after it, and readings never go backwards.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace ratewarden {
namespace {

int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec) / 1000000;
}

// Reads `clock` `reads` times, each between two CLOCK_MONOTONIC readings, and
// checks both bounds and the order of successive readings.
void expectWithinMonotonic(const Clock& clock, int reads, bool exact) {
  int64_t previous = INT64_MIN;
  for (int i = 0; i < reads; i++) {
    const int64_t before = monotonicMs();
    const int64_t ours = exact ? clock.exactNowMs() : clock.nowMs();
    const int64_t after = monotonicMs();
    ASSERT_LE(ours, after) << "ahead of CLOCK_MONOTONIC at read " << i;
    ASSERT_GE(ours, before - 1) << "more than 1 ms behind at read " << i;
    ASSERT_GE(ours, previous) << "went backwards at read " << i;
    previous = ours;
  }
}

// Reads until the clock has calibrated, or gives up after a bounded time
// (a loaded machine may need several spans to get a clean measurement).
bool calibrate(const TscClock& clock) {
  const int64_t giveUp = monotonicMs() + 5000;
  while (!clock.readsTsc() && monotonicMs() < giveUp) clock.nowMs();
  return clock.readsTsc();
}

TEST(SteadyClockTest, StaysOnCLOCK_MONOTONIC) {
  expectWithinMonotonic(SteadyClock::instance(), 100000, false);
}

TEST(TscClockTest, FallbackReadsCLOCK_MONOTONIC) {
  const TscClock clock(TscClock::Options{false});
  EXPECT_FALSE(clock.readsTsc());
  expectWithinMonotonic(clock, 100000, false);
  EXPECT_FALSE(clock.readsTsc());
}

TEST(TscClockTest, ExactAndCheapReadingsAgreeInOrder) {
  const TscClock& clock = TscClock::instance();
  calibrate(clock);
  expectWithinMonotonic(clock, 20000, true);
  // An exact reading never lets a later cheap one fall below it.
  for (int i = 0; i < 100000; i++) {
    const int64_t exact = clock.exactNowMs();
    ASSERT_GE(clock.nowMs(), exact) << "at read " << i;
  }
}

// Rechecks every 20 µs of ticks and re-measures the rate every 2 ms, so that
// the loop crosses many re-anchorings and rate changes.
TEST(TscClockTest, StaysWithinCLOCK_MONOTONICAcrossReanchoring) {
  const TscClock clock(TscClock::Options{true, 20000, 2000000});
  if (!calibrate(clock)) GTEST_SKIP() << "no invariant TSC that the kernel keeps time on";
  expectWithinMonotonic(clock, 2000000, false);
  EXPECT_TRUE(clock.readsTsc()) << "a re-check found the TSC ahead";
}

TEST(TscClockTest, DefaultClockStaysWithinCLOCK_MONOTONIC) {
  const TscClock& clock = TscClock::instance();
  if (!calibrate(clock)) GTEST_SKIP() << "no invariant TSC that the kernel keeps time on";
  expectWithinMonotonic(clock, 2000000, false);
  EXPECT_TRUE(clock.readsTsc());
}

// CLOCK_MONOTONIC until told to slow down, then at 90 % of its rate from
// that moment on: a counter that stops tracking the clock after calibration.
std::atomic<int64_t> slowFromNs{INT64_MAX};
int64_t slowingMonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  const int64_t from = slowFromNs.load();
  return ns <= from ? ns : from + (ns - from) / 10 * 9;
}

TEST(TscClockTest, ATscThatRunsAheadOfTheClockIsTurnedOff) {
  const TscClock clock(TscClock::Options{true, 20000, 2000000, slowingMonotonicNs});
  if (!calibrate(clock)) GTEST_SKIP() << "no invariant TSC that the kernel keeps time on";
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  slowFromNs = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  for (int i = 0; i < 1000000 && clock.readsTsc(); i++) clock.nowMs();
  EXPECT_FALSE(clock.readsTsc());
  // From then on every reading is the slowed clock's own, still in order.
  int64_t previous = INT64_MIN;
  for (int i = 0; i < 10000; i++) {
    const int64_t ours = clock.nowMs();
    ASSERT_LE(ours, slowingMonotonicNs() / 1000000);
    ASSERT_GE(ours, previous);
    previous = ours;
  }
}

// Threads share one instance: each thread's readings stay in order and within
// bounds while the others re-anchor it.
TEST(TscClockTest, SharedAcrossThreads) {
  const TscClock clock(TscClock::Options{true, 20000, 2000000});
  calibrate(clock);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&clock, &failures, t] {
      int64_t previous = INT64_MIN;
      for (int i = 0; i < 200000; i++) {
        const int64_t before = monotonicMs();
        const int64_t ours = (t == 0 && i % 64 == 0) ? clock.exactNowMs() : clock.nowMs();
        const int64_t after = monotonicMs();
        if (ours > after || ours < before - 1 || ours < previous) failures++;
        previous = ours;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ratewarden
