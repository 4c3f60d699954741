#include "core/host_limiter.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/token_bucket.h"

namespace ratewarden {
namespace {

using token_bucket::saturate;
using token_bucket::Wide;

}  // namespace

HostLimiter::HostLimiter(std::unique_ptr<HostTable> table, std::unique_ptr<DistributedStorage> storage,
                         const Clock& clock)
    : table_(std::move(table)), storage_(std::move(storage)), clock_(clock) {}

void HostLimiter::createLimiter(std::string_view key, int64_t maxTokens, int64_t refillTimeMs,
                                bool slidingWindow, int64_t blockDurationMs, int64_t maxPenalty,
                                std::string_view distributedKey) {
  const HostTable::Settings settings = RateLimiter::checkedSettings(
      key, maxTokens, refillTimeMs, slidingWindow, blockDurationMs, maxPenalty);
  table_->create(key, settings, distributedKey, clock_.nowMs());
}

void HostLimiter::removeLimiter(std::string_view key) { table_->remove(key); }

void HostLimiter::mirrorRefill(const std::string& distributedKey, const HostTable::Refill& refill) noexcept {
  try {
    if (refill.windowOpened) {
      storage_->reset(distributedKey, refill.ceiling);
    } else if (refill.added >= 1) {
      storage_->release(distributedKey, refill.added);
    }
  } catch (...) {
    // the shared count misses this refill; the host's bucket stands
  }
}

bool HostLimiter::tryRequest(std::string_view key, std::string_view identifier) noexcept {
  if (tableDecides(identifier)) return decide(key, 1);
  try {
    return admit(key, identifier, 1, nullptr);
  } catch (...) {
    return false;  // a copy of a distributed key ran out of memory
  }
}

bool HostLimiter::tryRequest(std::string_view key, std::string_view identifier, int64_t cost) {
  if (tableDecides(identifier)) return decide(key, cost);
  return admit(key, identifier, cost, nullptr);
}

bool HostLimiter::decide(std::string_view key, int64_t cost) noexcept {
  const uint64_t hash = table_->prefetch(key);
  const int64_t now = clock_.nowMs();
  ++totalRequests_;
  int64_t points = 0;
  if (table_->decide(key, hash, now, cost, &points) == HostTable::Decided::kTaken) {
    ++allowedRequests_;
    if (points > 0) ++penalizedRequests_;
    return true;
  }
  ++blockedRequests_;
  return false;
}

RateLimiter::Decision HostLimiter::tryRequestWithInfo(std::string_view key, std::string_view identifier,
                                                      int64_t cost) {
  RateLimiter::Decision d;
  d.allowed = admit(key, identifier, cost, &d.info);
  return d;
}

void HostLimiter::describe(const HostTable::Ref& ref, const HostTable::Settings& settings, int64_t now,
                           int64_t cost, bool allowed, bool sharedRefused,
                           RateLimiter::RateLimitInfo* info) const noexcept {
  if (info == nullptr) return;
  const int64_t ceiling =
      token_bucket::effectiveLimit(settings.maxTokens, table_->penaltyPoints(ref), settings.maxPenalty);
  const int64_t tokens = table_->tokens(ref);
  const int64_t last = table_->lastRefillMs(ref);
  const int64_t blockedUntil = table_->blockedUntilMs(ref);
  info->limit = ceiling;
  info->blocked = blockedUntil > now;
  info->remaining = info->blocked || tokens < 0 ? 0 : tokens;
  info->reset = saturate(Wide(last) + settings.refillTimeMs);
  info->retryAfter = 0;
  if (allowed) return;
  token_bucket::State state{sharedRefused ? 0 : tokens, last, blockedUntil};
  const int64_t wait = token_bucket::msUntilAdmitted(settings, ceiling, state, cost, now);
  if (wait != token_bucket::kNever) info->retryAfter = token_bucket::secondsRoundedUp(wait);
}

bool HostLimiter::admit(std::string_view key, std::string_view identifier, int64_t cost,
                        RateLimiter::RateLimitInfo* info) {
  HostTable::Ref ref;
  HostTable::Settings settings;
  std::string distributedKey;
  int64_t blockedUntil = 0;
  const bool found = table_->find(key, &ref) &&
                     table_->read(ref, &settings, storage_ ? &distributedKey : nullptr, &blockedUntil);
  const bool shared = found && hasSharedCount(distributedKey);
  if (cost > 1 && shared) throw std::invalid_argument(RateLimiter::kSharedCostMessage);
  ++totalRequests_;
  if (!identifier.empty()) {
    const bool denied = blacklist_.contains(identifier);
    if (denied || whitelist_.contains(identifier)) {
      ++(denied ? blockedRequests_ : allowedRequests_);
      if (found) describe(ref, settings, clock_.exactNowMs(), cost, true, false, info);
      return !denied;
    }
  }
  if (!found) {
    ++blockedRequests_;
    return false;
  }
  // Callers compare a reported "reset" with their own reading of the
  // monotonic clock, so a call that reports one takes the exact time.
  const int64_t now = info != nullptr ? clock_.exactNowMs() : clock_.nowMs();
  table_->touch(ref, now);
  if (blockedUntil > now) {
    ++blockedRequests_;
    describe(ref, settings, now, cost, false, false, info);
    return false;
  }

  HostTable::Refill refill;
  HostTable::Take taken;
  int64_t points = 0;
  if (shared) {
    if (!table_->refill(ref, settings, now, &refill)) {
      ++blockedRequests_;  // removed meanwhile
      return false;
    }
    mirrorRefill(distributedKey, refill);
    bool granted = true;
    try {
      granted = storage_->tryAcquire(distributedKey, table_->currentLimit(ref));
    } catch (...) {
      // the store cannot answer: the host's bucket decides alone
    }
    if (!granted) {
      ++blockedRequests_;
      describe(ref, settings, now, cost, false, true, info);
      return false;
    }
    taken = table_->take(ref, cost);
    if (taken != HostTable::Take::kTaken) {
      try {
        storage_->release(distributedKey, 1);  // the shared token asked for above
      } catch (...) {
        // lost to the shared count; the refusal stands
      }
    }
  } else {
    taken = table_->refillAndTake(ref, settings, now, cost, &points);
  }

  if (taken == HostTable::Take::kTaken) {
    ++allowedRequests_;
    if ((shared ? table_->penaltyPoints(ref) : points) > 0) ++penalizedRequests_;
    describe(ref, settings, now, cost, true, false, info);
    return true;
  }
  if (taken == HostTable::Take::kShort && settings.blockDurationMs > 0) {
    table_->blockUntil(ref, saturate(Wide(now) + settings.blockDurationMs));
  }
  ++blockedRequests_;
  if (taken == HostTable::Take::kShort) describe(ref, settings, now, cost, false, false, info);
  return false;
}

int64_t HostLimiter::getTokens(std::string_view key) const noexcept {
  HostTable::Ref ref;
  return table_->find(key, &ref) ? table_->tokens(ref) : -1;
}

int64_t HostLimiter::getCurrentLimit(std::string_view key) const noexcept {
  HostTable::Ref ref;
  return table_->find(key, &ref) ? table_->currentLimit(ref) : -1;
}

int64_t HostLimiter::lastUsedMs(std::string_view key) const noexcept {
  HostTable::Ref ref;
  return table_->find(key, &ref) ? table_->lastUsedMs(ref) : -1;
}

RateLimiter::RateLimitInfo HostLimiter::getRateLimitInfo(std::string_view key) noexcept {
  RateLimiter::RateLimitInfo info;
  try {
    HostTable::Ref ref;
    HostTable::Settings settings;
    std::string distributedKey;
    if (!table_->find(key, &ref) || !table_->read(ref, &settings, storage_ ? &distributedKey : nullptr)) {
      return info;
    }
    const int64_t now = clock_.exactNowMs();
    HostTable::Refill refill;
    if (!table_->refill(ref, settings, now, &refill)) return info;
    if (hasSharedCount(distributedKey)) mirrorRefill(distributedKey, refill);
    const int64_t points = table_->penaltyPoints(ref);
    const int64_t tokens = table_->tokens(ref);
    const int64_t blockedUntil = table_->blockedUntilMs(ref);
    const int64_t last = table_->lastRefillMs(ref);
    if (points == -1 && tokens == -1) return info;  // removed meanwhile
    info.limit = token_bucket::effectiveLimit(settings.maxTokens, points, settings.maxPenalty);
    info.blocked = blockedUntil > now;
    if (info.blocked) {
      info.retryAfter = saturate((Wide(blockedUntil) - now) / 1000);
    } else {
      info.remaining = tokens > 0 ? tokens : 0;
    }
    info.reset = saturate(Wide(last) + settings.refillTimeMs);
  } catch (...) {
    info = RateLimiter::RateLimitInfo();
  }
  return info;
}

void HostLimiter::addPenalty(std::string_view key, int64_t points) noexcept {
  HostTable::Ref ref;
  HostTable::Settings settings;
  if (!table_->find(key, &ref) || !table_->read(ref, &settings, nullptr) || settings.maxPenalty <= 0) return;
  table_->addPenaltyPoints(ref, points);
}

void HostLimiter::removePenalty(std::string_view key, int64_t points) noexcept {
  HostTable::Ref ref;
  HostTable::Settings settings;
  if (!table_->find(key, &ref) || !table_->read(ref, &settings, nullptr) || settings.maxPenalty <= 0) return;
  if (!table_->removePenaltyPoints(ref, points)) return;
}

void HostLimiter::addToWhitelist(std::string_view identifier) { whitelist_.insert(identifier); }
void HostLimiter::addToBlacklist(std::string_view identifier) { blacklist_.insert(identifier); }
void HostLimiter::removeFromWhitelist(std::string_view identifier) { whitelist_.erase(identifier); }
void HostLimiter::removeFromBlacklist(std::string_view identifier) { blacklist_.erase(identifier); }
bool HostLimiter::isWhitelisted(std::string_view identifier) const noexcept {
  return whitelist_.contains(identifier);
}
bool HostLimiter::isBlacklisted(std::string_view identifier) const noexcept {
  return blacklist_.contains(identifier);
}

RateLimiter::Stats HostLimiter::getStats() const noexcept {
  return RateLimiter::statsOf(totalRequests_, allowedRequests_, blockedRequests_, penalizedRequests_);
}

void HostLimiter::resetStats() noexcept {
  totalRequests_ = 0;
  allowedRequests_ = 0;
  blockedRequests_ = 0;
  penalizedRequests_ = 0;
}

}  // namespace ratewarden
