// Refill in both styles at exact times, the effective ceiling, and what the
// refill mirrors into the storage.
#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "test_support.h"

namespace ratewarden {
namespace {

using Call = testing::FakeStorage::Call;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class Refill : public ::testing::Test {
 protected:
  testing::LimiterFixture f{/*withStorage=*/true};
  RateLimiter& rl = *f.limiter;
  // The key's slot itself, where a test sets a bucket's tokens directly.
  Slot& entry(std::string_view key) { return *rl.table().find(key); }
  void drain(std::string_view key) { entry(key).tokens = 0; }
};

TEST(EffectiveLimit, FollowsTheWorkedExamples) {
  // maxTokens, maxPenalty, points, ceiling
  const std::tuple<int64_t, int64_t, int64_t, int64_t> cases[] = {
      {100, 10, 5, 50}, {100, 10, 10, 10}, {100, 10, 30, 10}, {5, 3, 1, 4},   {5, 3, 3, 1},
      {7, 2, 1, 4},     {10, 4, 3, 3},     {0, 5, 1, 0},      {0, 5, 0, 0},   {100, 0, 50, 100},
      {100, -5, 50, 100}, {100, 10, -4, 100}};
  for (auto [m, x, p, want] : cases) {
    EXPECT_EQ(RateLimiter::effectiveLimit(m, p, x), want) << m << " " << x << " " << p;
  }
}

TEST(EffectiveLimit, IsExactWhereTheProductsPass64Bits) {
  // min(P, X) × M and M × 9 overflow 64 bits here; exact arithmetic gives these.
  EXPECT_EQ(RateLimiter::effectiveLimit(kMax, kMax, kMax), kMax - (kMax / 10) * 9 - (kMax % 10) * 9 / 10);
  EXPECT_EQ(RateLimiter::effectiveLimit(kMax, 1, 2), kMax - kMax / 2);
  EXPECT_EQ(RateLimiter::effectiveLimit(kMax, kMax, 10), kMax / 10 + 1);
}

TEST_F(Refill, WholeWindowWaitsForTheFullWindowThenFillsToTheCeiling) {
  rl.createLimiter("w", 10, 1000, false, 0, 0, "");
  const int64_t t0 = f.clock.nowMs();
  drain("w");
  f.clock.advance(999);
  rl.refillTokens("w");
  EXPECT_EQ(entry("w").tokens, 0);
  EXPECT_EQ(entry("w").lastRefillMs, t0);
  f.clock.advance(1);
  rl.refillTokens("w");
  EXPECT_EQ(entry("w").tokens, 10);
  EXPECT_EQ(entry("w").lastRefillMs, t0 + 1000);
}

TEST_F(Refill, WholeWindowFillsToThePenalisedCeilingAndLowersAFullerBucket) {
  rl.createLimiter("w", 100, 1000, false, 0, 10, "");
  rl.addPenalty("w", 5);
  EXPECT_EQ(entry("w").tokens, 100);  // the ceiling reaches the tokens only at the refill
  f.clock.advance(1000);
  rl.refillTokens("w");
  EXPECT_EQ(entry("w").tokens, 50);
  EXPECT_EQ(rl.getCurrentLimit("w"), 50);
}

TEST_F(Refill, WholeWindowResetsTheSharedCountEveryWindowEvenWhenFull) {
  rl.createLimiter("w", 4, 1000, false, 0, 0, "shared");
  f.clock.advance(1000);
  rl.refillTokens("w");
  f.clock.advance(1500);
  rl.refillTokens("w");
  EXPECT_EQ(f.storage->calls, (std::vector<Call>{{"reset", "shared", 4}, {"reset", "shared", 4}}));
}

TEST_F(Refill, ContinuousAddsWholeTokensAndCarriesThePartOver) {
  rl.createLimiter("c", 10, 1000, true, 0, 0, "shared");
  const int64_t t0 = f.clock.nowMs();
  drain("c");
  f.clock.advance(250);
  rl.refillTokens("c");
  EXPECT_EQ(entry("c").tokens, 2);
  EXPECT_EQ(entry("c").lastRefillMs, t0 + 200);  // the 50 ms toward the third token stay
  EXPECT_EQ(f.storage->calls, (std::vector<Call>{{"release", "shared", 2}}));

  f.clock.advance(49);  // 99 ms since the claim: not yet a token
  rl.refillTokens("c");
  EXPECT_EQ(entry("c").tokens, 2);
  EXPECT_EQ(entry("c").lastRefillMs, t0 + 200);
  EXPECT_EQ(f.storage->calls.size(), 1u);

  f.clock.advance(1);
  rl.refillTokens("c");
  EXPECT_EQ(entry("c").tokens, 3);
  EXPECT_EQ(entry("c").lastRefillMs, t0 + 300);
}

TEST_F(Refill, ContinuousReachingTheCeilingReleasesEveryTokenEarned) {
  rl.createLimiter("c", 10, 1000, true, 0, 0, "shared");
  entry("c").tokens = 9;
  f.clock.advance(500);
  rl.refillTokens("c");
  EXPECT_EQ(entry("c").tokens, 10);
  EXPECT_EQ(entry("c").lastRefillMs, f.clock.nowMs());  // a full bucket earns nothing while it waits
  EXPECT_EQ(f.storage->calls, (std::vector<Call>{{"release", "shared", 5}}));
}

// Regression: the refill used to throw away the part of a token earned since
// the last refill, so a drained limiter polled faster than its token rate
// refused every request for ever.
TEST_F(Refill, ContinuousRefillPolledEvery60msStillAdmitsTheConfiguredRate) {
  rl.createLimiter("c", 10, 1000, true, 0, 0, "");
  drain("c");
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) {  // 60 s
    f.clock.advance(60);
    if (rl.tryRequest("c", "")) ++admitted;
  }
  EXPECT_GE(admitted, 599);
  EXPECT_LE(admitted, 600);
}

TEST_F(Refill, ContinuousStaysExactForHugeCeilingsAfterLongIdleTimes) {
  rl.createLimiter("big", kMax, 1, true, 0, 0, "");
  drain("big");
  f.clock.advance(int64_t(1) << 40);
  rl.refillTokens("big");
  EXPECT_EQ(entry("big").tokens, kMax);

  rl.createLimiter("slow", kMax / 2, kMax, true, 0, 0, "");
  drain("slow");
  f.clock.advance(int64_t(1) << 40);  // elapsed × ceiling passes 2^64
  rl.refillTokens("slow");
  EXPECT_EQ(entry("slow").tokens, static_cast<int64_t>(((__int128(1) << 40) * (kMax / 2)) / kMax));
}

TEST_F(Refill, AClockReadingBeforeTheLastRefillChangesNothing) {
  rl.createLimiter("c", 10, 1000, true, 0, 0, "shared");
  rl.createLimiter("w", 10, 1000, false, 0, 0, "shared");
  drain("c");
  drain("w");
  const int64_t t0 = f.clock.nowMs();
  f.clock.set(t0 - 5000);
  rl.refillTokens("c");
  rl.refillTokens("w");
  EXPECT_EQ(entry("c").tokens, 0);
  EXPECT_EQ(entry("c").lastRefillMs, t0);
  EXPECT_EQ(entry("w").tokens, 0);
  EXPECT_TRUE(f.storage->calls.empty());
}

TEST_F(Refill, StorageFailuresLeaveTheLocalRefillInPlace) {
  f.storage->throwOnWrite = true;
  rl.createLimiter("c", 10, 1000, true, 0, 0, "shared");
  rl.createLimiter("w", 10, 1000, false, 0, 0, "shared");
  drain("c");
  drain("w");
  f.clock.advance(1000);
  rl.refillTokens("c");  // release throws a std::exception
  rl.refillTokens("w");  // reset throws something else entirely
  EXPECT_EQ(entry("c").tokens, 10);
  EXPECT_EQ(entry("w").tokens, 10);
  EXPECT_EQ(f.storage->calls.size(), 2u);
}

TEST(RefillWithoutSharedCount, NeverCallsTheStorage) {
  testing::LimiterFixture f(/*withStorage=*/true);
  f.limiter->createLimiter("local", 10, 100, true, 0, 0, "");
  f.limiter->createLimiter("window", 10, 100, false, 0, 0, "");
  for (int i = 0; i < 50; ++i) {
    f.clock.advance(37);
    f.limiter->tryRequest("local", "");
    f.limiter->tryRequest("window", "");
  }
  EXPECT_TRUE(f.storage->calls.empty());
}

}  // namespace
}  // namespace ratewarden
