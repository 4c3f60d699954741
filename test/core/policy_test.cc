/*
 * Exercises rate limiting by named policy, where a bucket appears when a key is first used and
 * goes away once it holds nothing worth keeping. Defining a policy yields an id, keyFor joins that
 * id to a caller's key, and the resulting string goes to the request, query, penalty and refund
 * calls, whose state sits in the slot table of the RateLimiter below. Time moves only when a test
 * moves the FakeClock, so the expected values are exact to the millisecond. The tests follow a key
 * from creation through refill, refusal rules and penalties to its removal by a sweep, a table
 * rebuild, later decisions or eviction.
 */
#include "core/policy.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace ratewarden {
namespace {

using testing::FakeClock;
using testing::FakeStorage;

// The defaults describe a whole-window bucket with no block after a refusal and no penalty effect
// on its ceiling. The default key cap of 1,000,000 is above the 100,000 keys of the largest spray
// here, so eviction takes part only where a test passes a small maxKeys.
PolicySettings settingsOf(int64_t maxTokens, int64_t refillTimeMs, bool sliding = false,
                          int64_t blockDurationMs = 0, int64_t maxPenalty = 0, uint64_t maxKeys = 1000000) {
  PolicySettings s;
  s.bucket.maxTokens = maxTokens;
  s.bucket.refillTimeMs = refillTimeMs;
  s.bucket.slidingWindow = sliding;
  s.bucket.blockDurationMs = blockDurationMs;
  s.bucket.maxPenalty = maxPenalty;
  s.maxKeys = maxKeys;
  return s;
}

// Member order matters: limiter is built from clock and policies from limiter, and C++ constructs
// members in declaration order and destroys them in reverse. The null storage means these tests
// can only use local policies; those for distributed ones build their own limiter.
class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() : limiter(1024, nullptr, clock), policies(limiter) {}

  std::string key(uint32_t policy, std::string_view k) { return Policies::keyFor(policy, k); }

  FakeClock clock;
  RateLimiter limiter;
  Policies policies;
};

// Costs draw on one bucket of 3: a request for 1 leaves 2, one for 2 leaves 0, and the next is
// refused until the window of 1000 ms has passed.
TEST_F(PolicyTest, AnUnknownKeyStartsFullAndIsMadeByItsFirstRequest) {
  const uint32_t p = policies.define("api", settingsOf(3, 1000));
  EXPECT_EQ(policies.getTokens(key(p, "user:1")), 3);
  EXPECT_EQ(policies.size(p), 0u);  // a query never makes a key
  EXPECT_TRUE(policies.tryRequest(key(p, "user:1"), "", 1));
  EXPECT_EQ(policies.size(p), 1u);
  EXPECT_EQ(policies.getTokens(key(p, "user:1")), 2);
  EXPECT_TRUE(policies.tryRequest(key(p, "user:1"), "", 2));
  EXPECT_FALSE(policies.tryRequest(key(p, "user:1"), "", 1));
  clock.advance(1000);
  EXPECT_TRUE(policies.tryRequest(key(p, "user:1"), "", 1));
}

// The text "k" names three buckets here, one in each policy and one made by createLimiter. With
// ceilings of 1, a shared bucket would show up as a refusal of b's request or as fewer than 5
// tokens on the plain limiter.
TEST_F(PolicyTest, PolicyKeysNeverMeetCreatedLimitersOrOtherPolicies) {
  const uint32_t a = policies.define("a", settingsOf(1, 1000));
  const uint32_t b = policies.define("b", settingsOf(1, 1000));
  limiter.createLimiter("k", 5, 1000, false, 0, 0, "");
  EXPECT_TRUE(policies.tryRequest(key(a, "k"), "", 1));
  EXPECT_TRUE(policies.tryRequest(key(b, "k"), "", 1));
  EXPECT_FALSE(policies.tryRequest(key(a, "k"), "", 1));
  EXPECT_EQ(limiter.getTokens("k"), 5);
  // The policy form cannot be created ahead of time.
  EXPECT_THROW(limiter.createLimiter(key(a, "k"), 5, 1000, false, 0, 0, ""), std::invalid_argument);
}

