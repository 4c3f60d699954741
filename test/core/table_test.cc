// The slot table: layout, sizing, placement, growth, purge and shrink (all
// incremental), and keys chosen as an attacker would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/identifier_set.h"
#include "core/key_hash.h"
#include "core/slot_table.h"
#include "test_support.h"

namespace ratewarden {
namespace {

using testing::FakeClock;

const SipKey kFixedKey{0x0123456789abcdefull, 0xfedcba9876543210ull};

// Keys whose home slot in a table of `capacity` slots is `home`.
std::vector<std::string> keysWithHome(const SlotTable& t, uint64_t home, size_t count) {
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < count; ++i) {
    std::string k = "key-" + std::to_string(i);
    if (((t.hashOf(k) >> 32) & (t.capacity() - 1)) == home) keys.push_back(k);
  }
  return keys;
}

Slot* put(SlotTable& t, const std::string& key, int64_t tokens = 0) {
  bool inserted = false;
  Slot* s = t.insert(key, inserted);
  s->tokens = tokens;
  return s;
}

// The same through the form that a key made on first use takes: a lookup,
// then an insert that reuses what the lookup's miss learnt.
Slot* putAfterMiss(SlotTable& t, const std::string& key, int64_t tokens = 0) {
  SlotTable::Miss miss;
  Slot* s = t.find(key, t.hashOf(key), miss);
  if (s == nullptr) {
    bool inserted = false;
    s = t.insert(key, miss, inserted);
    EXPECT_TRUE(inserted) << key;
  }
  s->tokens = tokens;
  return s;
}

TEST(SlotLayout, IsOneCacheLineWithTheHotFieldsAtFixedOffsets) {
  EXPECT_EQ(sizeof(Slot), 64u);
  const std::pair<size_t, size_t> offsets[] = {
      {offsetof(Slot, hash), 0},      {offsetof(Slot, state), 4},
      {offsetof(Slot, keyLength), 5}, {offsetof(Slot, flags), 6},
      {offsetof(Slot, fleet), 7},     {offsetof(Slot, settings), 8},
      {offsetof(Slot, extra), 12},    {offsetof(Slot, tokens), 16},
      {offsetof(Slot, lastRefillMs), 24}, {offsetof(Slot, blockedUntilMs), 32},
      {offsetof(Slot, inlineKey), 40}};
  for (auto [actual, expected] : offsets) EXPECT_EQ(actual, expected);
  EXPECT_EQ(Slot::kNeverUsed, 0);  // a zero page is an array of never-used slots
}

TEST(Table, CapacityIsTheSmallestPowerOfTwoNotBelowTheBucketCount) {
  FakeClock clock;
  const std::pair<uint64_t, uint64_t> cases[] = {
      {1024, 1024}, {1025, 2048}, {3000, 4096}, {16384, 16384}, {16385, 32768}};
  for (auto [bucketCount, capacity] : cases) {
    RateLimiter limiter(bucketCount, nullptr, clock);
    EXPECT_EQ(limiter.capacity(), capacity) << bucketCount;
    limiter.createLimiter("k", 1, 1, false, 0, 0, "");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(limiter.table().find("k")) % 64, 0u);
  }
  EXPECT_THROW(RateLimiter(1023, nullptr, clock), std::invalid_argument);
  EXPECT_THROW(RateLimiter(uint64_t(1) << 63 | 1, nullptr, clock), std::bad_alloc);
}

TEST(Table, FindOfTheEmptyKeyIsNull) {
  testing::LimiterFixture f;
  EXPECT_FALSE(f.limiter->findEntry(""));
  SlotTable t(1024, kFixedKey);
  EXPECT_EQ(t.find(""), nullptr);
}

TEST(Table, KeysOfAnyLengthAndByteAreKeptExactly) {
  SlotTable t(1024, kFixedKey);
  const std::string keys[] = {"a",
                              std::string(24, 'x'),  // the longest inline key
                              std::string(25, 'x'),  // the shortest out of line
                              std::string(1 << 20, 'y'),
                              std::string("nul\0byte", 8),
                              std::string("\xff\xfe\x00\x80", 4)};
  for (size_t i = 0; i < std::size(keys); ++i) put(t, keys[i], static_cast<int64_t>(i));
  const uint64_t withKeys = t.memoryBytes();
  for (size_t i = 0; i < std::size(keys); ++i) {
    const Slot* s = t.find(keys[i]);
    ASSERT_NE(s, nullptr) << i;
    EXPECT_EQ(s->key(), keys[i]);
    EXPECT_EQ(s->tokens, static_cast<int64_t>(i));
  }
  EXPECT_EQ(t.find(std::string(25, 'x') + "z"), nullptr);
  EXPECT_EQ(t.find("nul"), nullptr);
  EXPECT_GE(withKeys, t.capacity() * 64 + (1 << 20) + 25);
  t.remove(t.find(keys[3]));
  EXPECT_EQ(t.memoryBytes(), withKeys - (1 << 20));
}

