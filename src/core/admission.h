#ifndef RATEWARDEN_CORE_ADMISSION_H
#define RATEWARDEN_CORE_ADMISSION_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/bucket_rule.h"
#include "core/clock.h"
#include "core/identifier_set.h"
#include "core/token_bucket.h"
#include "storage/distributed_storage.h"

namespace ratewarden {

// The limiter of one instance, whatever holds its buckets: the operations the
// binding calls, the identifier lists, the admission counters and the shared
// storage. What a decision does is written once, in Admission below; a bucket
// home (the in-process slot table, the host table) only holds the buckets.
//
// Calls come from the thread that owns the instance, one at a time; a home
// that other threads or processes share (the host table) is safe on its own.
class Limiter {
 public:
  struct RateLimitInfo {
    int64_t limit = 0;
    int64_t remaining = 0;
    int64_t reset = 0;  // monotonic-clock milliseconds, not wall-clock time
    bool blocked = false;
    int64_t retryAfter = 0;  // whole seconds; 0 means "leave it out"
    // A policy key under a refusal rule: its refusals in a row, and the end
    // of its block (0: none). 0 for every other key.
    int64_t refusals = 0;
    int64_t blockedUntilMs = 0;
  };

  // One admission decision and the key's state right after it.
  struct Decision {
    bool allowed = false;
    // As getRateLimitInfo reports it, from the same clock reading, except
    // that `retryAfter` is the wait for a request of the same cost rounded
    // up to whole seconds: never earlier than the request could pass. It is
    // 0 when the request passed, and also when no wait would let it pass (no
    // limiter, an identifier on the blacklist, a cost above the ceiling).
    RateLimitInfo info;
  };

  struct Stats {
    uint64_t totalRequests = 0;
    uint64_t allowedRequests = 0;
    uint64_t blockedRequests = 0;
    uint64_t penalizedRequests = 0;
    double allowRate = 0;
    double blockRate = 0;
    double penaltyRate = 0;
  };

  static constexpr const char* kSharedCostMessage =
      "cost above 1 is not supported for a limiter with a distributedKey on a shared store";

  virtual ~Limiter() = default;
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Creates the limiter for `key`. Throws std::invalid_argument for bad
  // settings, and whatever the home throws (see each home).
  virtual void createLimiter(std::string_view key, int64_t maxTokens, int64_t refillTimeMs,
                             bool slidingWindow, int64_t blockDurationMs, int64_t maxPenalty,
                             std::string_view distributedKey) = 0;
  // Takes the limiter of `key` out of service; a key without one is ignored.
  // The shared count in the storage is left alone.
  virtual void removeLimiter(std::string_view key) = 0;

  // Decides one request and counts the decision. Never throws: a failing
  // storage leaves the decision to the local bucket (or refuses, when the
  // storage answers false).
  virtual bool tryRequest(std::string_view key, std::string_view identifier) noexcept = 0;
  // The same for a request worth `cost` tokens (1 or more), taken all or
  // nothing. Throws std::invalid_argument, counting nothing, when `cost` is
  // above 1 and the key's limiter keeps a shared count: the stores take one
  // token at a time.
  virtual bool tryRequest(std::string_view key, std::string_view identifier, int64_t cost) = 0;
  virtual Decision tryRequestWithInfo(std::string_view key, std::string_view identifier, int64_t cost) = 0;

  // Queries. A key without a live limiter gives -1, or an all-zero info.
  virtual int64_t getTokens(std::string_view key) const noexcept = 0;
  virtual int64_t getCurrentLimit(std::string_view key) const noexcept = 0;
  virtual RateLimitInfo getRateLimitInfo(std::string_view key) noexcept = 0;  // refills first
  // When any process last decided a request on `key`: -1 for no limiter, and
  // always for a home that keeps no such time.
  virtual int64_t lastUsedMs(std::string_view key) const noexcept = 0;

  // Penalty points lower a key's ceiling; limiters without maxPenalty ignore
  // them. May throw std::bad_alloc for the first points of a key.
  virtual void addPenalty(std::string_view key, int64_t points) = 0;
  virtual void removePenalty(std::string_view key, int64_t points) noexcept = 0;

