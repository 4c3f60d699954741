// Creation and removal, queries, penalties, lists and statistics.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>

#include "test_support.h"

namespace ratewarden {
namespace {

class Limiter : public ::testing::Test {
 protected:
  // Declared before rl because members are initialised in order and rl binds to the limiter held
  // here. GoogleTest builds a new fixture object for each test.
  testing::LimiterFixture f;
  RateLimiter& rl = *f.limiter;
};

// Each row repairs the setting the row before it was refused for and leaves the later ones bad, so
// the message shows which check comes first. The first row is wrong in all four settings, yet only
// the key is reported.
TEST_F(Limiter, CreationRefusesBadSettingsInOrderAndLeavesTheTableAlone) {
  struct Case {
    std::string key;
    int64_t maxTokens, refillTimeMs, blockDurationMs;
    const char* message;
  } cases[] = {
      {"", -1, 0, -1, "Key cannot be empty"},
      {"k", -1, 0, -1, "maxTokens cannot be negative"},
      {"k", 0, 0, -1, "refillTimeMs must be positive"},
      {"k", 0, 1, -1, "blockDurationMs cannot be negative"},
  };
  for (const auto& c : cases) {
    try {
      rl.createLimiter(c.key, c.maxTokens, c.refillTimeMs, false, c.blockDurationMs, 0, "");
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(rl.size(), 0u);
  // Zero tokens, a zero block time and a negative last number are all accepted; only the settings
  // in the table above are refused.
  EXPECT_NO_THROW(rl.createLimiter("zero", 0, 1, false, 0, -5, ""));
}

TEST_F(Limiter, ANewLimiterStartsFull) {
  rl.createLimiter("k", 10, 1000, false, 0, 0, "shared");
  const auto e = rl.findEntry("k");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tokens, 10);
  EXPECT_EQ(e->currentLimit, 10);
  EXPECT_EQ(e->lastRefillMs, f.clock.nowMs());
  EXPECT_EQ(e->blockedUntilMs, 0);
  EXPECT_EQ(e->distributedKey, "shared");
  EXPECT_EQ(rl.getTokens("k"), 10);
  EXPECT_EQ(rl.getCurrentLimit("k"), 10);
}

TEST_F(Limiter, RecreatingAKeyStartsItAfreshInPlace) {
  rl.createLimiter("k", 10, 1000, false, 100, 10, "");
  const Slot* slot = rl.table().find("k");
  // Ten requests use up the 10 tokens and the eleventh starts the 100 ms block, so tokens, block
  // and penalty all hold something that recreation has to clear.
  for (int i = 0; i < 11; ++i) rl.tryRequest("k", "");  // drained and blocked
  rl.addPenalty("k", 3);
  // Moves the clock so that a lastRefillMs left over from the first creation would differ from the
  // expected one.
  f.clock.advance(5);
  rl.createLimiter("k", 3, 500, true, 0, 0, "");
  const auto e = rl.findEntry("k");
  // The same address shows that the slot was reused, not freed and allocated elsewhere.
  EXPECT_EQ(rl.table().find("k"), slot);
  EXPECT_EQ(rl.size(), 1u);
  EXPECT_EQ(e->tokens, 3);
  EXPECT_EQ(e->penaltyPoints, 0);
  EXPECT_EQ(e->blockedUntilMs, 0);
  EXPECT_EQ(e->lastRefillMs, f.clock.nowMs());
  EXPECT_TRUE(e->slidingWindow);
}

TEST_F(Limiter, RemovalTakesTheKeyOutOfServiceAndIgnoresUnknownKeys) {
  rl.removeLimiter("never");
  rl.createLimiter("k", 5, 1000, false, 0, 0, "");
  rl.removeLimiter("k");
  // A removed key is refused, not let through, and the getters answer -1, which cannot be mistaken
  // for an empty bucket's 0.
  EXPECT_FALSE(rl.tryRequest("k", ""));
  EXPECT_EQ(rl.getTokens("k"), -1);
  EXPECT_EQ(rl.getCurrentLimit("k"), -1);
  rl.createLimiter("k", 5, 1000, false, 0, 0, "");
  EXPECT_EQ(rl.getTokens("k"), 5);
}

TEST_F(Limiter, GetTokensDoesNotRefillButRateLimitInfoDoes) {
  rl.createLimiter("k", 10, 1000, false, 0, 0, "");
  for (int i = 0; i < 3; ++i) rl.tryRequest("k", "");
  EXPECT_EQ(rl.getTokens("k"), 7);
  f.clock.advance(1000);
  // getTokens reports the stored count, still 7 after a full window. getRateLimitInfo refills
  // first and stores the result, so the same getter then gives 10. The order of these calls
  // matters.
  EXPECT_EQ(rl.getTokens("k"), 7);
  const auto info = rl.getRateLimitInfo("k");
  EXPECT_EQ(info.remaining, 10);
  EXPECT_EQ(rl.getTokens("k"), 10);
  EXPECT_EQ(info.reset, f.clock.nowMs() + 1000);
}

TEST_F(Limiter, RateLimitInfoOfAMissingKeyIsAllZero) {
  const auto info = rl.getRateLimitInfo("missing");
  EXPECT_EQ(info.limit, 0);
  EXPECT_EQ(info.remaining, 0);
  EXPECT_EQ(info.reset, 0);
  EXPECT_FALSE(info.blocked);
  EXPECT_EQ(info.retryAfter, 0);
}

TEST_F(Limiter, RateLimitInfoReportsBlocksInWholeSeconds) {
  // The 100000 ms refill is far longer than the 2000 ms block, so no token comes back during the
  // test and remaining stays 0 even once the block has ended.
  rl.createLimiter("k", 1, 100000, false, 2000, 0, "");
  rl.tryRequest("k", "");
  rl.tryRequest("k", "");  // blocked until now + 2000
  const int64_t blockEnd = f.clock.nowMs() + 2000;
  // ms before the end, blocked, retryAfter
  const std::tuple<int64_t, bool, int64_t> cases[] = {
      {2000, true, 2}, {1500, true, 1}, {999, true, 0}, {400, true, 0}, {1, true, 0}, {0, false, 0}};
  for (auto [before, blocked, retryAfter] : cases) {
    f.clock.set(blockEnd - before);
    const auto info = rl.getRateLimitInfo("k");
    EXPECT_EQ(info.blocked, blocked) << before;
    EXPECT_EQ(info.retryAfter, retryAfter) << before;
    EXPECT_EQ(info.remaining, 0) << before;
    EXPECT_EQ(info.limit, 1);
  }
}

TEST_F(Limiter, RateLimitInfoOfAContinuousLimiterResetsOneWindowAfterItsLastClaim) {
  rl.createLimiter("c", 10, 1000, true, 0, 0, "");
  f.clock.advance(300);
  EXPECT_EQ(rl.getRateLimitInfo("c").reset, f.clock.nowMs() + 1000);  // full: claimed up to now
  rl.tryRequest("c", "");
  const int64_t drainedAt = f.clock.nowMs();
  // With 10 tokens per 1000 ms a token takes 100 ms, so 50 ms earns none. The last claim therefore
  // stays at drainedAt, and reset is counted from there and not from now.
  f.clock.advance(50);
  EXPECT_EQ(rl.getRateLimitInfo("c").reset, drainedAt + 1000);
}

TEST_F(Limiter, PenaltiesFollowTheEffectiveCeiling) {
  rl.createLimiter("k", 100, 1000, false, 0, 10, "");
  // points added (negative: removed), ceiling after
  const std::pair<int64_t, int64_t> steps[] = {{5, 50}, {5, 10}, {15, 10}, {-10, 10}, {-100, 100}};
  for (auto [points, ceiling] : steps) {
    if (points >= 0) {
      rl.addPenalty("k", points);
    } else {
      rl.removePenalty("k", -points);
    }
    EXPECT_EQ(rl.getCurrentLimit("k"), ceiling) << points;
  }
  EXPECT_EQ(rl.findEntry("k")->penaltyPoints, 0);
  EXPECT_EQ(rl.getTokens("k"), 100);  // points never touch the tokens themselves
}

// A maximum penalty of 0 switches penalties off for that key, and a penalty on an unknown key must
// not create an entry.
TEST_F(Limiter, PenaltiesAreIgnoredWithoutMaxPenaltyOrLimiter) {
  rl.createLimiter("plain", 10, 1000, false, 0, 0, "");
  rl.addPenalty("plain", 5);
  rl.removePenalty("plain", 1);
  rl.addPenalty("missing", 5);
  EXPECT_EQ(rl.findEntry("plain")->penaltyPoints, 0);
  EXPECT_EQ(rl.getCurrentLimit("plain"), 10);
  EXPECT_FALSE(rl.findEntry("missing"));
}

TEST_F(Limiter, NegativePointsMayGoBelowZeroButRemovalNeverDoes) {
  rl.createLimiter("k", 10, 1000, false, 0, 4, "");
  rl.addPenalty("k", -3);
  EXPECT_EQ(rl.findEntry("k")->penaltyPoints, -3);
  EXPECT_EQ(rl.getCurrentLimit("k"), 10);
  rl.removePenalty("k", 1);  // not above 0: nothing happens
  EXPECT_EQ(rl.findEntry("k")->penaltyPoints, -3);
  rl.addPenalty("k", 4);
  EXPECT_EQ(rl.findEntry("k")->penaltyPoints, 1);
  // Removing a negative number adds: 1 - (-2) = 3. Three of four points leave a quarter of the 10
  // tokens, 2.5, for which the expected ceiling is 3.
  rl.removePenalty("k", -2);
  EXPECT_EQ(rl.findEntry("k")->penaltyPoints, 3);
  EXPECT_EQ(rl.getCurrentLimit("k"), 3);
}

// Regression: penalty points wrapped around 64 bits, so a huge penalty on top
// of another turned into a large negative count and lifted the penalty.
TEST_F(Limiter, HugePenaltiesSaturateInsteadOfWrapping) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  rl.createLimiter("k", 100, 1000, false, 0, 10, "");
  rl.addPenalty("k", kMax);
  rl.addPenalty("k", kMax);
  EXPECT_EQ(rl.findEntry("k")->penaltyPoints, kMax);
  EXPECT_EQ(rl.getCurrentLimit("k"), 10);
  // The lowest int64_t has no positive counterpart, so removing it cannot be done by negating it
  // and adding; the count has to stay clamped at kMax.
  rl.removePenalty("k", std::numeric_limits<int64_t>::min());
  EXPECT_EQ(rl.findEntry("k")->penaltyPoints, kMax);
}

TEST_F(Limiter, ListsAreIndependentExactByteSets) {
  EXPECT_FALSE(rl.isWhitelisted("a"));
  rl.removeFromWhitelist("a");
  rl.removeFromBlacklist("a");
  rl.addToWhitelist("a");
  // The second add changes nothing, as the lists are sets; "a" may also be on both lists at once.
  rl.addToWhitelist("a");
  rl.addToBlacklist("a");
  rl.addToWhitelist(std::string("nul\0byte", 8));
  EXPECT_TRUE(rl.isWhitelisted("a"));
  EXPECT_TRUE(rl.isBlacklisted("a"));
  // Identifiers are compared byte for byte: no trimming, no case folding, and no stopping at a
  // NUL.
  EXPECT_FALSE(rl.isWhitelisted(" a"));
  EXPECT_FALSE(rl.isWhitelisted("A"));
  EXPECT_FALSE(rl.isWhitelisted("nul"));
  EXPECT_TRUE(rl.isWhitelisted(std::string("nul\0byte", 8)));
  rl.removeFromBlacklist("a");
  rl.removeFromBlacklist("not there");
  EXPECT_TRUE(rl.isWhitelisted("a"));
  EXPECT_FALSE(rl.isBlacklisted("a"));
  rl.addToWhitelist("");
  EXPECT_TRUE(rl.isWhitelisted(""));
}

TEST_F(Limiter, ManyIdentifiersSurviveEveryCopy) {
  // The padding makes every identifier at least 44 bytes long. Removing the even ones afterwards
  // must leave exactly the odd ones listed.
  for (int i = 0; i < 500; ++i) rl.addToBlacklist("id-" + std::to_string(i) + std::string(40, 'x'));
  for (int i = 0; i < 500; i += 2) rl.removeFromBlacklist("id-" + std::to_string(i) + std::string(40, 'x'));
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(rl.isBlacklisted("id-" + std::to_string(i) + std::string(40, 'x')), i % 2 == 1) << i;
  }
}

TEST_F(Limiter, ListsChangedInPlaceAgreeWithAPlainSet) {
  std::set<std::string> model;
  // A fixed seed makes the sequence the same on every run, so a failure can be repeated. The
  // identifier and the choice of action come from different, higher bits of x, since the low bits
  // of such a generator repeat quickly.
  uint64_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Only 3000 identifiers for 20000 steps, so many are added, removed and added again. About a
    // third of the steps remove, some of them identifiers that are not listed.
    const std::string id = "10.0." + std::to_string((x >> 33) % 3000);
    if ((x >> 20) % 3 == 0) {
      rl.removeFromBlacklist(id);
      model.erase(id);
    } else {
      rl.addToBlacklist(id);
      model.insert(id);
    }
  }
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "10.0." + std::to_string(i);
    ASSERT_EQ(rl.isBlacklisted(id), model.count(id) == 1) << id;
  }
  EXPECT_FALSE(rl.isWhitelisted("10.0.1"));
}

