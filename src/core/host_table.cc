/*
 * Keeps limiters and policy keys in a fixed-size open-addressed hash table inside a shared memory
 * object, so that the processes mapping it decide on the same buckets. A key is found by a linear
 * probe and then named by a Ref, its slot and generation. Decisions, penalties and blocks take no
 * lock: they swap words that carry the generation, so a Ref to a reused slot fails instead of
 * changing its successor. Creation, removal and policy definition run under one mutex in the
 * header, and whoever takes that lock after a holder's death first rebuilds the counts from the
 * slots.
 */
#include "core/host_table.h"

#include <sys/random.h>
#include <unistd.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "core/policy_rules.h"
#include "core/sip_hash.h"
#include "core/token_bucket.h"

#if !(defined(__x86_64__) && defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_16)) && !defined(__aarch64__)
#error "the host table needs a lock-free 16-byte compare-and-swap (x86-64 with -mcx16, or AArch64)"
#endif

namespace ratewarden {
namespace {

using Wide = __int128;

// A free slot ends a probe, a removed one does not: keys placed after it while it was live must
// stay reachable. The state field has two bits, so a fourth value can be read back, and
// repairAfterCrash turns that into a removed slot.
constexpr uint64_t kStateFree = 0;
constexpr uint64_t kStateLive = 1;
constexpr uint64_t kStateRemoved = 2;
// Times share a word with a 16-bit generation: the time has the low 48 bits, the generation the
// high 16, so that one swap checks both.
constexpr uint64_t kTimeMask = (uint64_t(1) << 48) - 1;
constexpr uint8_t kContinuous = 1;
constexpr size_t kInlineWords = HostTable::kInlineKeyBytes / 8;
constexpr size_t kTailWords = (HostTable::kMaxKeyBytes - HostTable::kInlineKeyBytes) / 8;
constexpr size_t kDistributedKeyWords = HostTable::kMaxDistributedKeyBytes / 8;
// Bounds the wait for the magic number once the object has its size. It counts sleeps of 1 ms, so
// the real wait is somewhat longer.
constexpr int kOpenWaitMs = 2000;
// A creator reserves every page before the object has a size, at some
// 3 GiB a second: the largest table takes seconds.
constexpr int kSizeWaitMs = 30000;

// A control word holds the tag in bits 0 to 31, the generation in bits 32 to 47 and the state in
// bits 48 and 49. A live slot of generation 5 with tag 0x1234 reads 0x0001000500001234.
inline uint64_t stateOf(uint64_t control) noexcept { return (control >> 48) & 3; }
inline uint16_t generationOf(uint64_t control) noexcept { return uint16_t(control >> 32); }
inline uint32_t tagOf(uint64_t control) noexcept { return uint32_t(control); }
inline uint64_t makeControl(uint64_t state, uint16_t generation, uint32_t tag) noexcept {
  return state << 48 | uint64_t(generation) << 32 | tag;
}
// Generation 0 is never live, so a control word of 0 means never used.
inline uint16_t nextGeneration(uint16_t g) noexcept { return g == 0xffff ? 1 : uint16_t(g + 1); }
// The time must have gone through clampTime already: the mask would turn a negative one into a
// huge one. 1,000 ms in generation 2 gives 0x00020000000003E8.
inline uint64_t makeStamp(int64_t refillMs, uint16_t generation) noexcept {
  return (uint64_t(refillMs) & kTimeMask) | uint64_t(generation) << 48;
}
inline int64_t timeOf(uint64_t stamp) noexcept { return int64_t(stamp & kTimeMask); }
inline uint16_t stampGeneration(uint64_t stamp) noexcept { return uint16_t(stamp >> 48); }
// Times live in 48 bits: milliseconds of the monotonic clock since boot stay
// far below that (8,900 years).
inline int64_t clampTime(int64_t ms) noexcept {
  return ms < 0 ? 0 : (ms > int64_t(kTimeMask) ? int64_t(kTimeMask) : ms);
}

// Relaxed, so it only promises that one word is not torn by another process's store. Order between
// words comes from the acquire and release accesses to the control word and from the fences beside
// it.
template <typename T>
inline T load(const T& field) noexcept {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <typename T>
inline void store(T& field, T value) noexcept {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// Penalty sums are made in 128 bits and cut here, so INT64_MAX points plus 5 stay INT64_MAX rather
// than wrapping to a negative number.
inline int64_t saturate(Wide v) noexcept {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Two adjacent words, 16-byte aligned, swapped as one.
struct Pair {
  // The word at the lower address, which is also the low half of the 128-bit value swapPair
  // compares.
  uint64_t low;
  uint64_t high;
};

// On failure `expected` takes what was really there, so a caller's loop can test that value and
// try again without another load. `at` must be 16-byte aligned, as the 16-byte instructions
// demand. The swap is a full barrier.
inline bool swapPair(void* at, Pair* expected, Pair desired) noexcept {
  // In registers throughout: a 16-byte value built in memory from two 8-byte
  // stores is read back only after a store-forwarding stall. Not the
  // __atomic builtin: for 16 bytes GCC makes it a call into libatomic, which
  // the add-on does not link and many machines lack. The __sync form is
  // inline on x86-64 (cmpxchg16b) and libgcc's own CAS helper on aarch64.
  using U = unsigned __int128;
  const U want = U(expected->low) | U(expected->high) << 64;
  const U next = U(desired.low) | U(desired.high) << 64;
  const U seen = __sync_val_compare_and_swap(static_cast<U*>(at), want, next);
  if (seen == want) return true;
  expected->low = uint64_t(seen);
  expected->high = uint64_t(seen >> 64);
  return false;
}

// A first guess at a pair; torn halves only make the first swap fail.
inline Pair loadPair(const void* at) noexcept {
  const auto* words = static_cast<const uint64_t*>(at);
  return {load(words[0]), load(words[1])};
}

// Writes `value` over whatever the pair holds, as one.
inline void replacePair(void* at, Pair value) noexcept {
  // Two plain stores would let another process's swap land between them and leave one new half
  // beside one old half. The loop needs no reload, since each failed swap refreshes `seen`.
  Pair seen = loadPair(at);
  while (!swapPair(at, &seen, value)) {
  }
}

// The bucket word: tokens and stamp, swapped as one.
struct Bucket {
  int64_t tokens;
  // The time of the last refill together with the generation of the limiter the tokens belong to.
  uint64_t stamp;
};

// Because the stamp holds the generation, this fails once the slot has gone to another limiter,
// even if the token count happens to be the same.
inline bool compareAndSwap(HostSlot& slot, Bucket* expected, Bucket desired) noexcept {
  Pair want{uint64_t(expected->tokens), expected->stamp};
  if (swapPair(&slot.tokens, &want, Pair{uint64_t(desired.tokens), desired.stamp})) return true;
  expected->tokens = int64_t(want.low);
  expected->stamp = want.high;
  return false;
}

// Two separate loads, so the halves may come from different moments. A swap rejects such a mix; a
// caller that only reads has to look twice, as tokens() and keyState() do.
inline Bucket loadBucket(const HostSlot& slot) noexcept { return {load(slot.tokens), load(slot.stamp)}; }

// The penalty word: points and the generation they belong to.
// The penalty word: points, and beside them the generation they belong to
// with the time of the last penalty below it.
inline uint64_t makeOwner(uint16_t generation, int64_t at = 0) noexcept {
  // Callers that record no penalty time leave it 0, as placeLocked does for a new key and for the
  // refusals pair, which has the same form.
  return uint64_t(generation) << 48 | (uint64_t(at) & kTimeMask);
}
inline uint16_t ownerGeneration(uint64_t owner) noexcept { return uint16_t(owner >> 48); }

// A policy key begins with 0xFF and its record's index, whose top bit marks
// a digest of a long key (HostPolicies); 0xFF never begins a key a limiter
// can be created under.
inline bool isPolicyKeyWord(uint64_t firstWord) noexcept { return (firstWord & 0xff) == 0xff; }
// Byte 1 gives the high seven bits and byte 2 the low eight, the digest mark being masked off. A
// key that begins FF 81 02 has the first word ...0281FF and so belongs to policy 1 * 256 + 2 =
// 258, just as FF 01 02 does.
inline uint32_t policyOfKeyWord(uint64_t firstWord) noexcept {
  return uint32_t((firstWord >> 8) & 0x7f) << 8 | uint32_t((firstWord >> 16) & 0xff);
}

// One refill by the bucket unit, on a copy of the word, so that the result
// can be swapped in whole. `changed` is false where the in-process limiter
// would leave its entry alone (a clock behind the last refill, or a window
// not yet over).
struct Refilled {
  int64_t tokens;
  int64_t lastRefillMs;
  bool changed;
  HostTable::Refill refill;
};

// Touches no shared memory, so a caller whose swap fails can simply run it again on the newer
// word. `penaltyPoints` matters through the ceiling it gives for this one refill.
inline Refilled refillBucket(const HostTable::Settings& s, int64_t penaltyPoints, int64_t tokens,
                             int64_t last, int64_t now) noexcept {
  const int64_t ceiling = token_bucket::effectiveLimit(s.maxTokens, penaltyPoints, s.maxPenalty);
  const token_bucket::Refill r = token_bucket::refill(s, ceiling, tokens, last, now);
  Refilled out{tokens, last, false, {}};
  // With `changed` false the tokens and the time go back as they came in, so the caller's next
  // word equals the one it read, unless it takes tokens, and it can skip the swap.
  if (now < last || (!s.slidingWindow && !r.windowStarted)) return out;
  out.tokens = r.tokens;
  out.lastRefillMs = r.lastRefillMs;
  out.changed = true;
  out.refill.windowOpened = r.windowStarted;
  out.refill.added = r.earned;
  out.refill.ceiling = ceiling;
  return out;
}

// The last `r` (1 to 7) bytes at `p` as the little-endian word a slot keeps
// them in, zero above, by two overlapping loads rather than a byte loop whose
// exit, for keys of mixed lengths, the CPU keeps guessing wrong.
inline uint64_t tailWord(const char* p, size_t r) noexcept {
  // The bytes that both loads cover are equal, so or-ing them does no harm. For the five bytes
  // abcde, `low` is abcd and `high` is bcde; shifted by 8 * (5 - 4) = 8 bits, `high` puts b, c and
  // d where they already are and adds e.
  if (r >= 4) {
    uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + r - 4, 4);
    return uint64_t(low) | uint64_t(high) << (8 * (r - 4));
  }
  const auto byte = [p](size_t i) { return uint64_t(static_cast<unsigned char>(p[i])); };
  // Covers one to three bytes without a branch by reading some twice: for r = 1 the three picks
  // are byte 0, for r = 2 they are bytes 0, 1 and 1, for r = 3 bytes 0, 1 and 2.
  return byte(0) | byte(r >> 1) << (8 * (r >> 1)) | byte(r - 1) << (8 * (r - 1));
}

// Whether `stored` holds `key`, read in place word by word: copying the key
// to a padded buffer first would stall every load on the stores just made.
inline bool wordsHold(const uint64_t* stored, std::string_view key) noexcept {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "slot keys are compared as little-endian words");
  const size_t n = key.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, key.data() + i, 8);
    if (load(stored[i / 8]) != word) return false;
  }
  // A key of 13 bytes is one whole word and a tail of 5 bytes, compared with the zero padding
  // storeWords leaves. The padding alone cannot tell "a" from "a" followed by a zero byte, so the
  // length has to be compared before this is called.
  return i == n || load(stored[i / 8]) == tailWord(key.data() + i, n - i);
}

// Whether the slot and its extras hold `key` (whose length was checked).
bool holdsKey(const HostSlot& slot, const HostExtras& extras, std::string_view key) noexcept {
  // A key that fits in the slot is settled without reading the extras, which lie in another part
  // of the object.
  if (key.size() <= HostTable::kInlineKeyBytes) return wordsHold(slot.key, key);
  return wordsHold(slot.key, key.substr(0, HostTable::kInlineKeyBytes)) &&
         wordsHold(extras.keyTail, key.substr(HostTable::kInlineKeyBytes));
}

// Stores `text` as whole words into `words`, zero after its end.
void storeWords(uint64_t* words, size_t count, std::string_view text) noexcept {
  // Goes over the whole field and not just the text, so no bytes of the slot's previous key
  // survive behind a shorter one, and the zero padding that wordsHold relies on is there.
  for (size_t w = 0; w < count; ++w) {
    uint64_t word = 0;
    const size_t at = w * 8;
    if (at < text.size()) std::memcpy(&word, text.data() + at, std::min<size_t>(8, text.size() - at));
    store(words[w], word);
  }
}

template <size_t Words>
std::string fromWords(const uint64_t (&stored)[Words], size_t bytes) {
  uint64_t copy[Words];
  for (size_t i = 0; i < Words; ++i) copy[i] = load(stored[i]);
  // The byte count may have been read from shared memory (a distributed key's length is), so it is
  // cut to the field's size and a damaged length cannot read past the copy.
  return std::string(reinterpret_cast<const char*>(copy), bytes < sizeof copy ? bytes : sizeof copy);
}

std::string keyOf(const HostSlot& slot, const HostExtras& extras, size_t length) {
  std::string key = fromWords(slot.key, length);
  if (length > HostTable::kInlineKeyBytes) key += fromWords(extras.keyTail, length - HostTable::kInlineKeyBytes);
  return key;
}

// Decides whether a second creation of a key, or a second definition of a policy, joins the first
// or is refused.
bool sameSettings(const HostTable::Settings& a, const HostTable::Settings& b) noexcept {
  return a.maxTokens == b.maxTokens && a.refillTimeMs == b.refillTimeMs &&
         a.slidingWindow == b.slidingWindow && a.blockDurationMs == b.blockDurationMs &&
         a.maxPenalty == b.maxPenalty;
}

std::runtime_error objectError(const std::string& name, const std::string& what) {
  return std::runtime_error("shared memory object '" + name + "' " + what);
}

// `ms` must stay below 1,000, since nanosleep rejects a nanosecond part of a whole second or more.
// A signal may end the sleep early, which just makes the caller's loop look again sooner.
void sleepMs(long ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

// Holds the table's mutex for a scope. The mutex lies in shared memory and is robust: when its
// holder dies, the next locker gets it with EOWNERDEAD and must repair the table before going on.
// The waiting form throws when the lock cannot be had; the `tryOnly` form reports that through
// owned(), so its caller must ask before touching anything.
class HostTable::Lock {
 public:
  // With `tryOnly`, takes the lock only when it is free at once (owned()).
  explicit Lock(const HostTable& table, bool tryOnly = false) : table_(table) {
    if (tryOnly) {
      const int rc = pthread_mutex_trylock(&table.header_->lock);
      // EOWNERDEAD grants the lock, so this path repairs just as the waiting one does. Unlocking
      // without pthread_mutex_consistent would make the mutex unusable for every process from then
      // on.
      if (rc == EOWNERDEAD) {
        table.repairAfterCrash();
        pthread_mutex_consistent(&table.header_->lock);
      } else if (rc != 0) {
        owned_ = false;
        return;
      }
      store(table.header_->lockHolder, int32_t(getpid()));
      return;
    }
    // pthread_mutex_timedlock takes an absolute time on the realtime clock. Being absolute, the
    // deadline is not pushed back when a wait interrupted by a signal starts again.
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kLockWaitMs / 1000;
    deadline.tv_nsec += long(kLockWaitMs % 1000) * 1000000L;
    // The nanosecond part must stay below one second. Both addends are below it, so one carry is
    // enough: 0.9 s plus 0.6 s becomes one more second and 0.5 s.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    int rc;
    while ((rc = pthread_mutex_timedlock(&table.header_->lock, &deadline)) == EINTR) {
    }
    if (rc == EOWNERDEAD) {
      // Its holder died mid-change: make the counts and slots whole again
      // before anyone relies on them.
      table.repairAfterCrash();
      pthread_mutex_consistent(&table.header_->lock);
    } else if (rc == ETIMEDOUT) {
      // Alive but not moving (stopped, paused, or a debugger's breakpoint):
      // waiting on would hang every creation on the host.
      const int32_t holder = load(table.header_->lockHolder);
      const std::string who = holder > 0 ? "process " + std::to_string(holder) : "another process";
      throw objectError(table.name_, "is locked by " + who + ", which has held its lock for over " +
                                         std::to_string(kLockWaitMs) + " ms; is that process stopped?");
    } else if (rc != 0) {
      throw objectError(table.name_, std::string("has an unusable lock (") + std::strerror(rc) +
                                         "); remove it with RateWarden.unlinkSharedMemory()");
    }
    // Noted only for the timeout message of other processes; no decision about the lock rests on
    // it.
    store(table.header_->lockHolder, int32_t(getpid()));
  }
  ~Lock() {
    if (!owned_) return;
    // Cleared while the lock is still held. After the unlock the next holder may already have
    // written its own id, which a late clear would wipe out.
    store(table_.header_->lockHolder, int32_t(0));
    pthread_mutex_unlock(&table_.header_->lock);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool owned() const noexcept { return owned_; }

 private:
  const HostTable& table_;
  // False only after a try that did not get the lock; the destructor then leaves the mutex alone.
  bool owned_ = true;
};

// The sum follows the layout the constructor walks: header, settings records, slots, extras,
// policy records. open() compares it with the size an existing object declares, so a change here
// makes objects laid out by the old formula unreadable.
size_t HostTable::objectBytesFor(uint64_t slotCount) noexcept {
  return kHeaderBytes + kSettingsRecords * kSettingsBytes + slotCount * (kSlotBytes + kExtrasBytes) +
         kPolicyRecords * kPolicyBytes;
}

uint64_t HostTable::slotCountFor(uint64_t capacity) noexcept {
  // At most two thirds full: linear probes then stay a few slots long.
  const uint64_t wanted = capacity + capacity / 2 + 1;
  // A power of two, so that `& mask_` can wrap a probe. A capacity of 16,384 wants 16,384 + 8,192
  // + 1 = 24,577 slots and gets 32,768; a capacity of 10 wants 16 and gets 16.
  uint64_t slots = 16;
  while (slots < wanted) slots <<= 1;
  return slots;
}

// Creation is tried first, and EEXIST sends the caller to the opening path, so one process fills
// the header while the others wait for it. With a capacity of 0 a table of any size is accepted;
// any other capacity must equal the one the table was made with. Everything read from an existing
// header is checked before a HostTable is built on it.
std::unique_ptr<HostTable> HostTable::open(std::string_view name, uint64_t capacity) {
  SharedMemory::checkName(name);
  const std::string nameText(name);
  if (capacity > kMaxCapacity) {
    throw std::invalid_argument("sharedMemory.bucketCount must be at most " +
                                std::to_string(kMaxCapacity));
  }
  // 0: open whatever exists; make the default when nothing does.
  const uint64_t creationCapacity = capacity == 0 ? 16384 : capacity;
  const uint64_t slotCount = slotCountFor(creationCapacity);
  const size_t totalBytes = objectBytesFor(slotCount);

  std::unique_ptr<SharedMemory> memory;
  bool created = false;
  // Either branch can lose a race: the object may appear after openExisting found nothing, or
  // vanish after create met it. Each turn therefore tries both again, with about a millisecond
  // between turns.
  for (int waited = 0; memory == nullptr; ++waited) {
    try {
      memory = SharedMemory::create(name, totalBytes);
      created = true;
      break;
    } catch (const std::system_error& e) {
      if (e.code().value() != EEXIST) throw;
    }
    memory = SharedMemory::openExisting(name);
    if (memory != nullptr) break;
    // Created but not sized yet, or removed in between: try again shortly.
    if (waited >= kSizeWaitMs) throw objectError(nameText, "was never sized by its creator");
    sleepMs(1);
  }

  auto* header = static_cast<HostTableHeader*>(memory->data());
  if (created) {
    uint64_t key[2];
    // The name is removed again on failure. Left in place, the object would have a size but no
    // magic number, and each later opener would wait out its time limit and fail.
    if (getrandom(key, sizeof key, 0) != sizeof key) {
      SharedMemory::unlink(name);
      throw std::runtime_error("cannot read random bytes for the host table's hash key");
    }
    header->version = kLayoutVersion;
    header->slotBytes = kSlotBytes;
    header->capacity = creationCapacity;
    header->slotCount = slotCount;
    header->totalBytes = totalBytes;
    header->hashKey[0] = key[0];
    header->hashKey[1] = key[1];
    // INT64_MAX keeps the shared walk from starting while no key can be at rest; noteRestAt lowers
    // it. The cursor and the end of the pass stay at the zeros a new object is filled with, so
    // claimWalk meets this gate first.
    header->walk.nextWalkAt = INT64_MAX;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Without the shared attribute the mutex would be valid only within the process that made it;
    // without the robust one the death of a holder would leave it locked for good instead of
    // reporting EOWNERDEAD.
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(&header->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
      SharedMemory::unlink(name);
      throw objectError(nameText, "could not get its lock");
    }
    // Stored last and with release order: an opener that reads the magic number with acquire order
    // also sees the header fields and the finished mutex.
    __atomic_store_n(&header->magic, kMagic, __ATOMIC_RELEASE);
    return std::unique_ptr<HostTable>(new HostTable(std::move(memory), nameText));
  }

  // Checked before any field is read, because an access past the end of a short object would kill
  // the process with a signal rather than throw.
  if (memory->size() < kHeaderBytes) {
    throw objectError(nameText, "is " + std::to_string(memory->size()) +
                                    " bytes, too small for a ratewarden host table");
  }
  uint64_t magic = 0;
  // Zero means that the creator has sized the object but not finished the header. Any other value
  // ends the wait and is judged below.
  for (int waited = 0; (magic = __atomic_load_n(&header->magic, __ATOMIC_ACQUIRE)) == 0; ++waited) {
    if (waited >= kOpenWaitMs) {
      throw objectError(nameText, "was never initialised (did its creator die?); remove it with "
                                  "RateWarden.unlinkSharedMemory()");
    }
    sleepMs(1);
  }
  if (magic != kMagic) throw objectError(nameText, "is not a ratewarden host table");
  const uint32_t version = load(header->version);
  const uint32_t slotBytes = load(header->slotBytes);
  if (version != kLayoutVersion || slotBytes != kSlotBytes) {
    throw objectError(nameText, "has layout version " + std::to_string(version) +
                                    ", but this ratewarden reads version " +
                                    std::to_string(kLayoutVersion) +
                                    "; stop its users and remove it with "
                                    "RateWarden.unlinkSharedMemory()");
  }
  const uint64_t slots = load(header->slotCount);
  const uint64_t held = load(header->capacity);
  const uint64_t declared = load(header->totalBytes);
  // The capacity determines the other two numbers, so a header in which they disagree is refused
  // before any of them becomes a bound. The declared size is then compared with the mapping's real
  // size, without which the slots could reach beyond the mapping.
  const bool sane = held >= kMinCapacity && held <= kMaxCapacity && slots == slotCountFor(held) &&
                    declared == objectBytesFor(slots);
  if (!sane) throw objectError(nameText, "has a damaged header");
  if (declared != memory->size()) {
    throw objectError(nameText, "is " + std::to_string(memory->size()) +
                                    " bytes, but its header describes " +
                                    std::to_string(declared));
  }
  if (capacity != 0 && held != capacity) {
    throw objectError(nameText, "holds " + std::to_string(held) +
                                    " limiters, but this instance asked for " +
                                    std::to_string(capacity));
  }
  return std::unique_ptr<HostTable>(new HostTable(std::move(memory), nameText));
}

// The pointers set here lead into the mapping that memory_ owns and are good only as long as it
// lives. The header has to be initialised and checked by open() beforehand, as nothing is checked
// here.
HostTable::HostTable(std::unique_ptr<SharedMemory> memory, std::string name)
    : memory_(std::move(memory)), name_(std::move(name)) {
  auto* base = static_cast<unsigned char*>(memory_->data());
  header_ = reinterpret_cast<HostTableHeader*>(base);
  settings_ = reinterpret_cast<HostSettingsRecord*>(base + kHeaderBytes);
  slots_ = reinterpret_cast<HostSlot*>(base + kHeaderBytes + kSettingsRecords * kSettingsBytes);
  // Read once, validated by open(): later writes to the header cannot move
  // any bound this process uses.
  mask_ = load(header_->slotCount) - 1;
  capacity_ = load(header_->capacity);
  hashKey_[0] = load(header_->hashKey[0]);
  hashKey_[1] = load(header_->hashKey[1]);
  // Slot i and extras i belong to the same key. The slots array is mask_ + 1 long, so the extras
  // start right behind its last element, and the policy records right behind the last extras.
  extras_ = reinterpret_cast<HostExtras*>(slots_ + mask_ + 1);
  policies_ = reinterpret_cast<HostPolicyRecord*>(extras_ + mask_ + 1);
}

const HostSettingsRecord* HostTable::settingsRecord(uint32_t index) const noexcept {
  if (index >= kSettingsRecords) return nullptr;
  // Records are filled before they are counted and never change afterwards,
  // so a count once seen stays good. Decisions then leave the header alone:
  // its line is written by every create and remove in any process.
  if (index < knownSettings_.load(std::memory_order_acquire)) return &settings_[index];
  const uint64_t published = __atomic_load_n(&header_->settingsCount, __ATOMIC_ACQUIRE);
  if (index >= published) return nullptr;
  // Capped at the size of the array, so that a damaged count in the header cannot raise the bound
  // this process will trust from now on.
  knownSettings_.store(uint32_t(std::min<uint64_t>(published, kSettingsRecords)), std::memory_order_release);
  return &settings_[index];
}

// The caller holds the lock, otherwise two processes could fill the same record. Equal settings
// share one record, and no record is ever given back, so the limit applies to the distinct
// settings used over the table's life and not to those in use now. Throws when the records have
// run out.
uint32_t HostTable::settingsIndexFor(const Settings& settings) {
  const uint64_t published = std::min<uint64_t>(load(header_->settingsCount), kSettingsRecords);
  const uint64_t flags = settings.slidingWindow ? kContinuous : 0;
  for (uint64_t i = 0; i < published; ++i) {
    const HostSettingsRecord& r = settings_[i];
    if (load(r.maxTokens) == settings.maxTokens && load(r.refillTimeMs) == settings.refillTimeMs &&
        load(r.blockDurationMs) == settings.blockDurationMs && load(r.maxPenalty) == settings.maxPenalty &&
        load(r.flags) == flags) {
      return uint32_t(i);
    }
  }
  if (published == kSettingsRecords) {
    throw std::runtime_error("Shared memory '" + name_ + "' has no room for more distinct limiter settings (" +
                             std::to_string(kSettingsRecords) + ")");
  }
  // Filled before it is counted, so that no reader sees it half-written; a
  // creator that dies in between leaves a record the next one overwrites.
  HostSettingsRecord& r = settings_[published];
  store(r.maxTokens, settings.maxTokens);
  store(r.refillTimeMs, settings.refillTimeMs);
  store(r.blockDurationMs, settings.blockDurationMs);
  store(r.maxPenalty, settings.maxPenalty);
  store(r.flags, flags);
  __atomic_store_n(&header_->settingsCount, published + 1, __ATOMIC_RELEASE);
  return uint32_t(published);
}

HostTable::~HostTable() = default;

// Low bits place the key, the high 32 are kept in the control word so that
// most foreign slots are passed without touching their key.
uint64_t HostTable::placementHash(std::string_view key) const noexcept {
  // The hash key comes from the table's header, so the processes that share the table probe for a
  // key from the same slot, while two tables place it differently.
  return sipHash13(SipKey{hashKey_[0], hashKey_[1]}, key);
}

bool HostTable::findSlot(std::string_view key, uint64_t* slotOut, uint64_t* controlOut) const noexcept {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  return findSlot(key, placementHash(key), slotOut, controlOut);
}

// Starts loading the key's home slot and returns the hash, to be handed to decide() or find()
// later so that it is not computed twice. The 0 returned for an empty or overlong key needs no
// special care, because findSlot checks the length again and reports a miss.
uint64_t HostTable::prefetch(std::string_view key) const noexcept {
  if (key.empty() || key.size() > kMaxKeyBytes) return 0;
  const uint64_t h = placementHash(key);
  // For writing: the decision swaps the bucket in this line.
  __builtin_prefetch(&slots_[h & mask_], 1, 3);
  return h;
}

// Probes from the key's home slot until it meets the key, a free slot, or has looked at each slot
// once. The cheap tests come first: state, tag and length share the slot with the key, whose bytes
// are read only when these agree. The outputs are set only on success. Without the lock a miss can
// be a passing one, as the key may be created just behind the probe; create() therefore searches
// again once it holds the lock.
inline bool HostTable::findSlot(std::string_view key, uint64_t h, uint64_t* slotOut,
                                uint64_t* controlOut) const noexcept {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  const uint32_t tag = uint32_t(h >> 32);
  // With 16 slots and a hash whose low four bits are 14, the order is 14, 15, 0, 1 and so on.
  uint64_t slot = h & mask_;
  for (uint64_t examined = 0; examined <= mask_; ++examined, slot = (slot + 1) & mask_) {
    const HostSlot& s = slots_[slot];
    const uint64_t control = __atomic_load_n(&s.control, __ATOMIC_ACQUIRE);
    const uint64_t state = stateOf(control);
    if (state == kStateFree) return false;  // no key lies beyond a free slot
    if (state != kStateLive || tagOf(control) != tag || load(s.keyLength) != key.size()) continue;
    if (!holdsKey(s, extras_[slot], key)) continue;
    // The key bytes were read between two equal control words, so no
    // creator rewrote them meanwhile.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    // A changed control word means the slot was removed or reused while the key was being
    // compared, so the match proves nothing and the probe moves on.
    if (__atomic_load_n(&s.control, __ATOMIC_RELAXED) != control) continue;
    *slotOut = slot;
    *controlOut = control;
    return true;
  }
  return false;
}

// The Ref may outlive the limiter. It stays a usable handle, because the methods that take one
// compare its generation with the slot's and report a limiter that is gone.
bool HostTable::find(std::string_view key, Ref* ref) const noexcept {
  uint64_t slot, control;
  if (!findSlot(key, &slot, &control)) return false;
  ref->slot = slot;
  ref->generation = generationOf(control);
  return true;
}

bool HostTable::find(std::string_view key, uint64_t hash, Ref* ref) const noexcept {
  uint64_t slot, control;
  if (!findSlot(key, hash, &slot, &control)) return false;
  ref->slot = slot;
  ref->generation = generationOf(control);
  return true;
}

// The second look of the lock-free readers: they load fields, issue an acquire fence and then ask
// here. True means the fields loaded before the fence were not those of a later limiter in the
// same slot.
bool HostTable::stillHolds(const Ref& ref) const noexcept {
  const uint64_t control = __atomic_load_n(&slots_[ref.slot].control, __ATOMIC_ACQUIRE);
  return stateOf(control) == kStateLive && generationOf(control) == ref.generation;
}

// Copies the limiter's settings and, where asked, its distributed key and block time. The outputs
// are written before the final check, so after false they may hold values of another limiter and
// must not be used. A block time of 0 means the key was never blocked.
bool HostTable::read(const Ref& ref, Settings* settings, std::string* distributedKey,
                     int64_t* blockedUntilMs) const {
  const HostSlot& s = slots_[ref.slot & mask_];
  const HostSettingsRecord* r = settingsRecord(load(s.settings));
  if (r == nullptr) return false;
  settings->maxTokens = load(r->maxTokens);
  settings->refillTimeMs = load(r->refillTimeMs);
  settings->slidingWindow = (load(r->flags) & kContinuous) != 0;
  settings->blockDurationMs = load(r->blockDurationMs);
  settings->maxPenalty = load(r->maxPenalty);
  if (blockedUntilMs != nullptr) *blockedUntilMs = timeOf(load(s.block));
  if (distributedKey != nullptr) {
    const HostExtras& e = extras_[ref.slot & mask_];
    *distributedKey = fromWords(e.distributedKey, load(e.distributedKeyLength));
  }
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (!stillHolds(ref)) return false;
  // Another process may have written anything; a limiter that could not have
  // been created is treated as gone.
  return settings->maxTokens >= 0 && settings->refillTimeMs >= 1 && settings->blockDurationMs >= 0;
}

// Refills if due and takes `cost` in one swap, so no other process can see or spend tokens between
// the two steps. If a refill yields 10 and the cost is 5, then 5 and the new stamp are stored; if
// it yields 3, the 3 and the stamp are stored and kShort is returned. The penalty points lie in
// another word, so a penalty that lands during the call may count only from the next one.
HostTable::Take HostTable::refillAndTake(const Ref& ref, const Settings& settings, int64_t now,
                                         int64_t cost, int64_t* penaltyPoints) noexcept {
  HostSlot& s = slots_[ref.slot & mask_];
  now = clampTime(now);
  Bucket seen = loadBucket(s);
  for (;;) {
    if (stampGeneration(seen.stamp) != ref.generation) return Take::kGone;
    const int64_t points = settings.maxPenalty > 0 ? load(extras_[ref.slot & mask_].penaltyPoints) : 0;
    // Both times lie in [0, 2^48). A refill is due only once a window is
    // over, or, continuously, once time has passed (or penalties may have
    // lowered the ceiling under the tokens).
    const int64_t elapsed = now - timeOf(seen.stamp);
    // `elapsed` is negative when another process has already stored a later time. Nothing is due
    // then in either mode, as read() lets no refill time below 1 through, and the newer stamp
    // stays.
    const bool due = settings.slidingWindow ? elapsed > 0 || (elapsed == 0 && settings.maxPenalty > 0)
                                            : elapsed >= settings.refillTimeMs;
    if (!due) {
      // The common case: only the tokens change, and the swap still checks
      // the whole word, generation included.
      *penaltyPoints = points;
      if (seen.tokens < cost) return Take::kShort;
      // A failed swap leaves the current word in `seen`. The loop starts over with it, so the
      // generation, the need for a refill and the balance are all judged again.
      if (compareAndSwap(s, &seen, Bucket{seen.tokens - cost, seen.stamp})) return Take::kTaken;
      continue;
    }
    const Refilled r = refillBucket(settings, points, seen.tokens, timeOf(seen.stamp), now);
    const bool enough = r.tokens >= cost;
    const Bucket next{enough ? r.tokens - cost : r.tokens, makeStamp(r.lastRefillMs, ref.generation)};
    // Swaps only if something differs. A refusal that changed neither tokens nor time leaves the
    // slot's cache line unwritten, which matters when many processes hammer an exhausted key.
    if ((next.tokens != seen.tokens || next.stamp != seen.stamp) && !compareAndSwap(s, &seen, next)) {
      continue;
    }
    *penaltyPoints = points;
    return enough ? Take::kTaken : Take::kShort;
  }
}

// Flattened: the hot path is then one function with no calls but the
// bucket arithmetic's, which runs only when a refill is due.
[[gnu::flatten]] HostTable::Decided HostTable::decide(std::string_view key, uint64_t hash, int64_t now,
                                                      int64_t cost, int64_t* penaltyPoints) noexcept {
  // `hash` must be the placement hash of this very key, as prefetch() returns it. A key removed
  // between the lookup and the read of its settings gives kMissing too, so the caller treats it
  // like one that was never there.
  uint64_t slot, control;
  if (!findSlot(key, hash, &slot, &control)) return Decided::kMissing;
  const Ref ref{slot, generationOf(control)};
  Settings settings;
  int64_t blockedUntil = 0;
  if (!read(ref, &settings, nullptr, &blockedUntil)) return Decided::kMissing;
  return admission::settle(*this, ref, settings, blockedUntil, now, cost, penaltyPoints, admission::LocalOnly{});
}

// Brings the bucket up to `now` without taking anything. False means the limiter is gone, and
// `refill` is then left unset.
bool HostTable::refill(const Ref& ref, const Settings& settings, int64_t now, Refill* refill) noexcept {
  HostSlot& s = slots_[ref.slot & mask_];
  now = clampTime(now);
  Bucket seen = loadBucket(s);
  for (;;) {
    if (stampGeneration(seen.stamp) != ref.generation) return false;
    const int64_t points = settings.maxPenalty > 0 ? load(extras_[ref.slot & mask_].penaltyPoints) : 0;
    const Refilled r = refillBucket(settings, points, seen.tokens, timeOf(seen.stamp), now);
    const Bucket next{r.tokens, makeStamp(r.lastRefillMs, ref.generation)};
    if ((next.tokens != seen.tokens || next.stamp != seen.stamp) && !compareAndSwap(s, &seen, next)) {
      continue;
    }
    *refill = r.refill;
    return true;
  }
}

// Takes from the tokens as they stand and keeps the stamp, so time that has passed since the last
// refill does not count here; a caller that wants it counted calls refill() first.
HostTable::Take HostTable::take(const Ref& ref, int64_t cost) noexcept {
  HostSlot& s = slots_[ref.slot & mask_];
  Bucket seen = loadBucket(s);
  for (;;) {
    if (stampGeneration(seen.stamp) != ref.generation) return Take::kGone;
    if (seen.tokens < cost) return Take::kShort;
    if (compareAndSwap(s, &seen, Bucket{seen.tokens - cost, seen.stamp})) return Take::kTaken;
  }
}

// Gives the balance as last stored, without the refill that may be due by now, or -1 for a limiter
// that is gone.
int64_t HostTable::tokens(const Ref& ref) const noexcept {
  const HostSlot& s = slots_[ref.slot & mask_];
  Bucket b = loadBucket(s);
  // Both halves must belong to this limiter; a torn pair is read again.
  for (int i = 0; i < 4 && loadBucket(s).stamp != b.stamp; ++i) b = loadBucket(s);
  return stampGeneration(b.stamp) == ref.generation && stillHolds(ref) ? b.tokens : -1;
}

int64_t HostTable::lastRefillMs(const Ref& ref) const noexcept {
  // Time and generation come from one load of one word, so they belong together and no second look
  // at the control word is needed to pair them.
  const uint64_t stamp = load(slots_[ref.slot & mask_].stamp);
  return stampGeneration(stamp) == ref.generation ? timeOf(stamp) : -1;
}

int64_t HostTable::currentLimit(const Ref& ref) const noexcept {
  Settings settings;
  if (!read(ref, &settings, nullptr)) return -1;
  const int64_t points = settings.maxPenalty > 0 ? penaltyPoints(ref) : 0;
  return token_bucket::effectiveLimit(settings.maxTokens, points, settings.maxPenalty);
}

// Gives 0 for a key that was never blocked, since placeLocked stamps that time, and -1 for a
// limiter that is gone. A time in the past is returned as it is; comparing it with the clock is up
// to the caller.
int64_t HostTable::blockedUntilMs(const Ref& ref) const noexcept {
  const uint64_t block = load(slots_[ref.slot & mask_].block);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return stampGeneration(block) == ref.generation && stillHolds(ref) ? timeOf(block) : -1;
}

int64_t HostTable::penaltyPoints(const Ref& ref) const noexcept {
  const HostExtras& e = extras_[ref.slot & mask_];
  const int64_t value = load(e.penaltyPoints);
  const uint64_t owner = load(e.penaltyOwner);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return ownerGeneration(owner) == ref.generation && stillHolds(ref) ? value : -1;
}

// Precise to the second below: a use at 12,345 ms reads back as 12,000. The field has no
// generation of its own, so only the look at the control word ties it to this limiter.
int64_t HostTable::lastUsedMs(const Ref& ref) const noexcept {
  const int64_t value = int64_t(load(slots_[ref.slot & mask_].lastUsedS)) * 1000;
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return stillHolds(ref) ? value : -1;
}

// Stores `until` even where the block it replaces lasts longer: the last caller wins. The weak
// exchange may fail for no reason, which just costs another turn, and the loop stops quietly once
// the slot belongs to another generation.
void HostTable::blockUntil(const Ref& ref, int64_t until) noexcept {
  uint64_t& field = slots_[ref.slot & mask_].block;
  const uint64_t next = makeStamp(clampTime(until), ref.generation);
  uint64_t seen = load(field);
  while (stampGeneration(seen) == ref.generation && seen != next &&
         !__atomic_compare_exchange_n(&field, &seen, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

void HostTable::touch(const Ref& ref, int64_t now) noexcept {
  HostSlot& s = slots_[ref.slot & mask_];
  // Whole seconds, stored only when they change: a hot key's line is not
  // written by every decision, and idleness is judged in seconds anyway.
  const uint32_t seconds = uint32_t(clampTime(now) / 1000);
  if (load(s.lastUsedS) == seconds) return;
  // Swapped together with the control word before it, so that the write
  // lands only while the slot still holds this limiter.
  static_assert(offsetof(HostSlot, lastUsedS) == 12, "the last use shares a pair with the control word");
  Pair seen = loadPair(&s);
  for (;;) {
    if (stateOf(seen.low) != kStateLive || generationOf(seen.low) != ref.generation) return;
    Pair next = seen;
    // The last use sits at byte 12, the upper half of the pair's second word on a little-endian
    // machine. The lower half holds other fields of the slot and is carried over as it was read.
    next.high = (seen.high & 0xffffffffull) | uint64_t(seconds) << 32;
    if (next.high == seen.high || swapPair(&s, &seen, next)) return;
  }
}

// Leaves the time of the last penalty unchanged, unlike addPenaltyPointsAt. When the slot has
// passed to another generation nothing is added and nobody is told.
void HostTable::addPenaltyPoints(const Ref& ref, int64_t points) noexcept {
  HostExtras& e = extras_[ref.slot & mask_];
  Pair seen = loadPair(&e.penaltyPoints);
  while (ownerGeneration(seen.high) == ref.generation &&
         !swapPair(&e.penaltyPoints, &seen,
                   Pair{uint64_t(saturate(Wide(int64_t(seen.low)) + points)), seen.high})) {
  }
}

bool HostTable::addPenaltyPointsAt(const Ref& ref, int64_t points, int64_t at) noexcept {
  HostExtras& e = extras_[ref.slot & mask_];
  const uint64_t owner = makeOwner(ref.generation, clampTime(at));
  Pair seen = loadPair(&e.penaltyPoints);
  for (;;) {
    if (ownerGeneration(seen.high) != ref.generation) return false;
    if (swapPair(&e.penaltyPoints, &seen, Pair{uint64_t(saturate(Wide(int64_t(seen.low)) + points)), owner})) {
      // The generation alone does not prove that the key is live: plain removal marks the control
      // word and leaves the penalty word as it was. Points added to such a slot are lost, because
      // placeLocked resets the pair before the slot is used again, so the caller must hear false.
      return stillHolds(ref);
    }
  }
}

// A gone limiter and a negative count both read as 0, so callers need no special case for either.
int64_t HostTable::refusals(const Ref& ref) const noexcept {
  const HostExtras& e = extras_[ref.slot & mask_];
  const Pair seen = loadPair(&e.refusals);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return ownerGeneration(seen.high) == ref.generation && stillHolds(ref) && int64_t(seen.low) > 0 ? int64_t(seen.low)
                                                                                                  : 0;
}

// Writes nothing when the count is already right, which spares the cache line for keys whose count
// stays the same from one decision to the next.
void HostTable::setRefusals(const Ref& ref, int64_t refusals) noexcept {
  HostExtras& e = extras_[ref.slot & mask_];
  Pair seen = loadPair(&e.refusals);
  while (ownerGeneration(seen.high) == ref.generation && int64_t(seen.low) != refusals &&
         !swapPair(&e.refusals, &seen, Pair{uint64_t(refusals), seen.high})) {
  }
}

// One attempt, which succeeds only if both the points and the time of the last penalty are still
// those in `seen`. If 5 points from time 1,000 were seen and 3 more came at 2,000, the word holds
// 8 and 2,000, the swap fails and the new points survive. The time stays in the word after a
// success.
bool HostTable::clearPenaltyPoints(const Ref& ref, const KeyState& seen) noexcept {
  HostExtras& e = extras_[ref.slot & mask_];
  const uint64_t owner = makeOwner(ref.generation, seen.penaltyAtMs);
  Pair want{uint64_t(seen.penaltyPoints), owner};
  return swapPair(&e.penaltyPoints, &want, Pair{0, owner});
}

// The refill and the refund go in with one swap, so no decision sees the one without the other.
// The refund is worked out against the ceiling that the current penalties leave, not the bare
// maximum. A refund that changes nothing still returns true as long as the limiter lives.
bool HostTable::refund(const Ref& ref, const Settings& settings, int64_t now, int64_t cost) noexcept {
  HostSlot& s = slots_[ref.slot & mask_];
  now = clampTime(now);
  Bucket seen = loadBucket(s);
  for (;;) {
    if (stampGeneration(seen.stamp) != ref.generation) return false;
    const int64_t points = settings.maxPenalty > 0 ? load(extras_[ref.slot & mask_].penaltyPoints) : 0;
    const Refilled r = refillBucket(settings, points, seen.tokens, timeOf(seen.stamp), now);
    const int64_t ceiling = token_bucket::effectiveLimit(settings.maxTokens, points, settings.maxPenalty);
    const Bucket next{policy_rules::refunded(r.tokens, ceiling, cost), makeStamp(r.lastRefillMs, ref.generation)};
    if ((next.tokens == seen.tokens && next.stamp == seen.stamp) || compareAndSwap(s, &seen, next)) {
      return stillHolds(ref);
    }
  }
}

// Stops at zero: 3 points less 5 leave 0. Returns false when there was nothing to remove, be it
// that the limiter is gone or that it has no points. The time of the last penalty is kept.
bool HostTable::removePenaltyPoints(const Ref& ref, int64_t points) noexcept {
  HostExtras& e = extras_[ref.slot & mask_];
  Pair seen = loadPair(&e.penaltyPoints);
  for (;;) {
    const int64_t current = int64_t(seen.low);
    if (ownerGeneration(seen.high) != ref.generation || current <= 0) return false;
    const Wide left = Wide(current) - points;
    if (swapPair(&e.penaltyPoints, &seen, Pair{uint64_t(left < 0 ? 0 : saturate(left)), seen.high})) return true;
  }
}

// Puts a new live key into the first free or removed slot of its probe, full;
// the caller holds the lock and found the key absent.
HostTable::Ref HostTable::placeLocked(std::string_view key, uint32_t settingsIndex, std::string_view distributedKey,
                                      int64_t now) {
  // The limit is on live keys, not on slots. As there are more slots than the capacity allows
  // keys, a slot that is not live remains for the probe below even when the rest have been used
  // and removed.
  if (load(header_->liveCount) >= capacity_) {
    throw std::runtime_error("Shared memory '" + name_ + "' is full: it holds " +
                             std::to_string(capacity_) + " limiters");
  }

  const uint64_t h = placementHash(key);
  uint64_t target = h & mask_;
  uint64_t examined = 0;
  for (; examined <= mask_; ++examined, target = (target + 1) & mask_) {
    // The first slot that is not live will do, even a removed one with live slots behind it. That
    // is right only because the caller has already searched the whole probe; otherwise the key
    // could end up live in two slots.
    if (stateOf(__atomic_load_n(&slots_[target].control, __ATOMIC_ACQUIRE)) != kStateLive) break;
  }
  if (examined > mask_) {
    throw std::runtime_error("Shared memory '" + name_ + "' is full: it holds " +
                             std::to_string(capacity_) + " limiters");
  }

  HostSlot& s = slots_[target];
  HostExtras& e = extras_[target];
  const uint64_t old = __atomic_load_n(&s.control, __ATOMIC_ACQUIRE);
  // Each reuse of a slot gets a new generation, which is what makes old Refs to it fail.
  // Generations run from 1 to 65,535 and then start again at 1, so a Ref could match by accident
  // only after its slot had been reused 65,535 times.
  const uint16_t generation = nextGeneration(generationOf(old));
  // Reuse is published by this fence: whoever reads a field written below
  // and then fences (as lookups and readers do before their second look at
  // the control word) also sees the slot as it was read here, not live.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  now = clampTime(now);
  store(s.settings, uint16_t(settingsIndex));
  store(s.keyLength, uint8_t(key.size()));
  store(s.flags, uint8_t(0));
  store(s.lastUsedS, uint32_t(now / 1000));
  // The words that writers swap without the lock take the new generation as
  // one, so that a late write meant for the slot's previous limiter fails
  // whether it comes before or after these.
  store(s.block, makeStamp(0, generation));
  replacePair(&e.penaltyPoints, Pair{0, makeOwner(generation)});
  replacePair(&e.refusals, Pair{0, makeOwner(generation)});
  storeWords(s.key, kInlineWords, key.substr(0, std::min(key.size(), kInlineKeyBytes)));
  storeWords(e.keyTail, kTailWords, key.size() > kInlineKeyBytes ? key.substr(kInlineKeyBytes) : std::string_view());
  store(e.distributedKeyLength, uint8_t(distributedKey.size()));
  storeWords(e.distributedKey, kDistributedKeyWords, distributedKey);
  const HostSettingsRecord* record = settingsRecord(settingsIndex);
  // The bucket starts full, and its stamp makes the first refill count from `now`.
  const int64_t maxTokens = record != nullptr ? load(record->maxTokens) : 0;
  replacePair(&s.tokens, Pair{uint64_t(maxTokens), makeStamp(now, generation)});
  // The store that makes the key visible, and so the last one to the slot: a lookup that reads the
  // live state also sees the fields above. A creator that dies earlier leaves a slot that lookups
  // still pass over or stop at.
  __atomic_store_n(&s.control, makeControl(kStateLive, generation, uint32_t(h >> 32)), __ATOMIC_RELEASE);
  // The counts follow the control word. If the process dies in between they are wrong for a
  // moment, and the next one to take the lock recounts them from the slots.
  if (stateOf(old) == kStateRemoved) store(header_->removedCount, load(header_->removedCount) - 1);
  store(header_->liveCount, load(header_->liveCount) + 1);
  return Ref{target, generation};
}

// Returns kLive when the key already lives with the same settings and distributed key, and kNew
// when this call made it; other settings throw and leave the live limiter as it is. The search
// runs first without the lock, so that opening a limiter that exists does not wait for other
// processes.
HostTable::Created HostTable::create(std::string_view key, const Settings& settings,
                                     std::string_view distributedKey, int64_t now) {
  if (key.size() > kMaxKeyBytes) {
    throw std::invalid_argument("Key is longer than the " + std::to_string(kMaxKeyBytes) +
                                " bytes a shared-memory limiter holds");
  }
  if (distributedKey.size() > kMaxDistributedKeyBytes) {
    throw std::invalid_argument("distributedKey is longer than the " +
                                std::to_string(kMaxDistributedKeyBytes) +
                                " bytes a shared-memory limiter holds");
  }
  // Such a key would be taken for a policy's: its removal would lower the key count of whichever
  // policy its next two bytes name.
  if (!key.empty() && key[0] == '\xff') throw std::invalid_argument("Key cannot begin with the byte 0xFF");
  // Has three outcomes: true for a limiter to join, false for one removed since it was found,
  // which lets creation go on, and an exception for one with other terms.
  auto keepLive = [&](const Ref& ref) {
    Settings live;
    std::string liveDistributedKey;
    if (!read(ref, &live, &liveDistributedKey)) return false;  // removed meanwhile
    if (!sameSettings(live, settings) || liveDistributedKey != distributedKey) {
      throw std::invalid_argument("A limiter for this key already lives in shared memory '" + name_ +
                                  "' with other settings; remove it first to change them");
    }
    return true;
  };

  Ref ref;
  if (find(key, &ref) && keepLive(ref)) return Created::kLive;

  Lock lock(*this);
  uint64_t slot, control;
  // Searched again because another process may have created the key since the first look. Creation
  // and removal both need the lock, so the answer now holds until it is released.
  if (findSlot(key, &slot, &control) && keepLive(Ref{slot, generationOf(control)})) {
    return Created::kLive;
  }
  // Tested before settingsIndexFor runs. placeLocked makes the same test, but by then a creation
  // refused for lack of room could already have used up a settings record for good.
  if (fullLocked()) {
    throw std::runtime_error("Shared memory '" + name_ + "' is full: it holds " + std::to_string(capacity_) +
                             " limiters");
  }
  placeLocked(key, settingsIndexFor(settings), distributedKey, now);
  return Created::kNew;
}

bool HostTable::remove(std::string_view key) {
  Lock lock(*this);
  uint64_t slot, control;
  if (!findSlot(key, &slot, &control)) return false;
  // Policy keys are retired word by word, so that a decision in flight finds its generation gone.
  // Passing no expected state retires the key whatever it holds.
  if (isPolicyKeyWord(load(slots_[slot].key[0]))) return retireLocked(Ref{slot, generationOf(control)}, nullptr);
  markRemovedLocked(slot, control);
  return true;
}

// The caller holds the lock, and `control` is the slot's current, live control word. The
// generation stays in the word, because the next placeLocked counts on from it.
void HostTable::markRemovedLocked(uint64_t slot, uint64_t control) noexcept {
  const uint64_t firstWord = load(slots_[slot].key[0]);
  __atomic_store_n(&slots_[slot].control,
                   makeControl(kStateRemoved, generationOf(control), tagOf(control)), __ATOMIC_RELEASE);
  store(header_->liveCount, load(header_->liveCount) - 1);
  store(header_->removedCount, load(header_->removedCount) + 1);
  if (isPolicyKeyWord(firstWord) && policyOfKeyWord(firstWord) < kPolicyRecords) {
    uint64_t& count = policies_[policyOfKeyWord(firstWord)].keyCount;
    const uint64_t n = load(count);
    // Held at zero, since a count that is already too low would otherwise wrap to a huge number
    // and make the policy look full.
    store(count, n > 0 ? n - 1 : 0);
  }
  // Removed slots just before a free one end no probe that a free slot would
  // not end, so they may become free: misses stay short under churn.
  if (stateOf(__atomic_load_n(&slots_[(slot + 1) & mask_].control, __ATOMIC_ACQUIRE)) != kStateFree) {
    return;
  }
  // Goes backwards from the slot just removed and stops at the first that is not in the removed
  // state. With slot 3 live, 4 removed and 6 free, removing 5 frees 5 and then 4 and stops at 3.
  // The freed words keep their generation, so they differ from the 0 of a slot that was never
  // used.
  for (uint64_t i = 0; i <= mask_; ++i, slot = (slot - 1) & mask_) {
    const uint64_t c = __atomic_load_n(&slots_[slot].control, __ATOMIC_ACQUIRE);
    if (stateOf(c) != kStateRemoved) break;
    __atomic_store_n(&slots_[slot].control, makeControl(kStateFree, generationOf(c), 0), __ATOMIC_RELEASE);
    store(header_->removedCount, load(header_->removedCount) - 1);
  }
}

uint64_t HostTable::size() const {
  Lock lock(*this);
  return load(header_->liveCount);
}

// Run by whoever receives the lock from a dead holder, before anyone else can get it. The control
// words are taken as the truth, since a key comes and goes with a store to its own, and the counts
// are made anew from them instead of being corrected.
void HostTable::repairAfterCrash() const noexcept {
  uint64_t live = 0, removed = 0;
  uint64_t policyKeys[kPolicyRecords] = {};
  for (uint64_t i = 0; i <= mask_; ++i) {
    HostSlot& s = slots_[i];
    const uint64_t control = __atomic_load_n(&s.control, __ATOMIC_ACQUIRE);
    if (control == 0) {
      // A creator that died while filling a never-used slot: back to zeros.
      auto* words = reinterpret_cast<uint64_t*>(&s);
      // Starts at word 1 because word 0 is the control word, just found to be 0. A slot that had
      // been used before needs no such cleaning: its control word still says free or removed, and
      // the next placeLocked overwrites the rest.
      for (size_t w = 1; w < kSlotBytes / 8; ++w) {
        if (load(words[w]) != 0) store(words[w], uint64_t(0));
      }
      auto* extra = reinterpret_cast<uint64_t*>(&extras_[i]);
      for (size_t w = 0; w < kExtrasBytes / 8; ++w) {
        if (load(extra[w]) != 0) store(extra[w], uint64_t(0));
      }
      continue;
    }
    const uint64_t state = stateOf(control);
    if (state == kStateLive) {
      ++live;
      // A retirement cut short (retireLocked) leaves words of generation 0
      // under a live control word: they come back, and the key stays, as
      // retireLocked itself would have put them back had it not gone on.
      const uint16_t g = generationOf(control);
      Pair bucket = loadPair(&s.tokens);
      // Only the generation is put back; tokens and time were kept when it was cleared. A bucket
      // with stamp 5,000 in generation 0 becomes 5,000 in generation 7 if the control word says 7,
      // and Refs of generation 7 work again. The penalty and block words follow the same rule.
      if (stampGeneration(bucket.high) == 0) {
        swapPair(&s.tokens, &bucket, Pair{bucket.low, (bucket.high & kTimeMask) | uint64_t(g) << 48});
      }
      Pair penalty = loadPair(&extras_[i].penaltyPoints);
      if (ownerGeneration(penalty.high) == 0) {
        swapPair(&extras_[i].penaltyPoints, &penalty, Pair{penalty.low, (penalty.high & kTimeMask) | uint64_t(g) << 48});
      }
      const uint64_t block = load(s.block);
      if (stampGeneration(block) == 0) store(s.block, makeStamp(timeOf(block), g));
      const uint64_t firstWord = load(s.key[0]);
      if (isPolicyKeyWord(firstWord) && policyOfKeyWord(firstWord) < kPolicyRecords) {
        ++policyKeys[policyOfKeyWord(firstWord)];
      }
    } else if (state == kStateRemoved) {
      ++removed;
    } else if (state != kStateFree) {
      // No writer of ours makes this state; a removed slot keeps probes going.
      __atomic_store_n(&s.control, makeControl(kStateRemoved, generationOf(control), 0), __ATOMIC_RELEASE);
      ++removed;
    }
  }
  store(header_->liveCount, live);
  store(header_->removedCount, removed);
  for (size_t p = 0; p < kPolicyRecords; ++p) {
    if (load(policies_[p].keyCount) != policyKeys[p]) store(policies_[p].keyCount, policyKeys[p]);
  }
}

// Checks the table's rules and returns one line of text for each breach found, none for a sound
// table. The lock keeps creation and removal out for the whole scan, so other processes that need
// it wait; decisions go on meanwhile.
std::vector<std::string> HostTable::verify() const {
  Lock lock(*this);
  std::vector<std::string> problems;
  std::unordered_set<std::string> keys;
  uint64_t live = 0, removed = 0;
  for (uint64_t i = 0; i <= mask_; ++i) {
    const HostSlot& s = slots_[i];
    const std::string at = "slot " + std::to_string(i) + ": ";
    const uint64_t control = __atomic_load_n(&s.control, __ATOMIC_ACQUIRE);
    const uint64_t state = stateOf(control);
    if (control == 0) {
      const auto* words = reinterpret_cast<const uint64_t*>(&s);
      const auto* extra = reinterpret_cast<const uint64_t*>(&extras_[i]);
      bool zero = true;
      for (size_t w = 0; w < kSlotBytes / 8; ++w) zero = zero && load(words[w]) == 0;
      for (size_t w = 0; w < kExtrasBytes / 8; ++w) zero = zero && load(extra[w]) == 0;
      if (!zero) problems.push_back(at + "never used, but not all zero");
      continue;
    }
    if (state == kStateRemoved) ++removed;
    // What these slots still contain is of no account, as placeLocked overwrites it before the
    // slot goes live again.
    if (state == kStateFree || state == kStateRemoved) continue;
    if (state != kStateLive) {
      problems.push_back(at + "unknown state " + std::to_string(state));
      continue;
    }
    ++live;
    const size_t length = load(s.keyLength);
    if (length == 0 || length > kMaxKeyBytes) {
      problems.push_back(at + "key length " + std::to_string(length));
      continue;
    }
    const std::string key = keyOf(s, extras_[i], length);
    if (!keys.insert(key).second) problems.push_back(at + "key '" + key + "' is live twice");
    const uint64_t h = placementHash(key);
    if (tagOf(control) != uint32_t(h >> 32)) problems.push_back(at + "hash tag does not match its key");
    // No slot between a key's home and the key may be free, because findSlot stops at a free one.
    // A key with home 14 that sits in slot 1 of 16 needs 14, 15 and 0 to be live or removed.
    for (uint64_t j = h & mask_; j != i; j = (j + 1) & mask_) {
      if (stateOf(__atomic_load_n(&slots_[j].control, __ATOMIC_ACQUIRE)) == kStateFree) {
        problems.push_back(at + "free slot " + std::to_string(j) + " cuts it off from its home");
        break;
      }
    }
    Settings settings;
    if (!read(Ref{i, generationOf(control)}, &settings, nullptr)) {
      problems.push_back(at + "settings out of range");
      continue;
    }
    const Bucket b = loadBucket(s);
    // The bucket, block and penalty words must bear the generation of the control word. If one did
    // not, the swaps on it would fail for as long as the key lived.
    if (stampGeneration(b.stamp) != generationOf(control)) problems.push_back(at + "bucket of another generation");
    if (stampGeneration(load(s.block)) != generationOf(control)) problems.push_back(at + "block of another generation");
    if (ownerGeneration(load(extras_[i].penaltyOwner)) != generationOf(control)) {
      problems.push_back(at + "penalty points of another generation");
    }
    if (b.tokens < 0 || b.tokens > settings.maxTokens) {
      problems.push_back(at + "tokens " + std::to_string(b.tokens) + " outside [0, " +
                         std::to_string(settings.maxTokens) + "]");
    }
    if (load(extras_[i].distributedKeyLength) > kMaxDistributedKeyBytes) {
      problems.push_back(at + "distributed key length");
    }
  }
  if (live != load(header_->liveCount)) {
    problems.push_back("header counts " + std::to_string(load(header_->liveCount)) + " live, slots hold " +
                       std::to_string(live));
  }
  if (removed != load(header_->removedCount)) {
    problems.push_back("header counts " + std::to_string(load(header_->removedCount)) +
                       " removed, slots hold " + std::to_string(removed));
  }
  if (live > capacity_) problems.push_back("more live limiters than the capacity");
  // Counts each policy's keys from their first words, in a pass of its own because the loop above
  // skips the rest of a slot once it finds it damaged.
  std::vector<uint64_t> policyKeys(kPolicyRecords, 0);
  for (uint64_t i = 0; i <= mask_; ++i) {
    const uint64_t firstWord = load(slots_[i].key[0]);
    if (stateOf(__atomic_load_n(&slots_[i].control, __ATOMIC_ACQUIRE)) == kStateLive && isPolicyKeyWord(firstWord) &&
        policyOfKeyWord(firstWord) < kPolicyRecords) {
      ++policyKeys[policyOfKeyWord(firstWord)];
    }
  }
  for (size_t p = 0; p < kPolicyRecords; ++p) {
    if (load(policies_[p].keyCount) != policyKeys[p]) {
      problems.push_back("policy " + std::to_string(p) + " counts " + std::to_string(load(policies_[p].keyCount)) +
                         " keys, slots hold " + std::to_string(policyKeys[p]));
    }
  }
  return problems;
}

// Returns the index of the policy with this name, adding a record if there is none. An existing
// record has to agree in every term, or the call throws; a record that cannot be read counts as
// disagreeing. Indexes stay valid, because records are only ever added.
uint32_t HostTable::definePolicy(std::string_view name, const PolicyTerms& terms) {
  if (name.empty() || name.size() > kMaxPolicyNameBytes) throw std::invalid_argument("policy name length");
  Lock lock(*this);
  const uint64_t published = std::min<uint64_t>(load(header_->policyCount), kPolicyRecords);
  for (uint64_t i = 0; i < published; ++i) {
    const HostPolicyRecord& r = policies_[i];
    if (load(r.nameLength) != name.size() || fromWords(r.name, name.size()) != name) continue;
    PolicyTerms live;
    uint32_t settingsIndex;
    const bool same = policy(uint32_t(i), &live, &settingsIndex) && sameSettings(live.bucket, terms.bucket) &&
                      live.maxKeys == terms.maxKeys && live.penaltyDecayMs == terms.penaltyDecayMs &&
                      live.distributed == terms.distributed && live.storePrefixDigest == terms.storePrefixDigest &&
                      live.onRefusal == terms.onRefusal;
    if (!same) {
      throw policy_rules::DefinedOtherwise(std::string(name));
    }
    return uint32_t(i);
  }
  if (published == kPolicyRecords) {
    throw std::runtime_error("Shared memory '" + name_ + "' has no room for more policies (" +
                             std::to_string(kPolicyRecords) + ")");
  }
  // Taken before anything is written to the policy's record: if the settings records have run out,
  // this throws and no half-made policy is counted.
  const uint32_t settingsIndex = settingsIndexFor(terms.bucket);
  // Filled before it is counted, as settings records are.
  HostPolicyRecord& r = policies_[published];
  store(r.settings, uint16_t(settingsIndex));
  store(r.nameLength, uint8_t(name.size()));
  // Bit 0 says distributed, bits 1 and 2 hold the refusal rule, and policy() unpacks them the same
  // way. A distributed policy whose rule has the value 2 gives 1 | 2 << 1 = 5.
  store(r.flags, uint8_t((terms.distributed ? 1 : 0) | (uint8_t(terms.onRefusal) & 3) << 1));
  store(r.maxKeys, terms.maxKeys);
  store(r.penaltyDecayMs, terms.penaltyDecayMs);
  store(r.storePrefixDigest, terms.storePrefixDigest);
  storeWords(r.name, kMaxPolicyNameBytes / 8, name);
  store(r.keyCount, uint64_t(0));
  __atomic_store_n(&header_->policyCount, published + 1, __ATOMIC_RELEASE);
  return uint32_t(published);
}

// Needs no lock: a record is complete before the count that covers it is published, and its terms
// do not change afterwards. Besides an unknown index, terms that no limiter could run on also give
// false, by the same test as in read().
bool HostTable::policy(uint32_t index, PolicyTerms* terms, uint32_t* settingsIndex) const noexcept {
  if (index >= kPolicyRecords || index >= __atomic_load_n(&header_->policyCount, __ATOMIC_ACQUIRE)) return false;
  const HostPolicyRecord& r = policies_[index];
  const uint32_t settings = load(r.settings);
  const HostSettingsRecord* record = settingsRecord(settings);
  if (record == nullptr) return false;
  terms->bucket.maxTokens = load(record->maxTokens);
  terms->bucket.refillTimeMs = load(record->refillTimeMs);
  terms->bucket.slidingWindow = (load(record->flags) & kContinuous) != 0;
  terms->bucket.blockDurationMs = load(record->blockDurationMs);
  terms->bucket.maxPenalty = load(record->maxPenalty);
  terms->maxKeys = load(r.maxKeys);
  terms->penaltyDecayMs = load(r.penaltyDecayMs);
  terms->distributed = (load(r.flags) & 1) != 0;
  terms->onRefusal = static_cast<token_bucket::OnRefusal>((load(r.flags) >> 1) & 3);
  terms->storePrefixDigest = load(r.storePrefixDigest);
  *settingsIndex = settings;
  return terms->bucket.maxTokens >= 0 && terms->bucket.refillTimeMs >= 1 && terms->bucket.blockDurationMs >= 0;
}

// Read without the lock, so a creation or removal under way in another process may not be counted
// yet.
uint64_t HostTable::policyKeyCount(uint32_t index) const noexcept {
  return index < kPolicyRecords ? load(policies_[index].keyCount) : 0;
}

// Tells a walker whether a slot holds a policy key, and whose. Limiters made by create() give
// false, which keeps them out of the walk's reach. `slot` may run past the end of the table, since
// it is masked here.
bool HostTable::policyKeyAt(uint64_t slot, Ref* ref, uint32_t* policy) const noexcept {
  const HostSlot& s = slots_[slot & mask_];
  const uint64_t control = __atomic_load_n(&s.control, __ATOMIC_ACQUIRE);
  if (stateOf(control) != kStateLive) return false;
  const uint64_t firstWord = load(s.key[0]);
  if (!isPolicyKeyWord(firstWord) || load(s.keyLength) < 3) return false;
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  // The first word and the length count only if the slot did not change hands while they were
  // being read.
  if (__atomic_load_n(&s.control, __ATOMIC_RELAXED) != control) return false;
  ref->slot = slot & mask_;
  ref->generation = generationOf(control);
  *policy = policyOfKeyWord(firstWord);
  return true;
}

// Gathers the state that the policy rules judge a key by. The words are read one after another and
// may change right after, so whoever acts on the result must compare again, as clearPenaltyPoints
// and retireLocked do with the KeyState they are given.
bool HostTable::keyState(const Ref& ref, KeyState* out) const noexcept {
  const HostSlot& s = slots_[ref.slot & mask_];
  const HostExtras& e = extras_[ref.slot & mask_];
  Bucket b = loadBucket(s);
  for (int i = 0; i < 4 && loadBucket(s).stamp != b.stamp; ++i) b = loadBucket(s);
  const uint64_t block = load(s.block);
  const Pair penalty = loadPair(&e.penaltyPoints);
  const uint32_t lastUsedS = load(s.lastUsedS);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (stampGeneration(b.stamp) != ref.generation || stampGeneration(block) != ref.generation ||
      ownerGeneration(penalty.high) != ref.generation || !stillHolds(ref)) {
    return false;
  }
  out->tokens = b.tokens;
  out->lastRefillMs = timeOf(b.stamp);
  out->blockedUntilMs = timeOf(block);
  out->penaltyPoints = int64_t(penalty.low);
  out->penaltyAtMs = int64_t(penalty.high & kTimeMask);
  out->lastUsedMs = int64_t(lastUsedS) * 1000;
  return true;
}

// Returns false without running `body` when `tryOnly` is set and the lock cannot be had at once.
// The mutex is not recursive, so `body` must keep to the methods ending in Locked and the
// lock-free ones; create(), remove() or size() would wait for a lock their own thread holds. If
// `body` throws, the lock is released on the way out.
bool HostTable::underLock(bool tryOnly, const std::function<void()>& body) const {
  Lock lock(*this, tryOnly);
  if (!lock.owned()) return false;
  body();
  return true;
}

bool HostTable::findLocked(std::string_view key, Ref* ref) const noexcept { return find(key, ref); }

bool HostTable::fullLocked() const noexcept { return load(header_->liveCount) >= capacity_; }

// The caller holds the lock and has found the key absent. The index in the key's bytes 1 and 2
// must be `policyIndex`, because removal finds the policy whose count to lower from those bytes
// alone.
HostTable::Ref HostTable::insertPolicyKeyLocked(std::string_view key, uint32_t policyIndex,
                                                std::string_view distributedKey, int64_t now) {
  PolicyTerms terms;
  uint32_t settingsIndex;
  if (key.size() < 3 || key.size() > kMaxKeyBytes || distributedKey.size() > kMaxDistributedKeyBytes ||
      !policy(policyIndex, &terms, &settingsIndex)) {
    throw std::invalid_argument("not a key of a policy of this table");
  }
  const Ref ref = placeLocked(key, settingsIndex, distributedKey, now);
  // Raised only after placeLocked has returned, so a full table, which throws there, leaves the
  // count unchanged.
  store(policies_[policyIndex].keyCount, load(policies_[policyIndex].keyCount) + 1);
  return ref;
}

// Removes a key only if no decision has changed it since `unless` was read; with a null `unless`
// it removes whatever state it finds. Bucket, penalty and block words lose their generation before
// the control word is marked. A lock-free writer that comes first thus makes a comparison fail and
// keeps the key, and one that comes later sees generation 0 and reports the key gone.
bool HostTable::retireLocked(const Ref& ref, const KeyState* unless) noexcept {
  HostSlot& s = slots_[ref.slot & mask_];
  HostExtras& e = extras_[ref.slot & mask_];
  const uint16_t g = ref.generation;
  const uint64_t control = __atomic_load_n(&s.control, __ATOMIC_ACQUIRE);
  if (stateOf(control) != kStateLive || generationOf(control) != g) return false;
  // Each word goes to generation 0 in turn; when one no longer holds what
  // was asked, those already moved come back as they were (no other writer
  // touches a word of generation 0: every one checks its generation first,
  // and creation waits for this lock).
  Pair bucket = unless != nullptr ? Pair{uint64_t(unless->tokens), makeStamp(unless->lastRefillMs, g)}
                                  : loadPair(&s.tokens);
  for (;;) {
    if (stampGeneration(bucket.high) != g) return false;
    // Tokens and time stay in the retired word, only the generation goes. That is enough to put
    // the word back, here or in repairAfterCrash.
    if (swapPair(&s.tokens, &bucket, Pair{bucket.low, bucket.high & kTimeMask})) break;
    // A refused swap means that a decision landed after `unless` was read, so the key is in use.
    // Without `unless` the loop tries again with the word the swap found.
    if (unless != nullptr) return false;
  }
  // `bucket` still holds the word as it was before retirement, generation included. One swap
  // suffices, as no one else writes to a word of generation 0.
  const auto restoreBucket = [&] {
    Pair retired{bucket.low, bucket.high & kTimeMask};
    swapPair(&s.tokens, &retired, bucket);
  };
  Pair penalty = unless != nullptr ? Pair{uint64_t(unless->penaltyPoints), makeOwner(g, unless->penaltyAtMs)}
                                   : loadPair(&e.penaltyPoints);
  for (;;) {
    if (ownerGeneration(penalty.high) != g) {
      restoreBucket();
      return false;
    }
    if (swapPair(&e.penaltyPoints, &penalty, Pair{penalty.low, penalty.high & kTimeMask})) break;
    if (unless != nullptr) {
      restoreBucket();
      return false;
    }
  }
  uint64_t block = unless != nullptr ? makeStamp(unless->blockedUntilMs, g) : load(s.block);
  for (;;) {
    if (stampGeneration(block) == g &&
        __atomic_compare_exchange_n(&s.block, &block, block & kTimeMask, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      break;
    }
    // Undoes the steps in reverse, penalty first and then bucket, so that the key goes on with
    // exactly the words it had.
    if (unless != nullptr || stampGeneration(block) != g) {
      Pair retired{penalty.low, penalty.high & kTimeMask};
      swapPair(&e.penaltyPoints, &retired, penalty);
      restoreBucket();
      return false;
    }
  }
  markRemovedLocked(ref.slot & mask_, control);
  return true;
}

// Hands out up to `want` slots of the walk that the processes share, or 0 when there is nothing to
// do. The cursor and the end of the pass only grow and are masked into slot numbers. With 32,768
// slots, a pass ending at 65,536 and the cursor at 65,520, a claim of 32 gets 16 slots from 65,520
// & 32,767 = 32,752 on. A chunk can run over the table's last slot, so the caller has to wrap it.
uint64_t HostTable::claimWalk(int64_t now, uint64_t want, uint64_t* first) noexcept {
  HostTableHeader::Walk& w = header_->walk;
  uint64_t end = __atomic_load_n(&w.passEnd, __ATOMIC_ACQUIRE);
  const uint64_t cursor = load(w.cursor);
  if (cursor >= end) {
    if (now < __atomic_load_n(&w.nextWalkAt, __ATOMIC_ACQUIRE)) return 0;
    // A new pass over every slot; the process that starts it clears the
    // gate, and what its walkers keep notes it again.
    if (__atomic_compare_exchange_n(&w.passEnd, &end, cursor + slotCount(), false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      __atomic_store_n(&w.nextWalkAt, INT64_MAX, __ATOMIC_SEQ_CST);
    }
  }
  const uint64_t at = __atomic_fetch_add(&w.cursor, want, __ATOMIC_SEQ_CST);
  end = __atomic_load_n(&w.passEnd, __ATOMIC_ACQUIRE);
  // Other claims may have used up the pass since the cursor was read. The cursor then stands
  // beyond the end, which does no harm, because the next pass is measured from wherever it is.
  if (at >= end) return 0;
  *first = at & mask_;
  return std::min(want, end - at);
}

// Lowers the time at which the next pass may start and never raises it, so the earliest time noted
// by any process wins. With 9,000 stored, a note of 7,000 replaces it and one of 12,000 changes
// nothing. A failed exchange reloads `seen`, and the loop ends as soon as an earlier time is
// there.
void HostTable::noteRestAt(int64_t at) noexcept {
  int64_t& field = header_->walk.nextWalkAt;
  int64_t seen = __atomic_load_n(&field, __ATOMIC_RELAXED);
  while (at < seen && !__atomic_compare_exchange_n(&field, &seen, at, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
}

}  // namespace ratewarden
