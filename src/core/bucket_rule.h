#ifndef RATEWARDEN_CORE_BUCKET_RULE_H
#define RATEWARDEN_CORE_BUCKET_RULE_H

#include <cstdint>

#include "core/token_bucket.h"

namespace ratewarden {
namespace admission {

// How the decision on one found bucket ended.
enum class Outcome {
  kMissing,  // no live limiter (or it went away during the decision)
  kBlocked,  // a running block refused it; nothing was refilled
  kTaken,    // the tokens were taken
  kShort,    // too few tokens: the limiter's block starts
  kRefused,  // a shared count or a budget still on its way said no: no block
};

// The bucket's own refill and take, with no store in between: one step of
// the home (for the host table, one compare-and-swap of its bucket word).
struct LocalOnly {
  template <typename Home>
  [[gnu::always_inline]] Outcome take(Home& home, const typename Home::Ref& ref, const token_bucket::Settings& settings,
               int64_t now, int64_t cost, int64_t* penaltyPoints) const noexcept {
    const auto taken = home.refillAndTake(ref, settings, now, cost, penaltyPoints);
    using Take = decltype(taken);
    return taken == Take::kTaken ? Outcome::kTaken : taken == Take::kShort ? Outcome::kShort : Outcome::kMissing;
  }
};

// The rule of one decision on a found bucket, whatever holds it: a running
// block refuses without a refill; otherwise `taker` refills and takes (alone,
// or asking a store between the two); a take short of tokens starts the
// limiter's block. `blockedUntil` and `settings` are what the caller read
// with the bucket. Every bucket home decides through this function, the host
// table's one-pass decision included.
//
// A home provides, for its `Ref`: touch(ref, now) (when any process last
// decided on it), blockUntil(ref, until), and what its takers use:
// refillAndTake(ref, settings, now, cost, &points) returning an enum with
// kTaken, kShort and kGone, refill(ref, settings, now, &refill) and take(ref, cost).
template <typename Home, typename Taker>
[[gnu::always_inline]] inline Outcome settle(Home& home, const typename Home::Ref& ref, const token_bucket::Settings& settings,
                      int64_t blockedUntil, int64_t now, int64_t cost, int64_t* penaltyPoints,
                      Taker&& taker) noexcept {
  home.touch(ref, now);
  if (blockedUntil > now) return Outcome::kBlocked;
  const Outcome outcome = taker.take(home, ref, settings, now, cost, penaltyPoints);
  if (outcome == Outcome::kShort && settings.blockDurationMs > 0) {
    home.blockUntil(ref, token_bucket::saturate(token_bucket::Wide(now) + settings.blockDurationMs));
  }
  return outcome;
}

}  // namespace admission
}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_BUCKET_RULE_H
