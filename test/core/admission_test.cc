// tryRequest: every outcome, with its counters and its storage calls.
#include <gtest/gtest.h>

#include "test_support.h"

namespace ratewarden {
namespace {

using Answer = testing::FakeStorage::Answer;
using Call = testing::FakeStorage::Call;

struct Counts {
  uint64_t total, allowed, blocked, penalized;
  bool operator==(const Counts& o) const {
    return total == o.total && allowed == o.allowed && blocked == o.blocked && penalized == o.penalized;
  }
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{" << c.total << ", " << c.allowed << ", " << c.blocked << ", " << c.penalized << "}";
}
Counts countsOf(const RateLimiter& rl) {
  auto s = rl.getStats();
  return {s.totalRequests, s.allowedRequests, s.blockedRequests, s.penalizedRequests};
}

class Admission : public ::testing::Test {
 protected:
  testing::LimiterFixture f{/*withStorage=*/true};
  RateLimiter& rl = *f.limiter;
};

TEST_F(Admission, WholeWindowAdmitsItsTokensThenWaitsForTheNextWindow) {
  rl.createLimiter("k", 3, 1000, false, 0, 0, "");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.tryRequest("k", ""));
  EXPECT_FALSE(rl.tryRequest("k", ""));
  f.clock.advance(999);
  EXPECT_FALSE(rl.tryRequest("k", ""));
  f.clock.advance(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.tryRequest("k", ""));
  EXPECT_FALSE(rl.tryRequest("k", ""));
  EXPECT_EQ(countsOf(rl), (Counts{9, 6, 3, 0}));
}

TEST_F(Admission, ARefusalForLackOfTokensBlocksTheKeyWithoutRefills) {
  rl.createLimiter("k", 3, 1000, false, 5000, 0, "");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.tryRequest("k", ""));
  const int64_t refusedAt = f.clock.nowMs();
  EXPECT_FALSE(rl.tryRequest("k", ""));
  EXPECT_EQ(rl.findEntry("k")->blockedUntilMs, refusedAt + 5000);
  const int64_t lastRefill = rl.findEntry("k")->lastRefillMs;
  for (int64_t t = 1000; t < 5000; t += 1000) {
    f.clock.set(refusedAt + t);
    EXPECT_FALSE(rl.tryRequest("k", ""));
  }
  f.clock.set(refusedAt + 4999);
  EXPECT_FALSE(rl.tryRequest("k", ""));
  EXPECT_EQ(rl.findEntry("k")->lastRefillMs, lastRefill);  // blocked requests never refill
  EXPECT_EQ(rl.findEntry("k")->blockedUntilMs, refusedAt + 5000);  // nor extend the block
  f.clock.set(refusedAt + 5000);
  EXPECT_TRUE(rl.tryRequest("k", ""));
}

TEST_F(Admission, KeysWithoutALimiterAreRefusedAndCounted) {
  EXPECT_FALSE(rl.tryRequest("nobody", ""));
  EXPECT_FALSE(rl.tryRequest("", ""));
  EXPECT_EQ(countsOf(rl), (Counts{2, 0, 2, 0}));
}

TEST_F(Admission, ListsDecideBeforeAnyLimiterAndOnlyForNonEmptyIdentifiers) {
  rl.createLimiter("k", 1, 1000, false, 0, 0, "");
  rl.addToWhitelist("friend");
  rl.addToWhitelist("both");
  rl.addToBlacklist("both");
  rl.addToBlacklist("foe");
  rl.addToBlacklist("");

  EXPECT_FALSE(rl.tryRequest("k", "foe"));
  EXPECT_FALSE(rl.tryRequest("k", "both"));          // the deny-list wins
  EXPECT_TRUE(rl.tryRequest("no-such-key", "friend"));  // no limiter needed
  EXPECT_TRUE(rl.tryRequest("k", "friend"));
  EXPECT_EQ(rl.getTokens("k"), 1);                     // and no token taken
  EXPECT_TRUE(rl.tryRequest("k", ""));                 // "" consults no list
  EXPECT_FALSE(rl.tryRequest("k", "FRIEND"));          // bytes, not case-folded
  EXPECT_EQ(countsOf(rl), (Counts{6, 3, 3, 0}));
  EXPECT_TRUE(f.storage->calls.empty());
}

