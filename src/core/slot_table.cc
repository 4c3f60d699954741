#include "core/slot_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/page_prefault.h"

namespace ratewarden {
namespace {

// What one step returns of an emptied array: unmapping 64 written pages
// takes some tens of microseconds.
constexpr size_t kReleasePerStep = size_t(256) << 10;
// What one step of a rebuild faults in of the new array ahead of the moves:
// 16 pages, a few tens of microseconds. The whole array is in after 1/32 of
// the moves of a doubling, so that few of the inserts meanwhile, which land
// anywhere, meet a page that is not.
constexpr size_t kPrefaultPerStep = size_t(64) << 10;
// What one step zeroes of a spare array: 256 KiB of resident memory, some
// microseconds.
constexpr size_t kZeroPerStep = size_t(256) << 10;
// The largest array kept as a spare: a table's memory stays within its
// budget whatever it holds, and the spare of a small table is cheap to keep.
constexpr size_t kSpareBytes = size_t(4) << 20;
// Out-of-line keys up to this long go into the array's key arena (an IPv6
// address and a prefix, a user id, a token); longer ones, rare, come from
// the heap one by one, so that a stream of them, soon removed, never piles
// up in an arena between rebuilds.
constexpr size_t kArenaKeyBytes = 256;
// Where an out-of-line key of `bytes` lives; freeing and moving it follow.
constexpr bool inArena(size_t bytes) { return bytes <= kArenaKeyBytes; }
// The key arena of an array may hold this much, and a slot's worth more per
// slot, beyond twice the bytes of the live keys in it, before a rebuild at
// the same size copies the live ones out and gives the rest back: what keys
// that went leave behind stays bounded by what is live and by the table,
// and such rebuilds are far apart (a rebuild itself takes capacity/16
// operations, whose new keys stay below the slack).
constexpr uint64_t kKeyBytesLeftBehind = uint64_t(1) << 20;
constexpr uint64_t kKeyBytesLeftBehindPerSlot = 32;
// The stored hash is 32 bits, so the home slot can use no more.
constexpr uint64_t kMaxCapacity = uint64_t(1) << 32;

// The order in which a key's slots are examined: the home slot and the eight
// after it, then strides of an odd step, so that keys whose home slots
// collide part ways instead of piling up in one run. An odd step visits every
// slot of a power-of-two table; the strides skip the nine linear slots, so the
// whole sequence visits each slot exactly once.
class ProbeSequence {
 public:
  static constexpr uint64_t kLinearSlots = 9;

  ProbeSequence(uint32_t hash, uint64_t mask) noexcept
      : home_(hash & mask),
        mask_(mask),
        step_(((uint64_t(hash) * 0x9e3779b97f4a7c15ull) >> 32) | 1u),
        slot_(home_),
        left_(mask + 1) {}

  uint64_t slot() const noexcept { return slot_; }
  // Slots passed so far, the current one not counted.
  uint64_t examined() const noexcept { return mask_ + 1 - left_; }
  bool inLinearPart() const noexcept { return examined() < kLinearSlots - 1; }
  uint64_t linearNext() const noexcept { return (slot_ + 1) & mask_; }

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

 private:

  uint64_t home_;
  uint64_t mask_;
  uint64_t step_;
  uint64_t slot_;
  uint64_t left_;
};

inline uint32_t storedHash(uint64_t hash) noexcept { return static_cast<uint32_t>(hash >> 32); }

// Short keys compare word by word in line; a call to memcmp costs more than
// the compare itself at these sizes.
inline bool sameBytes(const char* a, const char* b, size_t n) noexcept {
  if (n > SlotBasics::kInlineKeyBytes) return std::memcmp(a, b, n) == 0;
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n > 0; ++a, ++b, --n) {
    if (*a != *b) return false;
  }
  return true;
}

template <typename SlotT>
inline bool holds(const SlotT& s, uint32_t hash, std::string_view key) noexcept {
  if (s.hash != hash) return false;
  const std::string_view k = s.key();
  return k.size() == key.size() && sameBytes(k.data(), key.data(), key.size());
}

uint64_t roundedCapacity(uint64_t capacity) {
  uint64_t c = SlotTable::kMinCapacity;
  while (c < capacity) {
    if (c >= kMaxCapacity) throw std::bad_alloc();
    c <<= 1;
  }
  return c;
}

}  // namespace

template <typename SlotT>
BasicSlotTable<SlotT>::BasicSlotTable(uint64_t capacity, SipKey hashKey)
    : minCapacity_(roundedCapacity(capacity)), nextKey_(hashKey) {
  current_ = allocate(minCapacity_);
  current_.key = hashKey;
}

