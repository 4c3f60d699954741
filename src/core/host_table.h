#ifndef RATEWARDEN_CORE_HOST_TABLE_H
#define RATEWARDEN_CORE_HOST_TABLE_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bucket_rule.h"
#include "core/shared_memory.h"
#include "core/token_bucket.h"

namespace ratewarden {

// The limiter table of a whole host: token buckets by key in a shared-memory
// object that every process of the user maps, so that all of them draw on the
// same buckets. It is the concurrent twin of the in-process table, a class of
// its own: any number of threads and processes use it at once, and any of
// them may die at any instruction.
//
// Layout of the object (version kLayoutVersion), all integers native-endian:
//   [0, 256)            HostTableHeader
//   [256, +256 KiB)     kSettingsRecords settings records of 64 bytes, written
//                       once and never changed: limiters with equal settings
//                       share one, as the in-process table's slots share theirs
//   then                slotCount slots of 64 bytes (HostSlot), open addressing
//                       with linear probing from the keyed hash of the key
//   then                slotCount extras of 192 bytes (HostExtras): what a
//                       decision needs only for long keys, penalties and
//                       shared counts
//   then                kPolicyRecords policy records of 128 bytes
//                       (HostPolicyRecord): a policy's name and terms, written
//                       once, and the count of its keys
// A decision on a key of up to 24 bytes without penalty points reads one
// slot line and one (cached) settings record, as in the in-process table.
//
// Thread model and crash safety:
// - Admission and the queries take no lock. A bucket's tokens and last refill
//   form one 16-byte word, changed only by compare-and-swap of a value that
//   the bucket arithmetic computed from the word's previous value, so a
//   process killed between any two instructions leaves either the old or the
//   new bucket, never a mix and never a count out of [0, maxTokens].
// - Creation and removal take one robust process-shared mutex. A slot becomes
//   visible only by the release store of its control word, after every other
//   field is written; a creator that dies before it leaves a slot that is
//   still free or removed, which the next insertion reuses. Whoever takes the
//   mutex after a holder died recounts the slots and clears never-used slots
//   that a dead creator had begun to fill (EOWNERDEAD recovery). The mutex is
//   waited for about a second at most: a holder that is stopped (SIGSTOP, a
//   paused container) is not dead, and the wait then ends in an error that
//   names its process rather than in a hang.
// - Every field that a limiter's users write without the mutex carries the
//   generation of the limiter it belongs to, in the word that is swapped:
//   the bucket (tokens and last refill), the block end, the penalty points
//   and, through the control word beside it, the last use. A write meant for
//   a removed limiter therefore fails at the moment it would land, whatever
//   was created in the slot since. A creator reusing a slot first fences, so
//   that a reader who sees any new field also sees the old limiter gone.
// - A key is inserted only after a search under the mutex found it absent,
//   and nothing else makes a slot live, so no key is ever live twice.
// - The slot keeps the in-process table's shape (one line: hash and state,
//   the bucket, the block, 24 key bytes inline, settings shared by index),
//   with what shared memory needs instead of pointers: the rest of a long
//   key, the penalty points and the distributed key sit in a parallel extras
//   array at the same index, and settings records live in the object,
//   append-only, since a crash-safe allocator inside it would be a second
//   lock-free structure. The bucket word carries a generation that a reused
//   slot changes, so that a late swap meant for its previous limiter fails.
//   Generations are 16 bits: a write would land wrongly only if it were held
//   up across 65,535 reuses of its slot.
//   Placement uses keyed SipHash-1-3 from the start, its key kept in the
//   header: unlike the in-process table, which starts on a cheaper hash and
//   moves onto SipHash when keys share a path, a shared table cannot rebuild
//   under readers in other processes, so it needs the flood-proof hash always.
// - The shared bytes are untrusted: every bound (slot count, mask, hash key)
//   is read once at open and validated against the mapping's size; key
//   lengths and settings indexes read from slots are checked before use;
//   probes are bounded by the slot count.
class HostTable {
 public:
  static constexpr uint64_t kMagic = 0x3154484d53574452ull;  // "RDWSMHT1"
  static constexpr uint32_t kLayoutVersion = 3;
  static constexpr size_t kHeaderBytes = 256;
  static constexpr size_t kSettingsRecords = 4096;
  static constexpr size_t kSettingsBytes = 64;
  static constexpr size_t kSlotBytes = 64;
  static constexpr size_t kExtrasBytes = 192;
  static constexpr size_t kInlineKeyBytes = 24;
  static constexpr size_t kMaxKeyBytes = 96;
  static constexpr size_t kMaxDistributedKeyBytes = 64;
  static constexpr size_t kPolicyRecords = 1024;
  static constexpr size_t kPolicyBytes = 128;
  static constexpr size_t kMaxPolicyNameBytes = 64;
  static constexpr uint64_t kMinCapacity = 1;
  static constexpr uint64_t kMaxCapacity = uint64_t(1) << 26;
  // How long creation and removal wait for the structural lock.
  static constexpr int kLockWaitMs = 1000;

