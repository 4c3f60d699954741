// The limiter table: sizing, growth, lookup, slot reuse and the purge of
// removed slots.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/key_hash.h"
#include "test_support.h"

namespace ratewarden {
namespace {

using testing::FakeClock;

uint64_t slotOf(const RateLimiter& limiter, std::string_view key) {
  const RateLimiter::Entry* e = limiter.findEntry(key);
  EXPECT_NE(e, nullptr) << key;
  return static_cast<uint64_t>(e - limiter.slots());
}

// Keys whose home slot in a table of `capacity` slots is `home`.
std::vector<std::string> keysWithHome(uint64_t home, uint64_t capacity, size_t count) {
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < count; ++i) {
    std::string k = "key-" + std::to_string(i);
    if ((keyHash(k) & (capacity - 1)) == home) keys.push_back(k);
  }
  return keys;
}

TEST(Table, CapacityIsTheSmallestPowerOfTwoNotBelowTheBucketCount) {
  FakeClock clock;
  const std::pair<uint64_t, uint64_t> cases[] = {
      {1024, 1024}, {1025, 2048}, {3000, 4096}, {16384, 16384}, {16385, 32768}};
  for (auto [bucketCount, capacity] : cases) {
    RateLimiter limiter(bucketCount, nullptr, clock);
    EXPECT_EQ(limiter.capacity(), capacity) << bucketCount;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(limiter.slots()) % 64, 0u);
  }
  EXPECT_THROW(RateLimiter(1023, nullptr, clock), std::invalid_argument);
  EXPECT_THROW(RateLimiter(uint64_t(1) << 63 | 1, nullptr, clock), std::bad_alloc);
}

TEST(Table, EntriesOwnWholeCacheLines) {
  EXPECT_EQ(alignof(RateLimiter::Entry), 64u);
  EXPECT_EQ(sizeof(RateLimiter::Entry) % 64, 0u);
}

TEST(Table, FindEntryOfTheEmptyKeyIsNull) {
  testing::LimiterFixture f;
  EXPECT_EQ(f.limiter->findEntry(""), nullptr);
}

TEST(Table, GrowsOnlyWhenEverySlotIsLiveAndKeepsEveryEntryExactly) {
  testing::LimiterFixture f;
  RateLimiter& rl = *f.limiter;
  for (int i = 0; i < 1024; ++i) {
    rl.createLimiter("k" + std::to_string(i), 100 + i, 1000, i % 2 == 1, 50, 10, "");
    f.clock.advance(1);
  }
  EXPECT_EQ(rl.capacity(), 1024u);
  // Give the entries distinct states to check after the move.
  for (int i = 0; i < 1024; i += 3) {
    const std::string k = "k" + std::to_string(i);
    for (int j = 0; j < i % 7; ++j) rl.tryRequest(k, "");
    rl.addPenalty(k, i % 5);
  }
  std::map<std::string, std::vector<int64_t>> before;
  for (int i = 0; i < 1024; ++i) {
    const auto* e = rl.findEntry("k" + std::to_string(i));
    before[e->key] = {e->tokens, e->lastRefillMs, e->blockedUntilMs, e->currentLimit,
                      e->penaltyPoints, e->maxTokens, e->slidingWindow};
  }

  rl.createLimiter("k1024", 7, 1000, false, 0, 0, "");
  EXPECT_EQ(rl.capacity(), 2048u);
  EXPECT_EQ(rl.size(), 1025u);
  for (const auto& [key, state] : before) {
    const auto* e = rl.findEntry(key);
    ASSERT_NE(e, nullptr) << key;
    EXPECT_EQ((std::vector<int64_t>{e->tokens, e->lastRefillMs, e->blockedUntilMs, e->currentLimit,
                                    e->penaltyPoints, e->maxTokens, e->slidingWindow}),
              state)
        << key;
  }
  EXPECT_NE(rl.findEntry("k1024"), nullptr);
}

TEST(Table, AFullTableTakesANewKeyIntoARemovedSlotInsteadOfGrowing) {
  testing::LimiterFixture f;
  RateLimiter& rl = *f.limiter;
  for (int i = 0; i < 1024; ++i) rl.createLimiter("k" + std::to_string(i), 1, 1000, false, 0, 0, "");
  const uint64_t freed = slotOf(rl, "k500");
  rl.removeLimiter("k500");
  EXPECT_EQ(rl.findEntry("k500"), nullptr);  // absent from a table with no never-used slot
  rl.createLimiter("newcomer", 1, 1000, false, 0, 0, "");
  EXPECT_EQ(rl.capacity(), 1024u);
  EXPECT_EQ(slotOf(rl, "newcomer"), freed);
}

