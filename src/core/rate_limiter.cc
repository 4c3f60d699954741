#include "core/rate_limiter.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/key_hash.h"

namespace ratewarden {
namespace {

using Wide = __int128;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr size_t kHugePage = size_t(2) << 20;

inline int64_t saturate(Wide v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<int64_t>(v);
}

// The order in which a key's slots are examined: the home slot and the eight
// after it (neighbours share cache pages and prefetch well), then strides of
// an odd step taken from the hash's upper bits, so that keys whose home slots
// collide part ways instead of piling up in one run. An odd step visits every
// slot of a power-of-two table; the strides skip the nine linear slots, so the
// whole sequence visits each slot exactly once.
class ProbeSequence {
 public:
  static constexpr uint64_t kLinearSlots = 9;

  ProbeSequence(uint32_t hash, uint64_t mask) noexcept
      : home_(hash & mask), mask_(mask), step_((hash >> 16) | 1u), slot_(home_), left_(mask + 1) {}

  uint64_t slot() const noexcept { return slot_; }
  bool inLinearPart() const noexcept { return examined() < kLinearSlots - 1; }

  // Moves to the next slot; false once every slot has been visited.
  bool next() noexcept {
    if (--left_ == 0) return false;
    if (examined() < kLinearSlots) {
      slot_ = (slot_ + 1) & mask_;
      return true;
    }
    do {
      slot_ = (slot_ + step_) & mask_;
    } while (((slot_ - home_) & mask_) < kLinearSlots);
    return true;
  }

  // The slot after this one while still in the linear part.
  uint64_t linearNext() const noexcept { return (slot_ + 1) & mask_; }

 private:
  uint64_t examined() const noexcept { return mask_ + 1 - left_; }