  using Settings = token_bucket::Settings;

  // A live slot as found by `find`: every operation on it checks that the
  // slot still holds the same limiter (its generation) and acts as if the
  // key were gone when it does not.
  struct Ref {
    uint64_t slot = 0;
    uint16_t generation = 0;
  };

  // What a refill did, for the caller to mirror into a shared store.
  struct Refill {
    bool windowOpened = false;  // whole-window style: the bucket was set to `ceiling`
    int64_t added = 0;          // continuous style: tokens earned
    int64_t ceiling = 0;
  };

  enum class Take { kTaken, kShort, kGone };
  enum class Created { kNew, kLive };

  // What a policy is declared with, host-wide: every process that declares
  // the same name must give the same.
  struct PolicyTerms {
    Settings bucket;
    uint64_t maxKeys = 0;
    int64_t penaltyDecayMs = 0;
    bool distributed = false;
    uint64_t storePrefixDigest = 0;  // the store's names of its keys, for the comparison
    token_bucket::OnRefusal onRefusal = token_bucket::OnRefusal::kNone;
  };

  // The words of a slot that policies judge a key by, as one process read
  // them (see keyState); a retirement checks that they are unchanged.
  struct KeyState {
    int64_t tokens = 0;
    int64_t lastRefillMs = 0;
    int64_t blockedUntilMs = 0;
    int64_t penaltyPoints = 0;
    int64_t penaltyAtMs = 0;
    int64_t lastUsedMs = 0;
  };

  // Opens the table `name`, creating it for `capacity` limiters when it does
  // not exist. Throws std::invalid_argument for a bad name or capacity, and
  // std::runtime_error with a message naming the object for one made with
  // another layout, size or capacity, or owned by someone else, and for a
  // new one that does not fit in the free space of /dev/shm.
  static std::unique_ptr<HostTable> open(std::string_view name, uint64_t capacity);

  // Slots for `capacity` limiters: a power of two with room to spare, so that
  // probes stay short at the fullest.
  static uint64_t slotCountFor(uint64_t capacity) noexcept;
  // Size of the object for that many slots.
  static size_t objectBytesFor(uint64_t slotCount) noexcept;

  uint64_t capacity() const noexcept { return capacity_; }
  uint64_t slotCount() const noexcept { return mask_ + 1; }
  size_t mappedBytes() const noexcept { return memory_->size(); }
  const std::string& name() const noexcept { return name_; }

  // Puts a limiter under `key`. A live limiter with equal settings and
  // distributed key is kept as it is (kLive); other settings throw
  // std::invalid_argument, as do a key or distributed key over their bounds.
  // A full table throws std::runtime_error. Takes the structural lock, and
  // throws std::runtime_error naming its holder when it cannot have it
  // within kLockWaitMs (as do remove, size and verify).
  Created create(std::string_view key, const Settings& settings, std::string_view distributedKey,
                 int64_t now);

  // Takes the limiter of `key` out; false when there was none. Takes the lock.
  bool remove(std::string_view key);

  // Lock-free lookup of a live key; with the `hash` that prefetch(key) gave,
  // without hashing it again.
  bool find(std::string_view key, Ref* ref) const noexcept;
  bool find(std::string_view key, uint64_t hash, Ref* ref) const noexcept;

