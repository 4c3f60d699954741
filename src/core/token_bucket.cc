#include "core/token_bucket.h"


namespace ratewarden {
namespace token_bucket {

int64_t effectiveLimit(int64_t maxTokens, int64_t penaltyPoints, int64_t maxPenalty) noexcept {
  if (penaltyPoints <= 0 || maxPenalty <= 0 || maxTokens <= 0) return maxTokens;
  const Wide m = maxTokens;
  const Wide points = penaltyPoints < maxPenalty ? penaltyPoints : maxPenalty;
  Wide reduction = points * m / maxPenalty;
  const Wide mostReduction = m * 9 / 10;
  if (reduction > mostReduction) reduction = mostReduction;
  const Wide floor = (m + 9) / 10;
  const Wide limit = m - reduction;
  return saturate(limit > floor ? limit : floor);
}

Refill refill(const Settings& s, int64_t ceiling, int64_t tokens, int64_t lastRefillMs,
              int64_t now) noexcept {
  Refill r{tokens, lastRefillMs, false, 0};
  const Wide elapsed = Wide(now) - lastRefillMs;
  if (elapsed < 0) return r;

  if (!s.slidingWindow) {
    if (elapsed < s.refillTimeMs) return r;
    r.tokens = ceiling;
    r.lastRefillMs = now;
    r.windowStarted = true;
    return r;
  }

  const Wide added = ceiling > 0 ? elapsed * ceiling / s.refillTimeMs : 0;
  const Wide sum = Wide(tokens) + added;
  const int64_t count = sum < ceiling ? static_cast<int64_t>(sum) : ceiling;
  if (count >= ceiling || ceiling <= 0) {
    r.lastRefillMs = now;  // a full bucket earns nothing while it waits
  } else if (added >= 1) {
    // Claim only the time the whole tokens took; the rest carries over.
    const Wide took = (added * s.refillTimeMs + ceiling - 1) / ceiling;
    r.lastRefillMs = static_cast<int64_t>(lastRefillMs + took);
  } else {
    return r;
  }
  r.tokens = count;
  if (added >= 1) r.earned = saturate(added);
  return r;
}

int64_t msUntilTokens(const Settings& s, int64_t ceiling, int64_t tokens, int64_t lastRefillMs,
                      int64_t cost, int64_t now) noexcept {
  if (tokens >= cost) return 0;
  if (cost > ceiling) return kNever;
  Wide at;
  if (!s.slidingWindow) {
    at = Wide(lastRefillMs) + s.refillTimeMs;  // the next window fills the bucket
  } else {
    // The first millisecond at which the earned whole tokens cover the lack.
    const Wide lack = Wide(cost) - (tokens > 0 ? tokens : 0);
    at = Wide(lastRefillMs) + (lack * s.refillTimeMs + ceiling - 1) / ceiling;
  }
  // A finite wait stays below kNever, however far off it is.
  const Wide wait = at - now;
  if (wait <= 0) return 0;
  return wait < kNever ? static_cast<int64_t>(wait) : kNever - 1;
}

int64_t msUntilAdmitted(const Settings& s, int64_t ceiling, const State& state, int64_t cost,
                        int64_t now) noexcept {
  const int64_t tokenWait =
      msUntilTokens(s, ceiling, state.tokens, state.lastRefillMs, cost, now);
  if (tokenWait == kNever) return kNever;
  const Wide blockWait = Wide(state.blockedUntilMs) - now;
  if (blockWait <= tokenWait) return tokenWait;
  return blockWait < kNever ? static_cast<int64_t>(blockWait) : kNever - 1;
}

int64_t refusalWaitMs(OnRefusal rule, int64_t refillTimeMs, int64_t refusals) noexcept {
  if (rule == OnRefusal::kRenew) return refillTimeMs;
  if (rule != OnRefusal::kBackoff || refusals < 1) return 0;
  // refillTimeMs is at least 1, so from the 63rd refusal on the wait is past any 64-bit time.
  if (refusals > 63) return kNever - 1;
  const Wide wait = Wide(refillTimeMs) << (refusals - 1);
  return wait < kNever ? static_cast<int64_t>(wait) : kNever - 1;
}

int64_t secondsRoundedUp(int64_t ms) noexcept {
  if (ms <= 0) return 0;
  if (ms == kNever) return kNever;
  return ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
}

}  // namespace token_bucket
}  // namespace ratewarden
