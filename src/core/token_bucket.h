#ifndef RATEWARDEN_CORE_TOKEN_BUCKET_H
#define RATEWARDEN_CORE_TOKEN_BUCKET_H

#include <cstdint>

namespace ratewarden {

// The arithmetic of one token bucket, as pure functions on values: the caller
// passes the time, and every result is exact (128-bit intermediates, sums
// saturated at the 64-bit range). Nothing here allocates, throws, locks or
// keeps state, so the same rules serve the single-thread table, a table whose
// entries are updated by compare-and-swap, and code outside the core that
// must answer as the limiter does.
namespace token_bucket {

// Exact intermediates for sums and products of times and counts.
using Wide = __int128;

// `v` held to the 64-bit range: a sum past it stops at the edge instead of
// wrapping round.
inline int64_t saturate(Wide v) noexcept {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// What a limiter was created with. `refillTimeMs` is at least 1 and
// `maxTokens` at least 0 (the limiter checks both on creation).
struct Settings {
  int64_t maxTokens = 0;
  int64_t refillTimeMs = 1;
  int64_t blockDurationMs = 0;  // 0: a refusal never blocks
  int64_t maxPenalty = 0;       // 0 or less: penalty points change nothing
  bool slidingWindow = false;   // true: continuous refill; false: whole windows
};

// What changes as requests come: the bucket and its block.
struct State {
  int64_t tokens = 0;
  int64_t lastRefillMs = 0;
  int64_t blockedUntilMs = 0;
};

// The ceiling that `penaltyPoints` leave of `maxTokens`: at most 90 % off and
// never below a tenth of `maxTokens` rounded up, nor ever above `maxTokens`
// (a limiter of 0 tokens stays at 0, whatever its points).
int64_t effectiveLimit(int64_t maxTokens, int64_t penaltyPoints, int64_t maxPenalty) noexcept;

// The result of bringing a bucket up to `now`.
struct Refill {
  int64_t tokens;
  int64_t lastRefillMs;
  // Whole-window style: a new window began, and a shared count should be set
  // to `ceiling`. Continuous style: always false.
  bool windowStarted;
  // Continuous style: the whole tokens the elapsed time earned, before the
  // cap at the ceiling (what a shared count should receive). Otherwise 0.
  int64_t earned;
};

// Refills a bucket whose ceiling in force is `ceiling`. A time before
// `lastRefillMs` changes nothing. A whole window sets the bucket to the
// ceiling; a continuous refill adds the whole tokens earned and claims only
// the time they took, so that the part of a token carries over (a full bucket
// earns nothing while it waits).
Refill refill(const Settings& settings, int64_t ceiling, int64_t tokens, int64_t lastRefillMs,
              int64_t now) noexcept;

// Milliseconds from `now` until a bucket refilled at `now` holds `cost`
// tokens, ignoring any block: 0 when it holds them already, and kNever when
// no wait is enough (`cost` above the ceiling). Never earlier than the time
// that `refill` would really give them.
constexpr int64_t kNever = INT64_MAX;
int64_t msUntilTokens(const Settings& settings, int64_t ceiling, int64_t tokens,
                      int64_t lastRefillMs, int64_t cost, int64_t now) noexcept;

// Milliseconds from `now` until a request of `cost` can pass: the later of a
// running block's end and the time the tokens are there. kNever as above.
int64_t msUntilAdmitted(const Settings& settings, int64_t ceiling, const State& state, int64_t cost,
                        int64_t now) noexcept;

// What a refused request does to its key besides being refused: nothing;
// it is counted (the key's refusals in a row); or it is counted and holds
// the key refused for a wait of its own from the refusal on: a whole window
// (kRenew), or a window doubled at each refusal in a row (kBackoff).
enum class OnRefusal : uint8_t { kNone, kCount, kRenew, kBackoff };

// The wait that the `refusals`-th refusal in a row (1 or more) holds its key
// refused for: `refillTimeMs` (kRenew), `refillTimeMs` * 2^(refusals-1)
// (kBackoff, stopping below kNever), and 0 for a rule with no wait.
int64_t refusalWaitMs(OnRefusal rule, int64_t refillTimeMs, int64_t refusals) noexcept;

// Whole seconds, rounded up, so that a client told to wait that long never
// comes back too early. kNever stays kNever.
int64_t secondsRoundedUp(int64_t ms) noexcept;

}  // namespace token_bucket
}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_TOKEN_BUCKET_H
