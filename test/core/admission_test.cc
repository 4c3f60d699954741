// tryRequest: every outcome, with its counters and its storage calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/fleet_leases.h"
#include "core/host_limiter.h"
#include "core/shared_memory.h"

#include "test_support.h"

namespace ratewarden {
namespace {

using Answer = testing::FakeStorage::Answer;
using Call = testing::FakeStorage::Call;

// The four request counters as one value, so that a test checks them all in one comparison.
// Counts{9, 6, 3, 0} reads as nine requests, six admitted, three refused, none admitted under a
// penalty. In each expectation below the total is allowed plus blocked; penalized overlaps allowed
// and is not added to it.
struct Counts {
  uint64_t total, allowed, blocked, penalized;
  bool operator==(const Counts& o) const {
    return total == o.total && allowed == o.allowed && blocked == o.blocked && penalized == o.penalized;
  }
};
// Lets GoogleTest print both sides of a failed comparison as numbers; without it the struct would
// be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{" << c.total << ", " << c.allowed << ", " << c.blocked << ", " << c.penalized << "}";
}
// The braces fill Counts by position, so this order must follow the declaration order of its
// fields.
Counts countsOf(const RateLimiter& rl) {
  auto s = rl.getStats();
  return {s.totalRequests, s.allowedRequests, s.blockedRequests, s.penalizedRequests};
}

// Gives each test a fresh limiter with a recording storage and a clock that moves only when the
// test moves it. `f` must stay declared before `rl`: members are initialised in declaration order,
// and `rl` binds to the limiter that `f` owns.
class Admission : public ::testing::Test {
 protected:
  testing::LimiterFixture f{/*withStorage=*/true};
  RateLimiter& rl = *f.limiter;
};

// Without sliding, tokens come back all at once when the window ends: nothing at 999 ms, all three
// at 1000 ms. The counts are the sum of the calls: 3 + 3 admitted and 3 single refusals make 9.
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

// Running out of tokens starts a block of 5000 ms, five times the window, so several refills would
// fall due while it lasts.
TEST_F(Admission, ARefusalForLackOfTokensBlocksTheKeyWithoutRefills) {
  rl.createLimiter("k", 3, 1000, false, 5000, 0, "");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.tryRequest("k", ""));
  const int64_t refusedAt = f.clock.nowMs();
  EXPECT_FALSE(rl.tryRequest("k", ""));
  EXPECT_EQ(rl.findEntry("k")->blockedUntilMs, refusedAt + 5000);
  // Read after the refusal, so that the comparison further down covers only the time spent
  // blocked.
  const int64_t lastRefill = rl.findEntry("k")->lastRefillMs;
  for (int64_t t = 1000; t < 5000; t += 1000) {
    f.clock.set(refusedAt + t);
    EXPECT_FALSE(rl.tryRequest("k", ""));
  }
  f.clock.set(refusedAt + 4999);
  EXPECT_FALSE(rl.tryRequest("k", ""));
  EXPECT_EQ(rl.findEntry("k")->lastRefillMs, lastRefill);  // blocked requests never refill
  EXPECT_EQ(rl.findEntry("k")->blockedUntilMs, refusedAt + 5000);  // nor extend the block
  // The end of a block is exclusive: refused at 4999 ms, admitted at exactly 5000 ms, when the
  // overdue refill takes place as well.
  f.clock.set(refusedAt + 5000);
  EXPECT_TRUE(rl.tryRequest("k", ""));
}

// An empty key is treated like any unknown one. Both refusals still count in the total and as
// blocked.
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
  // An empty entry is put on the deny-list on purpose: if "" were looked up, the request with an
  // empty identifier below would be refused.
  rl.addToBlacklist("");

  EXPECT_FALSE(rl.tryRequest("k", "foe"));
  EXPECT_FALSE(rl.tryRequest("k", "both"));          // the deny-list wins
  EXPECT_TRUE(rl.tryRequest("no-such-key", "friend"));  // no limiter needed
  EXPECT_TRUE(rl.tryRequest("k", "friend"));
  EXPECT_EQ(rl.getTokens("k"), 1);                     // and no token taken
  EXPECT_TRUE(rl.tryRequest("k", ""));                 // "" consults no list
  // Matching no list, this request falls through to the bucket, whose single token the call before
  // it took. The order of these two lines matters: with a token left it would be admitted.
  EXPECT_FALSE(rl.tryRequest("k", "FRIEND"));          // bytes, not case-folded
  EXPECT_EQ(countsOf(rl), (Counts{6, 3, 3, 0}));
  EXPECT_TRUE(f.storage->calls.empty());
}