// Defining is repeatable: equal settings give back the same id, so callers may define a policy
// more than once. A name already bound to other settings throws, as does a negative maxTokens.
TEST_F(PolicyTest, TheSameNameWithOtherSettingsIsRefused) {
  EXPECT_EQ(policies.define("api", settingsOf(3, 1000)), policies.define("api", settingsOf(3, 1000)));
  EXPECT_THROW(policies.define("api", settingsOf(4, 1000)), std::invalid_argument);
  EXPECT_THROW(policies.define("bad", settingsOf(-1, 1000)), std::invalid_argument);
}

// At rest means that dropping the key loses nothing, because an absent key reads as a full one.
// With 10 tokens per 1000 ms one returns every 100 ms, so the 4 spent are back after exactly 400
// ms.
TEST_F(PolicyTest, AKeyAtRestIsDroppedAndReadsTheSameBeforeAndAfter) {
  const uint32_t p = policies.define("api", settingsOf(10, 1000, true));
  ASSERT_TRUE(policies.tryRequest(key(p, "x"), "", 4));
  clock.advance(399);
  // 6 tokens were left and 399 ms earn 3 whole ones, which makes 9; the remaining 99 ms are not
  // yet a token.
  EXPECT_EQ(policies.getTokens(key(p, "x")), 9);  // as a refill would leave it
  policies.sweepAll(clock.nowMs());
  EXPECT_EQ(policies.size(p), 1u);  // a millisecond short of rest: kept
  clock.advance(1);
  EXPECT_EQ(policies.getTokens(key(p, "x")), 10);
  // Taken just before the sweep, with the clock unmoved until the second reading, so that even the
  // reset times must match.
  const RateLimiter::RateLimitInfo held = policies.getRateLimitInfo(key(p, "x"));
  policies.sweepAll(clock.nowMs());
  EXPECT_EQ(policies.size(p), 0u);
  const RateLimiter::RateLimitInfo dropped = policies.getRateLimitInfo(key(p, "x"));
  EXPECT_EQ(held.limit, dropped.limit);
  EXPECT_EQ(held.remaining, dropped.remaining);
  EXPECT_EQ(held.reset, dropped.reset);
  EXPECT_EQ(held.blocked, dropped.blocked);
}

// A full bucket is not enough for rest. A key with a running block or with penalty points has to
// stay, or its holder would escape both by waiting for a sweep.
TEST_F(PolicyTest, BlockedOrPenalisedKeysAreNotAtRest) {
  const uint32_t p = policies.define("api", settingsOf(1, 1000, false, 5000, 10));
  ASSERT_TRUE(policies.tryRequest(key(p, "blocked"), "", 1));
  ASSERT_FALSE(policies.tryRequest(key(p, "blocked"), "", 1));
  policies.addPenalty(key(p, "penalised"), 3);  // made, full, with the points
  EXPECT_EQ(policies.size(p), 2u);
  // The window is over but the block, begun by the refused request, runs to +5000, so both keys
  // survive this sweep.
  clock.advance(1000);
  policies.sweepAll(clock.nowMs());
  EXPECT_EQ(policies.size(p), 2u);
  clock.advance(4000);  // the block is over
  policies.sweepAll(clock.nowMs());
  EXPECT_EQ(policies.size(p), 1u);
  // This policy sets no decay time, so the points stay until they are taken off by hand; only then
  // can the full bucket be dropped.
  policies.removePenalty(key(p, "penalised"), 3);
  policies.sweepAll(clock.nowMs());
  EXPECT_EQ(policies.size(p), 0u);
}

TEST_F(PolicyTest, PenaltyPointsDecayWhenThePolicySaysSo) {
  PolicySettings s = settingsOf(10, 1000, false, 0, 10);
  s.penaltyDecayMs = 60000;
  const uint32_t p = policies.define("api", s);
  policies.addPenalty(key(p, "k"), 5);
  // 5 points out of a maximum of 10 halve the ceiling of 10.
  EXPECT_EQ(policies.getRateLimitInfo(key(p, "k")).limit, 5);
  clock.advance(59999);
  EXPECT_EQ(policies.getRateLimitInfo(key(p, "k")).limit, 5);
  clock.advance(1);
  EXPECT_EQ(policies.getRateLimitInfo(key(p, "k")).limit, 10);
  // The walk decays points that are due before it asks about rest: a key
  // whose points just went but whose tokens are spent is kept, and dropped
  // once full.
  policies.addPenalty(key(p, "w"), 5);
  clock.advance(59999);
  ASSERT_TRUE(policies.tryRequest(key(p, "w"), "", 5));  // a new window, to the lowered ceiling: 0 left
  clock.advance(1);
  policies.sweepAll(clock.nowMs());
  EXPECT_EQ(policies.size(p), 1u);  // "k" is at rest and went; "w" is empty
  EXPECT_EQ(policies.getTokens(key(p, "w")), 0);
  // The window of "w" opened at +59999 after the points were added and ends at +60999; this step
  // brings the clock to +61000, so the bucket is full.
  clock.advance(1000);
  policies.sweepAll(clock.nowMs());
  EXPECT_EQ(policies.size(p), 0u);
}

