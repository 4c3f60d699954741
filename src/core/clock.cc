#include "core/clock.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define RATEWARDEN_HAVE_TSC 1
#else
#define RATEWARDEN_HAVE_TSC 0
#endif

namespace ratewarden {
namespace {

using Wide = unsigned __int128;

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kMaxRecheckNs = 100000000;
// Added to every anchor: a counter read that the CPU ran a little early, and
// a core whose counter trails the anchor's by less than this, still read
// ahead of CLOCK_MONOTONIC. It also covers the truncating multiply below.
constexpr int64_t kAnchorLeadNs = 1000;
// A calibration pair whose two CLOCK_MONOTONIC readings are further apart
// than this was interrupted; it is taken again.
constexpr int64_t kMaxPairGapNs = 10000;
constexpr int kPairAttempts = 4;

int64_t systemMonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

#if RATEWARDEN_HAVE_TSC
// Ordered with the CLOCK_MONOTONIC readings around it, for anchors.
inline uint64_t orderedTicks() {
  _mm_lfence();
  const uint64_t t = __rdtsc();
  _mm_lfence();
  return t;
}

bool cpuHasInvariantTsc() {
  unsigned a, b, c, d;
  if (!__get_cpuid(0x80000000, &a, &b, &c, &d) || a < 0x80000007) return false;
  if (!__get_cpuid(0x80000007, &a, &b, &c, &d)) return false;
  return (d >> 8) & 1;
}

// The kernel keeps time on the TSC only after it has checked that the
// counters of all CPUs agree, and it moves off it when its watchdog finds the
// TSC unstable; an invariant TSC alone promises neither.
bool kernelKeepsTimeOnTsc() {
  FILE* f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re");
  if (f == nullptr) return false;
  char name[32] = {0};
  const bool read = std::fgets(name, sizeof name, f) != nullptr;
  std::fclose(f);
  return read && std::strcmp(name, "tsc\n") == 0;
}
#endif

}  // namespace

TscClock::TscClock(Options options)
    : monotonicNs_(options.monotonicNs != nullptr ? options.monotonicNs : systemMonotonicNs),
      ticks_(options.ticks),
      recheckNs_(options.recheckNs < 1 ? 1 : options.recheckNs > kMaxRecheckNs ? kMaxRecheckNs : options.recheckNs),
      calibrationNs_(options.calibrationNs < 1 ? 1 : options.calibrationNs) {
#if RATEWARDEN_HAVE_TSC
  const bool trusted = ticks_ != nullptr || (cpuHasInvariantTsc() && kernelKeepsTimeOnTsc());
#else
  const bool trusted = ticks_ != nullptr;
#endif
  Pair p;
  if (options.useTsc && trusted && readPair(p)) {
    rateFrom_ = p;
    startNs_ = p.lowNs;
    mode_.store(kCalibrating, std::memory_order_relaxed);
  }
}

const TscClock& TscClock::instance() {
  static const TscClock clock;
  return clock;
}

// Keeps readings from going backwards, on every thread: a reading below the
// latest one given out anywhere returns that one. The value only grows, so
// this is a plain load within a millisecond.
int64_t TscClock::publish(int64_t ms) const {
  int64_t last = lastMs_.load(std::memory_order_relaxed);
  while (ms > last) {
    if (lastMs_.compare_exchange_weak(last, ms, std::memory_order_relaxed)) return ms;
  }
  return last;
}

int64_t TscClock::exactNowMs() const { return publish(monotonicNs_() / kNsPerMs); }

// Unordered on purpose: the caller's own earlier reading of CLOCK_MONOTONIC
// lies far more instructions back than a CPU runs ahead, and the anchor's
// lead covers the rest.
inline uint64_t TscClock::counter() const {
  if (__builtin_expect(ticks_ != nullptr, 0)) return ticks_();
#if RATEWARDEN_HAVE_TSC
  return __rdtsc();
#else
  return 0;
#endif
}

inline uint64_t TscClock::orderedCounter() const {
  if (ticks_ != nullptr) return ticks_();
#if RATEWARDEN_HAVE_TSC
  return orderedTicks();
#else
  return 0;
#endif
}

int64_t TscClock::nowMs() const {
  const uint64_t now = counter();
  const uint32_t seq = seq_.load(std::memory_order_acquire);
  const uint64_t base = anchorTicks_.load(std::memory_order_relaxed);
  const int64_t baseNs = anchorNs_.load(std::memory_order_relaxed);
  const uint64_t rate = nsPerTickQ32_.load(std::memory_order_relaxed);
  const uint64_t limit = recheckTicks_.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  // Unsigned: ticks from before the anchor wrap to a huge count and re-anchor.
  const uint64_t elapsed = now - base;
  if (elapsed < limit && (seq & 1) == 0 && seq_.load(std::memory_order_relaxed) == seq) {
    // elapsed × rate stays below 2^60: the limit is at most 100 ms of ticks.
    return publish((baseNs + int64_t((elapsed * rate) >> 32)) / kNsPerMs);
  }
  return slowNowMs();
}

int64_t TscClock::slowNowMs() const {
  const uint8_t mode = mode_.load(std::memory_order_relaxed);
  if (mode == kCalibrating) {
    // Plain readings until the span is long enough to measure the rate.
    const int64_t ns = monotonicNs_();
    if (ns - startNs_ < calibrationNs_) return publish(ns / kNsPerMs);
  }
  if (mode != kMonotonicOnly) {
    uint32_t seq = seq_.load(std::memory_order_relaxed);
    // One thread re-anchors; any other reads CLOCK_MONOTONIC meanwhile.
    if ((seq & 1) == 0 && seq_.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire)) {
      std::atomic_thread_fence(std::memory_order_release);
      Pair p;
      const bool ok = readPair(p);
      if (ok) reanchor(p);
      seq_.store(seq + 2, std::memory_order_release);
      if (ok) return publish(p.highNs / kNsPerMs);
    }
  }
  return exactNowMs();
}

