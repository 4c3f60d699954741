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

// A policy's refusal rule, once a decision on its key has settled: an
// admitted request ends the key's refusals in a row; a refused one (by a
// running block, too few tokens or a shared count) adds one, and under
// kRenew or kBackoff holds the key refused for the wait that the count gives,
// from now on, never cutting short a block that ends later. `blockedUntil`
// is the block end read before settle(). Returns the key's refusals in a row.
//
// A home provides refusals(ref) and setRefusals(ref, n) (noexcept: a home
// that cannot store a count loses it, and the refusal stands), beside
// blockUntil(ref, until).
template <typename Home>
inline int64_t answerRefusal(Home& home, const typename Home::Ref& ref, token_bucket::OnRefusal rule,
                             const token_bucket::Settings& settings, int64_t blockedUntil, Outcome outcome,
                             int64_t now) noexcept {
  if (rule == token_bucket::OnRefusal::kNone || outcome == Outcome::kMissing) return 0;
  if (outcome == Outcome::kTaken) {
    home.setRefusals(ref, 0);
    return 0;
  }
  const int64_t before = home.refusals(ref);
  const int64_t refusals = before < INT64_MAX ? before + 1 : before;
  home.setRefusals(ref, refusals);
  const int64_t wait = token_bucket::refusalWaitMs(rule, settings.refillTimeMs, refusals);
  if (wait <= 0) return refusals;
  int64_t current = blockedUntil;
  if (outcome == Outcome::kShort && settings.blockDurationMs > 0) {
    const int64_t started = token_bucket::saturate(token_bucket::Wide(now) + settings.blockDurationMs);
    if (started > current) current = started;
  }
  const int64_t until = token_bucket::saturate(token_bucket::Wide(now) + wait);
  if (until > current) home.blockUntil(ref, until);
  return refusals;
}

}  // namespace admission
}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_BUCKET_RULE_H