  // The native memory the limiter holds (for a host table, what it maps).
  virtual uint64_t memoryBytes() const noexcept = 0;

  // Identifier lists. Changes cost O(1) amortised and may throw
  // std::bad_alloc, leaving the list as it was.
  void addToWhitelist(std::string_view identifier) { whitelist_.insert(identifier); }
  void addToBlacklist(std::string_view identifier) { blacklist_.insert(identifier); }
  void removeFromWhitelist(std::string_view identifier) noexcept { whitelist_.erase(identifier); }
  void removeFromBlacklist(std::string_view identifier) noexcept { blacklist_.erase(identifier); }
  bool isWhitelisted(std::string_view identifier) const noexcept { return whitelist_.contains(identifier); }
  bool isBlacklisted(std::string_view identifier) const noexcept { return blacklist_.contains(identifier); }
  // Whether any identifier is on either list: while none is, admission never
  // looks at its identifier, and a caller need not even convert it.
  bool hasListedIdentifiers() const noexcept { return whitelist_.size() != 0 || blacklist_.size() != 0; }

  Stats getStats() const noexcept {
    return statsOf(totalRequests_, allowedRequests_, blockedRequests_, penalizedRequests_);
  }
  // The counts with their rates (0 while nothing was counted).
  static Stats statsOf(uint64_t total, uint64_t allowed, uint64_t blocked, uint64_t penalized) noexcept;
  void resetStats() noexcept { totalRequests_ = allowedRequests_ = blockedRequests_ = penalizedRequests_ = 0; }

  // The settings of a new limiter, or std::invalid_argument naming the one
  // that is out of range; every home checks them the same way.
  static token_bucket::Settings checkedSettings(std::string_view key, int64_t maxTokens,
                                                int64_t refillTimeMs, bool slidingWindow,
                                                int64_t blockDurationMs, int64_t maxPenalty);

  const DistributedStorage* storage() const noexcept { return storage_.get(); }
  DistributedStorage* storage() noexcept { return storage_.get(); }
  int64_t nowMs() const noexcept { return clock_.nowMs(); }

 protected:
  Limiter(std::unique_ptr<DistributedStorage> storage, const Clock& clock)
      : storage_(std::move(storage)), clock_(clock) {}

  uint64_t listBytes() const noexcept { return whitelist_.memoryBytes() + blacklist_.memoryBytes(); }

  // Declared first, so destroyed last: the connection closes only once the
  // buckets can no longer reach it.
  std::unique_ptr<DistributedStorage> storage_;
  IdentifierSet whitelist_;
  IdentifierSet blacklist_;
  const Clock& clock_;
  // Counted on the owning thread: plain fields.
  uint64_t totalRequests_ = 0;
  uint64_t allowedRequests_ = 0;
  uint64_t blockedRequests_ = 0;
  uint64_t penalizedRequests_ = 0;
};

namespace admission {

// What admit() is given for keys that exist ahead of time: none is made on a miss.
struct NoMaker {};

// Whether a maker can say, for a key, that a found key needs nothing of it
// (`decidesInOnePass(key)`), so that a held key takes the home's one-pass
// decision.
template <typename Maker, typename = void>
struct DecidesInOnePass : std::false_type {};
template <typename Maker>
struct DecidesInOnePass<Maker, std::void_t<decltype(std::declval<Maker&>().decidesInOnePass(std::string_view()))>>
    : std::true_type {};

// The ceiling, tokens and times of a found bucket, as a query reports them.
struct Snapshot {
  int64_t ceiling = 0;
  int64_t tokens = 0;
  int64_t lastRefillMs = 0;
  int64_t blockedUntilMs = 0;
};

// Passes a refill on to a shared count: a new window sets it to the ceiling,
// a continuous refill adds what it earned. A failing store misses the change;
// the bucket's refill stands.
template <typename Refill>
void mirror(DistributedStorage& store, const std::string& key, const Refill& refill) noexcept {
  try {
    if (refill.windowOpened) {
      store.reset(key, refill.ceiling);
    } else if (refill.added >= 1) {
      store.release(key, refill.added);
    }
  } catch (...) {
    // the shared count misses this change; the local refill stands
  }
}

// A key with a shared count: refill (mirrored), ask the store for a token,
// then take locally; a local refusal gives back the store's token, if the
// store took one or may have (never a token it was not asked for in vain).
struct SharedCount {
  DistributedStorage& store;
  const std::string& key;