// Moving a slot during a rebuild is also a chance to drop it, and the same test of rest must apply
// there. Both keys are set up so that their windows end at +5999, while the rebuild runs entirely
// at +5998.
TEST_F(PolicyTest, ARebuildDropsOnlyTheKeysItMovesThatAreAtRest) {
  PolicySettings s = settingsOf(10, 1000, false, 0, 10);
  s.penaltyDecayMs = 5000;
  const uint32_t p = policies.define("api", s);
  // A filler key that has spent a token is not at rest for an hour, so these keys pile up and
  // force the table to rebuild.
  const uint32_t filler = policies.define("filler", settingsOf(10, 3600000));
  policies.addPenalty(key(p, "w"), 5);  // full, its points due to go at +5000
  clock.advance(4999);
  ASSERT_TRUE(policies.tryRequest(key(p, "w"), "", 5));  // a window to the lowered ceiling: 0 left
  ASSERT_TRUE(policies.tryRequest(key(p, "young"), "", 1));
  clock.advance(999);  // both a millisecond short of full; the points of "w" are due
  // The clock stands still through both loops, so every slot is judged at the same moment. Once
  // the rebuild has begun, repeated requests on "f0" carry it to its end, whether they are allowed
  // or refused.
  for (int i = 0; !limiter.table().rebuilding(); ++i) {
    policies.tryRequest(key(filler, "f" + std::to_string(i)), "", 1);
  }
  while (limiter.table().rebuilding()) policies.tryRequest(key(filler, "f0"), "", 1);
  EXPECT_EQ(policies.size(p), 2u);  // moved, not dropped
  EXPECT_EQ(policies.getRateLimitInfo(key(p, "w")).limit, 10);  // the points are gone
  clock.advance(1);
  policies.sweepAll(clock.nowMs());
  EXPECT_EQ(policies.size(p), 0u);
}

TEST_F(PolicyTest, ARebuildDropsEveryKeyAtRestItMovesThoughTheWalkHasNotReachedThem) {
  const uint32_t p = policies.define("api", settingsOf(1, 1000));
  const uint32_t filler = policies.define("filler", settingsOf(10, 3600000));
  // 700 keys stay below 768, three quarters of the 1024 slots, where a rebuild would start. The
  // rebuild therefore begins only after the clock has moved and the keys are at rest.
  for (int i = 0; i < 700; ++i) ASSERT_TRUE(policies.tryRequest(key(p, "k" + std::to_string(i)), "", 1));
  clock.advance(1000);  // every one of them at rest
  for (int i = 0; !limiter.table().rebuilding(); ++i) {
    policies.tryRequest(key(filler, "f" + std::to_string(i)), "", 1);
  }
  while (limiter.table().rebuilding()) policies.tryRequest(key(filler, "f0"), "", 1);
  // The walk passes two slots a decision: it has met fewer than half of them.
  EXPECT_EQ(policies.size(p), 0u);
}