template <typename SlotT>
BasicSlotTable<SlotT>::~BasicSlotTable() {
  if (heapKeys_ != 0) {
    for (Array* a : {&current_, &old_}) {
      for (uint64_t i = 0; i < a->capacity && a->slots != nullptr; ++i) {
        if (a->slots[i].live()) freeKey(a->slots[i]);
      }
    }
  }
  current_.keys.unmapAll();
  old_.keys.unmapAll();
  release(old_);
  release(current_);
  for (const Mapping& m : retired_) munmap(m.base, m.bytes);
  if (spare_.base != nullptr) munmap(spare_.base, spare_.bytes);
}

template <typename SlotT>
typename BasicSlotTable<SlotT>::Array BasicSlotTable<SlotT>::allocate(uint64_t capacity) {
  if (capacity > kMaxCapacity) throw std::bad_alloc();
  const size_t bytes = capacity * sizeof(SlotT);
  // Anonymous pages come zeroed and are touched only when written: the
  // array is never-used slots from the start, at no cost per slot. No huge
  // pages: where the kernel compacts memory to fault one in, a single write
  // into a fresh array was seen to stall for 24 ms, while small pages fault
  // in a microsecond or two.
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  Array a;
  a.slots = static_cast<SlotT*>(memory);
  a.capacity = capacity;
  a.mappedBytes = bytes;
  return a;
}

template <typename SlotT>
void BasicSlotTable<SlotT>::release(Array& a) noexcept {
  if (a.slots != nullptr) munmap(a.slots, a.mappedBytes);
  a = Array{};
}

template <typename SlotT>
uint64_t BasicSlotTable<SlotT>::memoryBytes() const noexcept {
  uint64_t bytes = current_.mappedBytes + old_.mappedBytes + current_.keys.mappedBytes() + old_.keys.mappedBytes() +
                   heapKeyBytes_;
  for (const Mapping& m : retired_) bytes += m.bytes;
  bytes += spare_.bytes;
  return bytes;
}

template <typename SlotT>
uint64_t BasicSlotTable<SlotT>::residentBytes() const {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages;
  uint64_t resident = 0;
  auto count = [&](const void* base, size_t bytes) {
    if (base == nullptr || bytes == 0) return;
    pages.assign((bytes + page - 1) / page, 0);
    if (mincore(const_cast<void*>(base), bytes, pages.data()) != 0) return;
    for (unsigned char p : pages) resident += (p & 1) != 0 ? page : 0;
  };
  count(current_.slots, current_.mappedBytes);
  count(old_.slots, old_.mappedBytes);
  for (const Array* a : {&current_, &old_}) {
    for (const KeyArena::Chunk& c : a->keys.chunks()) count(c.base, c.bytes);
  }
  for (const Mapping& m : retired_) count(m.base, m.bytes);
  count(spare_.base, spare_.bytes);
  return resident + heapKeyBytes_;
}

template <typename SlotT>
SlotT* BasicSlotTable<SlotT>::findIn(const Array& a, std::string_view key, uint32_t hash, uint64_t& examined) noexcept {
  SlotT* slots = a.slots;
  ProbeSequence probe(hash, a.capacity - 1);
  do {
    if (probe.inLinearPart()) __builtin_prefetch(&slots[probe.linearNext()], 0, 0);
    SlotT& s = slots[probe.slot()];
    if (s.state == SlotT::kLive) {
      if (holds(s, hash, key)) return &s;
    } else if (s.state == SlotT::kNeverUsed) {
      examined = probe.examined();
      return nullptr;  // no key lies beyond a never-used slot on this path
    }
  } while (probe.next());
  examined = a.capacity;
  return nullptr;
}

template <typename SlotT>
SlotT* BasicSlotTable<SlotT>::find(std::string_view key, uint64_t fullHash) noexcept {
  if (key.empty()) return nullptr;
  uint64_t examined;
  SlotT* s = findIn(current_, key, storedHash(fullHash), examined);
  if (s == nullptr && old_.slots != nullptr) {
    s = findIn(old_, key, storedHash(rehashing_ ? hashIn(old_, key) : fullHash), examined);
  }
  return s;
}

template <typename SlotT>
SlotT* BasicSlotTable<SlotT>::find(std::string_view key, uint64_t fullHash, Miss& miss) noexcept {
  miss = Miss{};
  if (key.empty()) return nullptr;
  uint64_t examined;
  SlotT* s = findIn(current_, key, storedHash(fullHash), examined);
  if (s != nullptr) return s;
  if (old_.slots != nullptr) {
    uint64_t ignored;
    s = findIn(old_, key, storedHash(rehashing_ ? hashIn(old_, key) : fullHash), ignored);
    if (s != nullptr) return s;
  }
  miss = Miss{fullHash, examined, current_.slots};
  return nullptr;
}

