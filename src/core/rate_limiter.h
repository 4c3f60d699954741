#ifndef RATEWARDEN_CORE_RATE_LIMITER_H
#define RATEWARDEN_CORE_RATE_LIMITER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/identifier_set.h"
#include "core/record_pool.h"
#include "core/slot_table.h"
#include "core/token_bucket.h"
#include "storage/distributed_storage.h"

namespace ratewarden {

class Policies;

// Token buckets by key: the orchestration of a slot table (where each key's
// bucket lives), the bucket arithmetic (token_bucket), the identifier lists,
// the optional shared storage and the admission counters.
//
// Single-threaded: plain fields, no atomics. Every operation runs on the
// thread that owns the limiter, one at a time (for the add-on, the JavaScript
// thread of the instance).
//
// What a key's slot holds (see slot_table.h for the byte layout): its
// tokens, last refill and block end, the refill style and two flags, the id
// of a settings record (maxTokens, refillTimeMs, blockDurationMs,
// maxPenalty), and the id of an out-of-line record only for keys that need
// one: a distributedKey or penalty points. Limiters created with the same
// settings one after another share one settings record, so a table of a
// million limiters of one policy reads one record that stays in the cache.
class RateLimiter {
 public:
  // A copy of one limiter's state and settings, for queries and tests.
  struct Entry {
    int64_t tokens = 0;
    int64_t lastRefillMs = 0;
    int64_t blockedUntilMs = 0;
    int64_t currentLimit = 0;  // the effective ceiling in force
    int64_t penaltyPoints = 0;
    bool slidingWindow = false;
    int64_t maxTokens = 0;
    int64_t refillTimeMs = 0;
    int64_t blockDurationMs = 0;
    int64_t maxPenalty = 0;
    std::string key;
    std::string distributedKey;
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

  static constexpr uint64_t kMinBucketCount = SlotTable::kMinCapacity;
  static constexpr const char* kSharedCostMessage =
      "cost above 1 is not supported for a limiter with a distributedKey on a shared store";

  // The table starts at the smallest power of two not below `bucketCount`
  // (and never shrinks below it). The limiter owns `storage` (null: counts
  // stay in the process). `clock` must outlive the limiter. Throws
  // std::invalid_argument below kMinBucketCount and std::bad_alloc when the
  // table cannot be allocated.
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

  // A copy of the live limiter of `key`, or nothing. Never changes the table.
  std::optional<Entry> findEntry(std::string_view key) const;

  // Brings the limiter of `key` up to date with the time passed and mirrors
  // the change into the storage; a key without one is ignored. Storage
  // failures are swallowed: the local refill stands.
  void refillTokens(std::string_view key) noexcept;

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

  // Queries. A key without a live limiter gives -1, or an all-zero info.
  int64_t getTokens(std::string_view key) const noexcept;
  int64_t getCurrentLimit(std::string_view key) const noexcept;
  RateLimitInfo getRateLimitInfo(std::string_view key) noexcept;  // refills first

  // Penalty points lower a key's ceiling; limiters without maxPenalty ignore
  // them. May throw std::bad_alloc for the first points of a key.
  void addPenalty(std::string_view key, int64_t points);
  void removePenalty(std::string_view key, int64_t points) noexcept;

  // Identifier lists. Changes cost O(1) amortised and may throw
  // std::bad_alloc, leaving the list as it was.
  void addToWhitelist(std::string_view identifier) { whitelist_.insert(identifier); }
  void addToBlacklist(std::string_view identifier) { blacklist_.insert(identifier); }
  void removeFromWhitelist(std::string_view identifier) noexcept { whitelist_.erase(identifier); }
  void removeFromBlacklist(std::string_view identifier) noexcept { blacklist_.erase(identifier); }
  bool isWhitelisted(std::string_view identifier) const noexcept {
    return whitelist_.contains(identifier);
  }
  bool isBlacklisted(std::string_view identifier) const noexcept {
    return blacklist_.contains(identifier);
  }

  // Whether any identifier is on either list: while none is, admission never
  // looks at its identifier, and a caller need not even convert it.
  bool hasListedIdentifiers() const noexcept {
    return whitelist_.size() != 0 || blacklist_.size() != 0;
  }

  // The settings of a new limiter, or std::invalid_argument naming the one
  // that is out of range; every kind of table checks them the same way.
  static token_bucket::Settings checkedSettings(std::string_view key, int64_t maxTokens,
                                                int64_t refillTimeMs, bool slidingWindow,
                                                int64_t blockDurationMs, int64_t maxPenalty);

  Stats getStats() const noexcept;
  // The counts with their rates (0 while nothing was counted).
  static Stats statsOf(uint64_t total, uint64_t allowed, uint64_t blocked, uint64_t penalized) noexcept;
  void resetStats() noexcept;