  // The placement hash of `key`, for `decide`, with its home slot already on
  // its way into the cache, so that what the caller does next (reading the
  // clock) overlaps the miss. Keys out of bounds are not hashed.
  uint64_t prefetch(std::string_view key) const noexcept;

  // The whole decision of a limiter that no shared store counts, in one pass
  // over its slot: lookup, block, last use, refill and take. A refusal for
  // lack of tokens starts the limiter's block. `penaltyPoints` gets the
  // points the refill saw; `hash` comes from `prefetch(key)`.
  // The decision itself is admission::settle, the rule every home decides by.
  using Decided = admission::Outcome;
  Decided decide(std::string_view key, uint64_t hash, int64_t now, int64_t cost,
                 int64_t* penaltyPoints) noexcept;

  // The settings, distributed key and block end of a found slot, read
  // together; false when it is gone.
  bool read(const Ref& ref, Settings* settings, std::string* distributedKey,
            int64_t* blockedUntilMs = nullptr) const;

  // Refills the bucket at `now` and takes `cost` tokens from it, in one
  // compare-and-swap. `penaltyPoints` gets the points the refill saw (also
  // on kShort).
  Take refillAndTake(const Ref& ref, const Settings& settings, int64_t now, int64_t cost,
                     int64_t* penaltyPoints) noexcept;
  // The two halves, for limiters that ask a shared store between them.
  bool refill(const Ref& ref, const Settings& settings, int64_t now, Refill* refill) noexcept;
  Take take(const Ref& ref, int64_t cost) noexcept;

  // Single fields of a found slot; -1 (or false) when it is gone. The
  // ceiling in force is computed from the points, never stored; the last use
  // is kept in whole seconds.
  int64_t tokens(const Ref& ref) const noexcept;
  int64_t lastRefillMs(const Ref& ref) const noexcept;
  int64_t currentLimit(const Ref& ref) const noexcept;
  int64_t blockedUntilMs(const Ref& ref) const noexcept;
  int64_t penaltyPoints(const Ref& ref) const noexcept;
  int64_t lastUsedMs(const Ref& ref) const noexcept;
  void blockUntil(const Ref& ref, int64_t until) noexcept;
  void touch(const Ref& ref, int64_t now) noexcept;
  // Saturating add; any sign.
  void addPenaltyPoints(const Ref& ref, int64_t points) noexcept;
  // Never below 0; nothing when the points are 0 or less. False when nothing changed.
  bool removePenaltyPoints(const Ref& ref, int64_t points) noexcept;

  // Live limiters, as counted under the lock.
  uint64_t size() const;

  // Policies. A policy is a record of its own that names a settings record;
  // its keys are live slots whose key begins with the byte 0xFF and the
  // record's index (see HostPolicies), counted per policy under the lock.
  //
  // The record of the policy `name`, defined with `terms` unless it is
  // already; std::invalid_argument when it is, with other terms, and
  // std::runtime_error when the table has no room for another policy or its
  // settings. Takes the lock.
  uint32_t definePolicy(std::string_view name, const PolicyTerms& terms);
  // The terms and settings record of a policy record; false for an index no
  // record is at.
  bool policy(uint32_t index, PolicyTerms* terms, uint32_t* settingsIndex) const noexcept;
  // Its keys held now, in every process.
  uint64_t policyKeyCount(uint32_t index) const noexcept;
  // The policy of the live slot `slot` (by the first bytes of its key), or
  // false when it holds no policy key.
  bool policyKeyAt(uint64_t slot, Ref* ref, uint32_t* policy) const noexcept;
  // A found slot's words, read together; false when it is gone.
  bool keyState(const Ref& ref, KeyState* state) const noexcept;
  // Adds points (any sign, saturating) and sets the time of the last
  // penalty; false when the slot is gone.
  bool addPenaltyPointsAt(const Ref& ref, int64_t points, int64_t at) noexcept;
  // Takes the points off when they and their time are still `seen`.
  bool clearPenaltyPoints(const Ref& ref, const KeyState& seen) noexcept;
  // A key's refusals in a row, under a refusal rule; 0 when it is gone.
  int64_t refusals(const Ref& ref) const noexcept;
  void setRefusals(const Ref& ref, int64_t refusals) noexcept;
  // Refills and gives back `cost` tokens, never above the ceiling (the
  // rule of policy_rules::refunded); false when the slot is gone.
  bool refund(const Ref& ref, const Settings& settings, int64_t now, int64_t cost) noexcept;

