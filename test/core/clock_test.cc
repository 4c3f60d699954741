// The clock's bound: a reading is never behind CLOCK_MONOTONIC and at most
// 1 ms ahead of it, and readings never go backwards. On a machine the test
// runs by hand (a fake CLOCK_MONOTONIC and a fake counter) the bound is held
// at every reading, across recalibration, drift, CPU migration and counter
// resets; against the real clocks only orders are asserted.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace ratewarden {
namespace {

constexpr int64_t kMs = 1000000;

// ---------------------------------------------------------------------------
// A machine run by hand.

// A function of the machine's true time, linear by pieces:
// value = from + (ns - fromNs) * num / den.
struct Line {
  int64_t fromNs;
  int64_t from;
  int64_t num;
  int64_t den;
  int64_t at(int64_t ns) const { return from + int64_t((__int128)(ns - fromNs) * num / den); }
  void rerate(int64_t ns, int64_t n, int64_t d) {
    from = at(ns);
    fromNs = ns;
    num = n;
    den = d;
  }
  void jump(int64_t ns, int64_t by) {
    from = at(ns) + by;
    fromNs = ns;
  }
};

struct Machine {
  int64_t ns;                // true time
  int64_t readCostNs;        // what one CLOCK_MONOTONIC reading takes
  Line monotonic;            // CLOCK_MONOTONIC, slewed as NTP would slew it
  Line counter;              // the time-stamp counter of the first core
  int64_t otherCoreOffset;   // the second core's counter, against the first's
  bool onOtherCore;
  int64_t monotonicReads;
};

Machine machine;

int64_t fakeMonotonicNs() {
  machine.ns += machine.readCostNs;
  machine.monotonicReads++;
  return machine.monotonic.at(machine.ns);
}

uint64_t fakeTicks() {
  return uint64_t(machine.counter.at(machine.ns) + (machine.onOtherCore ? machine.otherCoreOffset : 0));
}

// A 3 GHz counter unless told otherwise; CLOCK_MONOTONIC true to the ns.
void resetMachine(int64_t ticksPerNsNum = 3, int64_t ticksPerNsDen = 1) {
  const int64_t start = 5'000'000'000'000;  // well into the boot, and into a millisecond
  machine = Machine{start, 25, Line{start, start + 123'456, 1, 1},
                    Line{start, 40'000'000'000'000, ticksPerNsNum, ticksPerNsDen}, 0, false, 0};
}

TscClock::Options fakeOptions(int64_t recheckNs, int64_t calibrationNs) {
  TscClock::Options o;
  o.recheckNs = recheckNs;
  o.calibrationNs = calibrationNs;
  o.monotonicNs = fakeMonotonicNs;
  o.ticks = fakeTicks;
  return o;
}

uint64_t lcg(uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return state >> 33;
}

struct Reader {
  const TscClock& clock;
  uint64_t seed = 42;
  int64_t previous = INT64_MIN;
  int64_t readings = 0;
  bool migrate = false;  // each reading may run on either core
  bool checkBound = true;

  // Moves true time on in steps of 1 to `maxStepNs` ns for `forNs` ns,
  // reading the clock after each step: cheap readings, and every 16th an
  // exact one.
  void readFor(int64_t forNs, int64_t maxStepNs) {
    const int64_t until = machine.ns + forNs;
    while (machine.ns < until) ASSERT_NO_FATAL_FAILURE(readOnce(maxStepNs, readings % 16 == 15));
  }

  // Reads until a cheap reading re-anchors (it reads CLOCK_MONOTONIC).
  void readUntilReanchored(int64_t maxStepNs) {
    for (int64_t before = -1; before != machine.monotonicReads - 2;) {
      before = machine.monotonicReads;
      ASSERT_NO_FATAL_FAILURE(readOnce(maxStepNs, false));
    }
  }

  void readOnce(int64_t maxStepNs, bool exact) {
    machine.ns += 1 + int64_t(lcg(seed) % uint64_t(maxStepNs));
    if (migrate) machine.onOtherCore = (lcg(seed) & 1) != 0;
    const int64_t startMs = machine.monotonic.at(machine.ns) / kMs;
    const int64_t ours = exact ? clock.exactNowMs() : clock.nowMs();
    const int64_t endMs = machine.monotonic.at(machine.ns) / kMs;
    readings++;
    if (checkBound) {
      ASSERT_GE(ours, endMs) << "behind CLOCK_MONOTONIC at reading " << readings;
      ASSERT_LE(ours, startMs + 1) << "more than 1 ms ahead at reading " << readings;
    }
    ASSERT_GE(ours, previous) << "went backwards at reading " << readings;
    previous = ours;
  }
};

// Counter rate, re-check period, calibration span: the default periods, the
// longest re-check period on a slow (24 MHz) counter, one asked beyond the
// longest (and held to it), and periods short enough that a run crosses
// thousands of re-anchorings and rate measurements.
struct Periods {
  int64_t ticksNum, ticksDen;
  int64_t recheckNs, calibrationNs;
  int64_t maxStepNs;
};

class FakeCounterPeriods : public ::testing::TestWithParam<Periods> {};

TEST_P(FakeCounterPeriods, NeverBehindAndAtMostOneMillisecondAhead) {
  const Periods p = GetParam();
  resetMachine(p.ticksNum, p.ticksDen);
  const TscClock clock(fakeOptions(p.recheckNs, p.calibrationNs));
  Reader reader{clock};
  ASSERT_NO_FATAL_FAILURE(reader.readFor(2000 * kMs, p.maxStepNs));
  EXPECT_TRUE(clock.readsTsc());
  // The counter did the work: far fewer CLOCK_MONOTONIC readings than ours.
  EXPECT_LT(machine.monotonicReads * 4, reader.readings);
}

INSTANTIATE_TEST_SUITE_P(
    Clock, FakeCounterPeriods,
    ::testing::Values(Periods{3, 1, 50 * kMs, 50 * kMs, 100'000},
                      Periods{3, 125, 100 * kMs, 10 * kMs, 100'000},
                      Periods{3, 1, 1000 * kMs, 50 * kMs, 100'000},
                      Periods{5, 2, 1 * kMs, 5 * kMs, 20'000},
                      Periods{1, 1, 20'000, 2 * kMs, 2'000}));

// Rates as ticks (or CLOCK_MONOTONIC ns) per true ns, in millionths.
constexpr int64_t kPpm = 1'000'000;

TEST(FakeCounterTest, HoldsTheBoundWhileCounterAndClockDriftWithinTheMargin) {
  resetMachine();
  const TscClock clock(fakeOptions(10 * kMs, 20 * kMs));
  Reader reader{clock};
  ASSERT_NO_FATAL_FAILURE(reader.readFor(100 * kMs, 20'000));
  // The counter 0.2 % slow or fast, CLOCK_MONOTONIC slewed by 500 ppm either
  // way; no step moves the rate by more than 0.3 %.
  const struct { int64_t counterPpm, monotonicPpm; } drifts[] = {
      {2'994'000, 1'000'500}, {3'000'000, 999'500}, {3'006'000, 1'000'000}, {3'000'000, 1'000'500}};
  for (const auto& d : drifts) {
    machine.counter.rerate(machine.ns, d.counterPpm, kPpm);
    machine.monotonic.rerate(machine.ns, d.monotonicPpm, kPpm);
    ASSERT_NO_FATAL_FAILURE(reader.readFor(300 * kMs, 20'000));
    EXPECT_TRUE(clock.readsTsc()) << "turned off at counter " << d.counterPpm << " ppm";
  }
}

// Beyond the margin the clock cannot know until its next re-check; there it
// turns the counter off, and every reading from then on is CLOCK_MONOTONIC's.
// The counter changes right after a re-anchoring, so that the next rate
// measurement sees the new rate alone.
TEST(FakeCounterTest, ACounterThatLeavesTheMarginIsTurnedOff) {
  const struct {
    const char* what;
    int64_t counterPpm, jumpNs, recheckNs, calibrationNs;
  } cases[] = {
      {"slowed by 2 %", 2'940'000, 0, 1 * kMs, 5 * kMs},
      {"slowed by 0.45 %", 2'986'500, 0, 20 * kMs, 1000 * kMs},  // too little to change the rate
      {"hastened by 2 %", 3'060'000, 0, 1 * kMs, 5 * kMs},
      {"hastened by 0.7 %", 3'021'000, 0, 20 * kMs, 5 * kMs},  // the longest period would lead by 1 ms
      {"jumped 5 ms ahead", 3'000'000, 5 * kMs, 20 * kMs, 5 * kMs},
      {"jumped 1.5 ms ahead", 3'000'000, 1500'000, 20 * kMs, 1000 * kMs},  // too little to change the rate
  };
  for (const auto& c : cases) {
    resetMachine();
    const TscClock clock(fakeOptions(c.recheckNs, c.calibrationNs));
    Reader reader{clock};
    ASSERT_NO_FATAL_FAILURE(reader.readFor(c.calibrationNs + 50 * kMs, 20'000));
    ASSERT_TRUE(clock.readsTsc()) << c.what;
    ASSERT_NO_FATAL_FAILURE(reader.readUntilReanchored(20'000));
    machine.counter.rerate(machine.ns, c.counterPpm, kPpm);
    machine.counter.jump(machine.ns, c.jumpNs * 3);
    reader.checkBound = false;
    ASSERT_NO_FATAL_FAILURE(reader.readFor(50 * kMs, 20'000)) << c.what;
    EXPECT_FALSE(clock.readsTsc()) << c.what;
    reader.checkBound = true;
    machine.ns += 10 * kMs;  // past whatever a reading already gave out
    ASSERT_NO_FATAL_FAILURE(reader.readFor(50 * kMs, 20'000)) << c.what;
  }
}

TEST(FakeCounterTest, HoldsTheBoundAcrossCoresWhoseCountersDifferByLessThanAMicrosecond) {
  for (const int64_t offsetNs : {-700, -100, 100, 700}) {
    resetMachine();
    machine.otherCoreOffset = offsetNs * 3;
    const TscClock clock(fakeOptions(1 * kMs, 5 * kMs));
    Reader reader{clock};
    reader.migrate = true;
    ASSERT_NO_FATAL_FAILURE(reader.readFor(200 * kMs, 5'000)) << "offset " << offsetNs << " ns";
    EXPECT_TRUE(clock.readsTsc()) << "offset " << offsetNs << " ns";
  }
}

// A counter found below the anchor (a thread moved onto a core whose counter
// trails by more than one re-check period, or the counter restarted, as after
// a suspend) re-anchors at once.
TEST(FakeCounterTest, ACounterBelowTheAnchorReanchors) {
  const struct { const char* what; bool reset; int64_t behindNs; int64_t recheckNs; } cases[] = {
      {"moved onto a core 10 ms behind", false, 10 * kMs, 5 * kMs},
      {"moved onto a core 1 s behind", false, 1000 * kMs, 20 * kMs},
      {"counter restarted from 0", true, 0, 20 * kMs},
  };
  for (const auto& c : cases) {
    resetMachine();
    const TscClock clock(fakeOptions(c.recheckNs, 20 * kMs));
    Reader reader{clock};
    ASSERT_NO_FATAL_FAILURE(reader.readFor(100 * kMs, 20'000));
    const int64_t now = machine.counter.at(machine.ns);
    machine.counter.jump(machine.ns, c.reset ? -now : -c.behindNs * 3);
    ASSERT_NO_FATAL_FAILURE(reader.readFor(300 * kMs, 20'000)) << c.what;
    if (c.reset) {
      EXPECT_TRUE(clock.readsTsc()) << c.what;
    }
  }
}

// After a restart the rate is measured from the new count, so that drift is
// followed from there: 0.3 % at a time, twice, is more than the margin.
TEST(FakeCounterTest, KeepsMeasuringTheRateAfterTheCounterRestarts) {
  resetMachine();
  const TscClock clock(fakeOptions(10 * kMs, 20 * kMs));
  Reader reader{clock};
  ASSERT_NO_FATAL_FAILURE(reader.readFor(100 * kMs, 20'000));
  machine.counter.jump(machine.ns, -machine.counter.at(machine.ns));
  ASSERT_NO_FATAL_FAILURE(reader.readFor(100 * kMs, 20'000));
  for (const int64_t ppm : {2'991'000, 2'982'000}) {
    machine.counter.rerate(machine.ns, ppm, kPpm);
    ASSERT_NO_FATAL_FAILURE(reader.readFor(200 * kMs, 20'000)) << ppm << " ppm";
  }
  EXPECT_TRUE(clock.readsTsc());
}

TEST(FakeCounterTest, CalibratesOnCLOCK_MONOTONICAlone) {
  resetMachine();
  const TscClock clock(fakeOptions(20 * kMs, 50 * kMs));
  Reader reader{clock};
  ASSERT_NO_FATAL_FAILURE(reader.readFor(40 * kMs, 20'000));
  EXPECT_FALSE(clock.readsTsc());
  EXPECT_GE(machine.monotonicReads, reader.readings);
}

// ---------------------------------------------------------------------------
// The real clocks.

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
    ASSERT_GE(ours, before) << "behind CLOCK_MONOTONIC at read " << i;
    ASSERT_LE(ours, after + 1) << "more than 1 ms ahead at read " << i;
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
// the loop crosses many re-anchorings and rate measurements.
TEST(TscClockTest, StaysWithinCLOCK_MONOTONICAcrossReanchoring) {
  const TscClock clock(TscClock::Options{true, 20000, 2000000});
  if (!calibrate(clock)) GTEST_SKIP() << "no invariant TSC that the kernel keeps time on";
  expectWithinMonotonic(clock, 1000000, false);
  EXPECT_TRUE(clock.readsTsc()) << "a re-check found the TSC off its rate";
}

TEST(TscClockTest, DefaultClockStaysWithinCLOCK_MONOTONIC) {
  const TscClock& clock = TscClock::instance();
  if (!calibrate(clock)) GTEST_SKIP() << "no invariant TSC that the kernel keeps time on";
  expectWithinMonotonic(clock, 1000000, false);
  EXPECT_TRUE(clock.readsTsc());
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
        if (ours < before || ours > after + 1 || ours < previous) failures++;
        previous = ours;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ratewarden
