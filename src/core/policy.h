#ifndef RATEWARDEN_CORE_POLICY_H
#define RATEWARDEN_CORE_POLICY_H

#include <cstdint>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy_rules.h"
#include "core/rate_limiter.h"
#include "core/slot_table.h"
#include "core/token_bucket.h"

namespace ratewarden {

// One limit declared once and applied to any key on first use, as
// rate-limiter-flexible's `points`/`duration` or express-rate-limit's
// `windowMs`/`limit` are.
struct PolicySettings {
  token_bucket::Settings bucket;
  uint64_t maxKeys = 1000000;
  bool distributed = false;     // each key draws from the store as storePrefix + key
  std::string storePrefix;      // empty: the policy's name and ':'
  int64_t penaltyDecayMs = 0;   // 0: penalty points never decay
  // What a refused request does to its key (admission::answerRefusal).
  // Not with `distributed`: a store keeps no count of refusals.
  token_bucket::OnRefusal onRefusal = token_bucket::OnRefusal::kNone;
};

// The policies of one in-process limiter, whose keys live in the limiter's
// own table beside the limiters created ahead of time. Single-threaded, like
// the limiter.
//
// A policy key is stored under kKeyMark, two bytes of the policy's index and
// the key's bytes. kKeyMark (0xFF) never occurs in UTF-8, so no key that
// comes from a JavaScript string can take this form, and the limiter refuses
// to create one: policy keys never meet created limiters, and the keys of two
// policies never meet each other. `keyFor` builds that form; every call below
// takes it.
//
// A key unknown to the table starts full, as a limiter just created with the
// policy's settings would. A key at rest (full again, unblocked, with no
// penalty points) is what a fresh key would be, so it may be dropped at any
// time: each decision walks a few slots of the table (more in a larger table,
// so that a walk covers the whole table in about 16,384 decisions) and drops
// the policy keys it finds at rest. A walk that ends with nothing more to
// drop notes the earliest time at which a key it met, or one made or freed
// since, can be at rest, and the next walk starts then: until some key can
// be at rest, decisions walk nothing. Queries answer for a key not held as for
// a fresh key, and answer for a held one as if it had been refilled, so no
// drop can be seen from outside.
//
// At most maxKeys keys of a policy are held. A new key beyond that takes the
// place of one of the policy's keys: the first at rest met by a walk from
// the eviction cursor; else the longest idle of a sample of kEvictionSample
// keys in good standing (idle: by the last refill, which for whole windows is
// the window's start), as Redis samples for its LRU; a blocked or penalised
// key only when kEvictionReach keys of the policy were met without one in
// good standing. Evicting forgives: the key comes back full.
class Policies {
 public:
  static constexpr char kKeyMark = '\xff';
  static constexpr size_t kPrefixBytes = 3;
  static constexpr uint32_t kMaxPolicies = 0xffff;
  static constexpr uint64_t kEvictionSample = policy_rules::EvictionSample<Slot*>::kSample;
  static constexpr uint64_t kEvictionReach = policy_rules::EvictionSample<Slot*>::kReach;
  // A walk covers the table in this many decisions.
  static constexpr uint64_t kDecisionsPerPass = 16384;
  static constexpr const char* kReservedKeyMessage = "Key cannot begin with the byte 0xFF";

  explicit Policies(RateLimiter& limiter);
  ~Policies();

  Policies(const Policies&) = delete;
  Policies& operator=(const Policies&) = delete;

  // The index of the policy `name`, defined now with `settings` unless it is
  // already; std::invalid_argument when it is, with other settings, or when
  // the settings are out of range (the limiter's messages).
  uint32_t define(std::string_view name, const PolicySettings& settings);
  uint32_t count() const noexcept { return static_cast<uint32_t>(policies_.size()); }
  const std::string& name(uint32_t policy) const { return policies_.at(policy).name; }
  const PolicySettings& settings(uint32_t policy) const { return policies_.at(policy).settings; }
  // Keys of the policy held now.
  uint64_t size(uint32_t policy) const { return policies_.at(policy).size; }

  // The table's form of `key` under `policy`: written into `out`, which
  // must have kPrefixBytes + key.size() bytes.
  static void writePrefix(uint32_t policy, char* out) noexcept {
    out[0] = kKeyMark;
    out[1] = static_cast<char>(policy >> 8);
    out[2] = static_cast<char>(policy & 0xff);
  }
  static std::string keyFor(uint32_t policy, std::string_view key);
  static bool isPolicyKey(std::string_view tableKey) noexcept {
    return !tableKey.empty() && tableKey[0] == kKeyMark;
  }

  // Decisions, as the limiter's, on the key's state (made if need be). Throw
  // std::invalid_argument for a key not made by keyFor, or for a cost above
  // 1 on a distributed policy over a store that takes one token at a time;
  // std::runtime_error when no room can be made (never in-process).
  bool tryRequest(std::string_view tableKey, std::string_view identifier, int64_t cost);
  RateLimiter::Decision tryRequestWithInfo(std::string_view tableKey, std::string_view identifier,
                                           int64_t cost);

  // Queries: never make a key. A key not held answers as a fresh one.
  RateLimiter::RateLimitInfo getRateLimitInfo(std::string_view tableKey);
  int64_t getTokens(std::string_view tableKey);

  // Points on a key not held make it, full, when the policy takes points.
  void addPenalty(std::string_view tableKey, int64_t points);
  void removePenalty(std::string_view tableKey, int64_t points);
  // Gives `cost` tokens back, never above the ceiling (a distributed key's
  // store too); false, changing nothing, for a key not held (full already).
  // Under a refusal rule, the key's counted refusals are taken back first.
  bool refund(std::string_view tableKey, int64_t cost);
  // Drops the key's state; whether it was held.
  bool forget(std::string_view tableKey);