template <typename SlotT>
SlotT* BasicSlotTable<SlotT>::freeSlotFor(Array& a, uint32_t hash) noexcept {
  // At most 3/4 of the slots are used, so the probe meets a free one.
  ProbeSequence probe(hash, a.capacity - 1);
  while (a.slots[probe.slot()].state == SlotT::kLive) probe.next();
  return &a.slots[probe.slot()];
}

template <typename SlotT>
SlotT* BasicSlotTable<SlotT>::insert(std::string_view key, uint64_t fullHash, bool& inserted) {
  // Every insert pays its share of a running rebuild, so that the move ends
  // long before the new array fills: a rebuild leaves room for at least a
  // sixteenth of the old slots' count of inserts, and each moves 16.
  const SlotT* array = current_.slots;
  step();
  // A step that ends a rebuild may start one onto another hash.
  if (current_.slots != array) {
    fullHash = hashOf(key);
    array = current_.slots;
  }
  inserted = false;
  if (key.empty()) throw std::invalid_argument("Key cannot be empty");
  uint64_t examined = 0;
  if (SlotT* s = findIn(current_, key, storedHash(fullHash), examined)) return s;
  if (old_.slots != nullptr) {
    uint64_t ignored;
    if (SlotT* s = findIn(old_, key, storedHash(rehashing_ ? hashIn(old_, key) : fullHash), ignored)) return s;
  }
  return insertAbsent(key, fullHash, examined, inserted);
}

template <typename SlotT>
SlotT* BasicSlotTable<SlotT>::insert(std::string_view key, const Miss& miss, bool& inserted) {
  step();
  // Another array since the lookup (or no miss at all): look again.
  if (miss.array == nullptr || current_.slots != miss.array) return insert(key, hashOf(key), inserted);
  inserted = false;
  return insertAbsent(key, miss.hash, miss.examined, inserted);
}

template <typename SlotT>
SlotT* BasicSlotTable<SlotT>::insertAbsent(std::string_view key, uint64_t fullHash, uint64_t examined,
                                           bool& inserted) {
  const SlotT* array = current_.slots;
  if (examined > kLongProbe && nextHash_ == PlacementHash::kFast) moveOntoSipHash();
  if (current_.used + 1 > limitOf(current_.capacity)) {
    if (old_.slots != nullptr) {
      // Unreachable with kSlotsMovedPerStep: every rebuild leaves more room
      // than the moves it still owes take. Kept as the safe way out.
      advance(std::numeric_limits<uint64_t>::max());
    }
    if (current_.used + 1 > limitOf(current_.capacity)) {
      startRebuild(grownCapacity());  // a failure leaves the table as it was
    }
  }
  // The key's bytes, from the arena of the array it goes into now that any
  // rebuild has started; a failure leaves no key half made.
  typename SlotT::HeapKey heapKey{nullptr, 0};
  if (key.size() > SlotT::kInlineKeyBytes) {
    heapKey.bytes = inArena(key.size()) ? current_.keys.allocate(key.size()) : new char[key.size()];
    heapKey.size = key.size();
    std::memcpy(heapKey.bytes, key.data(), key.size());
  }

  if (current_.slots != array) fullHash = hashOf(key);
  const uint32_t hash = storedHash(fullHash);
  SlotT* s = freeSlotFor(current_, hash);
  if (s->state == SlotT::kNeverUsed) ++current_.used;
  std::memset(static_cast<void*>(s), 0, sizeof(SlotT));
  s->hash = hash;
  s->state = SlotT::kLive;
  if (heapKey.bytes != nullptr) {
    s->keyLength = SlotT::kOutOfLineKey;
    s->heapKey = heapKey;
    if (inArena(heapKey.size)) {
      arenaKeyBytes_ += heapKey.size;
    } else {
      heapKeyBytes_ += heapKey.size;
      ++heapKeys_;
    }
  } else {
    s->keyLength = static_cast<uint8_t>(key.size());
    std::memcpy(s->inlineKey, key.data(), key.size());
  }
  ++live_;
  inserted = true;
  return s;
}

