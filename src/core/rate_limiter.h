#ifndef RATEWARDEN_CORE_RATE_LIMITER_H
#define RATEWARDEN_CORE_RATE_LIMITER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/identifier_set.h"
#include "core/token_bucket.h"
#include "storage/distributed_storage.h"

namespace ratewarden {

// Token buckets by key, held in one open-addressed array of cache-line-aligned
// entries. Every operation runs on the thread that owns the limiter, one at a
// time: the atomics keep single fields consistent, but a table growth frees
// the old array at once, so the limiter is not for use from several threads.
class RateLimiter {
 public:
  // One limiter's state and settings. Each entry starts on its own cache line
  // so that an admission touches no other key's memory.
  struct alignas(64) Entry {
    std::atomic<int64_t> tokens{0};
    std::atomic<int64_t> lastRefillMs{0};
    int64_t blockedUntilMs = 0;
    int64_t currentLimit = 0;
    std::atomic<int64_t> penaltyPoints{0};
    std::atomic<bool> active{false};
    bool slidingWindow = false;
    uint32_t hash = 0;  // of `key`; sits in padding, spares most key compares and rehashing
    int64_t maxTokens = 0;
    int64_t refillTimeMs = 0;
    int64_t blockDurationMs = 0;
    int64_t maxPenalty = 0;
    std::string key;
    std::string distributedKey;

    Entry() = default;
    Entry(Entry&& other) noexcept { *this = std::move(other); }
    Entry& operator=(Entry&& other) noexcept;
  };

  struct RateLimitInfo {
    int64_t limit = 0;
    int64_t remaining = 0;
    int64_t reset = 0;  // monotonic-clock milliseconds, not wall-clock time
    bool blocked = false;
    int64_t retryAfter = 0;  // whole seconds; 0 means "leave it out"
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

  static constexpr uint64_t kMinBucketCount = 1024;

  // The table starts at the smallest power of two not below `bucketCount`.
  // The limiter owns `storage` (null: counts stay in the process). `clock`
  // must outlive the limiter. Throws std::bad_alloc when the table cannot be
  // allocated.
  explicit RateLimiter(uint64_t bucketCount,
                       std::unique_ptr<DistributedStorage> storage = nullptr,
                       const Clock& clock = TscClock::instance());
  ~RateLimiter();

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Creates the limiter for `key`, or starts an existing one afresh with the
  // new settings. Throws std::invalid_argument for bad settings (the table is
  // then unchanged) and std::bad_alloc when memory runs out.
  void createLimiter(std::string_view key, int64_t maxTokens, int64_t refillTimeMs,
                     bool slidingWindow, int64_t blockDurationMs, int64_t maxPenalty,
                     std::string_view distributedKey);

  // Takes the limiter of `key` out of service; a key without one is ignored.
  // The shared count in the storage is left alone.
  void removeLimiter(std::string_view key) noexcept;

  // The live entry of `key`, or null. Never changes the table.
  Entry* findEntry(std::string_view key) const noexcept;

  // Brings `entry` up to date with the time passed and mirrors the change into
  // the storage. Storage failures are swallowed: the local refill stands.
  // A continuous refill claims only the time its whole tokens took, so a
  // poll faster than one token still earns the rate. A clock reading before
  // the last refill changes nothing.
  void refillTokens(Entry& entry) noexcept;

  // Decides one request and counts the decision. Never throws: a failing
  // storage leaves the decision to the local bucket (or refuses, when the
  // storage answers false).
  bool tryRequest(std::string_view key, std::string_view identifier) noexcept;

  // The same for a request worth `cost` tokens (1 or more), taken all or
  // nothing. Throws std::invalid_argument, counting nothing, when `cost` is
  // above 1 and the key's limiter keeps a shared count: the stores take one
  // token at a time.
  bool tryRequest(std::string_view key, std::string_view identifier, int64_t cost);
  Decision tryRequestWithInfo(std::string_view key, std::string_view identifier, int64_t cost);