TEST(Table, CollidingHomesLeaveTheLinearRunAfterNineSlots) {
  SlotTable t(1024, kFixedKey);
  const auto keys = keysWithHome(t, 7, 12);
  std::vector<const Slot*> slots;
  for (const auto& k : keys) slots.push_back(put(t, k));
  const Slot* home = slots[0];
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(slots[i], home + i);
  for (size_t i = 9; i < keys.size(); ++i) {
    EXPECT_FALSE(slots[i] >= home && slots[i] < home + 9) << "key " << i;
    EXPECT_EQ(t.find(keys[i]), slots[i]);
  }
}

TEST(Table, ARemovedSlotOnAKeysPathIsReusedAndKeysBeyondItStayReachable) {
  SlotTable t(1024, kFixedKey);
  const auto keys = keysWithHome(t, 100, 3);
  Slot* first = put(t, keys[0]);
  Slot* second = put(t, keys[1], 5);
  EXPECT_EQ(second, first + 1);
  t.remove(first);
  EXPECT_EQ(t.find(keys[0]), nullptr);
  EXPECT_EQ(t.find(keys[1]), second);  // found past the removed slot
  EXPECT_EQ(put(t, keys[2]), first);
  EXPECT_EQ(t.usedSlots(), 2u);
}

TEST(Table, GrowsBeforeItIsFullAndKeepsEveryEntryThroughTheMove) {
  testing::LimiterFixture f;
  RateLimiter& rl = *f.limiter;
  const int limit = 1024 - 1024 / 4;
  for (int i = 0; i < limit; ++i) {
    rl.createLimiter("k" + std::to_string(i), 100 + i, 1000, i % 2 == 1, 50, 10, i % 3 ? "" : "d");
    f.clock.advance(1);
  }
  EXPECT_EQ(rl.capacity(), 1024u);
  // Give the entries distinct states to check after the move.
  for (int i = 0; i < limit; i += 3) {
    const std::string k = "k" + std::to_string(i);
    for (int j = 0; j < i % 7; ++j) rl.tryRequest(k, "");
    rl.addPenalty(k, i % 5);
  }
  auto stateOf = [&](const std::string& k) {
    const auto e = rl.findEntry(k);
    EXPECT_TRUE(e) << k;
    return e ? std::vector<int64_t>{e->tokens, e->lastRefillMs, e->blockedUntilMs, e->currentLimit,
                                    e->penaltyPoints, e->maxTokens, e->slidingWindow,
                                    static_cast<int64_t>(e->distributedKey.size())}
             : std::vector<int64_t>{};
  };
  std::map<std::string, std::vector<int64_t>> before;
  for (int i = 0; i < limit; ++i) before["k" + std::to_string(i)] = stateOf("k" + std::to_string(i));

  rl.createLimiter("grow", 7, 1000, false, 0, 0, "");
  EXPECT_EQ(rl.capacity(), 2048u);
  EXPECT_TRUE(rl.table().rebuilding());  // the move has only begun
  for (const auto& [key, state] : before) EXPECT_EQ(stateOf(key), state) << key << " mid-move";
  rl.table().settle();
  EXPECT_FALSE(rl.table().rebuilding());
  EXPECT_EQ(rl.size(), before.size() + 1);
  for (const auto& [key, state] : before) EXPECT_EQ(stateOf(key), state) << key;
  EXPECT_TRUE(rl.findEntry("grow"));
}

TEST(Table, NoSingleCallMovesTheWholeTable) {
  SlotTable t(1024, kFixedKey);
  int i = 0;
  for (; !t.rebuilding(); ++i) put(t, "k" + std::to_string(i));
  // Each later operation moves at most kSlotsMovedPerStep of the old slots.
  int steps = 0;
  for (; t.rebuilding(); ++steps) t.step();
  EXPECT_GE(steps, static_cast<int>(1024 / SlotTable::kSlotsMovedPerStep) - 1);
  for (int k = 0; k < i; ++k) ASSERT_NE(t.find("k" + std::to_string(k)), nullptr) << k;
}

