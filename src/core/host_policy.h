#ifndef RATEWARDEN_CORE_HOST_POLICY_H
#define RATEWARDEN_CORE_HOST_POLICY_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/host_limiter.h"
#include "core/policy.h"
#include "core/policy_rules.h"

namespace ratewarden {

// The policies of one instance on a host table: the host-wide twin of
// Policies, deciding by the same rules (policy_rules.h) on keys that every
// process of the table shares. Calls come from the instance's thread, one at
// a time; the table itself is safe under any number of processes.
//
// A policy is a record of the table (HostTable::definePolicy), found by its
// name, so every process that declares the name shares its keys, and one
// that declares it with other terms is refused. A key is stored as the
// in-process policies store theirs: 0xFF, two bytes of the record's index,
// the key's bytes. Keys longer than the table holds are stored under a keyed
// digest instead (the index's top bit set): SipHash-2-4 under two keys drawn
// from the table's own secret, so that every process of the table agrees,
// and no one who lacks the secret can aim two keys at one digest.
//
// First use: a decision on a key that is not held takes the table's lock,
// finds it absent, makes room if need be and puts the key in, full; every
// later decision is the table's lock-free one.
//
// At rest: after each decision the instance walks a few slots (the table's
// slots / 16,384 + 2) of a walk that all processes share, claimed from the
// table in chunks, so that any 16,384 decisions of any processes cover the
// table once. A policy key found at rest is retired under the lock, taken
// without waiting (a busy lock leaves it to the next pass): each of its words
// must still hold what the walk read, so a decision that lands first keeps
// the key, and one that lands after finds it gone and makes it afresh. A
// pass starts only once some key can be at rest, by the time that makers and
// walkers note in the table.
//
// Room: a policy holds at most maxKeys keys (bounded by the table's
// capacity); a new key past that, or in a full table, evicts by
// policy_rules::EvictionSample, idleness being the slot's last use; only
// policy keys are evicted, and when none can make room the decision throws.
class HostPolicies {
 public:
  static constexpr uint64_t kDecisionsPerPass = Policies::kDecisionsPerPass;
  static constexpr uint64_t kWalkChunk = 32;

  explicit HostPolicies(HostLimiter& limiter);
  HostPolicies(const HostPolicies&) = delete;
  HostPolicies& operator=(const HostPolicies&) = delete;

  // The table's index of the policy `name`, defined host-wide with
  // `settings` unless it is already. std::invalid_argument when it is, with
  // other settings, or for settings out of range; std::runtime_error when
  // the table has no room for it.
  uint32_t define(std::string_view name, const PolicySettings& settings);
  const PolicySettings& settings(uint32_t policy) const { return policies_.at(policy).settings; }
  // maxKeys as the table's capacity bounds it.
  uint64_t maxKeys(uint32_t policy) const { return policies_.at(policy).maxKeys; }
  // Keys of the policy held now, by every process.
  uint64_t size(uint32_t policy) const noexcept { return table().policyKeyCount(policy); }

  // As Policies' members; `key` is Policies::keyFor's form, of any length.
  // Decisions throw std::runtime_error when no room can be made.
  bool tryRequest(std::string_view key, std::string_view identifier, int64_t cost);
  Limiter::Decision tryRequestWithInfo(std::string_view key, std::string_view identifier, int64_t cost);
  Limiter::RateLimitInfo getRateLimitInfo(std::string_view key);
  int64_t getTokens(std::string_view key);
  void addPenalty(std::string_view key, int64_t points);
  void removePenalty(std::string_view key, int64_t points);
  bool refund(std::string_view key, int64_t cost);
  bool forget(std::string_view key);

  // For admission: a held key of a policy without decay or a refusal rule needs nothing of
  // the maker: it is decided in the table's one pass.
  bool decidesInOnePass(std::string_view key) const noexcept {
    const uint32_t index = indexOf(key);
    if (index >= policies_.size()) return false;
    const PolicySettings& s = policies_[index].settings;
    return s.onRefusal == token_bucket::OnRefusal::kNone && (s.penaltyDecayMs <= 0 || s.bucket.maxPenalty <= 0);
  }