  template <typename Home>
  Outcome take(Home& home, const typename Home::Ref& ref, const token_bucket::Settings& settings,
               int64_t now, int64_t cost, int64_t* penaltyPoints) const noexcept {
    typename Home::Refill refill;
    if (!home.refill(ref, settings, now, &refill)) return Outcome::kMissing;
    mirror(store, key, refill);
    bool granted = true;
    bool mayHoldToken = true;
    try {
      granted = store.tryAcquire(key, home.ceiling(ref, settings));
    } catch (const StoreAnswerLost&) {
      // the store may have taken it: the local bucket decides alone
    } catch (...) {
      mayHoldToken = false;  // the store took nothing: the local bucket decides alone
    }
    if (!granted) return Outcome::kRefused;
    const auto taken = home.take(ref, cost);
    using Take = decltype(taken);
    *penaltyPoints = home.penaltyPoints(ref);
    if (taken == Take::kTaken) return Outcome::kTaken;
    if (mayHoldToken) {
      try {
        store.release(key, 1);  // the shared token taken, or perhaps taken, above
      } catch (...) {
        // lost to the shared count; the refusal stands
      }
    }
    return taken == Take::kShort ? Outcome::kShort : Outcome::kMissing;
  }
};

// A key whose whole budget the storage holds (a fleet lease): its answer is
// the decision, the local bucket is neither refilled nor spent, and only a
// budget found empty (not one still on its way) starts a block.
struct HeldBudget {
  DistributedStorage& store;
  const std::string& key;

  template <typename Home>
  Outcome take(Home& home, const typename Home::Ref& ref, const token_bucket::Settings& settings,
               int64_t now, int64_t cost, int64_t* penaltyPoints) const noexcept {
    DistributedStorage::Spend answer;
    try {
      answer = store.spend(key, {settings.maxTokens, settings.refillTimeMs, settings.slidingWindow}, now, cost);
    } catch (...) {
      answer = DistributedStorage::Spend::kWaiting;
    }
    *penaltyPoints = home.penaltyPoints(ref);
    if (answer == DistributedStorage::Spend::kAdmitted) return Outcome::kTaken;
    return answer == DistributedStorage::Spend::kExhausted ? Outcome::kShort : Outcome::kRefused;
  }
};

}  // namespace admission

// The limiter over the buckets of `Home`. A home provides, beside what
// admission::settle asks of it:
//   Ref, Refill {windowOpened, added, ceiling}, Found {Ref ref; ...}
//   step()                                 upkeep before each decision
//   prefetch(key) -> hash                  the key's bucket on its way into the cache
//   find(key, hash, withDistributedKey, &found), find(key, withDistributedKey, &found)
//   settingsOf(found), blockedUntilOf(found), distributedKeyOf(found) (empty: none)
//   decide(key, hash, now, cost, &points)  settle() with LocalOnly, lookup included
//   snapshot(found, &snapshot)             false when the limiter went away
//   ceiling(ref, settings)                 the ceiling in force
//   penaltyPoints(ref), addPenaltyPoints(ref, points), removePenaltyPoints(ref, points)
//   create(key, settings, distributedKey, clock), remove(key)
//   tokens(key), currentLimit(key), lastUsedMs(key), memoryBytes()
// A new home reuses every rule by being one more Admission<Home>.
template <typename Home>
class Admission : public Limiter {
 public:
  void createLimiter(std::string_view key, int64_t maxTokens, int64_t refillTimeMs, bool slidingWindow,
                     int64_t blockDurationMs, int64_t maxPenalty, std::string_view distributedKey) final {
    home_.create(key, checkedSettings(key, maxTokens, refillTimeMs, slidingWindow, blockDurationMs, maxPenalty),
                 distributedKey, clock_);
  }
  void removeLimiter(std::string_view key) final { home_.remove(key); }