// Only an admission moves the penalized counter. The refusal of "z", which has a penalty too,
// counts as blocked alone, hence one penalized request out of two.
TEST_F(Admission, PenalisedAdmissionsAreCountedAsSuch) {
  rl.createLimiter("k", 10, 1000, false, 0, 10, "");
  rl.addPenalty("k", 9);  // ceiling 10 → 1, but the bucket still holds 10 until the refill
  EXPECT_TRUE(rl.tryRequest("k", ""));
  rl.createLimiter("z", 0, 1000, false, 0, 10, "");
  rl.addPenalty("z", 1);
  EXPECT_FALSE(rl.tryRequest("z", ""));
  EXPECT_EQ(countsOf(rl), (Counts{2, 1, 1, 1}));
}

// A limiter with a shared name asks the storage under that name, not under its own key, and passes
// its ceiling of 2 as the limit. The local bucket then pays as well, going from 2 to 1.
TEST_F(Admission, ASharedTokenIsTakenBeforeTheLocalOne) {
  rl.createLimiter("k", 2, 1000, false, 0, 0, "shared");
  EXPECT_TRUE(rl.tryRequest("k", ""));
  EXPECT_EQ(f.storage->calls, (std::vector<Call>{{"tryAcquire", "shared", 2}}));
  EXPECT_EQ(rl.getTokens("k"), 1);
}

// The limiter has a block of 5000 ms configured, yet only a lack of local tokens starts it.
// Nothing was taken from the store, so no release follows either.
TEST_F(Admission, AStorageThatRefusesRefusesWithoutTouchingTheBucket) {
  rl.createLimiter("k", 2, 1000, false, 5000, 0, "shared");
  f.storage->acquireAnswer = Answer::kFalse;
  EXPECT_FALSE(rl.tryRequest("k", ""));
  EXPECT_EQ(rl.getTokens("k"), 2);
  EXPECT_EQ(rl.findEntry("k")->blockedUntilMs, 0);  // no block from a shared refusal
  EXPECT_EQ(f.storage->calls, (std::vector<Call>{{"tryAcquire", "shared", 2}}));
  EXPECT_EQ(countsOf(rl), (Counts{1, 0, 1, 0}));
}

TEST_F(Admission, AStorageThatFailsLeavesTheDecisionToTheLocalBucketAndGetsNothingBack) {
  rl.createLimiter("k", 1, 1000, false, 0, 0, "shared");
  f.storage->acquireAnswer = Answer::kThrow;
  EXPECT_TRUE(rl.tryRequest("k", ""));
  EXPECT_FALSE(rl.tryRequest("k", ""));
  // The store took nothing, so nothing is given back: a release would add a
  // token it never gave.
  EXPECT_EQ(f.storage->calls, (std::vector<Call>{{"tryAcquire", "shared", 1}, {"tryAcquire", "shared", 1}}));
}

// The first lost answer brings no release, because the request was admitted and any token the
// store took was spent on it. Only the second, refused by the empty local bucket, owes one back.
TEST_F(Admission, AStorageWhoseAnswerWasLostGetsItsTokenBackOnALocalRefusal) {
  rl.createLimiter("k", 1, 1000, false, 0, 0, "shared");
  f.storage->acquireAnswer = Answer::kLost;
  EXPECT_TRUE(rl.tryRequest("k", ""));
  EXPECT_FALSE(rl.tryRequest("k", ""));
  // Timed out, the store may hold the token: it goes back.
  EXPECT_EQ(f.storage->calls, (std::vector<Call>{{"tryAcquire", "shared", 1},
                                                 {"tryAcquire", "shared", 1},
                                                 {"release", "shared", 1}}));
  EXPECT_EQ(countsOf(rl), (Counts{2, 1, 1, 0}));
}