TEST(Table, InsertsAndRemovesAloneCarryEveryRebuildThrough) {
  // No caller steps: the table's own operations must finish each move before
  // the new array fills, or an insert would find no free slot.
  SlotTable t(1024, kFixedKey);
  for (int i = 0; i < 100000; ++i) put(t, "i" + std::to_string(i), i);
  for (int i = 0; i < 100000; i += 2) t.remove(t.find("i" + std::to_string(i)));
  for (int i = 0; i < 100000; ++i) {
    const Slot* s = t.find("i" + std::to_string(i));
    ASSERT_EQ(s != nullptr, i % 2 == 1) << i;
    if (s != nullptr) {
      ASSERT_EQ(s->tokens, i);
    }
  }
}

TEST(Table, RemovedSlotsArePurgedAtTheSameSizeWhenFewAreLive) {
  SlotTable t(1024, kFixedKey);
  // Turn keys over with about 300 live: removed slots pile up until the
  // used slots reach 3/4, then a rebuild at the same size clears them.
  uint64_t peakUsed = 0;
  for (int i = 0; i < 20000; ++i) {
    put(t, "c" + std::to_string(i), i);
    if (i >= 300) t.remove(t.find("c" + std::to_string(i - 300)));
    t.step();
    peakUsed = std::max(peakUsed, t.usedSlots());
    ASSERT_EQ(t.capacity(), 1024u) << i;
  }
  EXPECT_LE(peakUsed, 1024u - 1024u / 4);
  for (int i = 20000 - 300; i < 20000; ++i) ASSERT_EQ(t.find("c" + std::to_string(i))->tokens, i);
  EXPECT_EQ(t.find("c0"), nullptr);
  // Each purge took the array the one before emptied: it was whole zeroes
  // again, so misses still end soon at a never-used slot, and what the table
  // maps is that array and the one in use.
  for (int i = 0; i < 1000; ++i) {
    SlotTable::Miss miss;
    const std::string absent = "absent-" + std::to_string(i);
    ASSERT_EQ(t.find(absent, t.hashOf(absent), miss), nullptr);
    ASSERT_LT(miss.examined, 64u) << absent;
  }
  t.settle();
  EXPECT_LE(t.memoryBytes(), 2 * 1024 * sizeof(Slot));
}

TEST(Table, ShrinksBackWhenMostlyEmptyAfterABurst) {
  SlotTable t(1024, kFixedKey);
  for (int i = 0; i < 100000; ++i) {
    put(t, "b" + std::to_string(i), i);
    t.step();
  }
  t.settle();
  const uint64_t grown = t.capacity();
  const uint64_t grownBytes = t.memoryBytes();
  EXPECT_GE(grown, 131072u);
  for (int i = 0; i < 100000; ++i) {
    if (i % 1000 == 0) continue;
    t.remove(t.find("b" + std::to_string(i)));
    t.step();
  }
  while (t.busy()) {
    t.step();
    if (!t.busy()) t.remove(t.find("none"));  // later calls go on shrinking
  }
  EXPECT_LE(t.capacity(), 1024u);
  EXPECT_LT(t.memoryBytes() * 64, grownBytes);
  for (int i = 0; i < 100000; i += 1000) ASSERT_EQ(t.find("b" + std::to_string(i))->tokens, i);
  EXPECT_EQ(t.size(), 100u);
}

TEST(Table, AfterABurstTheFirstSizeArrayHoldsInMemoryOnlyThePagesItsKeysUse) {
  SlotTable t(16384, kFixedKey);  // a 1 MiB array
  for (int i = 0; i < 200000; ++i) put(t, "b" + std::to_string(i), i);
  t.settle();
  EXPECT_GE(t.residentBytes(), t.capacity() * sizeof(Slot) / 2);
  for (int i = 0; i < 200000; ++i) {
    if (i % 20000 != 0) t.remove(t.find("b" + std::to_string(i)));
  }
  while (t.capacity() > 16384 || t.busy()) {
    t.step();
    if (!t.busy()) t.remove(t.find("none"));
  }
  EXPECT_EQ(t.size(), 10u);
  // The keys of the last halving wrote every page; once nearly all had gone,
  // the few left moved into a fresh array, where they write a page each at
  // most, and the written array went back to the system.
  EXPECT_LE(t.residentBytes(), 16 * 4096u);
  for (int i = 0; i < 200000; i += 20000) ASSERT_EQ(t.find("b" + std::to_string(i))->tokens, i);
}