  // The ceiling that `penaltyPoints` leave of `maxTokens` (token_bucket).
  static int64_t effectiveLimit(int64_t maxTokens, int64_t penaltyPoints,
                                int64_t maxPenalty) noexcept {
    return token_bucket::effectiveLimit(maxTokens, penaltyPoints, maxPenalty);
  }

  // The native memory the limiter holds: table, records and lists. For the
  // binding to tell the garbage collector.
  uint64_t memoryBytes() const noexcept;

  // Table introspection, for tests and benchmarks.
  uint64_t capacity() const noexcept { return table_.capacity(); }
  uint64_t size() const noexcept { return table_.size(); }
  const SlotTable& table() const noexcept { return table_; }
  SlotTable& table() noexcept { return table_; }
  const DistributedStorage* storage() const noexcept { return storage_.get(); }
  DistributedStorage* storage() noexcept { return storage_.get(); }
  int64_t nowMs() const noexcept { return clock_.nowMs(); }

 private:
  // Keys made on first use live in this table too (policy.h).
  friend class Policies;

  // Slot flags (the owner's byte of the slot).
  static constexpr uint8_t kSliding = 1;
  static constexpr uint8_t kPenalised = 2;  // penalty points above 0
  static constexpr uint8_t kShared = 4;     // a distributedKey
  static constexpr uint8_t kPolicyKey = 8;  // made on first use by a policy

  struct SettingsRecord {
    token_bucket::Settings settings;
    uint64_t users = 0;
  };
  // What only some keys need, out of line.
  struct ExtraRecord {
    std::string distributedKey;
    int64_t penaltyPoints = 0;
    int64_t penaltyAtMs = 0;  // a policy key's last penalty, for its decay
  };

  uint32_t acquireSettings(const token_bucket::Settings& s);
  void releaseSettings(uint32_t id) noexcept;
  void releaseRecords(const Slot& slot) noexcept;
  const token_bucket::Settings& settingsOf(const Slot& s) const noexcept {
    return settings_[s.settings].settings;
  }
  int64_t penaltyPointsOf(const Slot& s) const noexcept {
    return s.extra != 0 ? extras_[s.extra].penaltyPoints : 0;
  }
  int64_t ceilingOf(const Slot& s) const noexcept {
    const token_bucket::Settings& set = settingsOf(s);
    return (s.flags & kPenalised) != 0
               ? effectiveLimit(set.maxTokens, penaltyPointsOf(s), set.maxPenalty)
               : set.maxTokens;
  }
  bool hasSharedCount(const Slot& s) const noexcept {
    return (s.flags & kShared) != 0 && storage_ != nullptr;
  }
  const std::string& distributedKeyOf(const Slot& s) const noexcept {
    return extras_[s.extra].distributedKey;
  }
  void setPenaltyPoints(Slot& s, int64_t points);
  void refillAt(Slot& s, int64_t now) noexcept {
    const token_bucket::Settings& set = settingsOf(s);
    // Most calls come within the window of a fixed-window bucket.
    if (!set.slidingWindow && token_bucket::Wide(now) - s.lastRefillMs < set.refillTimeMs) return;
    refillDue(s, now);
  }
  void refillDue(Slot& s, int64_t now) noexcept;
  // admit() for a policy's key, made on first use; one inlined copy each
  // with and without `info`.
  bool admitMaking(Policies& policies, std::string_view key, std::string_view identifier, int64_t cost,
                   RateLimitInfo* info);
  // With `policies`, a key without a limiter is made by them on first use.
  bool admit(std::string_view key, std::string_view identifier, int64_t cost, RateLimitInfo* info,
             Policies* policies = nullptr);
  bool spendFromStorage(Slot& s, int64_t now, int64_t cost) noexcept;
  void describe(const Slot& s, int64_t now, int64_t cost, bool allowed, bool sharedRefused,
                RateLimitInfo& info) const noexcept;

  // Declared first, so destroyed last: the connection closes only once the
  // table can no longer reach it.
  std::unique_ptr<DistributedStorage> storage_;
  SlotTable table_;
  RecordPool<SettingsRecord> settings_;
  RecordPool<ExtraRecord> extras_;
  // The settings record of the last few creations, by a hash of their
  // settings: limiters of a policy are mostly made one after another.
  static constexpr size_t kRecentSettings = 16;
  uint32_t recentSettings_[kRecentSettings] = {};
  IdentifierSet whitelist_;
  IdentifierSet blacklist_;
  const Clock& clock_;
  uint64_t totalRequests_ = 0;
  uint64_t allowedRequests_ = 0;
  uint64_t blockedRequests_ = 0;
  uint64_t penalizedRequests_ = 0;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_RATE_LIMITER_H