  bool tryRequest(std::string_view key, std::string_view identifier) noexcept final {
    // A cost of 1 never throws; this overload is the hot path, so it gets its
    // own inlined copy of the decision.
    try {
      return admit(key, identifier, 1, nullptr);
    } catch (...) {
      return false;  // a copy of a distributed key ran out of memory
    }
  }
  bool tryRequest(std::string_view key, std::string_view identifier, int64_t cost) final {
    return admit(key, identifier, cost, nullptr);
  }
  Decision tryRequestWithInfo(std::string_view key, std::string_view identifier, int64_t cost) final {
    Decision d;
    d.allowed = admit(key, identifier, cost, &d.info);
    return d;
  }

  int64_t getTokens(std::string_view key) const noexcept final {
    if (storage_ != nullptr && storage_->holdsBudget()) {
      // A key whose budget the storage holds has the tokens of its lease on hand.
      typename Home::Found f;
      try {
        if (home_.find(key, true, &f) && holdsBudgetOf(f)) {
          DistributedStorage::BudgetView view;
          return storage_->viewBudget(home_.distributedKeyOf(f), clock_.nowMs(), &view) ? view.tokensOnHand : 0;
        }
      } catch (...) {
        return -1;  // a copy of a distributed key ran out of memory
      }
    }
    return home_.tokens(key);
  }
  int64_t getCurrentLimit(std::string_view key) const noexcept final { return home_.currentLimit(key); }
  RateLimitInfo getRateLimitInfo(std::string_view key) noexcept final;
  int64_t lastUsedMs(std::string_view key) const noexcept final { return home_.lastUsedMs(key); }

  void addPenalty(std::string_view key, int64_t points) final {
    typename Home::Found f;
    if (!home_.find(key, false, &f) || home_.settingsOf(f).maxPenalty <= 0) return;
    home_.addPenaltyPoints(f.ref, points);
  }
  void removePenalty(std::string_view key, int64_t points) noexcept final {
    typename Home::Found f;
    if (!home_.find(key, false, &f) || home_.settingsOf(f).maxPenalty <= 0) return;
    home_.removePenaltyPoints(f.ref, points);
  }

  uint64_t memoryBytes() const noexcept final { return sizeof(*this) + home_.memoryBytes() + listBytes(); }

 protected:
  template <typename... HomeArgs>
  Admission(std::unique_ptr<DistributedStorage> storage, const Clock& clock, HomeArgs&&... homeArgs)
      : Limiter(std::move(storage), clock), home_(std::forward<HomeArgs>(homeArgs)...) {}

  // Brings a found bucket up to `now`, mirrored into its shared count; false
  // when it went away meanwhile.
  bool refillAndMirror(const typename Home::Found& f, int64_t now) noexcept {
    typename Home::Refill refill;
    if (!home_.refill(f.ref, home_.settingsOf(f), now, &refill)) return false;
    const std::string& shared = home_.distributedKeyOf(f);
    if (storage_ != nullptr && !shared.empty()) admission::mirror(*storage_, shared, refill);
    return true;
  }

  Home home_;

  // With a `maker` (a policy), a key missing from the home is made on first
  // use: `maker->findOrMake(key, now, found, &f)` makes it on a miss, and may
  // update a found one before it is decided; `maker->answered(f, settings,
  // blockedUntil, outcome, now, info)` applies its refusal rule once the
  // decision has settled, before the decision is described.
  template <typename Maker = admission::NoMaker>
  bool admit(std::string_view key, std::string_view identifier, int64_t cost, RateLimitInfo* info,
             Maker* maker = nullptr);

