#ifndef RATEWARDEN_CORE_SLOT_TABLE_H
#define RATEWARDEN_CORE_SLOT_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/key_arena.h"
#include "core/placement_hash.h"
#include "core/sip_hash.h"

namespace ratewarden {

// One slot of the table: one cache line, and all-zero bytes when never used,
// so that a fresh array is the kernel's zero pages as they come, with no
// construction pass. The table owns `hash`, `state` and `key`; the bytes
// between them (6 to 39) belong to the owner of the table, which the table
// moves with the slot and never reads.
//
//   offset  size  field
//        0     4  hash            upper half of the keyed 64-bit key hash
//        4     1  state           0 never used, 1 live, 2 removed
//        5     1  keyLength       0-24: the key is inline; 255: out of line
//        6     1  flags           the owner's (the limiter: refill style,
//                                 penalty points in force, shared count)
//        7     1  fleet           the owner's, zero today: room for a fleet
//                                 flag; a per-key lease count would go in the
//                                 limiter's out-of-line record
//        8     4  settings        the owner's (the limiter: a settings record)
//       12     4  extra           the owner's (the limiter: an out-of-line
//                                 record, 0 for none)
//       16     8  tokens          the owner's
//       24     8  lastRefillMs    the owner's
//       32     8  blockedUntilMs  the owner's
//       40    24  key             up to 24 bytes inline; longer keys as a
//                                 pointer into the array's key arena (the
//                                 longest from the heap) and their length
//
// A variant for shared memory can keep this layout: the offsets hold no
// pointers except an out-of-line key's, which such a variant would replace by
// an offset into its own segment.
//
// What every slot type of a table shares: the states and the key's forms.
struct SlotBasics {
  static constexpr uint8_t kNeverUsed = 0;
  static constexpr uint8_t kLive = 1;
  static constexpr uint8_t kRemoved = 2;
  static constexpr size_t kInlineKeyBytes = 24;
  static constexpr uint8_t kOutOfLineKey = 255;

  struct HeapKey {
    char* bytes;
    uint64_t size;
  };
};

struct Slot : SlotBasics {
  uint32_t hash;
  uint8_t state;
  uint8_t keyLength;
  uint8_t flags;
  uint8_t fleet;
  uint32_t settings;
  uint32_t extra;
  int64_t tokens;
  int64_t lastRefillMs;
  int64_t blockedUntilMs;
  union {
    char inlineKey[kInlineKeyBytes];
    HeapKey heapKey;
  };

  bool live() const noexcept { return state == kLive; }
  std::string_view key() const noexcept {
    return keyLength == kOutOfLineKey ? std::string_view(heapKey.bytes, heapKey.size)
                                      : std::string_view(inlineKey, keyLength);
  }
};
static_assert(sizeof(Slot) == 64, "a slot is one cache line");

// A slot that is only a key, for sets: half a cache line, the same fields
// as Slot without the owner's bytes.
struct KeySlot : SlotBasics {
  uint32_t hash;
  uint8_t state;
  uint8_t keyLength;
  uint16_t spare;
  union {
    char inlineKey[kInlineKeyBytes];
    HeapKey heapKey;
  };