  // Runs `body` under the structural lock; with `tryOnly`, only when the
  // lock can be had at once (false otherwise). Waiting fails as create()'s
  // does. Only the *Locked members below may be called from `body`.
  bool underLock(bool tryOnly, const std::function<void()>& body) const;
  bool findLocked(std::string_view key, Ref* ref) const noexcept;
  bool fullLocked() const noexcept;
  // A new live key of policy `policy` (a policy key, checked by the caller),
  // full, in a free or removed slot; std::runtime_error when none is left.
  Ref insertPolicyKeyLocked(std::string_view key, uint32_t policy, std::string_view distributedKey, int64_t now);
  // Takes a live slot out so that no late write meant for it lands: the
  // bucket, penalty and block words move to generation 0 (never live) before
  // the slot is marked removed, and a process deciding on it meanwhile sees
  // it gone. With `unlessChanged`, only when those words still hold what it
  // says (else nothing changes and false comes back).
  bool retireLocked(const Ref& ref, const KeyState* unlessChanged) noexcept;

  // The walk that drops policy keys at rest, shared by every process: a
  // pass visits each slot once, and starts only once some key can be at
  // rest. Claims up to `want` slots of the running pass, starting a pass
  // when `now` has reached the time noted; how many, from `*first`.
  uint64_t claimWalk(int64_t now, uint64_t want, uint64_t* first) noexcept;
  // Some policy key can be at rest from `at` on.
  void noteRestAt(int64_t at) noexcept;
  // The hash key of the table, for digests of long keys that must agree
  // across its processes without being guessable elsewhere.
  void hashKey(uint64_t out[2]) const noexcept {
    out[0] = hashKey_[0];
    out[1] = hashKey_[1];
  }

  // Every broken invariant of the table, in words; empty when sound. Takes
  // the lock, so structural changes elsewhere wait; admissions go on.
  std::vector<std::string> verify() const;

  ~HostTable();
  HostTable(const HostTable&) = delete;
  HostTable& operator=(const HostTable&) = delete;

 private:
  class Lock;

  HostTable(std::unique_ptr<SharedMemory> memory, std::string name);
  uint64_t placementHash(std::string_view key) const noexcept;
  bool findSlot(std::string_view key, uint64_t* slot, uint64_t* control) const noexcept;
  bool findSlot(std::string_view key, uint64_t hash, uint64_t* slot, uint64_t* control) const noexcept;
  bool stillHolds(const Ref& ref) const noexcept;
  // The settings record `index`, or null when no record could be there.
  const struct HostSettingsRecord* settingsRecord(uint32_t index) const noexcept;
  uint32_t settingsIndexFor(const Settings& settings);  // under the lock; throws when full
  Ref placeLocked(std::string_view key, uint32_t settingsIndex, std::string_view distributedKey, int64_t now);
  // Marks a live slot removed and counts it so.
  void markRemovedLocked(uint64_t slot, uint64_t control) noexcept;
  void repairAfterCrash() const noexcept;

