/*
 * Decides requests for keys of named policies whose buckets lie in a host table, making a key on
 * first use and dropping it once it is at rest. A request resolves its policy, turns the caller's
 * key into a table key, records the caller's key in current_ and goes through the limiter's
 * admission; findOrMake and answered then rely on current_. Each decision ends with a short sweep,
 * which collects resting keys without the table's lock and retires them under it. Making a key
 * evicts another when the policy or the table has no room. Reads treat a missing key as a fresh
 * one.
 */
#include "core/host_policy.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/sip_hash.h"

namespace ratewarden {
namespace {

using token_bucket::saturate;
using token_bucket::Wide;

// Set in the second prefix byte of a digested key, to tell it from a key stored as it stands.
// make() takes the policy index from the table key, so indexOf has to give the same index with
// this bit set.
constexpr uint8_t kDigestBit = 0x80;

}  // namespace

HostPolicies::HostPolicies(HostLimiter& limiter)
    : limiter_(limiter) {
  uint64_t secret[2];
  // The secret is the table's, not one made here: processes sharing the table must digest a long
  // key to the same bytes, or each would count it in a bucket of its own.
  table().hashKey(secret);
  // Not the placement key itself: a digest says nothing of where keys land.
  sipKeys_[0] = secret[0] ^ 0x6469676573742d31ull;
  // Four words make two SipHash keys, one for each half of the 128-bit digest.
  sipKeys_[1] = secret[1] ^ 0x706f6c6963792d31ull;
  sipKeys_[2] = secret[0] ^ 0x6469676573742d32ull;
  sipKeys_[3] = secret[1] ^ 0x706f6c6963792d32ull;
  // Room for every slot one sweep can visit, and 256 more. visit() is noexcept and stops
  // collecting at this capacity, so its push_back never allocates.
  collected_.reserve(table().slotCount() / kDecisionsPerPass + 2 + 256);
}

// A key that fits the table is used as it is; a longer one becomes its prefix and a 16-byte
// digest. The view points into the caller's bytes or into this object, so both must outlive its
// use.
HostPolicies::TableKey::TableKey(const HostPolicies& policies, std::string_view key) {
  if (key.size() < Policies::kPrefixBytes || key[0] != Policies::kKeyMark) {
    throw std::invalid_argument("not a policy key");
  }
  if (key.size() <= HostTable::kMaxKeyBytes) {
    view_ = key;
    return;
  }
  // The prefix is left out of the hash but kept in front of the digest, so the same long bytes
  // under two policies still give two table keys.
  const std::string_view bytes = key.substr(Policies::kPrefixBytes);
  const uint64_t low = sipHash<2, 4>(SipKey{policies.sipKeys_[0], policies.sipKeys_[1]}, bytes);
  const uint64_t high = sipHash<2, 4>(SipKey{policies.sipKeys_[2], policies.sipKeys_[3]}, bytes);
  digest_[0] = Policies::kKeyMark;
  digest_[1] = static_cast<char>(uint8_t(key[1]) | kDigestBit);
  digest_[2] = key[2];
  std::memcpy(digest_ + Policies::kPrefixBytes, &low, 8);
  std::memcpy(digest_ + Policies::kPrefixBytes + 8, &high, 8);
  view_ = std::string_view(digest_, sizeof digest_);
}

// Checks everything before definePolicy, so that refused settings leave no record in the table.
// Returns the table's index for the policy. A name already defined in this process keeps the
// settings of its first definition here.
uint32_t HostPolicies::define(std::string_view name, const PolicySettings& settings) {
  const token_bucket::Settings& b = settings.bucket;
  Limiter::checkedSettings(name, b.maxTokens, b.refillTimeMs, b.slidingWindow, b.blockDurationMs, b.maxPenalty);
  if (settings.maxKeys < 1) throw std::invalid_argument("maxKeys must be at least 1");
  if (settings.penaltyDecayMs < 0) throw std::invalid_argument("penaltyDecayMs cannot be negative");
  if (settings.distributed && settings.onRefusal != token_bucket::OnRefusal::kNone) {
    throw std::invalid_argument(
        "onRefusal cannot be used with distributed: the store keeps no count of a key's refusals, so each process "
        "would count them and hold the key on its own");
  }
  PolicySettings s = settings;
  // A policy named "login" gets the store prefix "login:", which keeps its keys apart from those
  // of other policies in the same store.
  if (s.storePrefix.empty()) s.storePrefix = std::string(name) + ':';
  HostTable::PolicyTerms terms;
  terms.bucket = b;
  terms.maxKeys = s.maxKeys;
  terms.penaltyDecayMs = s.penaltyDecayMs;
  terms.distributed = s.distributed;
  terms.onRefusal = s.onRefusal;
  // Unkeyed: processes compare the prefix, and it is the user's, not a client's.
  terms.storePrefixDigest = sipHash<2, 4>(SipKey{0x73746f7265707265ull, 0x666978206e616d65ull}, s.storePrefix);
  const uint32_t index = table().definePolicy(name, terms);
  // The index comes from the table, so it can skip entries here: index 3 in an empty list leaves 0
  // to 2 undefined, and policyOf refuses keys that name them.
  if (index >= policies_.size()) policies_.resize(index + 1);
  Policy& p = policies_[index];
  if (!p.defined) {
    p.defined = true;
    p.name = std::string(name);
    p.settings = s;
    // With maxKeys 1000000 and room for 4096 limiters, the bound used here is 4096. The record in
    // the table keeps the number as given.
    p.maxKeys = std::min<uint64_t>(s.maxKeys, table().capacity());
  }
  return index;
}

// Finds the policy through the index in the key's prefix. Throws for a key without the mark and
// for a policy this process has not defined, even if the table has a record of it.
HostPolicies::Policy& HostPolicies::policyOf(std::string_view key) {
  if (key.size() < Policies::kPrefixBytes || key[0] != Policies::kKeyMark) {
    throw std::invalid_argument("not a policy key");
  }
  const uint32_t index = indexOf(key);
  if (index >= policies_.size() || !policies_[index].defined) throw std::invalid_argument("not a policy key");
  return policies_[index];
}

// Terms of any policy recorded in the table, including those this process never defined: eviction
// and sweeps meet their keys too. They are copied on first need. Null means the key is to be
// passed by. Use the pointer before the next call, which may grow the list it points into.
const HostTable::PolicyTerms* HostPolicies::termsOf(uint32_t policy) noexcept {
  if (policy >= HostTable::kPolicyRecords) return nullptr;
  if (policy >= known_.size()) {
    try {
      known_.resize(policy + 1);
    } catch (...) {
      return nullptr;  // out of memory: the walk passes this key by
    }
  }
  Known& k = known_[policy];
  if (!k.known) {
    uint32_t settingsIndex;
    if (!table().policy(policy, &k.terms, &settingsIndex)) return nullptr;
    k.known = true;  // records never change once counted
  }
  return &k.terms;
}

policy_rules::Key HostPolicies::ruleKey(const HostTable::KeyState& s) noexcept {
  policy_rules::Key k;
  k.tokens = s.tokens;
  k.lastRefillMs = s.lastRefillMs;
  k.blockedUntilMs = s.blockedUntilMs;
  k.penaltyPoints = s.penaltyPoints;
  k.penaltyAtMs = s.penaltyAtMs;
  return k;
}

// Built from the caller's key, not the table key: a digest depends on the table's secret and would
// name another entry from another host. With prefix "login:" and key bytes "alice" the result is
// "login:alice". current_ must be set by the running call before this is reached.
std::string HostPolicies::storeKeyOf(const Policy& p) const {
  std::string out;
  const std::string_view bytes = current_.substr(Policies::kPrefixBytes);
  out.reserve(p.settings.storePrefix.size() + bytes.size());
  return out.append(p.settings.storePrefix).append(bytes);
}

// Clears penalty points whose decay time has passed. Callers run it before they use the points,
// since nothing else clears them until a sweep reaches the slot.
void HostPolicies::decay(const HostTable::Ref& ref, const Policy& p, int64_t now) noexcept {
  if (p.settings.penaltyDecayMs <= 0 || p.settings.bucket.maxPenalty <= 0) return;
  HostTable::KeyState s;
  if (table().keyState(ref, &s) && policy_rules::decayDue(p.settings.penaltyDecayMs, s.penaltyPoints,
                                                          s.penaltyAtMs, now)) {
    table().clearPenaltyPoints(ref, s);
  }
}

// Returns the key's slot, inserting it if needed. Under the lock it looks once more, as another
// process may have made the key since the lookup. A policy at its bound gives up one of its own
// keys first; only a table that is still full takes one from any policy. Finding nothing to evict
// is no error in itself; a table left full is.
HostTable::Ref HostPolicies::make(std::string_view key, Policy& p, int64_t now) {
  HostTable& t = table();
  const uint32_t index = indexOf(key);
  HostTable::Ref ref;
  bool made = false;
  t.underLock(false, [&] {
    if (t.findLocked(key, &ref)) return;
    if (t.policyKeyCount(index) >= p.maxKeys) evictLocked(index, now);
    if (t.fullLocked()) evictLocked(UINT32_MAX, now);
    if (t.fullLocked()) {
      throw std::runtime_error("Shared memory '" + t.name() + "' is full: its " + std::to_string(t.capacity()) +
                               " limiters leave no room for a new key of policy '" + p.name +
                               "', and no policy key can make room");
    }
    ref = t.insertPolicyKeyLocked(key, index, std::string_view(), now);
    made = true;
  });
  // Notes the earliest time the new key can be at rest, so that a walk becomes due for it. A key
  // found already made needs no new note.
  if (made) t.noteRestAt(policy_rules::soonestRest(p.settings.bucket, now));
  return ref;
}

// Retires one policy key, of onlyPolicy or of any policy when that is UINT32_MAX. The caller holds
// the table's lock. It offers keys to the sample until that has enough or every slot was seen;
// with nothing chosen, nothing is dropped.
void HostPolicies::evictLocked(uint32_t onlyPolicy, int64_t now) {
  HostTable& t = table();
  policy_rules::EvictionSample<HostTable::Ref> sample;
  // A whole table at most: the policy holds maxKeys keys, so it meets them.
  for (uint64_t n = 0; n < t.slotCount(); ++n) {
    // The cursor runs on from call to call, so that evictions do not keep sampling the same slots.
    // The mask needs a slot count that is a power of two: with 1024 slots, 1030 & 1023 is slot 6.
    const uint64_t slot = evictAt_++ & (t.slotCount() - 1);
    HostTable::Ref ref;
    uint32_t policy;
    if (!t.policyKeyAt(slot, &ref, &policy) || (onlyPolicy != UINT32_MAX && policy != onlyPolicy)) continue;
    const HostTable::PolicyTerms* terms = termsOf(policy);
    HostTable::KeyState s;
    if (terms == nullptr || !t.keyState(ref, &s)) continue;
    const policy_rules::Key k = ruleKey(s);
    if (!sample.offer(ref, policy_rules::held(k, now), policy_rules::atRest(terms->bucket, k, now), s.lastUsedMs)) {
      break;
    }
  }
  HostTable::Ref chosen;
  if (sample.chosen(&chosen)) t.retireLocked(chosen, nullptr);
}

// Completes the lookup for a decision: a key already found only has its old penalty points
// cleared, a missing one is made and its settings read back. May throw when the table has no room.
bool HostPolicies::findOrMake(std::string_view key, int64_t now, bool found, HostHome::Found* f) {
  Policy& p = policyOf(key);
  if (found) {
    decay(f->ref, p, now);
  } else {
    f->ref = make(key, p, now);
    if (!table().read(f->ref, &f->settings, nullptr, &f->blockedUntil)) {
      f->settings = p.settings.bucket;  // gone again already: the decision sees it gone and makes it anew
    }
  }
  // read() was not asked for a distributed key, so the store's name for it is built here for this
  // call.
  if (distributedHere(p)) f->distributedKey = storeKeyOf(p);
  return true;
}

// Applies the policy's refusal rule to a decision just made. The rule runs even when the caller
// wants no info; only the reporting is skipped then.
void HostPolicies::answered(const HostHome::Found& f, const token_bucket::Settings& settings, int64_t blockedUntil,
                            admission::Outcome outcome, int64_t now, Limiter::RateLimitInfo* info) noexcept {
  // The key being decided is the call's (set by the decision before admission).
  const uint32_t index = indexOf(current_);
  if (index >= policies_.size()) return;
  const token_bucket::OnRefusal rule = policies_[index].settings.onRefusal;
  if (rule == token_bucket::OnRefusal::kNone) return;
  const int64_t refusals = admission::answerRefusal(limiter_.home_, f.ref, rule, settings, blockedUntil, outcome, now);
  if (info == nullptr) return;
  info->refusals = refusals;
  // Read from the table after the rule has run, because the blockedUntil argument dates from
  // before it. A block that is over reports as 0.
  const int64_t until = table().blockedUntilMs(f.ref);
  info->blockedUntilMs = until > now ? until : 0;
}

void HostPolicies::describeRefusals(const Policy& p, const HostTable::Ref& ref, const HostTable::KeyState& s,
                                    int64_t now, Limiter::RateLimitInfo& info) const noexcept {
  if (p.settings.onRefusal == token_bucket::OnRefusal::kNone) return;
  const bool blocked = s.blockedUntilMs > now;
  info.blockedUntilMs = blocked ? s.blockedUntilMs : 0;
  const token_bucket::Settings& set = p.settings.bucket;
  const int64_t ceiling =
      token_bucket::effectiveLimit(set.maxTokens, set.maxPenalty > 0 ? s.penaltyPoints : 0, set.maxPenalty);
  // The count in the slot is reported only while the key is blocked or its bucket would still be
  // below the ceiling after a refill. At ceiling 10, a bucket that would refill to 10 leaves
  // info.refusals as it was, whatever the slot holds.
  if (blocked || token_bucket::refill(set, ceiling, s.tokens, s.lastRefillMs, now).tokens < ceiling) {
    info.refusals = table().refusals(ref);
  }
}

bool HostPolicies::tryRequest(std::string_view key, std::string_view identifier, int64_t cost) {
  Policy& p = policyOf(key);
  HostLimiter& l = limiter_;
  // A store that only counts cannot take a cost above 1; one that holds a budget, such as
  // FleetLeases, can. storage() is used unchecked, so distributedHere must be false when there is
  // no store.
  if (cost > 1 && distributedHere(p) && !l.storage()->holdsBudget()) {
    throw std::invalid_argument(Limiter::kSharedCostMessage);
  }
  const TableKey k(*this, key);
  // Set before admission, as findOrMake and answered read it. It views the caller's bytes and
  // means nothing after the call.
  current_ = key;
  const bool allowed = l.admitMaking(*this, k.view(), identifier, cost, nullptr);
  sweep(l.nowMs());
  return allowed;
}

Limiter::Decision HostPolicies::tryRequestWithInfo(std::string_view key, std::string_view identifier,
                                                   int64_t cost) {
  Policy& p = policyOf(key);
  HostLimiter& l = limiter_;
  if (cost > 1 && distributedHere(p) && !l.storage()->holdsBudget()) {
    throw std::invalid_argument(Limiter::kSharedCostMessage);
  }
  const TableKey k(*this, key);
  current_ = key;
  Limiter::Decision d;
  d.allowed = l.admitMaking(*this, k.view(), identifier, cost, &d.info);
  const int64_t now = l.clock_.exactNowMs();
  HostTable::Ref ref;
  // A listed identifier decides without making the key: one not held then
  // reports as a fresh one.
  if (d.info.reset == 0 && d.info.limit == 0 && !find(k.view(), &ref)) d.info = policy_rules::freshInfo(p.settings.bucket, now);
  sweep(now);
  return d;
}

// Reports without making the key. Unlike getTokens, it refills the bucket in the table first, and
// shows that refill to a store that only counts.
Limiter::RateLimitInfo HostPolicies::getRateLimitInfo(std::string_view key) {
  const Policy& p = policyOf(key);
  const TableKey k(*this, key);
  current_ = key;
  HostTable& t = table();
  const int64_t now = limiter_.clock_.exactNowMs();
  HostTable::Ref ref;
  if (!find(k.view(), &ref)) return policy_rules::freshInfo(p.settings.bucket, now);
  decay(ref, p, now);
  const token_bucket::Settings& set = p.settings.bucket;
  HostTable::Refill refill;
  if (!t.refill(ref, set, now, &refill)) return policy_rules::freshInfo(p.settings.bucket, now);  // dropped meanwhile: it was at rest
  if (distributedHere(p) && !limiter_.storage()->holdsBudget()) {
    admission::mirror(*limiter_.storage(), storeKeyOf(p), refill);
  }
  // Read after the refill, so that the tokens and the refill time reported are the new ones.
  HostTable::KeyState s;
  if (!t.keyState(ref, &s)) return policy_rules::freshInfo(p.settings.bucket, now);
  Limiter::RateLimitInfo info;
  info.limit = token_bucket::effectiveLimit(set.maxTokens, set.maxPenalty > 0 ? s.penaltyPoints : 0, set.maxPenalty);
  info.blocked = s.blockedUntilMs > now;
  if (info.blocked) {
    // Whole seconds, rounded down: 2500 ms left gives 2. The difference is taken in the wide type,
    // so extreme times cannot overflow.
    info.retryAfter = saturate((Wide(s.blockedUntilMs) - now) / 1000);
  } else {
    info.remaining = s.tokens > 0 ? s.tokens : 0;
  }
  info.reset = saturate(Wide(s.lastRefillMs) + set.refillTimeMs);
  describeRefusals(p, ref, s, now, info);
  return info;
}

int64_t HostPolicies::getTokens(std::string_view key) {
  const Policy& p = policyOf(key);
  const TableKey k(*this, key);
  const int64_t now = limiter_.nowMs();
  HostTable::Ref ref;
  HostTable::KeyState s;
  // A key not held answers with the full bucket, as one at rest would.
  if (!find(k.view(), &ref)) return p.settings.bucket.maxTokens;
  decay(ref, p, now);
  if (!table().keyState(ref, &s)) return p.settings.bucket.maxTokens;
  // As a refill would leave it, so that a key at rest reads the same held
  // or dropped; the bucket itself is not touched.
  const token_bucket::Settings& set = p.settings.bucket;
  const int64_t ceiling =
      token_bucket::effectiveLimit(set.maxTokens, set.maxPenalty > 0 ? s.penaltyPoints : 0, set.maxPenalty);
  return token_bucket::refill(set, ceiling, s.tokens, s.lastRefillMs, now).tokens;
}

void HostPolicies::addPenalty(std::string_view key, int64_t points) {
  Policy& p = policyOf(key);
  if (p.settings.bucket.maxPenalty <= 0) return;
  const TableKey k(*this, key);
  const int64_t now = limiter_.nowMs();
  // A key dropped between its lookup and the points is made again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    HostTable::Ref ref;
    if (!find(k.view(), &ref)) {
      if (points == 0) return;
      ref = make(k.view(), p, now);
    } else {
      decay(ref, p, now);
    }
    if (table().addPenaltyPointsAt(ref, points, now)) {
      if (p.settings.penaltyDecayMs > 0) table().noteRestAt(saturate(Wide(now) + p.settings.penaltyDecayMs));
      return;
    }
  }
}