template <typename SlotT>
void BasicSlotTable<SlotT>::freeKey(SlotT& s) noexcept {
  if (s.keyLength != SlotT::kOutOfLineKey) return;
  if (inArena(s.heapKey.size)) {
    arenaKeyBytes_ -= s.heapKey.size;  // its bytes stay in the arena until the array is rebuilt
  } else {
    heapKeyBytes_ -= s.heapKey.size;
    --heapKeys_;
    delete[] s.heapKey.bytes;
  }
  s.heapKey = {nullptr, 0};
  s.keyLength = 0;
}

template <typename SlotT>
void BasicSlotTable<SlotT>::remove(SlotT* s) noexcept {
  if (s == nullptr || !s->live()) return;
  freeKey(*s);
  s->state = SlotT::kRemoved;
  --live_;
  step();
  shrinkIfMostlyEmpty();
  compactKeysIfMostlyGone();
}

template <typename SlotT>
void BasicSlotTable<SlotT>::compactKeysIfMostlyGone() noexcept {
  // Not while an emptied array is still going back either, so that the
  // arenas given back are gone before the next.
  if (old_.slots != nullptr || !retired_.empty() ||
      current_.keys.mappedBytes() <=
          2 * arenaKeyBytes_ + kKeyBytesLeftBehind + current_.capacity * kKeyBytesLeftBehindPerSlot) {
    return;
  }
  try {
    startRebuild(current_.capacity);
  } catch (...) {
    // no memory for the new array: the arena stays as it is
  }
}

template <typename SlotT>
void BasicSlotTable<SlotT>::shrinkIfMostlyEmpty() noexcept {
  // Mostly empty after a burst: halve, down to the first size; the end of
  // that rebuild checks again, so a table emptied at once keeps halving.
  if (old_.slots != nullptr || live_ >= current_.capacity / 8) return;
  try {
    if (current_.capacity > minCapacity_) {
      startRebuild(current_.capacity / 2);
    } else if (live_ < current_.capacity / kCompactBelow && current_.used - live_ >= current_.capacity / 8) {
      // At the first size, the keys of the last halving were spread over
      // every page and have mostly gone since: the few left move into a
      // fresh array, and the written one goes back to the system, as does a
      // spare (it is all written too).
      if (spare_.base != nullptr) retire(spare_);
      spare_ = Mapping{nullptr, 0};
      spareZeroed_ = 0;
      startRebuild(current_.capacity);
      compacting_ = true;
    }
  } catch (...) {
    // no memory for the smaller array: stay at this size
  }
}

template <typename SlotT>
void BasicSlotTable<SlotT>::moveOntoSipHash() noexcept {
  nextHash_ = PlacementHash::kSip;
  nextKey_ = SipKey::random();
  if (old_.slots != nullptr) {
    hurried_ = true;  // the end of this rebuild starts the next
    return;
  }
  try {
    startRebuild(grownCapacity());
  } catch (...) {
    // no memory for the new array: the next rebuild takes SipHash
  }
}

template <typename SlotT>
void BasicSlotTable<SlotT>::retire(const Mapping& m) noexcept {
  try {
    retired_.push_back(m);
  } catch (...) {
    munmap(m.base, m.bytes);  // no room to defer it: at once
  }
}

template <typename SlotT>
void BasicSlotTable<SlotT>::startRebuild(uint64_t newCapacity) {
  if (old_.slots != nullptr) return;
  // Room for the out-of-line keys the moves will copy (all of them are in
  // current_ now), ahead of anything else, so that a failure changes nothing.
  KeyArena keys;
  keys.reserveForMoves(arenaKeyBytes_);
  Array fresh;
  const bool reuse = spare_.base != nullptr && spare_.bytes == newCapacity * sizeof(SlotT) &&
                     spareZeroed_ == spare_.bytes;
  if (reuse) {
    fresh.slots = reinterpret_cast<SlotT*>(spare_.base);
    fresh.capacity = newCapacity;
    fresh.mappedBytes = spare_.bytes;
  } else {
    try {
      fresh = allocate(newCapacity);
    } catch (...) {
      keys.unmapAll();
      throw;
    }
    if (spare_.base != nullptr) retire(spare_);  // of another size, or not zeroed yet
  }
  fresh.keys = std::move(keys);
  spare_ = Mapping{nullptr, 0};
  spareZeroed_ = 0;
  fresh.hash = nextHash_;
  fresh.key = nextKey_;
  rehashing_ = fresh.hash != current_.hash || fresh.key.k0 != current_.key.k0 ||
               fresh.key.k1 != current_.key.k1;
  old_ = std::move(current_);
  current_ = std::move(fresh);
  cursor_ = 0;
  ++rebuilds_;
  // A spare's pages are in already. An array that the moves will leave
  // sparse (fewer keys than eight a page of 64 slots: the first size after a
  // burst, a compaction) is left to fault in as keys land, so that the
  // pages nothing writes stay out of memory.
  prefaulted_ = reuse || live_ < current_.capacity / 8 ? current_.mappedBytes : 0;
}

