/*
 * Keeps token buckets in a slot table whose slots name shared settings records and optional extra
 * records by pool id. Creation takes a counted settings record, adds an extra record if a
 * distributed key is given, and only then writes the slot; removal gives the records back before
 * the slot goes. Refills and penalties change the slot in place. The limiter on top checks the
 * bucket count, copies state out for queries and starts refills on demand.
 */
#include "core/rate_limiter.h"

#include "core/policy.h"

#include <stdexcept>
#include <utility>

namespace ratewarden {
namespace {

// Called in the constructor's initialiser list, so a count below the minimum throws before the
// table is built.
uint64_t checkedBucketCount(uint64_t bucketCount) {
  if (bucketCount < RateLimiter::kMinBucketCount) {
    throw std::invalid_argument("bucketCount must be at least 1024");
  }
  return bucketCount;
}

// Covers the same five fields as recentIndexOf; a match lets limiters share a record, so a setting
// left out here could give one limiter another's value.
inline bool sameSettings(const token_bucket::Settings& a, const token_bucket::Settings& b) noexcept {
  return a.maxTokens == b.maxTokens && a.refillTimeMs == b.refillTimeMs &&
         a.blockDurationMs == b.blockDurationMs && a.maxPenalty == b.maxPenalty &&
         a.slidingWindow == b.slidingWindow;
}

// Only picks a place in the recent list: a collision costs sharing, not correctness, since
// acquireSettings compares the settings themselves.
inline size_t recentIndexOf(const token_bucket::Settings& s, size_t slots) noexcept {
  uint64_t h = static_cast<uint64_t>(s.maxTokens) * 0x9e3779b97f4a7c15ull;
  h ^= static_cast<uint64_t>(s.refillTimeMs) * 0xc2b2ae3d27d4eb4full;
  h ^= static_cast<uint64_t>(s.blockDurationMs) * 0x165667b19e3779f9ull;
  h ^= static_cast<uint64_t>(s.maxPenalty) * 0x27d4eb2f165667c5ull;
  h ^= s.slidingWindow ? 0x85ebca77c2b2ae63ull : 0;
  return static_cast<size_t>((h ^ (h >> 29)) % slots);
}

}  // namespace

const std::string SlotHome::kNone;

SlotHome::~SlotHome() = default;

uint32_t SlotHome::acquireSettings(const token_bucket::Settings& s) {
  uint32_t& recent = recentSettings_[recentIndexOf(s, kRecentSettings)];
  // A remembered id may have been freed or reused since, so both the cell's state and its contents
  // are checked; the initial 0 is never held.
  if (settings_.holds(recent) && sameSettings(settings_[recent].settings, s)) {
    ++settings_[recent].users;
    return recent;
  }
  recent = settings_.add(SettingsRecord{s, 1});
  return recent;
}

void SlotHome::releaseSettings(uint32_t id) noexcept {
  if (id == 0) return;
  if (--settings_[id].users == 0) settings_.remove(id);
}

void SlotHome::releaseRecords(const Slot& s) noexcept {
  releaseSettings(s.settings);
  if (s.extra != 0) extras_.remove(s.extra);
}

void SlotHome::create(std::string_view key, const token_bucket::Settings& settings,
                      std::string_view distributedKey, const Clock& clock) {
  if (Policies::isPolicyKey(key)) throw std::invalid_argument(Policies::kReservedKeyMessage);
  // The clock is read while the key's slot loads.
  const uint64_t hash = prefetch(key);
  const int64_t now = clock.nowMs();

  // Everything that can fail comes before the slot is touched, so that a
  // failure leaves the table as it was.
  const uint32_t settingsId = acquireSettings(settings);
  uint32_t extraId = 0;
  try {
    if (!distributedKey.empty()) {
      extraId = extras_.add(ExtraRecord{std::string(distributedKey), 0, 0, 0});
    }
    bool inserted = false;
    Slot* s = table_.insert(key, hash, inserted);
    // An existing key gives back its old records only now. Its new settings were acquired first,
    // so when both are the same record the count goes 1, 2, 1 and the record stays alive.
    if (!inserted) releaseRecords(*s);
    s->settings = settingsId;
    s->extra = extraId;
    // Written whole, so a penalty flag from the key's earlier life goes along with its points.
    s->flags = static_cast<uint8_t>((settings.slidingWindow ? kSliding : 0) | (extraId != 0 ? kShared : 0));
    s->tokens = settings.maxTokens;
    s->lastRefillMs = now;
    s->blockedUntilMs = 0;
  } catch (...) {
    if (extraId != 0) extras_.remove(extraId);
    releaseSettings(settingsId);
    throw;
  }
}

void SlotHome::remove(std::string_view key) noexcept {
  Slot* s = table_.find(key);
  if (s == nullptr) return;
  releaseRecords(*s);
  table_.remove(s);
}

void SlotHome::refillDue(Slot& s, const token_bucket::Settings& settings, int64_t now, Refill* out) noexcept {
  const int64_t ceiling = ceilingOf(s);
  const token_bucket::Refill r = token_bucket::refill(settings, ceiling, s.tokens, s.lastRefillMs, now);
  s.tokens = r.tokens;
  s.lastRefillMs = r.lastRefillMs;
  out->windowOpened = r.windowStarted;
  out->added = r.earned;
  out->ceiling = ceiling;
}

void SlotHome::setPenaltyPoints(Slot& s, int64_t points) {
  if (s.extra == 0) {
    if (points == 0) return;
    s.extra = extras_.add(ExtraRecord{});
  }
  extras_[s.extra].penaltyPoints = points;
  // Points back at 0 keep the record, which may hold a distributed key or refusals, but clear the
  // flag, so ceilingOf returns plain maxTokens.
  s.flags = static_cast<uint8_t>((s.flags & ~kPenalised) | (points > 0 ? kPenalised : 0));
}

void SlotHome::setRefusals(Slot* s, int64_t refusals) noexcept {
  if (s->extra == 0) {
    if (refusals == 0) return;
    try {
      s->extra = extras_.add(ExtraRecord{});
    } catch (...) {
      return;  // the count is lost; the refusal stands
    }
  }
  extras_[s->extra].refusals = refusals;
}

void SlotHome::removePenaltyPoints(Slot* s, int64_t points) noexcept {
  const int64_t current = penaltyPointsOf(*s);
  if (current <= 0) return;
  // With 5 points, removing 8 leaves -3 here, which is stored as 0.
  const token_bucket::Wide left = token_bucket::Wide(current) - points;
  // The key has a record already (its points are above 0): nothing allocates.
  setPenaltyPoints(*s, left < 0 ? 0 : token_bucket::saturate(left));
}

template class Admission<SlotHome>;

RateLimiter::RateLimiter(uint64_t bucketCount, std::unique_ptr<DistributedStorage> storage, const Clock& clock)
    : Admission<SlotHome>(std::move(storage), clock, checkedBucketCount(bucketCount)) {}

std::optional<RateLimiter::Entry> RateLimiter::findEntry(std::string_view key) const {
  const Slot* s = home_.table().find(key);
  if (s == nullptr) return std::nullopt;
  const token_bucket::Settings& set = home_.settingsOf(*s);
  Entry e;
  // Copied as stored, with no refill for the time passed since lastRefillMs.
  e.tokens = s->tokens;
  e.lastRefillMs = s->lastRefillMs;
  e.blockedUntilMs = s->blockedUntilMs;
  e.currentLimit = home_.ceilingOf(*s);
  e.penaltyPoints = home_.penaltyPointsOf(*s);
  e.slidingWindow = home_.sliding(*s);
  e.maxTokens = set.maxTokens;
  e.refillTimeMs = set.refillTimeMs;
  e.blockDurationMs = set.blockDurationMs;
  e.maxPenalty = set.maxPenalty;
  e.key = std::string(s->key());
  // Found holds a non-const pointer, but distributedKeyOf only reads through it.
  e.distributedKey = home_.distributedKeyOf(SlotHome::Found{const_cast<Slot*>(s)});
  return e;
}

void RateLimiter::refillTokens(std::string_view key) noexcept {
  SlotHome::Found f;
  if (home_.find(key, false, &f)) refillAndMirror(f, clock_.nowMs());
}

}  // namespace ratewarden