void HostPolicies::removePenalty(std::string_view key, int64_t points) {
  const Policy& p = policyOf(key);
  const TableKey k(*this, key);
  const int64_t now = limiter_.nowMs();
  HostTable::Ref ref;
  if (!find(k.view(), &ref)) return;
  decay(ref, p, now);
  // With fewer points the key can come to rest sooner, so its rest time is worked out and noted
  // again below.
  if (p.settings.bucket.maxPenalty <= 0 || !table().removePenaltyPoints(ref, points)) return;
  HostTable::KeyState s;
  if (table().keyState(ref, &s)) {
    table().noteRestAt(policy_rules::restAt(p.settings.bucket, p.settings.penaltyDecayMs, ruleKey(s), now));
  }
}

// Gives back cost, first from the counted refusals and then as tokens. With 3 refusals counted, a
// cost of 5 sets the count to 0 and returns 2 tokens; a cost of 2 sets it to 1 and leaves the
// bucket alone. False when the key is not held.
bool HostPolicies::refund(std::string_view key, int64_t cost) {
  const Policy& p = policyOf(key);
  const TableKey k(*this, key);
  current_ = key;
  const int64_t now = limiter_.nowMs();
  HostTable::Ref ref;
  HostTable::KeyState s;
  if (!find(k.view(), &ref)) return false;
  // A refused request took no token: the counted refusals, the latest
  // requests, are taken back first (a running wait stays as it is).
  if (p.settings.onRefusal != token_bucket::OnRefusal::kNone && table().keyState(ref, &s)) {
    Limiter::RateLimitInfo counted;
    describeRefusals(p, ref, s, now, counted);
    if (counted.refusals > 0) {
      const int64_t back = cost < counted.refusals ? cost : counted.refusals;
      table().setRefusals(ref, counted.refusals - back);
      cost -= back;
      if (cost == 0) return true;
    }
  }
  if (!table().refund(ref, p.settings.bucket, now, cost)) return false;
  if (table().keyState(ref, &s)) {
    table().noteRestAt(policy_rules::restAt(p.settings.bucket, p.settings.penaltyDecayMs, ruleKey(s), now));
  }
  DistributedStorage* store = limiter_.storage();
  // Only what went back as tokens is released in the store, since cost has been reduced by the
  // refusals. A store that holds a budget is not called.
  if (distributedHere(p) && !store->holdsBudget()) {
    try {
      store->release(storeKeyOf(p), cost);
    } catch (...) {
      // the shared count misses the refund; the host's one stands
    }
  }
  return true;
}