  std::unique_ptr<SharedMemory> memory_;
  std::string name_;
  struct HostTableHeader* header_;
  struct HostPolicyRecord* policies_;
  struct HostSettingsRecord* settings_;
  struct HostSlot* slots_;
  struct HostExtras* extras_;
  uint64_t mask_;
  uint64_t capacity_;
  uint64_t hashKey_[2];
  // Settings records this process has seen counted (never more than exist).
  mutable std::atomic<uint32_t> knownSettings_{0};
};

// The header of the object. `magic` is written last by the creator, so an
// opener that sees it sees the rest.
struct alignas(64) HostTableHeader {
  uint64_t magic;
  uint32_t version;
  uint32_t slotBytes;
  uint64_t capacity;
  uint64_t slotCount;
  uint64_t totalBytes;
  uint64_t hashKey[2];
  uint64_t liveCount;      // changed under `lock` only
  uint64_t removedCount;   // likewise
  uint64_t settingsCount;  // records in use; grows under `lock`, published last
  int32_t lockHolder;      // process id of the holder of `lock`, 0 when free
  uint32_t reserved;
  pthread_mutex_t lock;    // robust, process-shared: creation and removal
  uint64_t policyCount;    // records in use; grows under `lock`, published last
  // The walk over policy keys (HostTable::claimWalk), on a line of its own:
  // every process's policy decisions read it.
  struct alignas(64) Walk {
    uint64_t cursor;      // slots claimed, ever
    uint64_t passEnd;     // the cursor at which the running pass ends
    int64_t nextWalkAt;   // the earliest time some policy key can be at rest
  } walk;
};
static_assert(sizeof(HostTableHeader) <= HostTable::kHeaderBytes, "header outgrew its space");

// Settings that limiters share. A record is filled, then counted; it never
// changes afterwards, so readers need no check beyond the index's bound.
struct alignas(64) HostSettingsRecord {
  int64_t maxTokens;
  int64_t refillTimeMs;
  int64_t blockDurationMs;
  int64_t maxPenalty;
  uint64_t flags;  // bit 0: continuous refill
  uint64_t reserved[3];
};
static_assert(sizeof(HostSettingsRecord) == HostTable::kSettingsBytes, "record size is part of the layout");

// A policy: its name and terms, written once under the lock before it is
// counted, and the number of its keys, changed under the lock.
struct alignas(64) HostPolicyRecord {
  uint16_t settings;  // index of its HostSettingsRecord
  uint8_t nameLength;
  uint8_t flags;      // bit 0: distributed; bits 1-2: the refusal rule
  uint32_t reserved;
  uint64_t maxKeys;
  int64_t penaltyDecayMs;
  uint64_t storePrefixDigest;
  uint64_t name[HostTable::kMaxPolicyNameBytes / 8];
  uint64_t keyCount;
  uint64_t spare[3];
};
static_assert(sizeof(HostPolicyRecord) == HostTable::kPolicyBytes, "record size is part of the layout");

// One limiter, one cache line; a never-used slot is all zero bytes. Every
// field is read and written with atomic builtins, since other processes
// change it under our feet.
struct alignas(64) HostSlot {
  uint64_t control;       // hash (bits 0-31), generation (32-47), state (48-49)
  uint16_t settings;      // index of its HostSettingsRecord
  uint8_t keyLength;
  uint8_t flags;          // bit 0: penalties possible (maxPenalty > 0); bit 1: a distributed key
  uint32_t lastUsedS;     // seconds of the monotonic clock of the last decision
  int64_t tokens;         // with `stamp`: one 16-byte compare-and-swap word
  uint64_t stamp;         // last refill ms (bits 0-47), generation (48-63)
  uint64_t block;         // block end ms (bits 0-47), generation (48-63)
  uint64_t key[HostTable::kInlineKeyBytes / 8];  // the first 24 key bytes
};
static_assert(sizeof(HostSlot) == HostTable::kSlotBytes, "slot size is part of the layout");
static_assert(offsetof(HostSlot, tokens) % 16 == 0, "the bucket word needs 16-byte alignment");

// The rest of a limiter, beside its slot.
struct alignas(64) HostExtras {
  int64_t penaltyPoints;  // with `penaltyOwner`: one 16-byte compare-and-swap word
  uint64_t penaltyOwner;  // generation (bits 48-63), the last penalty's ms (0-47)
  uint8_t distributedKeyLength;
  uint8_t reserved[7];
  uint64_t keyTail[(HostTable::kMaxKeyBytes - HostTable::kInlineKeyBytes) / 8];  // key bytes 24-95
  uint64_t distributedKey[HostTable::kMaxDistributedKeyBytes / 8];
  int64_t refusals;       // with `refusalsOwner`: one 16-byte word, kept for rules of refusal
  uint64_t refusalsOwner; // generation (bits 48-63)
  uint64_t spare[2];
};
static_assert(sizeof(HostExtras) == HostTable::kExtrasBytes, "extras size is part of the layout");
static_assert(offsetof(HostExtras, penaltyPoints) % 16 == 0, "the penalty word needs 16-byte alignment");
static_assert(offsetof(HostExtras, refusals) % 16 == 0, "the refusal word needs 16-byte alignment");

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_HOST_TABLE_H