TEST_F(Limiter, StatsReportCountsAndExactRatesAndResetOnlyThem) {
  const auto zero = rl.getStats();
  EXPECT_EQ(zero.totalRequests, 0u);
  // With no requests the rate is 0, not the NaN that 0.0 / 0.0 would give.
  EXPECT_EQ(zero.allowRate, 0.0);
  rl.createLimiter("k", 2, 1000000, false, 0, 0, "");
  rl.tryRequest("k", "");
  rl.tryRequest("k", "");
  rl.tryRequest("k", "");
  const auto s = rl.getStats();
  EXPECT_EQ(s.totalRequests, 3u);
  EXPECT_EQ(s.allowedRequests, 2u);
  EXPECT_EQ(s.blockedRequests, 1u);
  EXPECT_EQ(s.penalizedRequests, 0u);
  // Compared exactly, without a tolerance, so the rate has to be the plain quotient of the counts,
  // not a rounded percentage.
  EXPECT_EQ(s.allowRate, 2.0 / 3.0);
  EXPECT_EQ(s.blockRate, 1.0 / 3.0);
  EXPECT_EQ(s.penaltyRate, 0.0);
  rl.resetStats();
  EXPECT_EQ(rl.getStats().totalRequests, 0u);
  EXPECT_FALSE(rl.tryRequest("k", ""));  // the bucket is still empty
}

TEST(LimiterLifetime, TheStorageIsDestroyedAfterTheTable) {
  struct Probe final : DistributedStorage {
    // Records its destruction through a pointer to a flag outside, which can still be read once
    // the object is gone.
    explicit Probe(bool* destroyed) : destroyed(destroyed) {}
    ~Probe() override { *destroyed = true; }
    bool tryAcquire(const std::string&, int64_t) override { return true; }
    void release(const std::string&, int64_t) override {}
    void reset(const std::string&, int64_t) override {}
    bool* destroyed;
  };
  bool destroyed = false;
  testing::FakeClock clock;
  {
    // The limiter takes ownership of the storage, and leaving this scope destroys both. The flag
    // and the clock are declared outside because they must outlive it.
    RateLimiter rl(1024, std::make_unique<Probe>(&destroyed), clock);
    rl.createLimiter("k", 1, 1000, false, 0, 0, "shared");
    EXPECT_TRUE(rl.tryRequest("k", ""));
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace ratewarden