bool TscClock::readPair(Pair& p) const {
  for (int i = 0; i < kPairAttempts; i++) {
    p.lowNs = monotonicNs_();
    p.ticks = orderedCounter();
    p.highNs = monotonicNs_();
    if (p.highNs - p.lowNs <= kMaxPairGapNs) return true;
  }
  return false;
}

void TscClock::turnOff() const {
  recheckTicks_.store(0, std::memory_order_relaxed);
  mode_.store(kMonotonicOnly, std::memory_order_relaxed);
}

// Runs on the one thread that holds an odd sequence count.
void TscClock::reanchor(const Pair& p) const {
  const uint8_t mode = mode_.load(std::memory_order_relaxed);
  const uint64_t base = anchorTicks_.load(std::memory_order_relaxed);
  const uint64_t limit = recheckTicks_.load(std::memory_order_relaxed);
  if (mode == kTsc && p.ticks >= base && p.ticks - base <= 2 * limit) {
    // Where would the extrapolation have put this moment? Before the reading
    // taken ahead of it means readings fell behind; 1 ms past it by the end
    // of the period (what the hastening adds beyond it was never read), that
    // they ran too far ahead. Either way the counter no longer runs at the
    // rate measured. (After a longer pause, as across a suspend, nothing was
    // extrapolated that far.)
    const uint64_t elapsed = p.ticks - base;
    const uint64_t since = (elapsed * nsPerTickQ32_.load(std::memory_order_relaxed)) >> 32;
    const int64_t predicted = anchorNs_.load(std::memory_order_relaxed) + int64_t(since);
    const uint64_t late = elapsed > limit ? elapsed - limit : 0;
    const int64_t leadAtLimit = predicted - p.lowNs - int64_t((late * (measuredQ32_ >> 8)) >> 32);
    if (predicted < p.lowNs || leadAtLimit >= kNsPerMs) {
      turnOff();
      return;
    }
  }

  // A counter below the start of the rate's span was reset: measure afresh.
  if (p.ticks < rateFrom_.ticks) rateFrom_ = p;
  // Measure the rate again once the span since the last measurement is long
  // enough for the pairs' own spread to be under 1/1024 of it.
  const int64_t spanNs = p.lowNs - rateFrom_.lowNs;
  const int64_t spread = (rateFrom_.highNs - rateFrom_.lowNs) + (p.highNs - p.lowNs);
  if (p.ticks > rateFrom_.ticks && spanNs >= calibrationNs_ && spread <= spanNs / 1024) {
    const uint64_t measured = uint64_t((Wide(spanNs) << 32) / (p.ticks - rateFrom_.ticks));
    // An invariant TSC does not change its rate, and NTP slews
    // CLOCK_MONOTONIC by 0.05 % at most; a change of more than 0.5 % (two
    // measurements' spreads and a slew stay under 0.35 %) means it is not
    // the counter the kernel measured. Faster by more, the longest period
    // could lead by 1 ms.
    const bool steady = measuredQ32_ == 0 || (measured > measuredQ32_ - measuredQ32_ / 200 &&
                                              measured < measuredQ32_ + measuredQ32_ / 200);
    if (measured == 0 || !steady) {
      turnOff();
      return;
    }
    measuredQ32_ = measured;
    rateFrom_ = p;
  }
  if (measuredQ32_ == 0) return;  // still calibrating: keep the slow path

  const uint64_t hastened = measuredQ32_ + (measuredQ32_ >> 8);
  anchorTicks_.store(p.ticks, std::memory_order_relaxed);
  anchorNs_.store(p.highNs + kAnchorLeadNs, std::memory_order_relaxed);
  nsPerTickQ32_.store(hastened, std::memory_order_relaxed);
  recheckTicks_.store(uint64_t((Wide(recheckNs_) << 32) / measuredQ32_), std::memory_order_relaxed);
  mode_.store(kTsc, std::memory_order_relaxed);
}

}  // namespace ratewarden
