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
  // Never ahead of CLOCK_MONOTONIC and at most 1 ms behind it: the reading
  // for decisions, taken once per call.
  virtual int64_t nowMs() const = 0;
  // A fresh CLOCK_MONOTONIC reading, for times that callers compare with
  // their own reading of that clock (the "reset" of a query).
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
// The rate is calibrated against CLOCK_MONOTONIC and slowed by 1/256, and the
// extrapolation is re-anchored on a fresh CLOCK_MONOTONIC reading whenever it
// would reach past one re-check period (also after the TSC jumps or goes
// back, as across a suspend). So a reading is never ahead of CLOCK_MONOTONIC
// as long as that clock's rate, slewed by NTP, stays within 0.3 % of the last
// measured one, and it lags by at most about re-check period / 200 (0.25 ms
// by default). A re-check that finds the TSC ran ahead turns it off for good.
// Readings never go backwards, not even across a re-anchoring or between an
// exact and a cheap reading.
//
// Safe on any thread. The process-wide instance is shared by all limiters of
// all threads: a reading takes no lock and makes no locked instruction but
// one compare-and-swap per new millisecond.
class TscClock final : public Clock {
 public:
  struct Options {
    bool useTsc = true;                 // false: CLOCK_MONOTONIC for every reading
    int64_t recheckNs = 50'000'000;     // longest extrapolation from one anchor (at most 1 s)
    int64_t calibrationNs = 50'000'000; // shortest span over which the rate is measured
    int64_t (*monotonicNs)() = nullptr; // CLOCK_MONOTONIC in ns; tests pass a clock of their own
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

  int64_t slowNowMs() const;
  bool readPair(Pair& p) const;
  void reanchor(const Pair& p) const;
  int64_t publish(int64_t ms) const;

  int64_t (*const monotonicNs_)();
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
  mutable std::atomic<uint64_t> nsPerTickQ32_{0};  // slowed rate, 32.32 fixed point
  mutable std::atomic<uint64_t> recheckTicks_{0};  // 0: every reading takes the slow path

  // Only the thread holding an odd count touches these.
  mutable Pair rateFrom_{};
  mutable uint64_t measuredQ32_ = 0;  // the rate as measured, before slowing
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_CLOCK_H