bool HostPolicies::forget(std::string_view key) {
  // Called only for its exception on a key that names no policy defined here.
  policyOf(key);
  const TableKey k(*this, key);
  HostTable& t = table();
  bool held = false;
  t.underLock(false, [&] {
    HostTable::Ref ref;
    held = t.findLocked(k.view(), &ref) && t.retireLocked(ref, nullptr);
  });
  return held;
}

// Handles one slot of a walk without the lock: a key at rest is collected for dropCollected, for
// any other restAt is lowered to the time it will be at rest.
void HostPolicies::visit(uint64_t slot, int64_t now, int64_t& restAt) noexcept {
  HostTable& t = table();
  HostTable::Ref ref;
  uint32_t policy;
  HostTable::KeyState s;
  if (!t.policyKeyAt(slot, &ref, &policy)) return;
  const HostTable::PolicyTerms* terms = termsOf(policy);
  if (terms == nullptr || !t.keyState(ref, &s)) return;
  if (terms->bucket.maxPenalty > 0 &&
      policy_rules::decayDue(terms->penaltyDecayMs, s.penaltyPoints, s.penaltyAtMs, now) &&
      t.clearPenaltyPoints(ref, s)) {
    // The copy must follow the slot, as it decides whether the key is at rest and is later handed
    // to retireLocked as the state seen.
    s.penaltyPoints = 0;
  }
  const policy_rules::Key k = ruleKey(s);
  // When the list is full, a resting key falls through to the time note instead, so that a later
  // walk meets it.
  if (policy_rules::atRest(terms->bucket, k, now) && collected_.size() < collected_.capacity()) {
    collected_.push_back(Candidate{ref, s});
    return;
  }
  const int64_t at = policy_rules::restAt(terms->bucket, terms->penaltyDecayMs, k, now);
  if (at < restAt) restAt = at;
}