  static constexpr const char* kSharedCostMessage =
      "cost above 1 is not supported for a limiter with a distributedKey on a shared store";

  // Queries. A key without a live limiter gives -1, or an all-zero info.
  int64_t getTokens(std::string_view key) const noexcept;
  int64_t getCurrentLimit(std::string_view key) const noexcept;
  RateLimitInfo getRateLimitInfo(std::string_view key) noexcept;  // refills first

  // Penalty points lower a key's ceiling; limiters without maxPenalty ignore them.
  void addPenalty(std::string_view key, int64_t points) noexcept;
  void removePenalty(std::string_view key, int64_t points) noexcept;

  // Identifier lists. Changes cost O(1) amortised and may throw
  // std::bad_alloc, leaving the list as it was.
  void addToWhitelist(std::string_view identifier);
  void addToBlacklist(std::string_view identifier);
  void removeFromWhitelist(std::string_view identifier);
  void removeFromBlacklist(std::string_view identifier);
  bool isWhitelisted(std::string_view identifier) const noexcept;
  bool isBlacklisted(std::string_view identifier) const noexcept;

  // Whether any identifier is on either list: while none is, admission never
  // looks at its identifier, and a caller need not even convert it.
  bool hasListedIdentifiers() const noexcept {
    return whitelist_.size() != 0 || blacklist_.size() != 0;
  }

  Stats getStats() const noexcept;
  void resetStats() noexcept;

  // The ceiling that `penaltyPoints` leave of `maxTokens` (token_bucket).
  static int64_t effectiveLimit(int64_t maxTokens, int64_t penaltyPoints,
                                int64_t maxPenalty) noexcept {
    return token_bucket::effectiveLimit(maxTokens, penaltyPoints, maxPenalty);
  }

  // Table introspection, for tests and benchmarks.
  uint64_t capacity() const noexcept { return capacity_; }
  uint64_t size() const noexcept { return liveCount_; }
  uint64_t removedSlots() const noexcept { return removedCount_; }
  const Entry* slots() const noexcept { return entries_.load(std::memory_order_relaxed); }
  const DistributedStorage* storage() const noexcept { return storage_.get(); }
  DistributedStorage* storage() noexcept { return storage_.get(); }
  int64_t nowMs() const noexcept { return clock_.nowMs(); }

 private:
  static Entry* allocateSlots(uint64_t count);
  static void freeSlots(Entry* slots, uint64_t count) noexcept;
  // Re-places every live entry into a fresh array of `newCapacity` slots:
  // doubling when the table is full, same size to clear out removed slots.
  void rebuild(uint64_t newCapacity);
  void refillAt(Entry& entry, int64_t now) noexcept;
  bool spendFromStorage(Entry& entry, int64_t now, int64_t cost) noexcept;
  bool hasSharedCount(const Entry& entry) const noexcept {
    return storage_ != nullptr && !entry.distributedKey.empty();
  }
  bool admit(std::string_view key, std::string_view identifier, int64_t cost, RateLimitInfo* info);
  void describe(const Entry& e, int64_t now, int64_t cost, bool allowed, bool sharedRefused,
                RateLimitInfo& info) const noexcept;

  uint64_t capacity_;
  uint64_t mask_;
  std::atomic<bool> resizing_{false};
  std::unique_ptr<DistributedStorage> storage_;
  std::atomic<Entry*> entries_{nullptr};
  std::atomic<uint64_t> totalRequests_{0};
  std::atomic<uint64_t> allowedRequests_{0};
  std::atomic<uint64_t> blockedRequests_{0};
  std::atomic<uint64_t> penalizedRequests_{0};
  IdentifierSet whitelist_;
  IdentifierSet blacklist_;
  const Clock& clock_;
  uint64_t liveCount_ = 0;     // active slots
  uint64_t removedCount_ = 0;  // inactive slots that still hold a key
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_RATE_LIMITER_H
