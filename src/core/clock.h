#ifndef RATEWARDEN_CORE_CLOCK_H
#define RATEWARDEN_CORE_CLOCK_H

#include <chrono>
#include <cstdint>

namespace ratewarden {

// Where the limiter reads the time: whole milliseconds of a monotonic clock.
// Tests hand the limiter a clock they set by hand, so that every refill and
// block boundary can be hit to the millisecond without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t nowMs() const = 0;
};

class SteadyClock final : public Clock {
 public:
  static_assert(std::chrono::steady_clock::is_steady, "limits need a monotonic clock");

  int64_t nowMs() const override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return ns.count() / 1000000;
  }

  // The one process-wide instance that production limiters use.
  static const SteadyClock& instance() {
    static const SteadyClock clock;
    return clock;
  }
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_CLOCK_H