TEST_F(Admission, ALocalRefusalGivesTheSharedTokenBackAndBlocks) {
  rl.createLimiter("k", 1, 1000, false, 300, 0, "shared");
  // The release is made to throw; the limiter has to swallow that and still refuse, count and
  // block.
  f.storage->throwOnWrite = true;  // and the give-back failing changes nothing
  EXPECT_TRUE(rl.tryRequest("k", ""));
  EXPECT_FALSE(rl.tryRequest("k", ""));
  EXPECT_EQ(f.storage->calls.back(), (Call{"release", "shared", 1}));
  EXPECT_EQ(rl.findEntry("k")->blockedUntilMs, f.clock.nowMs() + 300);
  EXPECT_EQ(countsOf(rl), (Counts{2, 1, 1, 0}));
}

// A penalty of 5 lowers the ceiling from 10 to 5, and the refill applies it. The shared count is
// set to 5 before a token is asked for; in the other order the reset would overwrite the count and
// undo the token just taken.
TEST_F(Admission, TheSharedCountIsAskedWithTheCeilingJustRefilled) {
  rl.createLimiter("k", 10, 1000, false, 0, 10, "shared");
  rl.addPenalty("k", 5);
  f.clock.advance(1000);
  EXPECT_TRUE(rl.tryRequest("k", ""));
  EXPECT_EQ(f.storage->calls, (std::vector<Call>{{"reset", "shared", 5}, {"tryAcquire", "shared", 5}}));
}

// Adding the largest int64_t to the current time would overflow, and a wrapped, negative end would
// look like a block long past. The sum is held at the maximum instead.
TEST_F(Admission, AHugeBlockDurationSaturatesInsteadOfWrapping) {
  rl.createLimiter("k", 0, 1000, false, std::numeric_limits<int64_t>::max(), 0, "");
  EXPECT_FALSE(rl.tryRequest("k", ""));
  EXPECT_EQ(rl.findEntry("k")->blockedUntilMs, std::numeric_limits<int64_t>::max());
  f.clock.advance(int64_t(1) << 50);
  EXPECT_FALSE(rl.tryRequest("k", ""));
}