  bool live() const noexcept { return state == kLive; }
  std::string_view key() const noexcept {
    return keyLength == kOutOfLineKey ? std::string_view(heapKey.bytes, heapKey.size)
                                      : std::string_view(inlineKey, keyLength);
  }
};
static_assert(sizeof(KeySlot) == 32, "two key slots share a cache line");

// An open-addressed table of slots keyed by byte strings, of one slot type
// (Slot for limiters, KeySlot for sets). Single-threaded: plain fields, no
// atomics; every call runs on the thread that owns the table, one at a time.
//
// Placement: a fast hash keyed at random per table, so that keys crafted to
// share a slot under one table do not under another (placement_hash.h). An
// insert whose lookup examines more than kLongProbe slots, which chance alone
// makes less than once in 10^11 inserts at the highest load, means keys that
// share a path: the table then rebuilds onto SipHash-1-3 under a fresh key
// and keeps it. A key's
// probe examines its home slot and the eight after it (neighbours share cache
// pages and prefetch well), then strides of an odd step from the hash, which
// visits every slot of a power-of-two table. A never-used slot ends a probe;
// a removed one does not.
//
// Load: the table never lets live plus removed slots pass 3/4 of its slots,
// so at least one slot in four is never used and every probe ends soon: at
// the limit a hit examines about 2.5 slots and a miss about 8.5, nearly all
// in the linear part that the prefetch covers. Above that the cost climbs
// steeply (a lookup at 87 % load took twice as long as at 50 %, against
// 1.1-1.3 times at 74 %), while the memory it would save is small: at a
// million keys both limits give the same 2^21 slots. At the limit the table
// rebuilds: at twice the size when at least half of the slots are live, else
// at the same size, which turns removed slots back into never-used ones. It
// also halves, down to its first size, once fewer than one slot in eight is
// live; at its first size, once few slots are live among many removed ones,
// it rebuilds into a fresh array, so that the pages a burst wrote go back to
// the system rather than stay in RSS as removed slots.
//
// Rebuilds are incremental, as Redis's dictionary rehashes: the new array is
// fresh zero pages, and each later operation moves a bounded number of slots
// from the old one (lookups meanwhile look in both), so no single call pays
// for the whole table; the old array is returned to the system in bounded
// pieces once it is empty. The first steps of a rebuild also fault the new
// array's pages in for writing, a bounded piece each, ahead of the moves that
// will write them: a page met first by a lookup would fault twice.
template <typename SlotT>
class BasicSlotTable {
 public:
  using Slot = SlotT;

  static constexpr uint64_t kMinCapacity = 1024;
  static constexpr uint64_t kSlotsMovedPerStep = 16;
  // While a rebuild must end before the table can move onto SipHash: keys
  // that share a path keep arriving meanwhile.
  static constexpr uint64_t kSlotsMovedWhileHurried = 256;
  static constexpr uint64_t kLongProbe = 96;
  // At its first size, a table with fewer live slots than 1/kCompactBelow of
  // them (a sixteenth of its pages), and many removed ones, rebuilds into a
  // fresh array to give the written pages back.
  static constexpr uint64_t kCompactBelow = 1024;

  // `capacity` slots (rounded up to a power of two, at least kMinCapacity);
  // the table never shrinks below that. Throws std::bad_alloc.
  explicit BasicSlotTable(uint64_t capacity, SipKey hashKey = SipKey::random());
  ~BasicSlotTable();

  BasicSlotTable(const BasicSlotTable&) = delete;
  BasicSlotTable& operator=(const BasicSlotTable&) = delete;

  // The live slot of `key`, or null. Never changes the table.
  Slot* find(std::string_view key) noexcept { return find(key, hashOf(key)); }
  // The same with the key's hashOf computed already, as for prefetch.
  Slot* find(std::string_view key, uint64_t hash) noexcept;
  // Starts loading the home slot of the key of `hash` into the cache, so that
  // the miss overlaps what the caller does before its find.
  void prefetch(uint64_t hash) const noexcept {
    __builtin_prefetch(&current_.slots[(hash >> 32) & (current_.capacity - 1)], 0, 3);
  }
  const Slot* find(std::string_view key) const noexcept {
    return const_cast<BasicSlotTable*>(this)->find(key, hashOf(key));
  }

  // What a lookup that missed learnt on its way, so that the insert which
  // follows it (a key made on first use) needs neither a second lookup nor a
  // second hash.
  struct Miss {
    uint64_t hash = 0;            // hashOf(key) in `array`
    uint64_t examined = 0;        // slots of `array` the lookup passed
    const Slot* array = nullptr;  // the current array then; null: no miss
  };
  // find(key, hash), which on a miss also fills `miss`.
  Slot* find(std::string_view key, uint64_t hash, Miss& miss) noexcept;

  // The live slot of `key`: the existing one, or a new one whose owner bytes
  // are all zero (`inserted` tells which). Moves its share of a running
  // rebuild first. Throws std::bad_alloc, leaving the table unchanged, when
  // the key's bytes or a new array cannot be had. The pointer stays valid
  // until the next insert, remove or step.
  Slot* insert(std::string_view key, bool& inserted) { return insert(key, hashOf(key), inserted); }
  // The same with the key's hashOf computed already.
  Slot* insert(std::string_view key, uint64_t hash, bool& inserted);
  // The same for a key that find(key, hash, miss) has just missed, with no
  // insert of it since: unless a step has moved the table onto another
  // array meanwhile, the miss stands for the lookup.
  Slot* insert(std::string_view key, const Miss& miss, bool& inserted);