  uint64_t home_;
  uint64_t mask_;
  uint64_t step_;
  uint64_t slot_;
  uint64_t left_;
};

inline bool neverUsed(const RateLimiter::Entry& e) noexcept {
  return !e.active.load(std::memory_order_relaxed) && e.key.empty();
}

inline bool holdsKey(const RateLimiter::Entry& e, uint32_t hash, std::string_view key) noexcept {
  return e.hash == hash && e.key.size() == key.size() &&
         std::memcmp(e.key.data(), key.data(), key.size()) == 0;
}

inline void prefetchSlot(const RateLimiter::Entry* e) noexcept {
  // Both lines that a probe reads: the flags on the first, the key on the second.
  __builtin_prefetch(e, 0, 0);
  __builtin_prefetch(reinterpret_cast<const char*>(e) + 64, 0, 0);
}

uint64_t tableCapacityFor(uint64_t bucketCount) {
  if (bucketCount < RateLimiter::kMinBucketCount) {
    throw std::invalid_argument("bucketCount must be at least 1024");
  }
  uint64_t capacity = RateLimiter::kMinBucketCount;
  while (capacity < bucketCount) {
    if (capacity > (std::numeric_limits<uint64_t>::max() >> 1)) throw std::bad_alloc();
    capacity <<= 1;
  }
  return capacity;
}

}  // namespace

RateLimiter::Entry& RateLimiter::Entry::operator=(Entry&& other) noexcept {
  tokens.store(other.tokens.load(std::memory_order_relaxed), std::memory_order_relaxed);
  lastRefillMs.store(other.lastRefillMs.load(std::memory_order_relaxed), std::memory_order_relaxed);
  blockedUntilMs = other.blockedUntilMs;
  currentLimit = other.currentLimit;
  penaltyPoints.store(other.penaltyPoints.load(std::memory_order_relaxed), std::memory_order_relaxed);
  active.store(other.active.load(std::memory_order_relaxed), std::memory_order_relaxed);
  slidingWindow = other.slidingWindow;
  hash = other.hash;
  maxTokens = other.maxTokens;
  refillTimeMs = other.refillTimeMs;
  blockDurationMs = other.blockDurationMs;
  maxPenalty = other.maxPenalty;
  key = std::move(other.key);
  distributedKey = std::move(other.distributedKey);
  return *this;
}

RateLimiter::RateLimiter(uint64_t bucketCount, std::unique_ptr<DistributedStorage> storage,
                         const Clock& clock)
    : capacity_(tableCapacityFor(bucketCount)),
      mask_(capacity_ - 1),
      storage_(std::move(storage)),
      clock_(clock) {
  entries_.store(allocateSlots(capacity_), std::memory_order_release);
}

RateLimiter::~RateLimiter() {
  // The table goes first and the storage last, so that the connection closes
  // only once nothing can reach it.
  freeSlots(entries_.exchange(nullptr), capacity_);
  storage_.reset();
}

RateLimiter::Entry* RateLimiter::allocateSlots(uint64_t count) {
  if (count > std::numeric_limits<size_t>::max() / sizeof(Entry)) throw std::bad_alloc();
  const size_t bytes = count * sizeof(Entry);
  // Large tables sit on huge pages where the kernel allows it: a lookup in a
  // table of millions of slots otherwise pays a page walk on top of its
  // cache misses.
  const size_t alignment = bytes >= kHugePage ? kHugePage : 64;
  const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  void* memory = std::aligned_alloc(alignment, rounded);
  if (memory == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (alignment == kHugePage) madvise(memory, rounded, MADV_HUGEPAGE);
#endif
  Entry* slots = static_cast<Entry*>(memory);
  for (uint64_t i = 0; i < count; ++i) new (&slots[i]) Entry();
  return slots;
}

void RateLimiter::freeSlots(Entry* slots, uint64_t count) noexcept {
  if (slots == nullptr) return;
  for (uint64_t i = count; i-- > 0;) slots[i].~Entry();
  std::free(slots);
}

RateLimiter::Entry* RateLimiter::findEntry(std::string_view key) const noexcept {
  if (key.empty()) return nullptr;
  Entry* slots = entries_.load(std::memory_order_acquire);
  const uint32_t hash = keyHash(key);
  ProbeSequence probe(hash, mask_);
  do {
    if (probe.inLinearPart()) prefetchSlot(&slots[probe.linearNext()]);
    Entry& e = slots[probe.slot()];
    if (e.active.load(std::memory_order_relaxed)) {
      if (holdsKey(e, hash, key)) return &e;
    } else if (e.key.empty()) {
      return nullptr;  // a never-used slot: no key lies beyond it on this path
    }
  } while (probe.next());
  return nullptr;
}

void RateLimiter::createLimiter(std::string_view key, int64_t maxTokens, int64_t refillTimeMs,
                                bool slidingWindow, int64_t blockDurationMs, int64_t maxPenalty,
                                std::string_view distributedKey) {
  if (key.empty()) throw std::invalid_argument("Key cannot be empty");
  if (maxTokens < 0) throw std::invalid_argument("maxTokens cannot be negative");
  if (refillTimeMs < 1) throw std::invalid_argument("refillTimeMs must be positive");
  if (blockDurationMs < 0) throw std::invalid_argument("blockDurationMs cannot be negative");

  // Built in full before the table is touched, so that a failed allocation
  // leaves the table as it was.
  Entry fresh;
  fresh.tokens.store(maxTokens, std::memory_order_relaxed);
  fresh.currentLimit = maxTokens;
  fresh.active.store(true, std::memory_order_relaxed);
  fresh.slidingWindow = slidingWindow;
  fresh.maxTokens = maxTokens;
  fresh.refillTimeMs = refillTimeMs;
  fresh.blockDurationMs = blockDurationMs;
  fresh.maxPenalty = maxPenalty;
  fresh.key.assign(key.data(), key.size());
  fresh.distributedKey.assign(distributedKey.data(), distributedKey.size());
  const uint32_t hash = keyHash(key);
  fresh.hash = hash;
  bool purged = false;
  for (;;) {
    Entry* slots = entries_.load(std::memory_order_acquire);
    Entry* target = nullptr;
    Entry* firstFree = nullptr;
    ProbeSequence probe(hash, mask_);
    do {
      Entry& e = slots[probe.slot()];
      if (e.active.load(std::memory_order_relaxed)) {
        if (holdsKey(e, hash, key)) {
          target = &e;
          break;
        }
      } else {
        if (firstFree == nullptr) firstFree = &e;
        if (e.key.empty()) break;  // never used: the key is not further on
      }
    } while (probe.next());

    if (target == nullptr) {
      // Removed slots never end a probe, so too many of them make every miss
      // long; a same-size rebuild turns them back into never-used slots.
      if (!purged && removedCount_ > capacity_ / 8) {
        rebuild(capacity_);
        purged = true;
        continue;
      }
      if (liveCount_ == capacity_) {
        rebuild(capacity_ * 2);
        continue;
      }
      target = firstFree;  // exists: fewer live entries than slots
      if (!target->key.empty()) --removedCount_;
      ++liveCount_;
    }

    fresh.lastRefillMs.store(clock_.nowMs(), std::memory_order_relaxed);
    *target = std::move(fresh);
    return;
  }
}

void RateLimiter::removeLimiter(std::string_view key) noexcept {
  Entry* e = findEntry(key);
  if (e == nullptr) return;
  if (e->active.exchange(false)) {
    --liveCount_;
    ++removedCount_;
  }
}

void RateLimiter::rebuild(uint64_t newCapacity) {
  if (resizing_.exchange(true)) return;
  Entry* fresh;
  try {
    if (newCapacity < capacity_) throw std::bad_alloc();  // doubling overflowed
    fresh = allocateSlots(newCapacity);
  } catch (...) {
    resizing_.store(false);
    throw;
  }

  const uint64_t newMask = newCapacity - 1;
  Entry* old = entries_.load(std::memory_order_acquire);
  for (uint64_t i = 0; i < capacity_; ++i) {
    Entry& e = old[i];
    if (!e.active.load(std::memory_order_relaxed)) continue;
    ProbeSequence probe(e.hash, newMask);
    while (!neverUsed(fresh[probe.slot()])) probe.next();
    fresh[probe.slot()] = std::move(e);
    e.active.store(false, std::memory_order_relaxed);
  }

  const uint64_t oldCapacity = capacity_;
  capacity_ = newCapacity;
  mask_ = newMask;
  entries_.exchange(fresh);
  freeSlots(old, oldCapacity);
  removedCount_ = 0;
  resizing_.store(false);
}

void RateLimiter::refillTokens(Entry& entry) noexcept { refillAt(entry, clock_.nowMs()); }

void RateLimiter::refillAt(Entry& e, int64_t now) noexcept {
  token_bucket::Settings settings;
  settings.refillTimeMs = e.refillTimeMs;
  settings.slidingWindow = e.slidingWindow;
  const int64_t ceiling = effectiveLimit(e.maxTokens, e.penaltyPoints.load(), e.maxPenalty);
  const int64_t last = e.lastRefillMs.load(std::memory_order_relaxed);
  const token_bucket::Refill r =
      token_bucket::refill(settings, ceiling, e.tokens.load(std::memory_order_relaxed), last, now);
  if (Wide(now) < last || (!e.slidingWindow && !r.windowStarted)) return;
  e.lastRefillMs.store(r.lastRefillMs, std::memory_order_relaxed);
  e.currentLimit = ceiling;
  e.tokens.store(r.tokens, std::memory_order_relaxed);
  if (!hasSharedCount(e)) return;
  try {
    if (r.windowStarted) {
      storage_->reset(e.distributedKey, ceiling);
    } else if (r.earned > 0) {
      storage_->release(e.distributedKey, r.earned);
    }
  } catch (...) {
    // the shared count misses this change; the local refill stands
  }
}

bool RateLimiter::tryRequest(std::string_view key, std::string_view identifier) noexcept {
  try {
    return admit(key, identifier, 1, nullptr);
  } catch (...) {
    return false;  // unreachable: a cost of 1 throws nothing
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

void RateLimiter::describe(const Entry& e, int64_t now, int64_t cost, bool allowed,
                           bool sharedRefused, RateLimitInfo& info) const noexcept {
  const int64_t ceiling = effectiveLimit(e.maxTokens, e.penaltyPoints.load(), e.maxPenalty);
  const int64_t tokens = e.tokens.load(std::memory_order_relaxed);
  const int64_t last = e.lastRefillMs.load(std::memory_order_relaxed);
  info.limit = ceiling;
  info.blocked = e.blockedUntilMs > now;
  info.remaining = info.blocked || tokens < 0 ? 0 : tokens;
  info.reset = saturate(Wide(last) + e.refillTimeMs);
  info.retryAfter = 0;
  if (allowed) return;
  token_bucket::Settings settings;
  settings.refillTimeMs = e.refillTimeMs;
  settings.slidingWindow = e.slidingWindow;
  token_bucket::State state{sharedRefused ? 0 : tokens, last, e.blockedUntilMs};
  const int64_t wait = token_bucket::msUntilAdmitted(settings, ceiling, state, cost, now);
  if (wait != token_bucket::kNever) info.retryAfter = token_bucket::secondsRoundedUp(wait);
}

bool RateLimiter::admit(std::string_view key, std::string_view identifier, int64_t cost,
                        RateLimitInfo* info) {
  if (cost > 1 && storage_ != nullptr && !storage_->holdsBudget()) {
    const Entry* e = findEntry(key);
    if (e != nullptr && hasSharedCount(*e)) throw std::invalid_argument(kSharedCostMessage);
  }
  totalRequests_.fetch_add(1, std::memory_order_relaxed);
  if (!identifier.empty()) {
    const bool denied = blacklist_.contains(identifier);
    if (denied || whitelist_.contains(identifier)) {
      (denied ? blockedRequests_ : allowedRequests_).fetch_add(1, std::memory_order_relaxed);
      if (info != nullptr) {
        const Entry* e = findEntry(key);
        if (e != nullptr) describe(*e, clock_.nowMs(), cost, true, false, *info);
      }
      return !denied;
    }
  }

  Entry* e = findEntry(key);
  if (e == nullptr) {
    blockedRequests_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const int64_t now = clock_.nowMs();
  if (e->blockedUntilMs > now) {
    blockedRequests_.fetch_add(1, std::memory_order_relaxed);
    if (info != nullptr) describe(*e, now, cost, false, false, *info);
    return false;
  }
  const bool shared = hasSharedCount(*e);
  if (shared && storage_->holdsBudget()) return spendFromStorage(*e, now, cost);
  refillAt(*e, now);

  if (shared) {
    bool granted = true;
    try {
      granted = storage_->tryAcquire(e->distributedKey, e->currentLimit);
    } catch (...) {
      // the store cannot answer: the local bucket decides alone
    }
    if (!granted) {
      blockedRequests_.fetch_add(1, std::memory_order_relaxed);
      if (info != nullptr) describe(*e, now, cost, false, true, *info);
      return false;
    }
  }

  const int64_t tokens = e->tokens.load(std::memory_order_relaxed);
  if (tokens >= cost) {
    e->tokens.store(tokens - cost, std::memory_order_relaxed);
    allowedRequests_.fetch_add(1, std::memory_order_relaxed);
    if (e->penaltyPoints.load(std::memory_order_relaxed) > 0) {
      penalizedRequests_.fetch_add(1, std::memory_order_relaxed);
    }
    if (info != nullptr) describe(*e, now, cost, true, false, *info);
    return true;
  }

  if (shared) {
    try {
      storage_->release(e->distributedKey, 1);  // the shared token asked for above
    } catch (...) {
      // lost to the shared count; the refusal stands
    }
  }
  if (e->blockDurationMs > 0) e->blockedUntilMs = saturate(Wide(now) + e->blockDurationMs);
  blockedRequests_.fetch_add(1, std::memory_order_relaxed);
  if (info != nullptr) describe(*e, now, cost, false, false, *info);
  return false;
}

// A key whose budget the storage holds: its answer is the decision, and only
// a budget found empty (not one still on its way) starts a block.
bool RateLimiter::spendFromStorage(Entry& e, int64_t now, int64_t cost) noexcept {
  DistributedStorage::Spend answer;
  try {
    answer = storage_->spend(e.distributedKey, {e.maxTokens, e.refillTimeMs, e.slidingWindow}, now,
                             cost);
  } catch (...) {
    answer = DistributedStorage::Spend::kWaiting;
  }
  if (answer == DistributedStorage::Spend::kAdmitted) {
    allowedRequests_.fetch_add(1, std::memory_order_relaxed);
    if (e.penaltyPoints.load(std::memory_order_relaxed) > 0) {
      penalizedRequests_.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  }
  if (answer == DistributedStorage::Spend::kExhausted && e.blockDurationMs > 0) {
    e.blockedUntilMs = saturate(Wide(now) + e.blockDurationMs);
  }
  blockedRequests_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

int64_t RateLimiter::getTokens(std::string_view key) const noexcept {
  const Entry* e = findEntry(key);
  return e != nullptr ? e->tokens.load(std::memory_order_relaxed) : -1;
}

int64_t RateLimiter::getCurrentLimit(std::string_view key) const noexcept {
  const Entry* e = findEntry(key);
  return e != nullptr ? e->currentLimit : -1;
}

RateLimiter::RateLimitInfo RateLimiter::getRateLimitInfo(std::string_view key) noexcept {
  RateLimitInfo info;
  Entry* e = findEntry(key);
  if (e == nullptr) return info;
  // Callers compare "reset" with their own CLOCK_MONOTONIC reading: take the
  // time from that clock itself, not from the cheaper one that lags it.
  const int64_t now = clock_.exactNowMs();
  refillAt(*e, now);
  info.limit = effectiveLimit(e->maxTokens, e->penaltyPoints.load(), e->maxPenalty);
  const int64_t tokens = e->tokens.load(std::memory_order_relaxed);
  const int64_t blockedUntil = e->blockedUntilMs;
  info.blocked = blockedUntil > now;
  if (info.blocked) {
    info.remaining = 0;
    info.retryAfter = saturate((Wide(blockedUntil) - now) / 1000);
  } else {
    info.remaining = tokens > 0 ? tokens : 0;
  }
  info.reset = saturate(Wide(e->lastRefillMs.load(std::memory_order_relaxed)) + e->refillTimeMs);
  return info;
}

void RateLimiter::addPenalty(std::string_view key, int64_t points) noexcept {
  Entry* e = findEntry(key);
  if (e == nullptr || e->maxPenalty <= 0) return;
  // Saturating: a wrapped sum would turn a huge penalty into none at all.
  int64_t current = e->penaltyPoints.load();
  while (!e->penaltyPoints.compare_exchange_weak(current, saturate(Wide(current) + points))) {
  }
  e->currentLimit = effectiveLimit(e->maxTokens, e->penaltyPoints.load(), e->maxPenalty);
}

void RateLimiter::removePenalty(std::string_view key, int64_t points) noexcept {
  Entry* e = findEntry(key);
  if (e == nullptr || e->maxPenalty <= 0) return;
  int64_t current = e->penaltyPoints.load();
  for (;;) {
    if (current <= 0) return;
    const Wide left = Wide(current) - points;
    if (e->penaltyPoints.compare_exchange_weak(current, left < 0 ? 0 : saturate(left))) break;
  }
  e->currentLimit = effectiveLimit(e->maxTokens, e->penaltyPoints.load(), e->maxPenalty);
}

void RateLimiter::addToWhitelist(std::string_view identifier) { whitelist_.insert(identifier); }
void RateLimiter::addToBlacklist(std::string_view identifier) { blacklist_.insert(identifier); }
void RateLimiter::removeFromWhitelist(std::string_view identifier) { whitelist_.erase(identifier); }
void RateLimiter::removeFromBlacklist(std::string_view identifier) { blacklist_.erase(identifier); }
bool RateLimiter::isWhitelisted(std::string_view identifier) const noexcept {
  return whitelist_.contains(identifier);
}
bool RateLimiter::isBlacklisted(std::string_view identifier) const noexcept {
  return blacklist_.contains(identifier);
}

RateLimiter::Stats RateLimiter::getStats() const noexcept {
  Stats s;
  s.totalRequests = totalRequests_.load(std::memory_order_relaxed);
  s.allowedRequests = allowedRequests_.load(std::memory_order_relaxed);
  s.blockedRequests = blockedRequests_.load(std::memory_order_relaxed);
  s.penalizedRequests = penalizedRequests_.load(std::memory_order_relaxed);
  if (s.totalRequests != 0) {
    const double total = static_cast<double>(s.totalRequests);
    s.allowRate = static_cast<double>(s.allowedRequests) / total;
    s.blockRate = static_cast<double>(s.blockedRequests) / total;
    s.penaltyRate = static_cast<double>(s.penalizedRequests) / total;
  }
  return s;
}

void RateLimiter::resetStats() noexcept {
  totalRequests_.store(0, std::memory_order_relaxed);
  allowedRequests_.store(0, std::memory_order_relaxed);
  blockedRequests_.store(0, std::memory_order_relaxed);
  penalizedRequests_.store(0, std::memory_order_relaxed);
}

}  // namespace ratewarden
