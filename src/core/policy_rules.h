#ifndef RATEWARDEN_CORE_POLICY_RULES_H
#define RATEWARDEN_CORE_POLICY_RULES_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/admission.h"
#include "core/token_bucket.h"

namespace ratewarden {

// The rules of a policy's keys, whatever table holds them: when a key is at
// rest (and may be dropped unseen), when it will be, how penalty points
// decay, what a refund leaves, and which key a new one evicts. The in-process
// policies and the host table's policies both decide by these, so that the
// two cannot drift.
namespace policy_rules {

using token_bucket::saturate;
using token_bucket::Wide;

// A policy's name declared again with other settings (the user's mistake,
// a TypeError in JavaScript), told apart from settings out of range.
class DefinedOtherwise : public std::invalid_argument {
 public:
  explicit DefinedOtherwise(const std::string& name)
      : std::invalid_argument("policy '" + name + "' is defined already with other settings") {}
};

// A key's state as the rules read it.
struct Key {
  int64_t tokens = 0;
  int64_t lastRefillMs = 0;
  int64_t blockedUntilMs = 0;
  int64_t penaltyPoints = 0;
  int64_t penaltyAtMs = 0;  // the last penalty
};

// What a key not held reports: a fresh key's full bucket, its window
// starting now.
inline Limiter::RateLimitInfo freshInfo(const token_bucket::Settings& settings, int64_t now) noexcept {
  Limiter::RateLimitInfo info;
  info.limit = settings.maxTokens;
  info.remaining = settings.maxTokens;
  info.reset = saturate(Wide(now) + settings.refillTimeMs);
  return info;
}

// Points go all at once, `decayMs` after the last penalty; 0: never.
inline bool decayDue(int64_t decayMs, int64_t points, int64_t penaltyAtMs, int64_t now) noexcept {
  return decayMs > 0 && points != 0 && Wide(now) - penaltyAtMs >= decayMs;
}

// Blocked or penalised: not in good standing, and never at rest.
inline bool held(const Key& k, int64_t now) noexcept { return k.penaltyPoints != 0 || k.blockedUntilMs > now; }

// Full again by `now`, unblocked, without points: what a fresh key would be.
inline bool atRest(const token_bucket::Settings& s, const Key& k, int64_t now) noexcept {
  return !held(k, now) &&
         token_bucket::msUntilTokens(s, s.maxTokens, k.tokens, k.lastRefillMs, s.maxTokens, now) == 0;
}

// When a key left alone can next be at rest (INT64_MAX: not by itself). For
// a penalised key, its decay: what it needs after that is checked then.
inline int64_t restAt(const token_bucket::Settings& s, int64_t decayMs, const Key& k, int64_t now) noexcept {
  if (k.penaltyPoints != 0) return decayMs <= 0 ? INT64_MAX : saturate(Wide(k.penaltyAtMs) + decayMs);
  const int64_t wait = token_bucket::msUntilTokens(s, s.maxTokens, k.tokens, k.lastRefillMs, s.maxTokens, now);
  const int64_t full = wait == token_bucket::kNever ? INT64_MAX : saturate(Wide(now) + wait);
  return full > k.blockedUntilMs ? full : k.blockedUntilMs;
}

// The soonest a key just made can be full again: one token's time, or its window.
inline int64_t soonestRest(const token_bucket::Settings& s, int64_t now) noexcept {
  const int64_t wait = s.slidingWindow && s.maxTokens > 0 ? (s.refillTimeMs + s.maxTokens - 1) / s.maxTokens
                                                          : s.refillTimeMs;
  return saturate(Wide(now) + wait);
}

// The tokens of a refilled bucket after `cost` comes back: never above the
// ceiling, and never lowering tokens already above it.
inline int64_t refunded(int64_t tokens, int64_t ceiling, int64_t cost) noexcept {
  const int64_t sum = saturate(Wide(tokens) + cost);
  return sum < ceiling ? sum : (tokens > ceiling ? tokens : ceiling);
}

// Which key a new one takes the place of, offered the policy's keys one by
// one as a walk meets them: the first at rest, at once; else the longest idle
// of kSample keys in good standing, as Redis samples for its LRU; a blocked
// or penalised key only when kReach keys were met without one in good
// standing.
template <typename Ref>
class EvictionSample {
 public:
  static constexpr uint64_t kSample = 5;
  static constexpr uint64_t kReach = 64;

  // Whether the walk should go on.
  bool offer(const Ref& ref, bool held, bool atRest, int64_t idleSince) noexcept {
    ++met_;
    if (held) {
      if (!haveHeld_ || idleSince < heldIdle_) {
        held_ = ref;
        heldIdle_ = idleSince;
        haveHeld_ = true;
      }
    } else if (atRest) {
      rest_ = ref;
      haveRest_ = true;
      return false;
    } else {
      ++good_;
      if (!haveGood_ || idleSince < goodIdle_) {
        goodRef_ = ref;
        goodIdle_ = idleSince;
        haveGood_ = true;
      }
    }
    return good_ < kSample && met_ < kReach;
  }

  // The key to evict; false when none was met.
  bool chosen(Ref* out) const noexcept {
    if (haveRest_) {
      *out = rest_;
    } else if (haveGood_) {
      *out = goodRef_;
    } else if (haveHeld_) {
      *out = held_;
    } else {
      return false;
    }
    return true;
  }

 private:
  Ref rest_{}, goodRef_{}, held_{};
  int64_t goodIdle_ = 0, heldIdle_ = 0;
  uint64_t met_ = 0, good_ = 0;
  bool haveRest_ = false, haveGood_ = false, haveHeld_ = false;
};

}  // namespace policy_rules
}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_POLICY_RULES_H