namespace ratewarden {
namespace {

class Cost : public ::testing::Test {
 protected:
  testing::LimiterFixture f;
  RateLimiter& rl = *f.limiter;
};

// A cost is never paid in part: 5 less 3 leaves 2, a second 3 is refused and leaves the 2 in
// place, and a cost of 2 then empties the bucket.
TEST_F(Cost, ARequestTakesItsCostAllOrNothing) {
  rl.createLimiter("k", 5, 1000, false, 0, 0, "");
  EXPECT_TRUE(rl.tryRequest("k", "", 3));
  EXPECT_EQ(rl.getTokens("k"), 2);
  EXPECT_FALSE(rl.tryRequest("k", "", 3));
  EXPECT_EQ(rl.getTokens("k"), 2);
  EXPECT_TRUE(rl.tryRequest("k", "", 2));
  EXPECT_EQ(rl.getTokens("k"), 0);
  EXPECT_FALSE(rl.tryRequest("k", "", 6));  // above the ceiling: never
  EXPECT_EQ(countsOf(rl), (Counts{4, 2, 2, 0}));
}

// A cost of 9 can never fit a ceiling of 5, but it starts the block all the same. The next
// request, costing one, is refused although five tokens are still there.
TEST_F(Cost, ARefusalForLackOfTokensBlocksWhateverTheCost) {
  rl.createLimiter("k", 5, 1000, false, 3000, 0, "");
  EXPECT_FALSE(rl.tryRequest("k", "", 9));
  EXPECT_EQ(rl.findEntry("k")->blockedUntilMs, f.clock.nowMs() + 3000);
  EXPECT_FALSE(rl.tryRequest("k", ""));
}

// The storage's tryAcquire carries no cost and takes one token, so a dearer request on a shared
// key is a caller's error. It is rejected before any counter or storage call.
TEST(CostWithSharedCount, ACostAboveOneThrowsAndCountsNothing) {
  testing::LimiterFixture f{/*withStorage=*/true};
  RateLimiter& rl = *f.limiter;
  rl.createLimiter("shared", 5, 1000, false, 0, 0, "s");
  rl.createLimiter("local", 5, 1000, false, 0, 0, "");
  rl.addToWhitelist("friend");
  EXPECT_THROW(rl.tryRequest("shared", "", 2), std::invalid_argument);
  // The cost is checked even before the lists: "friend" would otherwise be admitted without
  // needing a token.
  EXPECT_THROW(rl.tryRequestWithInfo("shared", "friend", 2), std::invalid_argument);
  EXPECT_TRUE(f.storage->calls.empty());
  EXPECT_EQ(countsOf(rl), (Counts{0, 0, 0, 0}));
  EXPECT_TRUE(rl.tryRequest("shared", "", 1));
  EXPECT_TRUE(rl.tryRequest("local", "", 2));
  // A key without a limiter has no shared name, so a cost of 2 is an ordinary refusal here, not an
  // exception.
  EXPECT_FALSE(rl.tryRequest("missing", "", 2));
}

class WithInfo : public ::testing::Test {
 protected:
  testing::LimiterFixture f;
  RateLimiter& rl = *f.limiter;
  int64_t now() const { return f.clock.nowMs(); }
};

// The info describes the bucket after the cost was paid: 10 less 4 leaves 6, with the reset one
// whole window from now.
TEST_F(WithInfo, AnAdmissionReportsTheStateItLeft) {
  rl.createLimiter("k", 10, 1000, false, 0, 0, "");
  const auto d = rl.tryRequestWithInfo("k", "", 4);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.info.limit, 10);
  EXPECT_EQ(d.info.remaining, 6);
  EXPECT_EQ(d.info.reset, now() + 1000);
  EXPECT_EQ(d.info.retryAfter, 0);
  EXPECT_FALSE(d.info.blocked);
  EXPECT_EQ(rl.getTokens("k"), 6);
}

TEST_F(WithInfo, ARefusalReportsTheWaitForItsCostRoundedUp) {
  // Continuous, one token per 100 ms: 3 tokens short is 300 ms, 1 second.
  rl.createLimiter("c", 10, 1000, true, 0, 0, "");
  ASSERT_TRUE(rl.tryRequest("c", "", 10));
  auto d = rl.tryRequestWithInfo("c", "", 3);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.info.retryAfter, 1);
  // At 299 ms two whole tokens are due and 99 ms are left over. The refused attempt must keep that
  // remainder, or the third token would not arrive 1 ms later.
  f.clock.advance(299);
  EXPECT_FALSE(rl.tryRequest("c", "", 3));
  f.clock.advance(1);
  EXPECT_TRUE(rl.tryRequest("c", "", 3));

  // Whole windows of 2.5 s: the next window, 2 s after 500 ms, rounds up to 2 s... and 2.5 s to 3.
  rl.createLimiter("w", 2, 2500, false, 0, 0, "");
  ASSERT_TRUE(rl.tryRequest("w", "", 2));
  EXPECT_EQ(rl.tryRequestWithInfo("w", "", 1).info.retryAfter, 3);
  f.clock.advance(500);
  EXPECT_EQ(rl.tryRequestWithInfo("w", "", 1).info.retryAfter, 2);
}

// The wait is the longer of the block and the time until enough tokens are back. For "k" that is
// 10 s of window against 1.5 s of block; for "b", whose bucket is full, only the 4.2 s block
// counts, rounded up to 5.
TEST_F(WithInfo, ABlockIsWaitedOutInFullAndTheTokensToo) {
  rl.createLimiter("k", 1, 10000, false, 1500, 0, "");
  ASSERT_TRUE(rl.tryRequest("k", ""));
  auto d = rl.tryRequestWithInfo("k", "", 1);  // refused, blocked for 1.5 s
  EXPECT_FALSE(d.allowed);
  EXPECT_TRUE(d.info.blocked);
  EXPECT_EQ(d.info.remaining, 0);
  EXPECT_EQ(d.info.retryAfter, 10);  // the block ends first; the window at 10 s
  rl.createLimiter("b", 5, 1000, false, 4200, 0, "");
  EXPECT_FALSE(rl.tryRequest("b", "", 6));
  d = rl.tryRequestWithInfo("b", "", 1);
  EXPECT_EQ(d.info.retryAfter, 5);  // 4.2 s of block left, tokens there
}