TEST_F(Admission, PenalisedAdmissionsAreCountedAsSuch) {
  rl.createLimiter("k", 10, 1000, false, 0, 10, "");
  rl.addPenalty("k", 9);  // ceiling 10 → 1, but the bucket still holds 10 until the refill
  EXPECT_TRUE(rl.tryRequest("k", ""));
  rl.createLimiter("z", 0, 1000, false, 0, 10, "");
  rl.addPenalty("z", 1);
  EXPECT_FALSE(rl.tryRequest("z", ""));
  EXPECT_EQ(countsOf(rl), (Counts{2, 1, 1, 1}));
}

TEST_F(Admission, ASharedTokenIsTakenBeforeTheLocalOne) {
  rl.createLimiter("k", 2, 1000, false, 0, 0, "shared");
  EXPECT_TRUE(rl.tryRequest("k", ""));
  EXPECT_EQ(f.storage->calls, (std::vector<Call>{{"tryAcquire", "shared", 2}}));
  EXPECT_EQ(rl.getTokens("k"), 1);
}

TEST_F(Admission, AStorageThatRefusesRefusesWithoutTouchingTheBucket) {
  rl.createLimiter("k", 2, 1000, false, 5000, 0, "shared");
  f.storage->acquireAnswer = Answer::kFalse;
  EXPECT_FALSE(rl.tryRequest("k", ""));
  EXPECT_EQ(rl.getTokens("k"), 2);
  EXPECT_EQ(rl.findEntry("k")->blockedUntilMs, 0);  // no block from a shared refusal
  EXPECT_EQ(f.storage->calls, (std::vector<Call>{{"tryAcquire", "shared", 2}}));
  EXPECT_EQ(countsOf(rl), (Counts{1, 0, 1, 0}));
}

TEST_F(Admission, AStorageThatThrowsLeavesTheDecisionToTheLocalBucket) {
  rl.createLimiter("k", 1, 1000, false, 0, 0, "shared");
  f.storage->acquireAnswer = Answer::kThrow;
  EXPECT_TRUE(rl.tryRequest("k", ""));
  EXPECT_FALSE(rl.tryRequest("k", ""));
  EXPECT_EQ(f.storage->calls, (std::vector<Call>{{"tryAcquire", "shared", 1},
                                                 {"tryAcquire", "shared", 1},
                                                 {"release", "shared", 1}}));
}

TEST_F(Admission, ALocalRefusalGivesTheSharedTokenBackAndBlocks) {
  rl.createLimiter("k", 1, 1000, false, 300, 0, "shared");
  f.storage->throwOnWrite = true;  // and the give-back failing changes nothing
  EXPECT_TRUE(rl.tryRequest("k", ""));
  EXPECT_FALSE(rl.tryRequest("k", ""));
  EXPECT_EQ(f.storage->calls.back(), (Call{"release", "shared", 1}));
  EXPECT_EQ(rl.findEntry("k")->blockedUntilMs, f.clock.nowMs() + 300);
  EXPECT_EQ(countsOf(rl), (Counts{2, 1, 1, 0}));
}

TEST_F(Admission, TheSharedCountIsAskedWithTheCeilingJustRefilled) {
  rl.createLimiter("k", 10, 1000, false, 0, 10, "shared");
  rl.addPenalty("k", 5);
  f.clock.advance(1000);
  EXPECT_TRUE(rl.tryRequest("k", ""));
  EXPECT_EQ(f.storage->calls, (std::vector<Call>{{"reset", "shared", 5}, {"tryAcquire", "shared", 5}}));
}

TEST_F(Admission, AHugeBlockDurationSaturatesInsteadOfWrapping) {
  rl.createLimiter("k", 0, 1000, false, std::numeric_limits<int64_t>::max(), 0, "");
  EXPECT_FALSE(rl.tryRequest("k", ""));
  EXPECT_EQ(rl.findEntry("k")->blockedUntilMs, std::numeric_limits<int64_t>::max());
  f.clock.advance(int64_t(1) << 50);
  EXPECT_FALSE(rl.tryRequest("k", ""));
}

}  // namespace
}  // namespace ratewarden