// Out-of-line keys of 25 to 256 bytes (the key arena's), each of its own bytes.
std::string longKey(int i) {
  std::string k = "long-" + std::to_string(i) + "-";
  k.resize(25 + static_cast<size_t>(i) % 232, static_cast<char>('a' + i % 26));
  return k;
}

// The process's resident bytes, by the kernel's count.
uint64_t processResidentBytes() {
  unsigned long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(Table, OutOfLineKeysLiveThroughEveryRebuildAndTheirBytesGoBackWithTheArray) {
  // The keys are made first, so that what the test's own strings take is in
  // the count before.
  std::vector<std::string> keys;
  for (int i = 0; i < 50000; ++i) keys.push_back(longKey(i));
  const uint64_t residentBefore = processResidentBytes();
  SlotTable t(1024, kFixedKey);
  for (int i = 0; i < 50000; ++i) put(t, keys[i], i);  // several doublings
  for (int i = 0; i < 50000; ++i) ASSERT_EQ(t.find(keys[i])->key(), keys[i]) << i;
  const uint64_t grownBytes = t.memoryBytes();
  EXPECT_GE(grownBytes, 50000u * 25);
  for (int i = 0; i < 50000; ++i) {
    if (i % 1000 != 0) t.remove(t.find(keys[i]));
  }
  t.settle();
  for (int i = 0; i < 50000; i += 1000) {
    const Slot* s = t.find(keys[i]);
    ASSERT_NE(s, nullptr) << i;
    ASSERT_EQ(s->key(), keys[i]);
    ASSERT_EQ(s->tokens, i);
  }
  // The arrays the keys were in went with their bytes: what is left is the
  // room that the last halving reserved for the keys it moved, a few pages.
  EXPECT_LE(t.keyMemoryBytes(), 16 * 4096u);
  EXPECT_LE(t.memoryBytes(), 2 * t.capacity() * sizeof(Slot) + 16 * 4096);
#ifndef __SANITIZE_ADDRESS__  // its allocator keeps freed memory in quarantine
  // And by the kernel's count: the 7 MB of key bytes left the process.
  EXPECT_LT(processResidentBytes(), residentBefore + (uint64_t(1) << 20));
#else
  (void)residentBefore;
#endif
}

TEST(Table, KeysThatGoLeaveBytesBehindOnlyUpToABoundOfTheLiveOnes) {
  // 100 live keys of 250 bytes at any time, 60,000 made and removed in all
  // (15 MB of key bytes), in a table large enough that removed slots alone
  // would purge it only every 49,000 removals (12 MB left behind): the arena
  // is copied out and given back once what is left behind outgrows what is
  // live by its slack (1 MiB and 32 bytes a slot).
  SlotTable t(65536, kFixedKey);
  const auto key = [](int i) { return std::to_string(i) + std::string(240, 'k'); };
  uint64_t most = 0;
  for (int i = 0; i < 60000; ++i) {
    put(t, key(i), i);
    if (i >= 100) t.remove(t.find(key(i - 100)));
    most = std::max(most, t.keyMemoryBytes());
  }
  EXPECT_EQ(t.capacity(), 65536u);
  EXPECT_LE(most, uint64_t(5) << 20);
  for (int i = 60000 - 100; i < 60000; ++i) ASSERT_EQ(t.find(key(i))->tokens, i) << i;
  EXPECT_EQ(t.find(key(0)), nullptr);
}

TEST(Table, EachTablePlacesKeysWithAKeyOfItsOwn) {
  SlotTable a(1024), b(1024);
  int differ = 0;
  for (int i = 0; i < 64; ++i) differ += a.hashOf("k" + std::to_string(i)) != b.hashOf("k" + std::to_string(i));
  EXPECT_EQ(differ, 64);
}

TEST(Table, KeysThatShareAHomeUnderThePublishedHashSpreadOut) {
  // 2,000 keys whose old, fixed-seed hash gives one home slot of 4,096: under
  // the keyed hash they land about as ordinary keys do.
  std::vector<std::string> keys;
  for (uint64_t i = 0; keys.size() < 2000; ++i) {
    std::string k = "flood-" + std::to_string(i);
    if ((keyHash(k) & 4095) == 1234) keys.push_back(k);
  }
  SlotTable t(4096);
  std::set<uint64_t> homes;
  for (const auto& k : keys) homes.insert((t.hashOf(k) >> 32) & 4095);
  EXPECT_GT(homes.size(), 1500u);
}

// Keys of 16 bytes whose bytes 0-3 and 8-11 zero the fast hash's inner
// product under kFixedKey, so that every one hashes alike whatever its other
// eight bytes: the kind of flood that knowing a table's key, or a flaw of the
// fast hash, would allow.
std::vector<std::string> fastHashFlood(size_t count) {
  const uint64_t zeroing = placement_detail::kP1 ^ kFixedKey.k1;
  const uint32_t high = static_cast<uint32_t>(zeroing >> 32), low = static_cast<uint32_t>(zeroing);
  std::vector<std::string> keys;
  for (uint64_t i = 0; i < count; ++i) {
    char k[16];
    const uint64_t free = i * 0x9e3779b97f4a7c15ull + 1;
    std::memcpy(k, &high, 4);
    std::memcpy(k + 4, &free, 4);
    std::memcpy(k + 8, &low, 4);
    std::memcpy(k + 12, reinterpret_cast<const char*>(&free) + 4, 4);
    keys.emplace_back(k, sizeof k);
  }
  return keys;
}

TEST(Table, KeysThatShareAPathMoveTheTableOntoSipHashAndSpreadOut) {
  const auto flood = fastHashFlood(3000);
  {
    SlotTable t(1024, kFixedKey);
    for (const auto& k : flood) ASSERT_EQ(t.hashOf(k), t.hashOf(flood[0]));  // the fixture holds
  }
  // The flood arrives at a quiet table, and while a growth is moving slots;
  // by plain inserts, and by inserts after a missed lookup (a policy's keys),
  // which must count the lookup's probe and see the table change hash under it.
  for (const bool afterMiss : {false, true}) {
    const auto insert = afterMiss ? putAfterMiss : put;
    for (const bool growing : {false, true}) {
      SCOPED_TRACE(afterMiss ? "after a miss" : "plain insert");
      SlotTable t(1024, kFixedKey);
      int ordinary = 0;
      if (growing) {
        // A growth to 32,768 slots: 1,024 steps of moves, far more than the
        // keys that it takes to see the flood.
        while (!(t.rebuilding() && t.capacity() == 32768)) insert(t, "o" + std::to_string(ordinary++), -1);
      }
      ASSERT_EQ(t.placement(), PlacementHash::kFast);
      for (size_t i = 0; i < flood.size(); ++i) {
        insert(t, flood[i], static_cast<int64_t>(i));
        // The switch comes within a few hundred of such keys, not at the end.
        if (i == 400) {
          EXPECT_EQ(t.placement(), PlacementHash::kSip) << "growing " << growing;
        }
      }
      t.settle();
      EXPECT_EQ(t.placement(), PlacementHash::kSip) << "growing " << growing;
      std::set<uint64_t> homes;
      for (size_t i = 0; i < flood.size(); ++i) {
        const Slot* s = t.find(flood[i]);
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(s->tokens, static_cast<int64_t>(i));
        homes.insert((t.hashOf(flood[i]) >> 32) & (t.capacity() - 1));
      }
      // As random homes would be (3,000 in 4,096 slots: about 2,100 distinct).
      EXPECT_GT(homes.size(), flood.size() / 2);
      for (int i = 0; i < ordinary; ++i) ASSERT_EQ(t.find("o" + std::to_string(i))->tokens, -1) << i;
      EXPECT_EQ(t.size(), flood.size() + ordinary);
    }
  }
}

// The table of key slots behind the identifier lists is the same code over a
// smaller slot: it grows a few slots per call and meets a flood as the
// limiter table does.
TEST(KeyTable, GrowsAFewSlotsPerCallAndMovesOntoSipHashUnderAFlood) {
  static_assert(sizeof(KeySlot) == 32 && offsetof(KeySlot, inlineKey) == 8, "key slot layout");
  KeyTable t(1024, kFixedKey);
  bool inserted = false;
  int i = 0;
  for (; !t.rebuilding(); ++i) t.insert("k" + std::to_string(i), inserted);
  int steps = 0;
  for (; t.rebuilding(); ++steps) t.step();
  EXPECT_GE(steps, static_cast<int>(1024 / KeyTable::kSlotsMovedPerStep) - 1);
  const auto flood = fastHashFlood(3000);
  for (const auto& k : flood) t.insert(k, inserted);
  const std::string tail(40, 'x');  // out of line
  for (int j = 0; j < 50000; ++j) t.insert("long-" + std::to_string(j) + tail, inserted);
  t.settle();
  EXPECT_EQ(t.placement(), PlacementHash::kSip);
  for (int k = 0; k < i; ++k) ASSERT_NE(t.find("k" + std::to_string(k)), nullptr) << k;
  for (const auto& k : flood) ASSERT_NE(t.find(k), nullptr);
  for (int j = 0; j < 50000; ++j) ASSERT_NE(t.find("long-" + std::to_string(j) + tail), nullptr) << j;
  EXPECT_EQ(t.find("long-50000" + tail), nullptr);
  EXPECT_EQ(t.size(), i + flood.size() + 50000);
}

TEST(IdentifierSet, HoldsAnyBytesTheEmptyStringIncludedAndCostsNothingUnused) {
  IdentifierSet set;
  EXPECT_EQ(set.memoryBytes(), 0u);
  EXPECT_FALSE(set.contains(""));
  set.erase("absent");
  set.insert("");
  EXPECT_TRUE(set.contains(""));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.memoryBytes(), 0u);  // the empty string needs no table
  const std::string ids[] = {"a", std::string("nul\0byte", 8), std::string(24, 'y'), std::string(25, 'y'),
                             std::string(1000, 'z')};
  for (const auto& id : ids) set.insert(id);
  for (const auto& id : ids) EXPECT_TRUE(set.contains(id)) << id.size();
  EXPECT_FALSE(set.contains("nul"));
  EXPECT_FALSE(set.contains(std::string(23, 'y')));
  EXPECT_EQ(set.size(), 6u);
  set.erase("");
  set.erase(std::string(25, 'y'));
  EXPECT_FALSE(set.contains(""));
  EXPECT_FALSE(set.contains(std::string(25, 'y')));
  EXPECT_TRUE(set.contains(std::string(24, 'y')));
  EXPECT_EQ(set.size(), 4u);
  EXPECT_GT(set.memoryBytes(), 0u);
}