TEST(Table, AFreedSlotOnAKeysPathIsReusedAndKeysBeyondItStayReachable) {
  testing::LimiterFixture f;
  RateLimiter& rl = *f.limiter;
  const auto keys = keysWithHome(100, 1024, 3);
  rl.createLimiter(keys[0], 1, 1000, false, 0, 0, "");
  rl.createLimiter(keys[1], 1, 1000, false, 0, 0, "");
  EXPECT_EQ(slotOf(rl, keys[0]), 100u);
  EXPECT_EQ(slotOf(rl, keys[1]), 101u);

  rl.removeLimiter(keys[0]);
  EXPECT_EQ(slotOf(rl, keys[1]), 101u);  // found past the removed slot
  rl.createLimiter(keys[2], 1, 1000, false, 0, 0, "");
  EXPECT_EQ(slotOf(rl, keys[2]), 100u);
  EXPECT_EQ(rl.removedSlots(), 0u);
}

TEST(Table, CollidingKeysLeaveTheLinearRunAfterNineSlots) {
  testing::LimiterFixture f;
  RateLimiter& rl = *f.limiter;
  const auto keys = keysWithHome(7, 1024, 12);
  for (const auto& k : keys) rl.createLimiter(k, 1, 1000, false, 0, 0, "");
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(slotOf(rl, keys[i]), 7 + i);
  for (size_t i = 9; i < keys.size(); ++i) {
    const uint64_t slot = slotOf(rl, keys[i]);
    EXPECT_FALSE(slot >= 7 && slot < 16) << "key " << i << " at slot " << slot;
  }
}

TEST(Table, ManyRemovedSlotsArePurgedWithEveryStateKept) {
  testing::LimiterFixture f;
  RateLimiter& rl = *f.limiter;
  for (int i = 0; i < 900; ++i) {
    const std::string k = "p" + std::to_string(i);
    rl.createLimiter(k, 20, 1000, i % 2 == 0, 5000, 8, "");
    f.clock.advance(3);
  }
  for (int i = 0; i < 900; ++i) {
    const std::string k = "p" + std::to_string(i);
    for (int j = 0; j < i % 23; ++j) rl.tryRequest(k, "");  // some drain and block
    rl.addPenalty(k, i % 4);
  }
  for (int i = 0; i < 900; i += 4) rl.removeLimiter("p" + std::to_string(i));
  EXPECT_EQ(rl.removedSlots(), 225u);

  std::map<std::string, std::vector<int64_t>> before;
  for (int i = 1; i < 900; ++i) {
    if (i % 4 == 0) continue;
    const auto* e = rl.findEntry("p" + std::to_string(i));
    ASSERT_NE(e, nullptr);
    before[e->key] = {e->tokens, e->lastRefillMs, e->blockedUntilMs, e->currentLimit, e->penaltyPoints};
  }

  rl.createLimiter("trigger", 1, 1000, false, 0, 0, "");
  EXPECT_EQ(rl.removedSlots(), 0u);
  EXPECT_EQ(rl.capacity(), 1024u);
  EXPECT_EQ(rl.size(), before.size() + 1);
  for (const auto& [key, state] : before) {
    const auto* e = rl.findEntry(key);
    ASSERT_NE(e, nullptr) << key;
    EXPECT_EQ((std::vector<int64_t>{e->tokens, e->lastRefillMs, e->blockedUntilMs, e->currentLimit,
                                    e->penaltyPoints}),
              state)
        << key;
  }
  for (int i = 0; i < 900; i += 4) EXPECT_EQ(rl.findEntry("p" + std::to_string(i)), nullptr);
}

// Long random churn at high load, checked against a plain map: every key is
// found where it should be, nothing else is, and the table doubles only when
// every slot is live.
TEST(Table, RandomChurnAtHighLoadAgreesWithAPlainMap) {
  testing::LimiterFixture f;
  RateLimiter& rl = *f.limiter;
  std::mt19937_64 rng(20261220);
  std::map<std::string, int64_t> model;
  uint64_t expectedCapacity = 1024;
  // About 84 % of the key space live: a 1024-slot table hovers near full,
  // with removed slots and purges all along, until it happens to fill.
  const int keySpace = 1200;
  for (int step = 0; step < 300000; ++step) {
    const std::string key = "c" + std::to_string(rng() % keySpace);
    const int op = static_cast<int>(rng() % 100);
    if (op < 70) {
      const int64_t tokens = static_cast<int64_t>(rng() % 1000);
      if (model.count(key) == 0 && model.size() == expectedCapacity) expectedCapacity *= 2;
      rl.createLimiter(key, tokens, 1000, false, 0, 0, "");
      model[key] = tokens;
    } else if (op < 83) {
      rl.removeLimiter(key);
      model.erase(key);
    } else {
      const auto it = model.find(key);
      ASSERT_EQ(rl.getTokens(key), it == model.end() ? -1 : it->second) << "step " << step;
    }
    ASSERT_EQ(rl.size(), model.size());
    ASSERT_EQ(rl.capacity(), expectedCapacity);
  }
  for (const auto& [key, tokens] : model) ASSERT_EQ(rl.getTokens(key), tokens) << key;
}

}  // namespace
}  // namespace ratewarden
