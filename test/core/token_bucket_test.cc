// The bucket arithmetic on its own: waits that are never early, and the
// ceiling that penalties leave.
#include <gtest/gtest.h>

#include <limits>

#include "core/token_bucket.h"
#include "json_value.h"

namespace ratewarden {
namespace {

namespace tb = token_bucket;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// maxTokens keeps its default, because the functions under test take the ceiling as an argument of
// their own. The table of cases sets it afterwards.
tb::Settings settings(bool sliding, int64_t refillTimeMs) {
  tb::Settings s;
  s.slidingWindow = sliding;
  s.refillTimeMs = refillTimeMs;
  return s;
}

// The tokens a bucket holds when refilled at `at`, after a refill at `now`.
int64_t tokensAt(const tb::Settings& s, int64_t ceiling, tb::Refill now, int64_t at) {
  // The refill starts from the state `now` left behind, not from the raw start, so the wait is
  // judged against what a later request would find.
  return tb::refill(s, ceiling, now.tokens, now.lastRefillMs, at).tokens;
}

// The shared table of cases, which the JavaScript and Lua copies also pass.
TEST(TokenBucket, PassesTheSharedTableOfCases) {
  const testing::Json table = testing::loadCases("token-bucket");
  size_t steps = 0;
  for (const testing::Json& c : table["cases"].items()) {
    if (!testing::runsOn(c, "cpp")) continue;
    SCOPED_TRACE(c["name"].str());
    const testing::Json& set = c["settings"];
    tb::Settings s = settings(set["slidingWindow"].boolean(), set["refillTimeMs"].int64());
    s.maxTokens = set["maxTokens"].int64();
    int64_t tokens = c["start"]["tokens"].int64();
    int64_t last = c["start"]["lastRefillMs"].int64();
    for (const testing::Json& step : c["steps"].items()) {
      const int64_t at = step["at"].int64();
      const int64_t cost = step["cost"].int64();
      SCOPED_TRACE(::testing::Message() << "at " << at << " cost " << cost);
      // Each step refills from the state the step before it left, so one wrong step also shifts
      // the steps after it. There are no penalties here, so the ceiling is maxTokens itself.
      const tb::Refill r = tb::refill(s, s.maxTokens, tokens, last, at);
      tokens = r.tokens;
      last = r.lastRefillMs;
      // A cost of 0 or less marks a step that just refills: it is not admitted and takes nothing.
      // A step without an "allowed" field has its tokens and time checked all the same.
      const bool allowed = cost > 0 && tokens >= cost;
      if (allowed) tokens -= cost;
      if (step.has("allowed")) EXPECT_EQ(allowed, step["allowed"].boolean());
      EXPECT_EQ(tokens, step["tokens"].int64());
      EXPECT_EQ(last, step["lastRefillMs"].int64());
      ++steps;
    }
  }
  // Without this floor, a table that loaded empty, or whose cases were all skipped by runsOn,
  // would pass with nothing checked.
  EXPECT_GT(steps, 20u);
}

TEST(TokenBucket, PassesTheSharedTableOfCeilings) {
  const testing::Json table = testing::loadCases("token-bucket");
  for (const testing::Json& c : table["ceilings"]["cases"].items()) {
    const std::vector<testing::Json>& v = c.items();
    // A row holds maxTokens, the largest penalty, the points and the expected ceiling. The
    // function takes the points before the largest penalty, hence v[2] ahead of v[1].
    EXPECT_EQ(tb::effectiveLimit(v[0].int64(), v[2].int64(), v[1].int64()), v[3].int64())
        << "M " << v[0].int64() << " X " << v[1].int64() << " P " << v[2].int64();
  }
}

TEST(TokenBucket, TheWaitForCostTokensIsExactUnderBothRefillStyles) {
  // Every small case: the wait is the first millisecond at which a refill
  // really gives `cost` tokens, so a client told it is never early.
  for (bool sliding : {false, true}) {
    for (int64_t refillTimeMs : {1, 3, 7, 10, 1000}) {
      for (int64_t ceiling = 1; ceiling <= 6; ++ceiling) {
        for (int64_t tokens = 0; tokens <= ceiling; ++tokens) {
          for (int64_t cost = 1; cost <= ceiling; ++cost) {
            // The ages span just under two refill times. The step is 1 ms for a refill time of 1
            // or 3, and 143 ms for 1000, which gives 14 ages from 0 to 1859.
            for (int64_t age = 0; age < 2 * refillTimeMs; age += 1 + refillTimeMs / 7) {
              const tb::Settings s = settings(sliding, refillTimeMs);
              const int64_t now = 100000;
              // The wait is asked of a bucket already refilled at `now`, so any tokens the age had
              // earned are in r.tokens and the wait covers what is still missing.
              const tb::Refill r = tb::refill(s, ceiling, tokens, now - age, now);
              const int64_t wait = tb::msUntilTokens(s, ceiling, r.tokens, r.lastRefillMs, cost, now);
              SCOPED_TRACE(::testing::Message() << "sliding " << sliding << " R " << refillTimeMs
                                                << " C " << ceiling << " t " << tokens << " cost "
                                                << cost << " age " << age);
              // The two checks pin the wait from both sides: enough tokens at its end, too few one
              // millisecond earlier. A wait of 0 has no earlier moment to try.
              ASSERT_GE(tokensAt(s, ceiling, r, now + wait), cost);
              if (wait > 0) {
                ASSERT_LT(tokensAt(s, ceiling, r, now + wait - 1), cost);
              }
            }
          }
        }
      }
    }
  }
}

TEST(TokenBucket, NoWaitIsEnoughForACostAboveTheCeiling) {
  for (bool sliding : {false, true}) {
    // A refill stops at the ceiling, so a bucket of 5 cannot reach 6 however long it waits, and a
    // bucket of 0 cannot reach 1.
    EXPECT_EQ(tb::msUntilTokens(settings(sliding, 1000), 5, 0, 0, 6, 10), tb::kNever);
    EXPECT_EQ(tb::msUntilTokens(settings(sliding, 1000), 0, 0, 0, 1, 10), tb::kNever);
  }
}

TEST(TokenBucket, TheWaitToBeAdmittedIsTheLaterOfTheBlockAndTheTokens) {
  const tb::Settings window = settings(false, 1000);
  // tokens, last refill, block end, cost, now -> wait
  struct Case {
    int64_t tokens, last, blockedUntil, cost, now, wait;
  } cases[] = {
      {0, 0, 5000, 1, 100, 4900},  // the block ends after the next window
      {0, 0, 300, 1, 100, 900},    // the window ends after the block
      {3, 0, 0, 2, 100, 0},        // tokens there, no block
      {3, 0, 100, 2, 100, 0},      // a block that ends now is over
      {0, 0, 0, 9, 100, tb::kNever},
  };
  for (const Case& c : cases) {
    // In the first case the window ends at 1000 and the block at 5000. From 100 that is 900 and
    // 4900 ms, and the larger one wins. The last case asks 9 tokens of a ceiling of 5.
    EXPECT_EQ(tb::msUntilAdmitted(window, 5, {c.tokens, c.last, c.blockedUntil}, c.cost, c.now), c.wait)
        << c.tokens << " " << c.blockedUntil << " " << c.cost;
  }
}

TEST(TokenBucket, WaitsSaturateAtTheEndOfTheClock) {
  // The window would end far past the largest int64_t. The wait has to stop at kMax - 1 instead of
  // wrapping to a negative number.
  EXPECT_EQ(tb::msUntilTokens(settings(false, kMax), 5, 0, kMax - 10, 1, 0), kMax - 1);
  EXPECT_EQ(tb::msUntilTokens(settings(true, kMax), 1, 0, kMax, 1, -kMax), kMax - 1);  // not kNever
}

TEST(TokenBucket, SecondsAreRoundedUp) {
  // The last pair rules out adding 999 before the division, which would overflow: kMax - 1 leaves
  // a remainder of 806, so its quotient goes up by one.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0}, {-5, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {tb::kNever, tb::kNever}, {kMax - 1, kMax / 1000 + 1}};
  for (auto [ms, s] : cases) EXPECT_EQ(tb::secondsRoundedUp(ms), s) << ms;
}

TEST(TokenBucket, ARenewalWaitsAWindowAndABackoffDoublesItAtEachRefusal) {
  using R = tb::OnRefusal;
  struct Case {
    R rule;
    int64_t refillTimeMs;
    int64_t refusals;
    int64_t wait;
  };
  // A backoff waits refillTimeMs * 2^(refusals - 1): the third refusal gives 4000 and the eleventh
  // 1,024,000. With 1 ms, refusal 63 gives 2^62, while refusal 64 would need 2^63 and saturates
  // one below kNever.
  const Case cases[] = {
      {R::kNone, 1000, 3, 0},           {R::kCount, 1000, 3, 0},
      {R::kRenew, 1000, 1, 1000},       {R::kRenew, 1000, 50, 1000},
      {R::kBackoff, 1000, 1, 1000},     {R::kBackoff, 1000, 2, 2000},
      {R::kBackoff, 1000, 3, 4000},     {R::kBackoff, 1000, 11, 1024000},
      {R::kBackoff, 1000, 0, 0},        {R::kBackoff, 1, 63, int64_t(1) << 62},
      {R::kBackoff, 1, 64, tb::kNever - 1}, {R::kBackoff, 1, kMax, tb::kNever - 1},
      {R::kBackoff, kMax, 2, tb::kNever - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tb::refusalWaitMs(c.rule, c.refillTimeMs, c.refusals), c.wait)
        << int(c.rule) << " " << c.refillTimeMs << " " << c.refusals;
  }
}

TEST(TokenBucket, PenaltiesNeverRaiseTheCeilingAboveMaxTokens) {
  // The ceiling of a limiter of 0 tokens stays 0: it admits nothing, whatever its points.
  for (int64_t points : {int64_t(1), int64_t(5), int64_t(1000), kMax}) EXPECT_EQ(tb::effectiveLimit(0, points, 5), 0) << points;
  for (int64_t m : {1, 2, 9, 10, 11, 1000}) {
    // With a largest penalty of 3, these points lie below, at and far beyond it. kMax is there to
    // show that no overflow lifts the result over m.
    for (int64_t points : {int64_t(0), int64_t(1), int64_t(3), int64_t(10), kMax}) EXPECT_LE(tb::effectiveLimit(m, points, 3), m);
  }
}

}  // namespace
}  // namespace ratewarden
