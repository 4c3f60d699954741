#include "core/host_limiter.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace ratewarden {
namespace {

using Wide = __int128;

int64_t saturate(Wide v) noexcept {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

bool listContains(const std::shared_ptr<const IdentifierSet>& list, std::string_view identifier) noexcept {
  if (!list) return false;
  std::shared_ptr<const IdentifierSet> held = list;
  return held->contains(identifier);
}

void addToList(std::shared_ptr<const IdentifierSet>& list, std::string_view identifier) {
  std::unique_ptr<IdentifierSet> next(list ? list->copyWith(identifier)
                                           : IdentifierSet().copyWith(identifier));
  list = std::shared_ptr<const IdentifierSet>(std::move(next));
}

void removeFromList(std::shared_ptr<const IdentifierSet>& list, std::string_view identifier) {
  if (!list) return;
  std::unique_ptr<IdentifierSet> next(list->copyWithout(identifier));
  list = std::shared_ptr<const IdentifierSet>(std::move(next));
}

}  // namespace

HostLimiter::HostLimiter(std::unique_ptr<HostTable> table, std::unique_ptr<DistributedStorage> storage,
                         const Clock& clock)
    : table_(std::move(table)), storage_(std::move(storage)), clock_(clock) {}

void HostLimiter::createLimiter(std::string_view key, int64_t maxTokens, int64_t refillTimeMs,
                                bool slidingWindow, int64_t blockDurationMs, int64_t maxPenalty,
                                std::string_view distributedKey) {
  if (key.empty()) throw std::invalid_argument("Key cannot be empty");
  if (maxTokens < 0) throw std::invalid_argument("maxTokens cannot be negative");
  if (refillTimeMs < 1) throw std::invalid_argument("refillTimeMs must be positive");
  if (blockDurationMs < 0) throw std::invalid_argument("blockDurationMs cannot be negative");
  HostTable::Settings settings;
  settings.maxTokens = maxTokens;
  settings.refillTimeMs = refillTimeMs;
  settings.slidingWindow = slidingWindow;
  settings.blockDurationMs = blockDurationMs;
  settings.maxPenalty = maxPenalty;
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
  ++totalRequests_;
  if (!identifier.empty()) {
    if (listContains(blacklist_, identifier)) {
      ++blockedRequests_;
      return false;
    }
    if (listContains(whitelist_, identifier)) {
      ++allowedRequests_;
      return true;
    }
  }
  bool admitted = false;
  try {
    admitted = decide(key);
  } catch (...) {
    admitted = false;  // out of memory for a distributed key's copy
  }
  if (admitted) {
    ++allowedRequests_;
  } else {
    ++blockedRequests_;
  }
  return admitted;
}

bool HostLimiter::decide(std::string_view key) {
  HostTable::Ref ref;
  HostTable::Settings settings;
  std::string distributedKey;
  if (!table_->find(key, &ref) || !table_->read(ref, &settings, storage_ ? &distributedKey : nullptr)) {
    return false;
  }
  const int64_t now = clock_.nowMs();
  if (table_->blockedUntilMs(ref) > now) return false;
  table_->touch(ref, now);

  HostTable::Refill refill;
  HostTable::Take taken;
  if (hasSharedCount(distributedKey)) {
    if (!table_->refill(ref, settings, now, &refill)) return false;
    mirrorRefill(distributedKey, refill);
    try {
      if (!storage_->tryAcquire(distributedKey, table_->currentLimit(ref))) return false;
    } catch (...) {
      // the store cannot answer: the host's bucket decides alone
    }
    taken = table_->take(ref, 1);
    if (taken != HostTable::Take::kTaken) {
      try {
        storage_->release(distributedKey, 1);  // the shared token asked for above
      } catch (...) {
        // lost to the shared count; the refusal stands
      }
    }
  } else {
    taken = table_->refillAndTake(ref, settings, now, 1, &refill);
  }

  if (taken == HostTable::Take::kTaken) {
    if (table_->penaltyPoints(ref) > 0) ++penalizedRequests_;
    return true;
  }
  if (taken == HostTable::Take::kShort && settings.blockDurationMs > 0) {
    table_->blockUntil(ref, saturate(Wide(now) + settings.blockDurationMs));
  }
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
    const int64_t now = clock_.nowMs();
    HostTable::Refill refill;
    if (!table_->refill(ref, settings, now, &refill)) return info;
    if (hasSharedCount(distributedKey)) mirrorRefill(distributedKey, refill);
    const int64_t points = table_->penaltyPoints(ref);
    const int64_t tokens = table_->tokens(ref);
    const int64_t blockedUntil = table_->blockedUntilMs(ref);
    const int64_t last = table_->lastRefillMs(ref);
    if (points == -1 && tokens == -1) return info;  // removed meanwhile
    info.limit = RateLimiter::effectiveLimit(settings.maxTokens, points, settings.maxPenalty);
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
  table_->setCurrentLimit(ref, RateLimiter::effectiveLimit(settings.maxTokens, table_->penaltyPoints(ref),
                                                           settings.maxPenalty));
}

void HostLimiter::removePenalty(std::string_view key, int64_t points) noexcept {
  HostTable::Ref ref;
  HostTable::Settings settings;
  if (!table_->find(key, &ref) || !table_->read(ref, &settings, nullptr) || settings.maxPenalty <= 0) return;
  if (!table_->removePenaltyPoints(ref, points)) return;
  table_->setCurrentLimit(ref, RateLimiter::effectiveLimit(settings.maxTokens, table_->penaltyPoints(ref),
                                                           settings.maxPenalty));
}

void HostLimiter::addToWhitelist(std::string_view identifier) { addToList(whitelist_, identifier); }
void HostLimiter::addToBlacklist(std::string_view identifier) { addToList(blacklist_, identifier); }
void HostLimiter::removeFromWhitelist(std::string_view identifier) { removeFromList(whitelist_, identifier); }
void HostLimiter::removeFromBlacklist(std::string_view identifier) { removeFromList(blacklist_, identifier); }
bool HostLimiter::isWhitelisted(std::string_view identifier) const noexcept {
  return listContains(whitelist_, identifier);
}
bool HostLimiter::isBlacklisted(std::string_view identifier) const noexcept {
  return listContains(blacklist_, identifier);
}

RateLimiter::Stats HostLimiter::getStats() const noexcept {
  RateLimiter::Stats s;
  s.totalRequests = totalRequests_;
  s.allowedRequests = allowedRequests_;
  s.blockedRequests = blockedRequests_;
  s.penalizedRequests = penalizedRequests_;
  if (s.totalRequests != 0) {
    const double total = static_cast<double>(s.totalRequests);
    s.allowRate = static_cast<double>(s.allowedRequests) / total;
    s.blockRate = static_cast<double>(s.blockedRequests) / total;
    s.penaltyRate = static_cast<double>(s.penalizedRequests) / total;
  }
  return s;
}

void HostLimiter::resetStats() noexcept {
  totalRequests_ = 0;
  allowedRequests_ = 0;
  blockedRequests_ = 0;
  penalizedRequests_ = 0;
}

}  // namespace ratewarden