  // One bounded step of the walk that drops keys at rest (each decision
  // takes one).
  void sweep(int64_t now) noexcept {
    lastNow_ = now;
    // Most decisions find nothing due: no call for them.
    if (passLeft_ != 0 || now >= nextWalkAt_) walkStep(now);
  }
  // Walks the whole table once (tests and benchmarks).
  void sweepAll(int64_t now) noexcept;

 private:
  friend class RateLimiter;
  template <typename Home>
  friend class Admission;
  SlotHome& home() noexcept { return limiter_.home_; }
  const SlotHome& home() const noexcept { return limiter_.home_; }

  struct Policy {
    std::string name;
    PolicySettings settings;
    uint32_t settingsId = 0;
    uint64_t size = 0;
  };

  Policy& policyOf(std::string_view tableKey);
  static uint32_t indexOf(std::string_view tableKey) noexcept {
    return (uint32_t(uint8_t(tableKey[1])) << 8) | uint8_t(tableKey[2]);
  }

  // What a decision hands the limiter's admission: the policy of the key,
  // and, once admission has read it, the time of the decision, which the
  // walk after it reuses instead of reading the clock again.
  struct Maker {
    static constexpr int64_t kUnread = INT64_MIN;
    Policies& policies;
    Policy& policy;
    int64_t now = kUnread;

    // The slot of a key met for the first time, made (with what the missed
    // lookup learnt); a found one's points decayed when they are due.
    bool findOrMake(std::string_view tableKey, int64_t at, bool found, SlotHome::Found* f) {
      now = at;
      if (!found) {
        f->ref = policies.make(policy, tableKey, at, &f->miss);
      } else if (penalised(*f->ref)) {
        policies.decay(*f->ref, at);
      }
      return true;
    }
    void answered(const SlotHome::Found& f, const token_bucket::Settings& settings, int64_t blockedUntil,
                  admission::Outcome outcome, int64_t at, RateLimiter::RateLimitInfo* info) noexcept {
      policies.answered(f, settings, blockedUntil, outcome, at, info);
    }
  };
  static bool penalised(const Slot& s) noexcept { return (s.flags & SlotHome::kPenalised) != 0; }
  // `miss`: the lookup that just missed the key, or null.
  Slot* make(Policy& p, std::string_view tableKey, int64_t now, const SlotTable::Miss* miss);
  // Called by the limiter's admission once a decision has settled: the
  // policy's refusal rule, and what it left for the decision's info.
  void answered(const SlotHome::Found& f, const token_bucket::Settings& settings, int64_t blockedUntil,
                admission::Outcome outcome, int64_t now, RateLimiter::RateLimitInfo* info) noexcept {
    if ((f.ref->flags & SlotHome::kRefusalRule) == 0) return;
    // Most requests pass with no refusals before them: nothing to change or report.
    if (outcome == admission::Outcome::kTaken && f.ref->extra == 0) return;
    applyRefusalRule(f, settings, blockedUntil, outcome, now, info);
  }
  void applyRefusalRule(const SlotHome::Found& f, const token_bucket::Settings& settings, int64_t blockedUntil,
                        admission::Outcome outcome, int64_t now, RateLimiter::RateLimitInfo* info) noexcept;
  // A query's view of a held key's refusals: they last while it is blocked
  // or short of a full bucket (the next request passes otherwise).
  void describeRefusals(const Policy& p, Slot& s, int64_t now, RateLimiter::RateLimitInfo& info) const noexcept;
  void decay(Slot& s, int64_t now) noexcept;

  Slot* insertFresh(Policy& p, std::string_view tableKey, int64_t now, const SlotTable::Miss* miss);
  bool atRest(const Slot& s, int64_t now) const noexcept;
  // When a key left alone will be at rest (INT64_MAX: not by itself).
  int64_t restAt(const Slot& s, int64_t now) const noexcept;
  void noteRestAt(int64_t at) noexcept {
    if (at < pendingRestAt_) pendingRestAt_ = at;
    if (at < nextWalkAt_ && passLeft_ == 0) nextWalkAt_ = at;
  }
  // Visits one slot of a walk: drops it when at rest, else notes when it will be.
  bool visitForRest(Slot& s, int64_t now) noexcept;
  // The table's move filter: a key at rest is dropped rather than moved.
  static bool dropOnMove(void* self, Slot& s) noexcept;
  bool held(const Slot& s, int64_t now) const noexcept;
  policy_rules::Key keyOf(const Slot& s) const noexcept;
  // The state a held key would show after a refill at `now`, unchanged.
  token_bucket::Refill refilled(const Slot& s, int64_t now) const noexcept;
  void drop(Slot& s) noexcept;  // releases records and counts; the caller removes the slot
  void evictFor(Policy& p, int64_t now);
  uint64_t sweepBudget() const noexcept;
  void walkStep(int64_t now) noexcept;

  RateLimiter& limiter_;
  std::vector<Policy> policies_;
  SlotTable::WalkCursor sweepCursor_;
  // The current walk: slots left in its pass, and the earliest time a key
  // it met but kept can be at rest.
  uint64_t passLeft_ = 0;
  int64_t passRestAt_ = INT64_MAX;
  // The earliest time a key made, refunded or freed of points since the
  // walk began can be at rest; and when the next walk begins.
  int64_t pendingRestAt_ = INT64_MAX;
  int64_t nextWalkAt_ = INT64_MAX;
  int64_t lastNow_ = 0;  // the time of the last decision, for moves
  SlotTable::WalkCursor evictCursor_;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_POLICY_H
