#ifndef RATEWARDEN_CORE_HOST_LIMITER_H
#define RATEWARDEN_CORE_HOST_LIMITER_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/admission.h"
#include "core/clock.h"
#include "core/host_table.h"
#include "storage/distributed_storage.h"

namespace ratewarden {

// The buckets of a host table, shared by every process that maps it: the
// home of HostLimiter (see Admission for what a home provides). Every read
// goes through the table's lock-free operations, which treat a limiter that
// went away meanwhile as missing.
class HostHome {
 public:
  using Ref = HostTable::Ref;
  using Refill = HostTable::Refill;
  struct Found {
    Ref ref;
    token_bucket::Settings settings;
    int64_t blockedUntil = 0;
    std::string distributedKey;  // read only when asked for
  };

  explicit HostHome(std::unique_ptr<HostTable> table) : table_(std::move(table)) {}

  void step() noexcept {}
  uint64_t prefetch(std::string_view key) const noexcept { return table_->prefetch(key); }
  // May throw std::bad_alloc for the copy of a distributed key.
  bool find(std::string_view key, uint64_t hash, bool withDistributedKey, Found* f) const {
    return table_->find(key, hash, &f->ref) &&
           table_->read(f->ref, &f->settings, withDistributedKey ? &f->distributedKey : nullptr, &f->blockedUntil);
  }
  bool find(std::string_view key, bool withDistributedKey, Found* f) const {
    return table_->find(key, &f->ref) &&
           table_->read(f->ref, &f->settings, withDistributedKey ? &f->distributedKey : nullptr, &f->blockedUntil);
  }
  const token_bucket::Settings& settingsOf(const Found& f) const noexcept { return f.settings; }
  int64_t blockedUntilOf(const Found& f) const noexcept { return f.blockedUntil; }
  const std::string& distributedKeyOf(const Found& f) const noexcept { return f.distributedKey; }

  // The table's one pass over the slot: lookup, then admission::settle.
  admission::Outcome decide(std::string_view key, uint64_t hash, int64_t now, int64_t cost,
                            int64_t* penaltyPoints) noexcept {
    return table_->decide(key, hash, now, cost, penaltyPoints);
  }

  // What admission::settle asks of a home: the table's own operations.
  void touch(const Ref& ref, int64_t now) noexcept { table_->touch(ref, now); }
  void blockUntil(const Ref& ref, int64_t until) noexcept { table_->blockUntil(ref, until); }
  HostTable::Take refillAndTake(const Ref& ref, const token_bucket::Settings& settings, int64_t now,
                                int64_t cost, int64_t* penaltyPoints) noexcept {
    return table_->refillAndTake(ref, settings, now, cost, penaltyPoints);
  }
  bool refill(const Ref& ref, const token_bucket::Settings& settings, int64_t now, Refill* r) noexcept {
    return table_->refill(ref, settings, now, r);
  }
  HostTable::Take take(const Ref& ref, int64_t cost) noexcept { return table_->take(ref, cost); }
  int64_t penaltyPoints(const Ref& ref) const noexcept { return table_->penaltyPoints(ref); }
  int64_t ceiling(const Ref& ref, const token_bucket::Settings& settings) const noexcept {
    return token_bucket::effectiveLimit(settings.maxTokens, settings.maxPenalty > 0 ? penaltyPoints(ref) : 0,
                                        settings.maxPenalty);
  }

  bool snapshot(const Found& f, admission::Snapshot* out) const noexcept {
    const int64_t points = table_->penaltyPoints(f.ref);
    out->tokens = table_->tokens(f.ref);
    out->blockedUntilMs = table_->blockedUntilMs(f.ref);
    out->lastRefillMs = table_->lastRefillMs(f.ref);
    out->ceiling = token_bucket::effectiveLimit(f.settings.maxTokens, points, f.settings.maxPenalty);
    return !(points == -1 && out->tokens == -1);  // -1 and -1: removed meanwhile
  }
  void addPenaltyPoints(const Ref& ref, int64_t points) noexcept { table_->addPenaltyPoints(ref, points); }
  // A policy key's refusals in a row (admission::answerRefusal).
  int64_t refusals(const Ref& ref) const noexcept { return table_->refusals(ref); }
  void setRefusals(const Ref& ref, int64_t refusals) noexcept { table_->setRefusals(ref, refusals); }
  void removePenaltyPoints(const Ref& ref, int64_t points) noexcept { table_->removePenaltyPoints(ref, points); }

  // A live limiter with the same settings is kept as it is, with its tokens;
  // other settings throw std::invalid_argument. A full table throws
  // std::runtime_error.
  void create(std::string_view key, const token_bucket::Settings& settings, std::string_view distributedKey,
              const Clock& clock) {
    table_->create(key, settings, distributedKey, clock.nowMs());
  }
  void remove(std::string_view key) { table_->remove(key); }

  int64_t tokens(std::string_view key) const noexcept {
    Ref ref;
    return table_->find(key, &ref) ? table_->tokens(ref) : -1;
  }
  int64_t currentLimit(std::string_view key) const noexcept {
    Ref ref;
    return table_->find(key, &ref) ? table_->currentLimit(ref) : -1;
  }
  int64_t lastUsedMs(std::string_view key) const noexcept {
    Ref ref;
    return table_->find(key, &ref) ? table_->lastUsedMs(ref) : -1;
  }
  // What this instance maps: the whole table, shared with the other processes.
  uint64_t memoryBytes() const noexcept { return table_->mappedBytes(); }

  const HostTable& table() const noexcept { return *table_; }

 private:
  std::unique_ptr<HostTable> table_;
};

// Token buckets by key in a host table: the buckets, blocks and penalty
// points are shared by every process that maps the table, while the
// identifier lists, the counters and the storage connection stay this
// instance's own.
class HostPolicies;

class HostLimiter final : public Admission<HostHome> {
 public:
  friend class HostPolicies;
  HostLimiter(std::unique_ptr<HostTable> table, std::unique_ptr<DistributedStorage> storage = nullptr,
              const Clock& clock = TscClock::instance());

  // admit() for a policy's key, made on first use (host_policy.h).
  bool admitMaking(HostPolicies& policies, std::string_view key, std::string_view identifier, int64_t cost,
                   RateLimitInfo* info);

  const HostTable& table() const noexcept { return home_.table(); }
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_HOST_LIMITER_H