  // Takes a live slot from find or insert out of service, then moves its
  // share of a running rebuild.
  void remove(Slot* slot) noexcept;

  // Moves a bounded number of slots of a rebuild, or returns a bounded piece
  // of an emptied array to the system. Cheap when there is nothing to do.
  void step() noexcept {
    if (busy()) advance(hurried_ ? kSlotsMovedWhileHurried : kSlotsMovedPerStep);
  }
  bool busy() const noexcept {
    return old_.slots != nullptr || !retired_.empty() || spareZeroed_ < spare_.bytes;
  }
  // Finishes any rebuild and release at once (tests and benchmarks).
  void settle() noexcept;

  uint64_t capacity() const noexcept { return current_.capacity; }
  uint64_t size() const noexcept { return live_; }
  // Live plus removed slots of the current array.
  uint64_t usedSlots() const noexcept { return current_.used; }
  bool rebuilding() const noexcept { return old_.slots != nullptr; }
  // The bytes the table holds: its arrays and their key arenas (mapped,
  // touched or not).
  uint64_t memoryBytes() const noexcept;
  // Of those, what its out-of-line keys take: arenas (mapped) and heap bytes.
  uint64_t keyMemoryBytes() const noexcept {
    return current_.keys.mappedBytes() + old_.keys.mappedBytes() + heapKeyBytes_;
  }
  // Of those bytes, the ones in memory now (mincore of each mapping): what
  // the table adds to the process's RSS.
  uint64_t residentBytes() const;

  // Every live slot, in no particular order.
  template <typename Visit>
  void forEachLive(Visit visit) const {
    for (const Array* a : {&current_, &old_}) {
      for (uint64_t i = 0; i < a->capacity && a->slots != nullptr; ++i) {
        if (a->slots[i].live()) visit(a->slots[i]);
      }
    }
  }

  // Where a walk is: in the current array, and in the old one of a rebuild.
  struct WalkCursor {
    uint64_t current = 0;
    uint64_t old = 0;
    uint64_t rebuild = 0;  // the rebuild `old` belongs to
  };
  // Walks live slots over at most `budget` slot positions and calls
  // `visit(slot)` on each; `visit` returns false to stop early. A running
  // rebuild's old array comes first, from the next slot to move, so that what
  // the walk drops there is never moved; then the current array, wrapping
  // round at the end. Moves `cursor` on. Never changes the table by itself:
  // a walk that drops slots as it goes calls removeDuringWalk and then
  // endWalk once.
  template <typename Visit>
  void walk(WalkCursor& cursor, uint64_t budget, Visit visit) {
    if (old_.slots != nullptr) {
      if (cursor.rebuild != rebuilds_) cursor = {cursor.current, 0, rebuilds_};
      if (cursor.old < cursor_) cursor.old = cursor_;
      for (; budget > 0 && cursor.old < old_.capacity; --budget) {
        Slot& s = old_.slots[cursor.old++];
        if (s.live() && !visit(s)) return;
      }
    }
    for (; budget > 0; --budget) {
      Slot& s = current_.slots[cursor.current & (current_.capacity - 1)];
      ++cursor.current;
      if (s.live() && !visit(s)) return;
    }
  }
  // Asked of every live slot a rebuild is about to move: true drops it
  // instead (its owner has let go of what the slot held). For an owner that
  // drops what it no longer needs as it walks, so that a rebuild never moves
  // such a slot behind the walk. Null: every slot moves.
  using MoveFilter = bool (*)(void* context, Slot& slot);
  void setMoveFilter(MoveFilter filter, void* context) noexcept {
    moveFilter_ = filter;
    moveFilterContext_ = context;
  }

  // Slot positions a walk passes over to cover the table once.
  uint64_t walkSlots() const noexcept {
    return current_.capacity + (old_.slots != nullptr ? old_.capacity - cursor_ : 0);
  }
  // remove() without the share of a rebuild, which would move slots under a walk.
  void removeDuringWalk(Slot* slot) noexcept {
    if (slot == nullptr || !slot->live()) return;
    freeKey(*slot);
    slot->state = Slot::kRemoved;
    --live_;
  }
  // What remove() does after its removal: a step, and a smaller array once
  // the table is mostly empty.
  void endWalk() noexcept {
    step();
    shrinkIfMostlyEmpty();
    compactKeysIfMostlyGone();
  }