 private:
  void describe(const typename Home::Found& f, int64_t now, int64_t cost, bool allowed, bool sharedRefused,
                RateLimitInfo& info) const noexcept;
  // A key whose budget the storage holds reports that budget, as the store
  // last told it, plus the tokens on hand, not its local bucket.
  bool holdsBudgetOf(const typename Home::Found& f) const noexcept {
    return storage_ != nullptr && storage_->holdsBudget() && !home_.distributedKeyOf(f).empty();
  }
  void describeBudget(const typename Home::Found& f, int64_t now, bool refused, RateLimitInfo& info) const noexcept;
};

template <typename Home>
void Admission<Home>::describeBudget(const typename Home::Found& f, int64_t now, bool refused,
                                     RateLimitInfo& info) const noexcept {
  const token_bucket::Settings& settings = home_.settingsOf(f);
  DistributedStorage::BudgetView view;
  const bool known = storage_->viewBudget(home_.distributedKeyOf(f), now, &view);
  info.limit = settings.maxTokens;
  info.reset = known && view.storeResetAtMs > now
                   ? view.storeResetAtMs
                   : token_bucket::saturate(token_bucket::Wide(now) + settings.refillTimeMs);
  if (info.blocked) return;
  const int64_t remaining = known && view.storeRemaining >= 0 ? view.storeRemaining : settings.maxTokens;
  info.remaining = token_bucket::saturate(token_bucket::Wide(remaining) + (known ? view.tokensOnHand : 0));
  if (!refused) return;
  // Until the fleet's next token or window when the store said it is empty,
  // else a second, the lease being on its way.
  const int64_t wait = known && view.retryAtMs > now ? view.retryAtMs - now : 1000;
  info.retryAfter = token_bucket::secondsRoundedUp(wait);
}

template <typename Home>
void Admission<Home>::describe(const typename Home::Found& f, int64_t now, int64_t cost, bool allowed,
                               bool sharedRefused, RateLimitInfo& info) const noexcept {
  const token_bucket::Settings& settings = home_.settingsOf(f);
  admission::Snapshot s;
  home_.snapshot(f, &s);
  info.limit = s.ceiling;
  info.blocked = s.blockedUntilMs > now;
  info.remaining = info.blocked || s.tokens < 0 ? 0 : s.tokens;
  info.reset = token_bucket::saturate(token_bucket::Wide(s.lastRefillMs) + settings.refillTimeMs);
  info.retryAfter = 0;
  if (allowed) return;
  // A shared count that refused says nothing of when it will have a token:
  // wait as if the local bucket were empty.
  const token_bucket::State state{sharedRefused ? 0 : s.tokens, s.lastRefillMs, s.blockedUntilMs};
  const int64_t wait = token_bucket::msUntilAdmitted(settings, s.ceiling, state, cost, now);
  if (wait != token_bucket::kNever) info.retryAfter = token_bucket::secondsRoundedUp(wait);
}

// Inlined into each caller, so that the hot overload (cost 1, no info) loses
// the branches and the call it does not need.
template <typename Home>
template <typename Maker>
[[gnu::always_inline]] inline bool Admission<Home>::admit(std::string_view key, std::string_view identifier,
                                                          int64_t cost, RateLimitInfo* info, Maker* maker) {
  constexpr bool kMakes = !std::is_same_v<Maker, admission::NoMaker>;
  using admission::Outcome;
  home_.step();
  if (cost > 1 && storage_ != nullptr && !storage_->holdsBudget()) {
    typename Home::Found f;
    if (home_.find(key, true, &f) && !home_.distributedKeyOf(f).empty()) {
      throw std::invalid_argument(kSharedCostMessage);
    }
  }
  ++totalRequests_;
  if (!identifier.empty() && hasListedIdentifiers()) {
    const bool denied = blacklist_.contains(identifier);
    if (denied || whitelist_.contains(identifier)) {
      ++(denied ? blockedRequests_ : allowedRequests_);
      typename Home::Found f;
      if (info != nullptr && home_.find(key, false, &f)) describe(f, clock_.exactNowMs(), cost, true, false, *info);
      return !denied;
    }
  }

  // The bucket's cache miss and the clock's counter read, both slow, overlap:
  // the load starts before the clock is read. Callers compare a reported
  // "reset" with their own monotonic reading, so a call that reports one
  // takes the exact time.
  const uint64_t hash = home_.prefetch(key);
  const int64_t now = info != nullptr ? clock_.exactNowMs() : clock_.nowMs();
  int64_t points = 0;
  Outcome outcome;
  bool decided = false;
  if constexpr (kMakes && admission::DecidesInOnePass<Maker>::value) {
    // A maker with nothing to do on a found key (no decay, no refusal rule)
    // lets a held key be decided as a created limiter is: only a miss goes
    // the making way.
    if (storage_ == nullptr && info == nullptr && maker->decidesInOnePass(key)) {
      outcome = home_.decide(key, hash, now, cost, &points);
      decided = outcome != Outcome::kMissing;
    }
  }
  if (storage_ == nullptr && info == nullptr && !kMakes) {
    outcome = home_.decide(key, hash, now, cost, &points);
  } else if (!decided) {
    // A key made on first use in a table that other processes share may be
    // dropped by one of them between its making and the decision: it is
    // then made again.
    for (int attempt = 0;; ++attempt) {
      typename Home::Found f;
      bool found = home_.find(key, hash, storage_ != nullptr, &f);
      if constexpr (kMakes) found = maker->findOrMake(key, now, found, &f);
      if (!found) {
        outcome = Outcome::kMissing;
      } else {
        const token_bucket::Settings& settings = home_.settingsOf(f);
        const int64_t blockedUntil = home_.blockedUntilOf(f);
        const std::string& shared = home_.distributedKeyOf(f);
        const bool held = !shared.empty() && storage_ != nullptr && storage_->holdsBudget();
        if (shared.empty() || storage_ == nullptr) {
          outcome = admission::settle(home_, f.ref, settings, blockedUntil, now, cost, &points, admission::LocalOnly{});
        } else if (held) {
          outcome = admission::settle(home_, f.ref, settings, blockedUntil, now, cost, &points,
                                      admission::HeldBudget{*storage_, shared});
        } else {
          outcome = admission::settle(home_, f.ref, settings, blockedUntil, now, cost, &points,
                                      admission::SharedCount{*storage_, shared});
        }
        if constexpr (kMakes) maker->answered(f, settings, blockedUntil, outcome, now, info);
        if (info != nullptr && outcome != Outcome::kMissing) {
          describe(f, now, cost, outcome == Outcome::kTaken,
                   outcome == Outcome::kRefused || (held && outcome == Outcome::kShort), *info);
          if (held) describeBudget(f, now, outcome != Outcome::kTaken, *info);
        }
      }
      if (!kMakes || outcome != Outcome::kMissing || attempt == 3) break;
    }
  }
  if (outcome == Outcome::kTaken) {
    ++allowedRequests_;
    if (points > 0) ++penalizedRequests_;
    return true;
  }
  ++blockedRequests_;
  return false;
}

template <typename Home>
Limiter::RateLimitInfo Admission<Home>::getRateLimitInfo(std::string_view key) noexcept {
  RateLimitInfo info;
  try {
    typename Home::Found f;
    if (!home_.find(key, storage_ != nullptr, &f)) return info;
    // Callers compare "reset" with their own CLOCK_MONOTONIC reading: take the
    // time from that clock itself, not from the cheaper one that lags it.
    const int64_t now = clock_.exactNowMs();
    admission::Snapshot s;
    if (!refillAndMirror(f, now) || !home_.snapshot(f, &s)) return info;
    info.limit = s.ceiling;
    info.blocked = s.blockedUntilMs > now;
    if (info.blocked) {
      info.retryAfter = token_bucket::saturate((token_bucket::Wide(s.blockedUntilMs) - now) / 1000);
    } else {
      info.remaining = s.tokens > 0 ? s.tokens : 0;
    }
    info.reset = token_bucket::saturate(token_bucket::Wide(s.lastRefillMs) + home_.settingsOf(f).refillTimeMs);
    if (holdsBudgetOf(f)) describeBudget(f, now, false, info);
  } catch (...) {
    info = RateLimitInfo();  // a copy of a distributed key ran out of memory
  }
  return info;
}

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_ADMISSION_H