// Cleaning up is paid for by ordinary traffic: no sweepAll is called here, so the decisions on one
// steady key must both drop the spray and bring the table back to its first size.
TEST_F(PolicyTest, ASprayIsDroppedByLaterDecisionsAndTheTableShrinks) {
  const uint32_t p = policies.define("api", settingsOf(5, 100));
  for (int i = 0; i < 100000; ++i) policies.tryRequest(key(p, "spray:" + std::to_string(i)), "", 1);
  const uint64_t grown = limiter.capacity();
  EXPECT_GT(grown, 100000u);
  clock.advance(100);
  // With the clock still, "steady" gets 5 requests through and the rest are refused; refused
  // decisions do their share of the clean-up too.
  for (int i = 0; i < 20000; ++i) policies.tryRequest(key(p, "steady"), "", 0 + 1);
  // The extra 1 is the "steady" key itself, which is held and busy.
  EXPECT_LE(policies.size(p), 1000u + 1);  // at most 1 % of the spray
  // Shrinking goes on over further decisions. The bound of 200,000 ends the loop if the capacity
  // never comes down, leaving the check below to fail.
  for (int i = 0; i < 200000 && limiter.capacity() > 1024; ++i) policies.tryRequest(key(p, "steady"), "", 1);
  EXPECT_EQ(limiter.capacity(), 1024u);
}

TEST(PolicySprayTest, ASprayWhileTheClockMovesAndTheTableGrowsIsDroppedByAnyLaterDecisions) {
  // Keys come to rest while the spray still grows the table, so walks run
  // while rebuilds move keys about; whatever the pace, once the window has
  // passed any 20,000 decisions leave at most 1 % of the spray.
  for (const int perMs : {300, 1500, 3000, 10000}) {
    FakeClock clock;
    RateLimiter limiter(16384, nullptr, clock);
    Policies policies(limiter);
    const uint32_t p = policies.define("spray", settingsOf(10, 50));
    for (int i = 0; i < 100000; ++i) {
      if (i % perMs == 0) clock.advance(1);
      policies.tryRequest(Policies::keyFor(p, "client-" + std::to_string(i)), "", 1);
    }
    // Four windows' length, so even the last key sprayed is full again before the steady requests
    // start.
    clock.advance(200);
    for (int i = 0; i < 20000; ++i) policies.tryRequest(Policies::keyFor(p, "steady"), "", 1);
    EXPECT_LE(policies.size(p), 1000u + 1) << perMs << " a millisecond";
  }
}

// With room for 3 keys, a fourth must push one out. At +1005 the window of "a" has ended at +1000,
// while those of "b" and "c" run to +1010, so "a" can go without losing any state.
TEST_F(PolicyTest, MaxKeysIsNeverExceededAndEvictionTakesAKeyAtRestFirst) {
  const uint32_t p = policies.define("api", settingsOf(2, 1000, false, 0, 0, 3));
  policies.tryRequest(key(p, "a"), "", 1);
  clock.advance(10);
  policies.tryRequest(key(p, "b"), "", 1);
  policies.tryRequest(key(p, "c"), "", 1);
  // b and c are busy; a's window passes first, so it is at rest.
  clock.advance(995);
  policies.tryRequest(key(p, "b"), "", 1);
  EXPECT_TRUE(policies.tryRequest(key(p, "d"), "", 1));
  EXPECT_EQ(policies.size(p), 3u);
  // An evicted key would read as fresh, with 2 tokens; 0 and 1 show that both busy keys kept their
  // buckets.
  EXPECT_EQ(policies.getTokens(key(p, "b")), 0);
  EXPECT_EQ(policies.getTokens(key(p, "c")), 1);
}

// When no key is at rest, idleness decides, but only among keys without a block or points.
// Otherwise a caller could shed a penalty by filling the policy with new keys.
TEST_F(PolicyTest, EvictionTakesTheIdlestKeyInGoodStandingBeforeAHeldOne) {
  const uint32_t p = policies.define("api", settingsOf(1, 10000, false, 60000, 10, 3));
  policies.addPenalty(key(p, "penalised"), 1);  // oldest of all
  clock.advance(1);
  policies.tryRequest(key(p, "blocked"), "", 1);
  // The ceiling is 1, so this second request is refused and starts the block of 60 s.
  policies.tryRequest(key(p, "blocked"), "", 1);
  clock.advance(1);
  policies.tryRequest(key(p, "idle"), "", 1);
  clock.advance(1);
  policies.tryRequest(key(p, "new"), "", 1);
  EXPECT_EQ(policies.size(p), 3u);
  EXPECT_EQ(policies.getTokens(key(p, "idle")), 1);  // evicted: it reads fresh
  EXPECT_TRUE(policies.getRateLimitInfo(key(p, "blocked")).blocked);
  EXPECT_EQ(policies.getRateLimitInfo(key(p, "penalised")).limit, 1);
  // With only held keys left besides the newest, the newest goes next.
  policies.tryRequest(key(p, "newer"), "", 1);
  // "new" was the most recently used key and still went, since the other two were held; the
  // reading of 1 is that of a fresh key.
  EXPECT_EQ(policies.getTokens(key(p, "new")), 1);
  EXPECT_TRUE(policies.getRateLimitInfo(key(p, "blocked")).blocked);
}

