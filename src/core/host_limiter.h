#ifndef RATEWARDEN_CORE_HOST_LIMITER_H
#define RATEWARDEN_CORE_HOST_LIMITER_H

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/clock.h"
#include "core/host_table.h"
#include "core/identifier_set.h"
#include "core/rate_limiter.h"
#include "storage/distributed_storage.h"

namespace ratewarden {

// The limiter of an instance whose buckets live in a host table: the same
// operations as RateLimiter, with the buckets, blocks and penalty points
// shared by every process that maps the table, while the identifier lists,
// the counters and the storage connection stay this instance's own. Calls
// come from the thread that owns the instance, one at a time; the table
// itself is safe against every other thread and process.
class HostLimiter {
 public:
  HostLimiter(std::unique_ptr<HostTable> table, std::unique_ptr<DistributedStorage> storage = nullptr,
              const Clock& clock = TscClock::instance());

  // Creates the limiter for `key` in the table. A live limiter with the same
  // settings is kept as it is, with its tokens; other settings throw
  // std::invalid_argument. A full table throws std::runtime_error.
  void createLimiter(std::string_view key, int64_t maxTokens, int64_t refillTimeMs,
                     bool slidingWindow, int64_t blockDurationMs, int64_t maxPenalty,
                     std::string_view distributedKey);
  void removeLimiter(std::string_view key);

  bool tryRequest(std::string_view key, std::string_view identifier) noexcept;
  // A request worth `cost` tokens, all or nothing; throws std::invalid_argument
  // for a cost above 1 on a limiter with a shared count, as RateLimiter does.
  bool tryRequest(std::string_view key, std::string_view identifier, int64_t cost);
  RateLimiter::Decision tryRequestWithInfo(std::string_view key, std::string_view identifier, int64_t cost);

  int64_t getTokens(std::string_view key) const noexcept;
  int64_t getCurrentLimit(std::string_view key) const noexcept;
  RateLimiter::RateLimitInfo getRateLimitInfo(std::string_view key) noexcept;
  // When any process last decided a request on `key`; -1 for no limiter.
  int64_t lastUsedMs(std::string_view key) const noexcept;

  void addPenalty(std::string_view key, int64_t points) noexcept;
  void removePenalty(std::string_view key, int64_t points) noexcept;

  void addToWhitelist(std::string_view identifier);
  void addToBlacklist(std::string_view identifier);
  void removeFromWhitelist(std::string_view identifier);
  void removeFromBlacklist(std::string_view identifier);
  bool isWhitelisted(std::string_view identifier) const noexcept;
  bool isBlacklisted(std::string_view identifier) const noexcept;
  bool hasListedIdentifiers() const noexcept {
    return whitelist_.size() != 0 || blacklist_.size() != 0;
  }

  RateLimiter::Stats getStats() const noexcept;
  void resetStats() noexcept;

  const HostTable& table() const noexcept { return *table_; }
  int64_t nowMs() const noexcept { return clock_.nowMs(); }
  // What this instance maps: the whole table, shared with the other processes.
  uint64_t memoryBytes() const noexcept { return table_->mappedBytes(); }

 private:
  bool hasSharedCount(std::string_view distributedKey) const noexcept {
    return storage_ != nullptr && !distributedKey.empty();
  }
  void mirrorRefill(const std::string& distributedKey, const HostTable::Refill& refill) noexcept;
  // Without a shared store, and with no list to ask, the table decides alone
  // in one pass.
  bool tableDecides(std::string_view identifier) const noexcept {
    return storage_ == nullptr && (identifier.empty() || !hasListedIdentifiers());
  }
  bool decide(std::string_view key, int64_t cost) noexcept;
  bool admit(std::string_view key, std::string_view identifier, int64_t cost,
             RateLimiter::RateLimitInfo* info);
  void describe(const HostTable::Ref& ref, const HostTable::Settings& settings, int64_t now, int64_t cost,
                bool allowed, bool sharedRefused, RateLimiter::RateLimitInfo* info) const noexcept;

  std::unique_ptr<HostTable> table_;
  std::unique_ptr<DistributedStorage> storage_;
  const Clock& clock_;
  // This instance's own counts, on its own thread: plain fields.
  uint64_t totalRequests_ = 0;
  uint64_t allowedRequests_ = 0;
  uint64_t blockedRequests_ = 0;
  uint64_t penalizedRequests_ = 0;
  IdentifierSet whitelist_;
  IdentifierSet blacklist_;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_HOST_LIMITER_H