  // One bounded step of the shared walk (each decision takes one).
  void sweep(int64_t now) noexcept;
  // Walks the whole table once, waiting for the lock; the keys of `policy`
  // it dropped.
  uint64_t sweepAll(int64_t now, uint32_t policy) noexcept;

 private:
  template <typename Home>
  friend class Admission;

  struct Policy {
    bool defined = false;
    std::string name;
    PolicySettings settings;
    uint64_t maxKeys = 0;
  };
  // What this process knows of a record of the table, defined here or met.
  struct Known {
    bool known = false;
    HostTable::PolicyTerms terms;
  };
  struct Candidate {
    HostTable::Ref ref;
    HostTable::KeyState state;
  };

  // The table's form of a key: as given when it fits, else its digest.
  class TableKey {
   public:
    TableKey(const HostPolicies& policies, std::string_view key);
    std::string_view view() const noexcept { return view_; }

   private:
    char digest_[Policies::kPrefixBytes + 16];
    std::string_view view_;
  };

  const HostTable& table() const noexcept { return limiter_.table(); }
  HostTable& table() noexcept { return const_cast<HostTable&>(limiter_.table()); }
  Policy& policyOf(std::string_view key);
  static uint32_t indexOf(std::string_view key) noexcept {
    return (uint32_t(uint8_t(key[1]) & 0x7f) << 8) | uint8_t(key[2]);
  }
  const HostTable::PolicyTerms* termsOf(uint32_t policy) noexcept;
  static policy_rules::Key ruleKey(const HostTable::KeyState& s) noexcept;

  // Called by the limiter's admission: the key made when it is not held;
  // due points decayed when it is.
  bool findOrMake(std::string_view key, int64_t now, bool found, HostHome::Found* f);
  // Called once a decision has settled: the policy's refusal rule, and what
  // it left for the decision's info.
  void answered(const HostHome::Found& f, const token_bucket::Settings& settings, int64_t blockedUntil,
                admission::Outcome outcome, int64_t now, Limiter::RateLimitInfo* info) noexcept;
  // A query's view of a held key's refusals: they last while it is blocked
  // or short of a full bucket (the next request passes otherwise).
  void describeRefusals(const Policy& p, const HostTable::Ref& ref, const HostTable::KeyState& s, int64_t now,
                        Limiter::RateLimitInfo& info) const noexcept;
  HostTable::Ref make(std::string_view key, Policy& p, int64_t now);
  void evictLocked(uint32_t onlyPolicy, int64_t now);
  void decay(const HostTable::Ref& ref, const Policy& p, int64_t now) noexcept;
  bool find(std::string_view key, HostTable::Ref* ref) const noexcept { return table().find(key, ref); }
  std::string storeKeyOf(const Policy& p) const;
  bool distributedHere(const Policy& p) const noexcept {
    return p.settings.distributed && limiter_.storage() != nullptr;
  }
  // Visits one slot for the walk: decays due points, collects a key at rest,
  // and lowers `restAt` for one that is not.
  void visit(uint64_t slot, int64_t now, int64_t& restAt) noexcept;
  void dropCollected(bool wait, uint32_t countPolicy, uint64_t* dropped) noexcept;

  HostLimiter& limiter_;
  std::vector<Policy> policies_;  // by the table's index, as far as this instance defined
  std::vector<Known> known_;      // by the table's index, as far as this instance met
  uint64_t sipKeys_[4];           // two SipHash keys for digests of long keys
  // The raw key of the call in progress, for the store's name of a
  // distributed key (which a digest could not give back).
  std::string_view current_;
  uint64_t walkAt_ = 0;
  uint64_t walkLeft_ = 0;
  uint64_t evictAt_ = 0;
  std::vector<Candidate> collected_;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_HOST_POLICY_H