// A refund never makes a key: an absent one is already full, so the call returns false. On a held
// key the result is capped, as 3 + 100 gives 5.
TEST_F(PolicyTest, RefundGivesTokensBackUpToTheCeilingAndForgetDrops) {
  const uint32_t p = policies.define("api", settingsOf(5, 1000));
  EXPECT_FALSE(policies.refund(key(p, "k"), 1));  // not held: full already
  EXPECT_EQ(policies.size(p), 0u);
  policies.tryRequest(key(p, "k"), "", 3);
  EXPECT_TRUE(policies.refund(key(p, "k"), 1));
  EXPECT_EQ(policies.getTokens(key(p, "k")), 3);
  EXPECT_TRUE(policies.refund(key(p, "k"), 100));
  EXPECT_EQ(policies.getTokens(key(p, "k")), 5);
  // Neither refunds nor token queries count as requests, so only the one tryRequest is in the
  // total.
  const RateLimiter::Stats stats = limiter.getStats();
  EXPECT_EQ(stats.totalRequests, 1u);
  EXPECT_TRUE(policies.forget(key(p, "k")));
  EXPECT_FALSE(policies.forget(key(p, "k")));
  EXPECT_EQ(policies.size(p), 0u);
}

// The second argument is looked up in the limiter's lists before any bucket is touched. A listed
// caller costs no tokens and makes no key, and the info returned describes a full bucket.
TEST_F(PolicyTest, ListsDecideWithoutMakingTheKey) {
  const uint32_t p = policies.define("api", settingsOf(5, 1000));
  limiter.addToWhitelist("friend");
  limiter.addToBlacklist("foe");
  EXPECT_TRUE(policies.tryRequest(key(p, "k"), "friend", 1));
  EXPECT_FALSE(policies.tryRequest(key(p, "k"), "foe", 1));
  const RateLimiter::Decision d = policies.tryRequestWithInfo(key(p, "k"), "friend", 1);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.info.limit, 5);
  EXPECT_EQ(d.info.remaining, 5);
  EXPECT_EQ(policies.size(p), 0u);
}

TEST_F(PolicyTest, HostileKeysOfAnyBytesAndLengthAreKeys) {
  const uint32_t p = policies.define("api", settingsOf(1, 1000));
  const std::string longKey(100000, '\xff');
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "a".
  const std::string withNul("a\0b", 3);
  EXPECT_TRUE(policies.tryRequest(key(p, longKey), "", 1));
  EXPECT_FALSE(policies.tryRequest(key(p, longKey), "", 1));
  EXPECT_TRUE(policies.tryRequest(key(p, withNul), "", 1));
  EXPECT_TRUE(policies.tryRequest(key(p, ""), "", 1));
  EXPECT_FALSE(policies.tryRequest(key(p, "a"), "", 2));  // above the ceiling
  // A string without the form that keyFor gives names no policy, and is rejected by an exception,
  // not by a refusal.
  EXPECT_THROW(policies.tryRequest("plain", "", 1), std::invalid_argument);
}

// Works on its own copy, so it can wrap a settingsOf call directly.
PolicySettings withRule(PolicySettings s, token_bucket::OnRefusal rule) {
  s.onRefusal = rule;
  return s;
}

