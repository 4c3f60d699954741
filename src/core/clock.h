#ifndef RATEWARDEN_CORE_CLOCK_H
#define RATEWARDEN_CORE_CLOCK_H

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ratewarden {

// Where the limiter reads the time: whole milliseconds of CLOCK_MONOTONIC,
// the clock that process.hrtime reads. Tests hand the limiter a clock they
// set by hand, so that every refill and block boundary can be hit to the
// millisecond without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  // Never behind CLOCK_MONOTONIC and at most 1 ms ahead of it: the reading
  // for decisions, taken once per call. Never behind, because callers hold
  // the limiter to times it reported ("reset", the end of a block) by their
  // own reading of CLOCK_MONOTONIC; ahead by at most the millisecond grain
  // that every time already has.
  virtual int64_t nowMs() const = 0;
  // A fresh CLOCK_MONOTONIC reading, ahead of it only as far as an earlier
  // reading already was: for queries, so that a block read in the
  // millisecond it began reports its whole length.
  virtual int64_t exactNowMs() const { return nowMs(); }
};

// CLOCK_MONOTONIC through the vDSO, about 25-30 ns a reading.
class SteadyClock final : public Clock {
 public:
  static_assert(std::chrono::steady_clock::is_steady, "limits need a monotonic clock");

  int64_t nowMs() const override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return ns.count() / 1000000;
  }

  static const SteadyClock& instance() {
    static const SteadyClock clock;
    return clock;
  }
};

// CLOCK_MONOTONIC extrapolated from the CPU's time-stamp counter: one rdtsc
// and a multiply, about 10 ns a reading. Used only where the TSC is invariant
// and the kernel keeps time on it (so it is synchronised across cores);
// elsewhere, and on other architectures, every reading is CLOCK_MONOTONIC's.
//
// The rate is calibrated against CLOCK_MONOTONIC and hastened by 1/256, and
// each extrapolation starts from a CLOCK_MONOTONIC reading taken after the
// counter was read (plus 1 us, for a counter read that runs early or a core
// whose counter trails by a little). It is re-anchored on a fresh pair
// whenever it would reach past one re-check period (also after the counter
// jumps or goes back, as across a suspend or onto another core). So a reading
// is never behind CLOCK_MONOTONIC as long as that clock's rate, slewed by
// NTP, stays within 0.3 % of the last measured one, and it leads by about
// re-check period / 200 (0.25 ms by default, 0.55 ms at the longest period).
// A re-check that finds the extrapolation fell behind, or ran 1 ms ahead,
// turns the counter off for good. Readings never go backwards, not even
// across a re-anchoring or between an exact and a cheap reading.
//
// Safe on any thread. The process-wide instance is shared by all limiters of
// all threads: a reading takes no lock and makes no locked instruction but
// one compare-and-swap per new millisecond.
class TscClock final : public Clock {
 public:
  struct Options {
    bool useTsc = true;                 // false: CLOCK_MONOTONIC for every reading
    int64_t recheckNs = 50'000'000;     // longest extrapolation from one anchor (at most 100 ms)
    int64_t calibrationNs = 50'000'000; // shortest span over which the rate is measured
    int64_t (*monotonicNs)() = nullptr; // CLOCK_MONOTONIC in ns; tests pass a clock of their own
    // The counter; tests pass one of their own, which is trusted without
    // asking the CPU and the kernel (and works on any architecture).
    uint64_t (*ticks)() = nullptr;
  };

  TscClock() : TscClock(Options{}) {}
  explicit TscClock(Options options);

  int64_t nowMs() const override;
  int64_t exactNowMs() const override;

  // Whether readings currently come from the TSC (false while calibrating,
  // where the TSC is not trusted, and after a failed re-check).
  bool readsTsc() const { return mode_.load(std::memory_order_relaxed) == kTsc; }

  // The clock production limiters use.
  static const TscClock& instance();

 private:
  enum Mode : uint8_t { kCalibrating, kTsc, kMonotonicOnly };
  struct Pair {
    uint64_t ticks;
    int64_t lowNs;   // CLOCK_MONOTONIC read just before the ticks
    int64_t highNs;  // and just after
  };

  uint64_t counter() const;
  uint64_t orderedCounter() const;
  int64_t slowNowMs() const;
  bool readPair(Pair& p) const;
  void turnOff() const;
  void reanchor(const Pair& p) const;
  int64_t publish(int64_t ms) const;

  int64_t (*const monotonicNs_)();
  uint64_t (*const ticks_)();  // null: the CPU's own counter
  const int64_t recheckNs_;
  const int64_t calibrationNs_;
  int64_t startNs_ = 0;  // when calibration began; set before the clock is shared
  mutable std::atomic<uint8_t> mode_{kMonotonicOnly};
  mutable std::atomic<int64_t> lastMs_{INT64_MIN};

  // The anchor, behind a sequence count: odd while one thread rewrites it.
  // Readers copy it and check the count; they never wait for the writer.
  mutable std::atomic<uint32_t> seq_{0};
  mutable std::atomic<uint64_t> anchorTicks_{0};
  mutable std::atomic<int64_t> anchorNs_{0};
  mutable std::atomic<uint64_t> nsPerTickQ32_{0};  // hastened rate, 32.32 fixed point
  mutable std::atomic<uint64_t> recheckTicks_{0};  // 0: every reading takes the slow path

  // Only the thread holding an odd count touches these.
  mutable Pair rateFrom_{};
  mutable uint64_t measuredQ32_ = 0;  // the rate as measured, before hastening
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_CLOCK_H