// On a refusal, a retryAfter of 0 means that waiting will not help, so callers must read it
// together with `allowed`. The denied and the too costly request both leave the five tokens
// untouched.
TEST_F(WithInfo, NoWaitHelpsAKeyWithoutALimiterAListedIdentifierOrACostAboveTheCeiling) {
  rl.createLimiter("k", 5, 1000, false, 0, 0, "");
  rl.addToBlacklist("foe");
  rl.addToWhitelist("friend");
  const auto none = rl.tryRequestWithInfo("missing", "", 1);
  EXPECT_FALSE(none.allowed);
  EXPECT_EQ(none.info.limit, 0);
  EXPECT_EQ(none.info.remaining, 0);
  EXPECT_EQ(none.info.reset, 0);
  EXPECT_EQ(none.info.retryAfter, 0);
  EXPECT_FALSE(none.info.blocked);
  const auto foe = rl.tryRequestWithInfo("k", "foe", 1);
  EXPECT_FALSE(foe.allowed);
  EXPECT_EQ(foe.info.retryAfter, 0);
  EXPECT_EQ(foe.info.remaining, 5);
  const auto friendly = rl.tryRequestWithInfo("missing", "friend", 1);
  EXPECT_TRUE(friendly.allowed);
  EXPECT_EQ(friendly.info.limit, 0);
  const auto tooMuch = rl.tryRequestWithInfo("k", "", 6);
  EXPECT_FALSE(tooMuch.allowed);
  EXPECT_EQ(tooMuch.info.retryAfter, 0);
  EXPECT_EQ(tooMuch.info.remaining, 5);
}

// The local bucket is full, yet a wait of 0 would tell the caller that no retry helps. The answer
// is the next local window instead, 1000 ms or 1 second.
TEST_F(WithInfo, ASharedRefusalWaitsForTheNextLocalToken) {
  testing::LimiterFixture shared{/*withStorage=*/true};
  shared.limiter->createLimiter("k", 5, 1000, false, 0, 0, "s");
  shared.storage->acquireAnswer = testing::FakeStorage::Answer::kFalse;
  const auto d = shared.limiter->tryRequestWithInfo("k", "", 1);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.info.remaining, 5);
  EXPECT_EQ(d.info.retryAfter, 1);
}

// A penalty must not lift a ceiling of zero up to one. Both refill modes are run over three
// windows, so that a token wrongly added by any refill would be admitted and seen.
TEST(MendedCeiling, ALimiterOfZeroTokensAdmitsNothingWhateverItsPenalties) {
  testing::LimiterFixture f;
  RateLimiter& rl = *f.limiter;
  for (bool sliding : {false, true}) {
    rl.createLimiter("zero", 0, 1000, sliding, 0, 5, "");
    rl.addPenalty("zero", 1);
    EXPECT_EQ(rl.getCurrentLimit("zero"), 0);
    for (int window = 0; window < 3; ++window) {
      f.clock.advance(1000);
      EXPECT_FALSE(rl.tryRequest("zero", "")) << "sliding " << sliding << " window " << window;
    }
    EXPECT_EQ(rl.getRateLimitInfo("zero").limit, 0);
  }
}

}  // namespace
}  // namespace ratewarden