  // The hash that places `key` in the current array (placement_hash.h).
  uint64_t hashOf(std::string_view key) const noexcept { return hashIn(current_, key); }
  // Fast until the table has seen keys share a path; SipHash from then on.
  PlacementHash placement() const noexcept { return current_.hash; }

 private:
  struct Array {
    Slot* slots = nullptr;
    uint64_t capacity = 0;
    uint64_t used = 0;  // live + removed
    size_t mappedBytes = 0;
    PlacementHash hash = PlacementHash::kFast;
    SipKey key;
    KeyArena keys;  // the bytes of its out-of-line keys
  };
  struct Mapping {
    char* base;
    size_t bytes;
  };

  static Array allocate(uint64_t capacity);
  void retire(const Mapping& m) noexcept;
  static void release(Array& array) noexcept;
  static uint64_t limitOf(uint64_t capacity) noexcept { return capacity - capacity / 4; }

  static uint64_t hashIn(const Array& a, std::string_view key) noexcept {
    return placementHash(a.hash, a.key, key);
  }
  static Slot* findIn(const Array& a, std::string_view key, uint32_t hash, uint64_t& examined) noexcept;
  void moveOntoSipHash() noexcept;
  uint64_t grownCapacity() const noexcept {
    return live_ + 1 > current_.capacity / 2 ? current_.capacity * 2 : current_.capacity;
  }
  static Slot* freeSlotFor(Array& a, uint32_t hash) noexcept;
  // The rest of an insert once the lookup missed: room, then the new slot.
  Slot* insertAbsent(std::string_view key, uint64_t hash, uint64_t examined, bool& inserted);
  void startRebuild(uint64_t newCapacity);
  void shrinkIfMostlyEmpty() noexcept;
  void compactKeysIfMostlyGone() noexcept;
  void advance(uint64_t slots) noexcept;
  void prefaultStep() noexcept;
  void freeKey(Slot& slot) noexcept;
  bool inOld(const Slot* slot) const noexcept {
    return old_.slots != nullptr && slot >= old_.slots && slot < old_.slots + old_.capacity;
  }

  uint64_t minCapacity_;
  // How the next array places keys; SipHash once keys shared a path.
  PlacementHash nextHash_ = PlacementHash::kFast;
  SipKey nextKey_;
  bool rehashing_ = false;  // old_ places keys otherwise than current_
  bool hurried_ = false;
  bool compacting_ = false;  // the running rebuild gives memory back: no spare
  Array current_;
  Array old_;           // being emptied into current_, or empty
  uint64_t cursor_ = 0;  // the next slot of old_ to move
  uint64_t rebuilds_ = 0;  // rebuilds started, for walks
  MoveFilter moveFilter_ = nullptr;
  void* moveFilterContext_ = nullptr;
  size_t prefaulted_ = 0;  // bytes of each half of current_ faulted in ahead of the moves
  uint64_t live_ = 0;    // in both arrays
  uint64_t arenaKeyBytes_ = 0;  // of the live out-of-line keys in arenas
  uint64_t heapKeyBytes_ = 0;   // of the live ones from the heap
  uint64_t heapKeys_ = 0;
  std::vector<Mapping> retired_;  // emptied arrays, returned piece by piece
  // The array that the last purge (a rebuild at the same size) emptied, kept
  // for the next purge and zeroed a piece per step meanwhile: a stream of new
  // keys that are soon dropped (a policy's) purges over and over, and its
  // pages are then reused instead of faulted in afresh each time, which costs
  // several times more than zeroing them. Only arrays up to kSpareBytes.
  Mapping spare_{nullptr, 0};
  size_t spareZeroed_ = 0;  // bytes of spare_ zeroed so far, from its start
};

using SlotTable = BasicSlotTable<Slot>;
using KeyTable = BasicSlotTable<KeySlot>;
extern template class BasicSlotTable<Slot>;
extern template class BasicSlotTable<KeySlot>;

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_SLOT_TABLE_H
