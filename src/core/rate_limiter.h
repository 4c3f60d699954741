#ifndef RATEWARDEN_CORE_RATE_LIMITER_H
#define RATEWARDEN_CORE_RATE_LIMITER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/admission.h"
#include "core/clock.h"
#include "core/record_pool.h"
#include "core/slot_table.h"
#include "core/token_bucket.h"
#include "storage/distributed_storage.h"

namespace ratewarden {

class Policies;

// The buckets of one instance, in a slot table of its own process: the home
// of RateLimiter (see Admission for what a home provides).
//
// Single-threaded: plain fields, no atomics. Every operation runs on the
// thread that owns the limiter, one at a time.
//
// What a key's slot holds (see slot_table.h for the byte layout): its
// tokens, last refill and block end, the refill style and two flags, the id
// of a settings record (maxTokens, refillTimeMs, blockDurationMs,
// maxPenalty), and the id of an out-of-line record only for keys that need
// one: a distributedKey or penalty points. Limiters created with the same
// settings one after another share one settings record, so a table of a
// million limiters of one policy reads one record that stays in the cache.
class SlotHome {
 public:
  using Ref = Slot*;
  struct Found {
    Slot* ref = nullptr;
    SlotTable::Miss miss;  // when not found: what a policy's insert reuses
  };
  struct Refill {
    bool windowOpened = false;
    int64_t added = 0;
    int64_t ceiling = 0;
  };
  enum class Take { kTaken, kShort, kGone };

  explicit SlotHome(uint64_t bucketCount) : table_(bucketCount) {}
  ~SlotHome();
  SlotHome(const SlotHome&) = delete;
  SlotHome& operator=(const SlotHome&) = delete;

  void step() noexcept { table_.step(); }
  uint64_t prefetch(std::string_view key) const noexcept {
    const uint64_t hash = table_.hashOf(key);
    table_.prefetch(hash);
    return hash;
  }
  bool find(std::string_view key, uint64_t hash, bool, Found* f) noexcept {
    f->ref = table_.find(key, hash, f->miss);
    return f->ref != nullptr;
  }
  bool find(std::string_view key, bool, Found* f) const noexcept {
    f->ref = const_cast<Slot*>(table_.find(key));  // queries never move slots
    return f->ref != nullptr;
  }
  const token_bucket::Settings& settingsOf(const Found& f) const noexcept { return settingsOf(*f.ref); }
  int64_t blockedUntilOf(const Found& f) const noexcept { return f.ref->blockedUntilMs; }
  const std::string& distributedKeyOf(const Found& f) const noexcept {
    return (f.ref->flags & kShared) != 0 ? extras_[f.ref->extra].distributedKey : kNone;
  }

  [[gnu::always_inline]] admission::Outcome decide(std::string_view key, uint64_t hash, int64_t now, int64_t cost,
                            int64_t* penaltyPoints) noexcept {
    Slot* s = table_.find(key, hash);
    if (s == nullptr) return admission::Outcome::kMissing;
    return admission::settle(*this, s, settingsOf(*s), s->blockedUntilMs, now, cost, penaltyPoints,
                             admission::LocalOnly{});
  }

  // What admission::settle asks of a home.
  void touch(Slot*, int64_t) noexcept {}  // no time of last use is kept
  void blockUntil(Slot* s, int64_t until) noexcept { s->blockedUntilMs = until; }
  [[gnu::always_inline]] Take refillAndTake(Slot* s, const token_bucket::Settings& settings, int64_t now, int64_t cost,
                     int64_t* penaltyPoints) noexcept {
    // Most calls come within the window of a fixed-window bucket.
    if (settings.slidingWindow || token_bucket::Wide(now) - s->lastRefillMs >= settings.refillTimeMs) {
      Refill ignored;
      refillDue(*s, settings, now, &ignored);
    }
    *penaltyPoints = (s->flags & kPenalised) != 0 ? penaltyPointsOf(*s) : 0;
    return take(s, cost);
  }
  bool refill(Slot* s, const token_bucket::Settings& settings, int64_t now, Refill* r) noexcept {
    refillDue(*s, settings, now, r);
    return true;
  }
  [[gnu::always_inline]] Take take(Slot* s, int64_t cost) noexcept {
    if (s->tokens < cost) return Take::kShort;
    s->tokens -= cost;
    return Take::kTaken;
  }
  int64_t penaltyPoints(Slot* s) const noexcept { return penaltyPointsOf(*s); }
  // A policy key's refusals in a row (admission::answerRefusal), kept out
  // of line: only keys refused under a refusal rule make a record.
  int64_t refusals(Slot* s) const noexcept { return s->extra != 0 ? extras_[s->extra].refusals : 0; }
  void setRefusals(Slot* s, int64_t refusals) noexcept;
  int64_t ceiling(Slot* s, const token_bucket::Settings&) const noexcept { return ceilingOf(*s); }

  bool snapshot(const Found& f, admission::Snapshot* out) const noexcept {
    out->ceiling = ceilingOf(*f.ref);
    out->tokens = f.ref->tokens;
    out->lastRefillMs = f.ref->lastRefillMs;
    out->blockedUntilMs = f.ref->blockedUntilMs;
    return true;
  }
  // Saturating: a wrapped sum would turn a huge penalty into none at all.
  // May throw std::bad_alloc for the first points of a key.
  void addPenaltyPoints(Slot* s, int64_t points) {
    setPenaltyPoints(*s, token_bucket::saturate(token_bucket::Wide(penaltyPointsOf(*s)) + points));
  }
  // Never below 0; nothing when the points are 0 or less.
  void removePenaltyPoints(Slot* s, int64_t points) noexcept;