// Under kRenew a refused request restarts the wait at its own time plus one window. The refusals
// at +100, +900 and +1800 move the end to +1100, +1900 and +2800, so a caller that keeps trying
// stays out.
TEST_F(PolicyTest, ARenewingRefusalHoldsTheKeyUntilAWholeWindowPassesWithoutARequest) {
  const uint32_t p = policies.define("login", withRule(settingsOf(1, 1000), token_bucket::OnRefusal::kRenew));
  const std::string k = key(p, "ip");
  const int64_t start = clock.nowMs();
  ASSERT_TRUE(policies.tryRequest(k, "", 1));
  clock.advance(100);
  RateLimiter::Decision d = policies.tryRequestWithInfo(k, "", 1);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.info.refusals, 1);
  EXPECT_EQ(d.info.blockedUntilMs, start + 1100);
  // The retry time is in whole seconds, here 1000 ms, whereas blockedUntilMs is a clock time in
  // milliseconds.
  EXPECT_EQ(d.info.retryAfter, 1);
  EXPECT_TRUE(d.info.blocked);
  clock.advance(800);
  EXPECT_FALSE(policies.tryRequest(k, "", 1));  // renews again, while blocked
  // Past the first window's end and the first refusal's wait: still held.
  clock.set(start + 1800);
  d = policies.tryRequestWithInfo(k, "", 1);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.info.refusals, 3);
  EXPECT_EQ(d.info.blockedUntilMs, start + 2800);
  EXPECT_EQ(policies.getRateLimitInfo(k).refusals, 3);
  clock.set(start + 2799);
  // Reading the info is not a request: it leaves the end of the wait at +2800, which the next step
  // relies on.
  EXPECT_TRUE(policies.getRateLimitInfo(k).blocked);
  clock.set(start + 2800);  // a whole window with no request: a new window
  d = policies.tryRequestWithInfo(k, "", 1);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.info.refusals, 0);
  EXPECT_EQ(d.info.blockedUntilMs, 0);
  EXPECT_EQ(d.info.reset, start + 3800);
}

// The clock moves only 10 ms between refusals, so the later ones arrive while the key is already
// blocked and must still double the wait, counted from the new time.
TEST_F(PolicyTest, ABackoffDoublesTheWaitOfEachRefusalInARowAndAPassStartsOver) {
  const uint32_t p = policies.define("api", withRule(settingsOf(1, 1000), token_bucket::OnRefusal::kBackoff));
  const std::string k = key(p, "ip");
  ASSERT_TRUE(policies.tryRequest(k, "", 1));
  // Each refusal, blocked or not, waits twice the one before, from its own time.
  for (const int64_t wait : {1000, 2000, 4000, 8000}) {
    clock.advance(10);
    const RateLimiter::Decision d = policies.tryRequestWithInfo(k, "", 1);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.info.blockedUntilMs, clock.nowMs() + wait) << wait;
    EXPECT_EQ(d.info.retryAfter, wait / 1000);
  }
  clock.advance(7999);
  EXPECT_FALSE(policies.getRateLimitInfo(k).remaining > 0);
  clock.advance(1);
  EXPECT_TRUE(policies.tryRequest(k, "", 1));
  clock.advance(10);
  const RateLimiter::Decision d = policies.tryRequestWithInfo(k, "", 1);
  // The allowed request cleared the row of four refusals, so this one counts as the first and
  // waits 1000 ms, not 16000.
  EXPECT_EQ(d.info.refusals, 1);
  EXPECT_EQ(d.info.blockedUntilMs, clock.nowMs() + 1000);
}