// The rule is one, but each home is checked through it: a home that decided
// on its own would show here.
class EachHome : public ::testing::TestWithParam<const char*> {
 protected:
  // Builds the limiter named by the test parameter. The raw storage pointer is taken before
  // ownership moves into the limiter, and is valid only as long as the limiter lives.
  void SetUp() override {
    auto owned = std::make_unique<testing::FakeStorage>();
    storage = owned.get();
    if (std::string(GetParam()) == "host table") {
      // The process id keeps test processes running side by side out of each other's table. The
      // unlink then clears a segment left by an earlier run under the same id, whose keys and
      // counters would spoil the counts.
      name = "rwtest-admission-" + std::to_string(getpid());
      SharedMemory::unlink(name);
      limiter = std::make_unique<HostLimiter>(HostTable::open(name, 64), std::move(owned), clock);
    } else {
      limiter = std::make_unique<RateLimiter>(1024, std::move(owned), clock);
    }
  }
  void TearDown() override {
    // The limiter goes first, so that the table is no longer in use when its name is removed. The
    // name stays empty for the in-process home, which has nothing to unlink.
    limiter.reset();
    if (!name.empty()) SharedMemory::unlink(name);
  }
  Counts counts() const {
    const Limiter::Stats s = limiter->getStats();
    return {s.totalRequests, s.allowedRequests, s.blockedRequests, s.penalizedRequests};
  }

  // Declared before the limiter, which reads it, so that it is destroyed after it.
  testing::FakeClock clock;
  testing::FakeStorage* storage = nullptr;
  std::unique_ptr<Limiter> limiter;
  std::string name;
};

// Counters are checked after each call, so that two wrong moves cannot cancel out. Four requests
// leave the only token in place, since listed identifiers never reach the bucket.
TEST_P(EachHome, TheDenyListWinsAndEachListMovesItsOwnCounter) {
  limiter->createLimiter("k", 1, 1000, false, 0, 0, "");
  limiter->addToWhitelist("friend");
  limiter->addToWhitelist("both");
  limiter->addToBlacklist("both");
  limiter->addToBlacklist("foe");
  EXPECT_FALSE(limiter->tryRequest("k", "both"));
  EXPECT_EQ(counts(), (Counts{1, 0, 1, 0}));
  EXPECT_TRUE(limiter->tryRequest("k", "friend"));
  EXPECT_EQ(counts(), (Counts{2, 1, 1, 0}));
  EXPECT_FALSE(limiter->tryRequest("k", "foe", 1));
  EXPECT_EQ(counts(), (Counts{3, 1, 2, 0}));
  const Limiter::Decision d = limiter->tryRequestWithInfo("k", "both", 1);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.info.retryAfter, 0);  // no wait lets a denied identifier in
  EXPECT_EQ(limiter->getTokens("k"), 1);
  EXPECT_TRUE(storage->calls.empty());
}

TEST_P(EachHome, EveryOutcomeMovesItsCounters) {
  limiter->createLimiter("k", 1, 1000, false, 0, 4, "");
  limiter->createLimiter("shared", 5, 1000, false, 0, 0, "dk");
  EXPECT_TRUE(limiter->tryRequest("k", ""));
  EXPECT_FALSE(limiter->tryRequest("k", ""));
  EXPECT_FALSE(limiter->tryRequest("missing", ""));
  EXPECT_EQ(counts(), (Counts{3, 1, 2, 0}));
  // A penalty of 1 on a limit of 1 would leave a ceiling of 0, yet the request after the refill is
  // admitted: a positive limit keeps at least one token. That admission also moves the penalized
  // counter.
  limiter->addPenalty("k", 1);
  clock.advance(1000);
  EXPECT_TRUE(limiter->tryRequest("k", ""));
  EXPECT_EQ(counts(), (Counts{4, 2, 2, 1}));
  storage->acquireAnswer = testing::FakeStorage::Answer::kFalse;
  EXPECT_FALSE(limiter->tryRequest("shared", ""));
  EXPECT_EQ(limiter->getTokens("shared"), 5);
  EXPECT_EQ(counts(), (Counts{5, 2, 3, 1}));
  limiter->resetStats();
  EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
}