  // Creates the limiter for `key`, or starts an existing one afresh with the
  // new settings. Throws std::bad_alloc when memory runs out, leaving the
  // table as it was.
  void create(std::string_view key, const token_bucket::Settings& settings, std::string_view distributedKey,
              const Clock& clock);
  void remove(std::string_view key) noexcept;

  int64_t tokens(std::string_view key) const noexcept {
    const Slot* s = table_.find(key);
    return s != nullptr ? s->tokens : -1;
  }
  int64_t currentLimit(std::string_view key) const noexcept {
    const Slot* s = table_.find(key);
    return s != nullptr ? ceilingOf(*s) : -1;
  }
  int64_t lastUsedMs(std::string_view) const noexcept { return -1; }
  uint64_t memoryBytes() const noexcept {
    return table_.memoryBytes() + settings_.memoryBytes() + extras_.memoryBytes();
  }

  const SlotTable& table() const noexcept { return table_; }
  SlotTable& table() noexcept { return table_; }
  const token_bucket::Settings& settingsOf(const Slot& s) const noexcept { return settings_[s.settings].settings; }
  int64_t penaltyPointsOf(const Slot& s) const noexcept {
    return s.extra != 0 ? extras_[s.extra].penaltyPoints : 0;
  }
  int64_t ceilingOf(const Slot& s) const noexcept {
    const token_bucket::Settings& set = settingsOf(s);
    return (s.flags & kPenalised) != 0 ? token_bucket::effectiveLimit(set.maxTokens, penaltyPointsOf(s), set.maxPenalty)
                                       : set.maxTokens;
  }
  bool sliding(const Slot& s) const noexcept { return (s.flags & kSliding) != 0; }

 private:
  // Keys made on first use live in this table too (policy.h).
  friend class Policies;

  // Slot flags (the owner's byte of the slot).
  static constexpr uint8_t kSliding = 1;
  static constexpr uint8_t kPenalised = 2;  // penalty points above 0
  static constexpr uint8_t kShared = 4;     // a distributedKey
  static constexpr uint8_t kPolicyKey = 8;  // made on first use by a policy
  static constexpr uint8_t kRefusalRule = 16;  // a policy key whose refusals count (onRefusal)
  static const std::string kNone;

  struct SettingsRecord {
    token_bucket::Settings settings;
    uint64_t users = 0;  // created limiters naming it, and a policy while it lives (not its keys)
  };
  // What only some keys need, out of line.
  struct ExtraRecord {
    std::string distributedKey;
    int64_t penaltyPoints = 0;
    int64_t penaltyAtMs = 0;  // a policy key's last penalty, for its decay
    int64_t refusals = 0;     // a policy key's refusals in a row, under a refusal rule
  };

  uint32_t acquireSettings(const token_bucket::Settings& s);
  void releaseSettings(uint32_t id) noexcept;
  void releaseRecords(const Slot& slot) noexcept;
  void setPenaltyPoints(Slot& s, int64_t points);
  void refillDue(Slot& s, const token_bucket::Settings& settings, int64_t now, Refill* r) noexcept;

  SlotTable table_;
  RecordPool<SettingsRecord> settings_;
  RecordPool<ExtraRecord> extras_;
  // The settings record of the last few creations, by a hash of their
  // settings: limiters of a policy are mostly made one after another.
  static constexpr size_t kRecentSettings = 16;
  uint32_t recentSettings_[kRecentSettings] = {};
};

// Token buckets by key in a table of this process.
class RateLimiter final : public Admission<SlotHome> {
 public:
  friend class Policies;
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

  static constexpr uint64_t kMinBucketCount = SlotTable::kMinCapacity;

  // The table starts at the smallest power of two not below `bucketCount`
  // (and never shrinks below it). The limiter owns `storage` (null: counts
  // stay in the process). `clock` must outlive the limiter. Throws
  // std::invalid_argument below kMinBucketCount and std::bad_alloc when the
  // table cannot be allocated.
  explicit RateLimiter(uint64_t bucketCount, std::unique_ptr<DistributedStorage> storage = nullptr,
                       const Clock& clock = TscClock::instance());

  // A copy of the live limiter of `key`, or nothing. Never changes the table.
  std::optional<Entry> findEntry(std::string_view key) const;

  // Brings the limiter of `key` up to date with the time passed and mirrors
  // the change into the storage; a key without one is ignored. Storage
  // failures are swallowed: the local refill stands.
  void refillTokens(std::string_view key) noexcept;

  // The ceiling that `penaltyPoints` leave of `maxTokens` (token_bucket).
  static int64_t effectiveLimit(int64_t maxTokens, int64_t penaltyPoints, int64_t maxPenalty) noexcept {
    return token_bucket::effectiveLimit(maxTokens, penaltyPoints, maxPenalty);
  }

  // Table introspection, for tests and benchmarks.
  uint64_t capacity() const noexcept { return home_.table().capacity(); }
  uint64_t size() const noexcept { return home_.table().size(); }
  const SlotTable& table() const noexcept { return home_.table(); }
  SlotTable& table() noexcept { return home_.table(); }
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_RATE_LIMITER_H