// kCount records refusals without adding a wait, so the key opens again when its own window ends.
// The second half sets the policy's fixed block against a renewal, where the later end wins.
TEST_F(PolicyTest, CountedRefusalsLastTheirWindowAndNeverShortenALongerBlock) {
  const uint32_t counted = policies.define("counted", withRule(settingsOf(2, 1000), token_bucket::OnRefusal::kCount));
  const std::string k = key(counted, "ip");
  ASSERT_TRUE(policies.tryRequest(k, "", 1));
  ASSERT_TRUE(policies.tryRequest(k, "", 1));
  for (int64_t n = 1; n <= 3; ++n) {
    clock.advance(100);
    const RateLimiter::Decision d = policies.tryRequestWithInfo(k, "", 1);
    EXPECT_EQ(d.info.refusals, n);
    EXPECT_FALSE(d.info.blocked);  // counted only: the window runs its course
  }
  EXPECT_EQ(policies.getRateLimitInfo(k).refusals, 3);
  // A refund takes back the refusals first, the latest requests, then a token.
  EXPECT_TRUE(policies.refund(k, 2));
  EXPECT_EQ(policies.getRateLimitInfo(k).refusals, 1);
  // One refusal is left, so of the 2 refunded the first removes it and the second returns a token,
  // which gives 1 remaining.
  EXPECT_TRUE(policies.refund(k, 2));
  EXPECT_EQ(policies.getRateLimitInfo(k).refusals, 0);
  EXPECT_EQ(policies.getRateLimitInfo(k).remaining, 1);
  EXPECT_TRUE(policies.tryRequest(k, "", 1));
  EXPECT_EQ(policies.tryRequestWithInfo(k, "", 1).info.refusals, 1);
  clock.advance(700);  // the window's end: a full bucket has no refusals
  EXPECT_EQ(policies.getRateLimitInfo(k).refusals, 0);
  EXPECT_EQ(policies.tryRequestWithInfo(k, "", 1).info.refusals, 0);

  // The policy's own block of 5 s outlasts a renewal's window.
  const uint32_t blocking = policies.define("blocking", withRule(settingsOf(1, 1000, false, 5000), token_bucket::OnRefusal::kRenew));
  const std::string b = key(blocking, "ip");
  ASSERT_TRUE(policies.tryRequest(b, "", 1));
  EXPECT_EQ(policies.tryRequestWithInfo(b, "", 1).info.blockedUntilMs, clock.nowMs() + 5000);
  clock.advance(4500);
  // 500 ms of the 5 s block are left, less than a renewed window of 1000 ms, so the renewal now
  // sets the end.
  EXPECT_EQ(policies.tryRequestWithInfo(b, "", 1).info.blockedUntilMs, clock.nowMs() + 1000);
  // A policy without a rule reports none.
  const uint32_t plain = policies.define("plain", settingsOf(1, 1000));
  ASSERT_TRUE(policies.tryRequest(key(plain, "ip"), "", 1));
  EXPECT_EQ(policies.tryRequestWithInfo(key(plain, "ip"), "", 1).info.refusals, 0);
  // The refusal rule is part of the settings that a name is bound to: equal numbers with another
  // rule still clash.
  EXPECT_THROW(policies.define("plain", withRule(settingsOf(1, 1000), token_bucket::OnRefusal::kCount)),
               std::invalid_argument);
}

TEST(PolicyStorageTest, ARefusalRuleIsRefusedOnADistributedPolicy) {
  FakeClock clock;
  RateLimiter limiter(1024, std::make_unique<FakeStorage>(), clock);
  Policies policies(limiter);
  PolicySettings s = withRule(settingsOf(5, 1000), token_bucket::OnRefusal::kRenew);
  s.distributed = true;
  EXPECT_THROW(policies.define("api", s), std::invalid_argument);
  s.distributed = false;
  // The same name is accepted now, which shows that the rejected definition left nothing
  // registered under it.
  EXPECT_NO_THROW(policies.define("api", s));
}

TEST(PolicyStorageTest, ADistributedKeyDrawsFromTheStoreUnderNameColonKey) {
  FakeClock clock;
  auto owned = std::make_unique<FakeStorage>();
  // The limiter takes ownership of the storage below, so the plain pointer is fetched first and
  // stays valid only as long as the limiter lives.
  FakeStorage* storage = owned.get();
  RateLimiter limiter(1024, std::move(owned), clock);
  Policies policies(limiter);
  PolicySettings s = settingsOf(5, 1000);
  s.distributed = true;
  const uint32_t p = policies.define("api", s);
  EXPECT_TRUE(policies.tryRequest(Policies::keyFor(p, "u1"), "", 1));
  // Stops the test here if nothing was recorded, because back() on an empty vector is undefined
  // behaviour.
  ASSERT_FALSE(storage->calls.empty());
  EXPECT_EQ(storage->calls.back().key, "api:u1");
  EXPECT_TRUE(policies.refund(Policies::keyFor(p, "u1"), 1));
  // A refund on a distributed key also reaches the store, as a release of the same amount under
  // the same name.
  EXPECT_EQ(storage->calls.back(), (FakeStorage::Call{"release", "api:u1", 1}));
  // A cost other than 1, here 2, throws on a distributed key, even though the bucket of 5 has
  // enough tokens.
  EXPECT_THROW(policies.tryRequest(Policies::keyFor(p, "u1"), "", 2), std::invalid_argument);
}

}  // namespace
}  // namespace ratewarden
