#include "core/rate_limiter.h"

#include "core/policy.h"

#include <stdexcept>
#include <utility>

namespace ratewarden {
namespace {

using token_bucket::saturate;
using token_bucket::Wide;

uint64_t checkedBucketCount(uint64_t bucketCount) {
  if (bucketCount < RateLimiter::kMinBucketCount) {
    throw std::invalid_argument("bucketCount must be at least 1024");
  }
  return bucketCount;
}

inline bool sameSettings(const token_bucket::Settings& a, const token_bucket::Settings& b) noexcept {
  return a.maxTokens == b.maxTokens && a.refillTimeMs == b.refillTimeMs &&
         a.blockDurationMs == b.blockDurationMs && a.maxPenalty == b.maxPenalty &&
         a.slidingWindow == b.slidingWindow;
}

inline size_t recentIndexOf(const token_bucket::Settings& s, size_t slots) noexcept {
  uint64_t h = static_cast<uint64_t>(s.maxTokens) * 0x9e3779b97f4a7c15ull;
  h ^= static_cast<uint64_t>(s.refillTimeMs) * 0xc2b2ae3d27d4eb4full;
  h ^= static_cast<uint64_t>(s.blockDurationMs) * 0x165667b19e3779f9ull;
  h ^= static_cast<uint64_t>(s.maxPenalty) * 0x27d4eb2f165667c5ull;
  h ^= s.slidingWindow ? 0x85ebca77c2b2ae63ull : 0;
  return static_cast<size_t>((h ^ (h >> 29)) % slots);
}

}  // namespace

RateLimiter::RateLimiter(uint64_t bucketCount, std::unique_ptr<DistributedStorage> storage,
                         const Clock& clock)
    : storage_(std::move(storage)), table_(checkedBucketCount(bucketCount)), clock_(clock) {}

RateLimiter::~RateLimiter() = default;

uint32_t RateLimiter::acquireSettings(const token_bucket::Settings& s) {
  uint32_t& recent = recentSettings_[recentIndexOf(s, kRecentSettings)];
  if (settings_.holds(recent) && sameSettings(settings_[recent].settings, s)) {
    ++settings_[recent].users;
    return recent;
  }
  recent = settings_.add(SettingsRecord{s, 1});
  return recent;
}

void RateLimiter::releaseSettings(uint32_t id) noexcept {
  if (id == 0) return;
  if (--settings_[id].users == 0) settings_.remove(id);
}

void RateLimiter::releaseRecords(const Slot& s) noexcept {
  releaseSettings(s.settings);
  if (s.extra != 0) extras_.remove(s.extra);
}

token_bucket::Settings RateLimiter::checkedSettings(std::string_view key, int64_t maxTokens,
                                                    int64_t refillTimeMs, bool slidingWindow,
                                                    int64_t blockDurationMs, int64_t maxPenalty) {
  if (key.empty()) throw std::invalid_argument("Key cannot be empty");
  if (maxTokens < 0) throw std::invalid_argument("maxTokens cannot be negative");
  if (refillTimeMs < 1) throw std::invalid_argument("refillTimeMs must be positive");
  if (blockDurationMs < 0) throw std::invalid_argument("blockDurationMs cannot be negative");
  token_bucket::Settings settings;
  settings.maxTokens = maxTokens;
  settings.refillTimeMs = refillTimeMs;
  settings.blockDurationMs = blockDurationMs;
  settings.maxPenalty = maxPenalty;
  settings.slidingWindow = slidingWindow;
  return settings;
}

void RateLimiter::createLimiter(std::string_view key, int64_t maxTokens, int64_t refillTimeMs,
                                bool slidingWindow, int64_t blockDurationMs, int64_t maxPenalty,
                                std::string_view distributedKey) {
  const token_bucket::Settings settings =
      checkedSettings(key, maxTokens, refillTimeMs, slidingWindow, blockDurationMs, maxPenalty);
  if (Policies::isPolicyKey(key)) throw std::invalid_argument(Policies::kReservedKeyMessage);

  // The clock is read while the key's slot loads.
  const uint64_t hash = table_.hashOf(key);
  table_.prefetch(hash);
  const int64_t now = clock_.nowMs();

  // Everything that can fail comes before the slot is touched, so that a
  // failure leaves the table as it was.
  const uint32_t settingsId = acquireSettings(settings);
  uint32_t extraId = 0;
  try {
    if (!distributedKey.empty()) {
      extraId = extras_.add(ExtraRecord{std::string(distributedKey), 0});
    }
    bool inserted = false;
    Slot* s = table_.insert(key, hash, inserted);
    if (!inserted) releaseRecords(*s);
    s->settings = settingsId;
    s->extra = extraId;
    s->flags = static_cast<uint8_t>((slidingWindow ? kSliding : 0) | (extraId != 0 ? kShared : 0));
    s->tokens = maxTokens;
    s->lastRefillMs = now;
    s->blockedUntilMs = 0;
  } catch (...) {
    if (extraId != 0) extras_.remove(extraId);
    releaseSettings(settingsId);
    throw;
  }
}

void RateLimiter::removeLimiter(std::string_view key) noexcept {
  Slot* s = table_.find(key);
  if (s == nullptr) return;
  releaseRecords(*s);
  table_.remove(s);
}

std::optional<RateLimiter::Entry> RateLimiter::findEntry(std::string_view key) const {
  const Slot* s = table_.find(key);
  if (s == nullptr) return std::nullopt;
  const token_bucket::Settings& set = settingsOf(*s);
  Entry e;
  e.tokens = s->tokens;
  e.lastRefillMs = s->lastRefillMs;
  e.blockedUntilMs = s->blockedUntilMs;
  e.currentLimit = ceilingOf(*s);
  e.penaltyPoints = penaltyPointsOf(*s);
  e.slidingWindow = (s->flags & kSliding) != 0;
  e.maxTokens = set.maxTokens;
  e.refillTimeMs = set.refillTimeMs;
  e.blockDurationMs = set.blockDurationMs;
  e.maxPenalty = set.maxPenalty;
  e.key = std::string(s->key());
  if ((s->flags & kShared) != 0) e.distributedKey = distributedKeyOf(*s);
  return e;
}

void RateLimiter::refillTokens(std::string_view key) noexcept {
  Slot* s = table_.find(key);
  if (s != nullptr) refillAt(*s, clock_.nowMs());
}

void RateLimiter::refillDue(Slot& s, int64_t now) noexcept {
  const token_bucket::Settings& set = settingsOf(s);
  const int64_t ceiling = ceilingOf(s);
  const token_bucket::Refill r = token_bucket::refill(set, ceiling, s.tokens, s.lastRefillMs, now);
  s.tokens = r.tokens;
  s.lastRefillMs = r.lastRefillMs;
  if (!hasSharedCount(s) || (!r.windowStarted && r.earned == 0)) return;
  try {
    if (r.windowStarted) {
      storage_->reset(distributedKeyOf(s), ceiling);
    } else {
      storage_->release(distributedKeyOf(s), r.earned);
    }
  } catch (...) {
    // the shared count misses this change; the local refill stands
  }
}

bool RateLimiter::tryRequest(std::string_view key, std::string_view identifier) noexcept {
  // A cost of 1 never throws; this overload is the hot path, so it gets its
  // own inlined copy of the decision.
  try {
    return admit(key, identifier, 1, nullptr);
  } catch (...) {
    return false;
  }
}

bool RateLimiter::tryRequest(std::string_view key, std::string_view identifier, int64_t cost) {
  return admit(key, identifier, cost, nullptr);
}

RateLimiter::Decision RateLimiter::tryRequestWithInfo(std::string_view key,
                                                      std::string_view identifier, int64_t cost) {
  Decision d;
  d.allowed = admit(key, identifier, cost, &d.info);
  return d;
}

void RateLimiter::describe(const Slot& s, int64_t now, int64_t cost, bool allowed,
                           bool sharedRefused, RateLimitInfo& info) const noexcept {
  const token_bucket::Settings& set = settingsOf(s);
  const int64_t ceiling = ceilingOf(s);
  info.limit = ceiling;
  info.blocked = s.blockedUntilMs > now;
  info.remaining = info.blocked || s.tokens < 0 ? 0 : s.tokens;
  info.reset = saturate(Wide(s.lastRefillMs) + set.refillTimeMs);
  info.retryAfter = 0;
  if (allowed) return;
  // A shared count that refused says nothing of when it will have a token:
  // wait as if the local bucket were empty.
  const token_bucket::State state{sharedRefused ? 0 : s.tokens, s.lastRefillMs, s.blockedUntilMs};
  const int64_t wait = token_bucket::msUntilAdmitted(set, ceiling, state, cost, now);
  if (wait != token_bucket::kNever) info.retryAfter = token_bucket::secondsRoundedUp(wait);
}

// Inlined into each caller, so that the hot overload (cost 1, no info) loses
// the branches and the call it does not need.
[[gnu::always_inline]] inline bool RateLimiter::admit(std::string_view key, std::string_view identifier, int64_t cost,
                               RateLimitInfo* info, Policies* policies) {
  table_.step();
  if (cost > 1 && storage_ != nullptr && !storage_->holdsBudget()) {
    const Slot* s = table_.find(key);
    if (s != nullptr && hasSharedCount(*s)) throw std::invalid_argument(kSharedCostMessage);
  }
  ++totalRequests_;
  if (!identifier.empty() && hasListedIdentifiers()) {
    const bool denied = blacklist_.contains(identifier);
    if (denied || whitelist_.contains(identifier)) {
      ++(denied ? blockedRequests_ : allowedRequests_);
      if (info != nullptr) {
        if (const Slot* s = table_.find(key)) describe(*s, clock_.exactNowMs(), cost, true, false, *info);
      }
      return !denied;
    }
  }

  // The slot's cache miss and the clock's counter read, both slow, overlap:
  // the load starts before the clock is read. Callers compare a reported
  // "reset" with their own monotonic reading, so a call that reports one
  // takes the exact time.
  const uint64_t hash = table_.hashOf(key);
  table_.prefetch(hash);
  const int64_t now = info != nullptr ? clock_.exactNowMs() : clock_.nowMs();
  Slot* s = table_.find(key, hash);
  if (policies != nullptr) {
    if (s == nullptr) {
      s = policies->make(key, now);
    } else if ((s->flags & kPenalised) != 0) {
      policies->decay(*s, now);
    }
  }
  if (s == nullptr) {
    ++blockedRequests_;
    return false;
  }
  if (s->blockedUntilMs > now) {
    ++blockedRequests_;
    if (info != nullptr) describe(*s, now, cost, false, false, *info);
    return false;
  }
  const bool shared = hasSharedCount(*s);
  if (shared && storage_->holdsBudget()) {
    const bool allowed = spendFromStorage(*s, now, cost);
    if (info != nullptr) describe(*s, now, cost, allowed, !allowed, *info);
    return allowed;
  }
  refillAt(*s, now);

  if (shared) {
    bool granted = true;
    try {
      granted = storage_->tryAcquire(distributedKeyOf(*s), ceilingOf(*s));
    } catch (...) {
      // the store cannot answer: the local bucket decides alone
    }
    if (!granted) {
      ++blockedRequests_;
      if (info != nullptr) describe(*s, now, cost, false, true, *info);
      return false;
    }
  }

  if (s->tokens >= cost) {
    s->tokens -= cost;
    ++allowedRequests_;
    if ((s->flags & kPenalised) != 0) ++penalizedRequests_;
    if (info != nullptr) describe(*s, now, cost, true, false, *info);
    return true;
  }

  if (shared) {
    try {
      storage_->release(distributedKeyOf(*s), 1);  // the shared token asked for above
    } catch (...) {
      // lost to the shared count; the refusal stands
    }
  }
  const int64_t blockMs = settingsOf(*s).blockDurationMs;
  if (blockMs > 0) s->blockedUntilMs = saturate(Wide(now) + blockMs);
  ++blockedRequests_;
  if (info != nullptr) describe(*s, now, cost, false, false, *info);
  return false;
}

bool RateLimiter::admitMaking(Policies& policies, std::string_view key, std::string_view identifier,
                              int64_t cost, RateLimitInfo* info) {
  if (info == nullptr) return admit(key, identifier, cost, nullptr, &policies);
  return admit(key, identifier, cost, info, &policies);
}

// A key whose budget the storage holds: its answer is the decision, and only
// a budget found empty (not one still on its way) starts a block.
bool RateLimiter::spendFromStorage(Slot& s, int64_t now, int64_t cost) noexcept {
  const token_bucket::Settings& set = settingsOf(s);
  DistributedStorage::Spend answer;
  try {
    answer = storage_->spend(distributedKeyOf(s), {set.maxTokens, set.refillTimeMs, set.slidingWindow},
                             now, cost);
  } catch (...) {
    answer = DistributedStorage::Spend::kWaiting;
  }
  if (answer == DistributedStorage::Spend::kAdmitted) {
    ++allowedRequests_;
    if ((s.flags & kPenalised) != 0) ++penalizedRequests_;
    return true;
  }
  if (answer == DistributedStorage::Spend::kExhausted && set.blockDurationMs > 0) {
    s.blockedUntilMs = saturate(Wide(now) + set.blockDurationMs);
  }
  ++blockedRequests_;
  return false;
}

int64_t RateLimiter::getTokens(std::string_view key) const noexcept {
  const Slot* s = table_.find(key);
  return s != nullptr ? s->tokens : -1;
}

int64_t RateLimiter::getCurrentLimit(std::string_view key) const noexcept {
  const Slot* s = table_.find(key);
  return s != nullptr ? ceilingOf(*s) : -1;
}

RateLimiter::RateLimitInfo RateLimiter::getRateLimitInfo(std::string_view key) noexcept {
  RateLimitInfo info;
  Slot* s = table_.find(key);
  if (s == nullptr) return info;
  // Callers compare "reset" with their own CLOCK_MONOTONIC reading: take the
  // time from that clock itself, not from the cheaper one that lags it.
  const int64_t now = clock_.exactNowMs();
  refillAt(*s, now);
  info.limit = ceilingOf(*s);
  info.blocked = s->blockedUntilMs > now;
  if (info.blocked) {
    info.remaining = 0;
    info.retryAfter = saturate((Wide(s->blockedUntilMs) - now) / 1000);
  } else {
    info.remaining = s->tokens > 0 ? s->tokens : 0;
  }
  info.reset = saturate(Wide(s->lastRefillMs) + settingsOf(*s).refillTimeMs);
  return info;
}

void RateLimiter::setPenaltyPoints(Slot& s, int64_t points) {
  if (s.extra == 0) {
    if (points == 0) return;
    s.extra = extras_.add(ExtraRecord{});
  }
  extras_[s.extra].penaltyPoints = points;
  s.flags = static_cast<uint8_t>((s.flags & ~kPenalised) | (points > 0 ? kPenalised : 0));
}

void RateLimiter::addPenalty(std::string_view key, int64_t points) {
  Slot* s = table_.find(key);
  if (s == nullptr || settingsOf(*s).maxPenalty <= 0) return;
  // Saturating: a wrapped sum would turn a huge penalty into none at all.
  setPenaltyPoints(*s, saturate(Wide(penaltyPointsOf(*s)) + points));
}

void RateLimiter::removePenalty(std::string_view key, int64_t points) noexcept {
  Slot* s = table_.find(key);
  if (s == nullptr || settingsOf(*s).maxPenalty <= 0) return;
  const int64_t current = penaltyPointsOf(*s);
  if (current <= 0) return;
  const Wide left = Wide(current) - points;
  // The key has a record already (its points are above 0): nothing allocates.
  setPenaltyPoints(*s, left < 0 ? 0 : saturate(left));
}

RateLimiter::Stats RateLimiter::statsOf(uint64_t total, uint64_t allowed, uint64_t blocked,
                                        uint64_t penalized) noexcept {
  Stats s;
  s.totalRequests = total;
  s.allowedRequests = allowed;
  s.blockedRequests = blocked;
  s.penalizedRequests = penalized;
  if (s.totalRequests != 0) {
    const double total = static_cast<double>(s.totalRequests);
    s.allowRate = static_cast<double>(s.allowedRequests) / total;
    s.blockRate = static_cast<double>(s.blockedRequests) / total;
    s.penaltyRate = static_cast<double>(s.penalizedRequests) / total;
  }
  return s;
}

RateLimiter::Stats RateLimiter::getStats() const noexcept {
  return statsOf(totalRequests_, allowedRequests_, blockedRequests_, penalizedRequests_);
}

void RateLimiter::resetStats() noexcept {
  totalRequests_ = 0;
  allowedRequests_ = 0;
  blockedRequests_ = 0;
  penalizedRequests_ = 0;
}

uint64_t RateLimiter::memoryBytes() const noexcept {
  return sizeof(*this) + table_.memoryBytes() + settings_.memoryBytes() + extras_.memoryBytes() +
         whitelist_.memoryBytes() + blacklist_.memoryBytes();
}

}  // namespace ratewarden