TEST(Table, OrdinaryKeysKeepTheFastHashUpToTheHighestLoad) {
  // 200,000 keys through growths from 1,024 slots, each growth reached at 3/4
  // load, with churn on top: chance alone never makes a probe that long.
  SlotTable t(1024);
  for (int i = 0; i < 200000; ++i) {
    put(t, "user:" + std::to_string(i));
    if (i % 3 == 0) t.remove(t.find("user:" + std::to_string(i / 3)));
  }
  EXPECT_EQ(t.placement(), PlacementHash::kFast);
}

// Long random churn near the load limit, checked against a plain map: every
// key is found with its value, nothing else is, and the used slots never
// pass 3/4 of the table, so never-used slots never run out.
TEST(Table, RandomChurnAgreesWithAPlainMap) {
  testing::LimiterFixture f;
  RateLimiter& rl = *f.limiter;
  std::mt19937_64 rng(20261220);
  std::map<std::string, int64_t> model;
  size_t mostLive = 0;
  const int keySpace = 1200;
  for (int step = 0; step < 300000; ++step) {
    const std::string key = "c" + std::to_string(rng() % keySpace);
    const int op = static_cast<int>(rng() % 100);
    if (op < 70) {
      const int64_t tokens = static_cast<int64_t>(rng() % 1000);
      rl.createLimiter(key, tokens, 1000, false, 0, 0, "");
      model[key] = tokens;
    } else if (op < 83) {
      rl.removeLimiter(key);
      model.erase(key);
    } else {
      const auto it = model.find(key);
      ASSERT_EQ(rl.getTokens(key), it == model.end() ? -1 : it->second) << "step " << step;
    }
    mostLive = std::max(mostLive, model.size());
    ASSERT_EQ(rl.size(), model.size());
    const SlotTable& t = rl.table();
    ASSERT_LE(t.usedSlots(), t.capacity() - t.capacity() / 4);
    ASSERT_LE(t.capacity(), std::max<uint64_t>(1024, 4 * mostLive));
  }
  for (const auto& [key, tokens] : model) ASSERT_EQ(rl.getTokens(key), tokens) << key;
}

}  // namespace
}  // namespace ratewarden