// Retires the collected keys under the lock. Without wait it only tries the lock, so a request is
// not held up by cleaning. The list is emptied either way; if the work was not done, a rest time
// of now is noted so that the keys are walked again.
void HostPolicies::dropCollected(bool wait, uint32_t countPolicy, uint64_t* dropped) noexcept {
  if (collected_.empty()) return;
  HostTable& t = table();
  bool done = false;
  try {
    done = t.underLock(!wait, [&] {
      for (const Candidate& c : collected_) {
        uint32_t policy = UINT32_MAX;
        HostTable::Ref ref;
        // Settled before the key is retired, while the slot still names its policy. The generation
        // shows whether the slot still holds the key that was collected.
        const bool counted = dropped != nullptr && t.policyKeyAt(c.ref.slot, &ref, &policy) &&
                             ref.generation == c.ref.generation && policy == countPolicy;
        // Other processes may use the key between visit and the lock, so the state it was judged
        // on goes along.
        if (t.retireLocked(c.ref, &c.state) && counted) ++*dropped;
      }
    });
  } catch (...) {
    done = false;  // the lock could not be had: the keys stay for the next pass
  }
  if (!done) t.noteRestAt(limiter_.nowMs());
  collected_.clear();
}

// The share of cleaning each decision pays for. A stretch of slots is claimed from the table and
// walked over several calls: with a budget of 258, a stretch of 1000 takes four calls, of 258,
// 258, 258 and 226 slots. When no stretch is to be had, it returns at once.
void HostPolicies::sweep(int64_t now) noexcept {
  HostTable& t = table();
  const uint64_t budget = t.slotCount() / kDecisionsPerPass + 2;
  if (walkLeft_ == 0) {
    walkLeft_ = t.claimWalk(now, std::max(kWalkChunk, budget), &walkAt_);
    if (walkLeft_ == 0) return;
  }
  const uint64_t n = std::min(budget, walkLeft_);
  int64_t restAt = INT64_MAX;
  for (uint64_t i = 0; i < n; ++i) visit((walkAt_ + i) & (t.slotCount() - 1), now, restAt);
  walkAt_ += n;
  walkLeft_ -= n;
  // Only the soonest rest time of the slots just seen is noted; INT64_MAX means none was met.
  if (restAt != INT64_MAX) t.noteRestAt(restAt);
  dropCollected(false, UINT32_MAX, nullptr);
}

// Walks the whole table in one call and waits for the lock. It drops resting keys of all policies
// but returns the count for the given one only.
uint64_t HostPolicies::sweepAll(int64_t now, uint32_t policy) noexcept {
  HostTable& t = table();
  uint64_t dropped = 0;
  int64_t restAt = INT64_MAX;
  for (uint64_t slot = 0; slot < t.slotCount(); ++slot) {
    visit(slot, now, restAt);
    // Emptied as soon as it is full, or visit could collect no more.
    if (collected_.size() == collected_.capacity()) dropCollected(true, policy, &dropped);
  }
  dropCollected(true, policy, &dropped);
  if (restAt != INT64_MAX) t.noteRestAt(restAt);
  return dropped;
}

}  // namespace ratewarden