template <typename SlotT>
void BasicSlotTable<SlotT>::prefaultStep() noexcept {
  // A doubling writes each old slot at the same offset of the new array's
  // lower or upper half, so both halves are faulted in side by side, ahead
  // of the moves of either.
  const size_t lanes = current_.mappedBytes > old_.mappedBytes ? 2 : 1;
  const size_t laneBytes = current_.mappedBytes / lanes;
  if (prefaulted_ >= laneBytes) return;
  const size_t piece = std::min(kPrefaultPerStep / lanes, laneBytes - prefaulted_);
  char* base = reinterpret_cast<char*>(current_.slots);
  for (size_t lane = 0; lane < lanes; ++lane) prefaultForWrite(base + lane * laneBytes + prefaulted_, piece);
  prefaulted_ += piece;
}

template <typename SlotT>
void BasicSlotTable<SlotT>::advance(uint64_t budget) noexcept {
  if (old_.slots != nullptr) {
    if (budget != std::numeric_limits<uint64_t>::max()) prefaultStep();
    // Old slots move in index order, so their new homes (the same index, or
    // that plus or minus half the array) are written in order too, and fresh
    // pages are touched one after another rather than all at once.
    while (budget > 0 && cursor_ < old_.capacity) {
      SlotT& s = old_.slots[cursor_++];
      --budget;
      if (!s.live()) continue;
      if (moveFilter_ != nullptr && moveFilter_(moveFilterContext_, s)) {
        freeKey(s);
        s.state = Slot::kRemoved;
        --live_;
        continue;
      }
      const uint32_t hash = rehashing_ ? storedHash(hashIn(current_, s.key())) : s.hash;
      SlotT* target = freeSlotFor(current_, hash);
      if (target->state == SlotT::kNeverUsed) ++current_.used;
      std::memcpy(static_cast<void*>(target), &s, sizeof(SlotT));
      target->hash = hash;
      if (s.keyLength == SlotT::kOutOfLineKey && inArena(s.heapKey.size)) {
        target->heapKey.bytes = current_.keys.takeReserved(s.heapKey.size);
        std::memcpy(target->heapKey.bytes, s.heapKey.bytes, s.heapKey.size);
      }
      s.state = SlotT::kRemoved;  // lookups in the old array pass over it
    }
    if (cursor_ == old_.capacity) {
      const Mapping emptied{reinterpret_cast<char*>(old_.slots), old_.mappedBytes};
      for (const KeyArena::Chunk& c : old_.keys.chunks()) retire(Mapping{c.base, c.bytes});
      old_.keys.clear();
      if (compacting_) {
        retire(emptied);
        compacting_ = false;
      } else if (old_.capacity == current_.capacity && spare_.base == nullptr && emptied.bytes <= kSpareBytes) {
        spare_ = emptied;  // a purge: the next one can have this array, once zeroed
        spareZeroed_ = 0;
      } else {
        retire(emptied);
      }
      old_ = Array{};
      cursor_ = 0;
      rehashing_ = false;
      if (current_.hash != nextHash_) {
        hurried_ = false;
        try {
          startRebuild(grownCapacity());
        } catch (...) {
          // no memory for the new array: the next rebuild takes SipHash
        }
      } else {
        shrinkIfMostlyEmpty();
      }
    }
    return;
  }
  if (retired_.empty()) {
    // Zero the spare from its start, a piece per step.
    const size_t left = spare_.bytes - spareZeroed_;
    const size_t piece = budget == std::numeric_limits<uint64_t>::max() || left <= kZeroPerStep ? left : kZeroPerStep;
    std::memset(spare_.base + spareZeroed_, 0, piece);
    spareZeroed_ += piece;
    return;
  }
  // Return an emptied array from its end, a piece per step.
  Mapping& m = retired_.back();
  const size_t piece = budget == std::numeric_limits<uint64_t>::max() || m.bytes <= kReleasePerStep
                           ? m.bytes
                           : kReleasePerStep;
  munmap(m.base + m.bytes - piece, piece);
  m.bytes -= piece;
  if (m.bytes == 0) retired_.pop_back();
}

template <typename SlotT>
void BasicSlotTable<SlotT>::settle() noexcept {
  while (busy()) advance(std::numeric_limits<uint64_t>::max());
}

template class BasicSlotTable<Slot>;
template class BasicSlotTable<KeySlot>;

}  // namespace ratewarden