// The new ceiling is reported at once, but the ten tokens stay until the window ends. The refill
// then sets the bucket to 5, and the request takes one, leaving 4.
TEST_P(EachHome, APenaltyLowersTheCeilingAtTheNextRefill) {
  limiter->createLimiter("k", 10, 1000, false, 0, 10, "");
  limiter->addPenalty("k", 5);
  EXPECT_EQ(limiter->getCurrentLimit("k"), 5);
  EXPECT_EQ(limiter->getTokens("k"), 10);  // until the next refill
  clock.advance(1000);
  EXPECT_TRUE(limiter->tryRequest("k", ""));
  EXPECT_EQ(limiter->getTokens("k"), 4);
  EXPECT_EQ(limiter->getRateLimitInfo("k").limit, 5);
}

// Rounding 1499 ms down would say 1 second and bring the caller back 499 ms too soon.
TEST_P(EachHome, RetryAfterIsNeverEarly) {
  limiter->createLimiter("k", 1, 1500, false, 0, 0, "");
  EXPECT_TRUE(limiter->tryRequest("k", ""));
  clock.advance(1);
  const Limiter::Decision d = limiter->tryRequestWithInfo("k", "", 1);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.info.retryAfter, 2);  // 1499 ms, rounded up
}

// SetUp compares with "host table" exactly and takes any other text as the in-process limiter, so
// a misspelt name would silently run the same home twice.
INSTANTIATE_TEST_SUITE_P(Homes, EachHome, ::testing::Values("slot table", "host table"));
// With FleetLeases as its storage, a shared key spends tokens leased from the store. The first
// request is refused for want of a lease although the limit is 3 and nothing was used.
TEST(HeldBudget, AFleetKeyReportsTheStoresBudgetAndTheLeaseNotItsLocalBucket) {
  testing::FakeClock clock(0);
  auto owned = std::make_unique<FleetLeases>();
  FleetLeases* leases = owned.get();
  RateLimiter limiter(1024, std::move(owned), clock);
  limiter.createLimiter("api", 3, 1000, false, 0, 0, "fleet");
  Limiter::RateLimitInfo info = limiter.getRateLimitInfo("api");
  EXPECT_EQ(info.limit, 3);
  EXPECT_EQ(info.remaining, 3);  // the store has said nothing yet
  EXPECT_EQ(info.reset, 1000);
  Limiter::Decision d = limiter.tryRequestWithInfo("api", "", 1);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.info.retryAfter, 1);  // a lease on its way: a second
  EXPECT_EQ(limiter.getTokens("api"), 0);

  // Taking the refill requests and then granting plays the store's side of the exchange by hand,
  // at time 0.
  leases->takeRefillRequests(0);
  FleetLeases::Grant g;
  g.tokens = 10;
  g.expiresAtMs = 900;
  g.storeRemaining = 20;
  g.storeResetAtMs = 800;
  leases->grant("fleet", g, 0);
  clock.set(5);
  d = limiter.tryRequestWithInfo("api", "", 1);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.info.limit, 3);
  EXPECT_EQ(d.info.remaining, 29);  // the store's 20 and the 9 left on hand
  EXPECT_EQ(d.info.reset, 800);
  EXPECT_EQ(d.info.retryAfter, 0);
  EXPECT_EQ(limiter.getTokens("api"), 9);
  // A lease ends at exactly its expiry time: the 9 tokens on hand are lost, and the remaining
  // budget drops from 29 to the store's 20. With the reset at 800 already past, one window is
  // added to the clock: 900 + 1000.
  clock.set(900);
  EXPECT_EQ(limiter.getTokens("api"), 0);  // the lease expired
  EXPECT_EQ(limiter.getRateLimitInfo("api").remaining, 20);
  EXPECT_EQ(limiter.getRateLimitInfo("api").reset, 1900);  // the store's reset has passed

  leases->takeRefillRequests(900);
  FleetLeases::Grant empty;
  empty.expiresAtMs = 2000;
  // An absolute time, not a delay: 3400 less the clock's 900 gives the 2500 ms behind the answer
  // below.
  empty.retryAtMs = 3400;
  empty.storeRemaining = 0;
  leases->grant("fleet", empty, 900);
  d = limiter.tryRequestWithInfo("api", "", 1);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.info.retryAfter, 3);  // 2500 ms until the store's next token, rounded up
}

}  // namespace
}  // namespace ratewarden
