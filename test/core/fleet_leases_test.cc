// Fleet leases on their own and under the limiter: what a spend does with the
// lease on hand, when a refill is asked for, what a grant keeps, and what goes
// back to the store. Times are set by hand.
#include "core/fleet_leases.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/rate_limiter.h"
#include "test_support.h"

namespace ratewarden {
namespace {

using Spend = DistributedStorage::Spend;
const DistributedStorage::BucketSettings kWindow{100, 1000, false};
const DistributedStorage::BucketSettings kContinuous{100, 1000, true};

FleetLeases::Grant grantOf(int64_t tokens, int64_t expiresAtMs, std::string window = "w1",
                           int64_t lowWater = 0) {
  FleetLeases::Grant g;
  g.tokens = tokens;
  g.expiresAtMs = expiresAtMs;
  g.lowWater = lowWater;
  g.window = std::move(window);
  g.storeRemaining = 50;
  return g;
}

TEST(FleetLeases, FirstSpendWaitsAndQueuesOneRefillWithOneWake) {
  FleetLeases leases;
  EXPECT_EQ(leases.spend("k", kWindow, 0, 1), Spend::kWaiting);
  EXPECT_EQ(leases.spend("k", kWindow, 1, 1), Spend::kWaiting);
  EXPECT_TRUE(leases.takeWake());
  EXPECT_FALSE(leases.takeWake());
  auto requests = leases.takeRefillRequests(10);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].key, "k");
  EXPECT_EQ(requests[0].attempts, 2);
  EXPECT_EQ(requests[0].elapsedMs, 10);
  EXPECT_EQ(requests[0].settings.maxTokens, 100);
  // Pending: no second request, no second wake.
  EXPECT_EQ(leases.spend("k", kWindow, 11, 1), Spend::kWaiting);
  EXPECT_FALSE(leases.takeWake());
  EXPECT_TRUE(leases.takeRefillRequests(12).empty());
}

TEST(FleetLeases, SpendsTheLeaseAndAsksAgainAtTheLowWaterMark) {
  FleetLeases leases;
  leases.spend("k", kWindow, 0, 1);
  leases.takeRefillRequests(0);
  leases.grant("k", grantOf(5, 1000, "w1", 2), 1);
  EXPECT_EQ(leases.spend("k", kWindow, 2, 1), Spend::kAdmitted);  // 4 left
  EXPECT_EQ(leases.spend("k", kWindow, 3, 1), Spend::kAdmitted);  // 3 left
  EXPECT_FALSE(leases.takeWake());
  EXPECT_EQ(leases.spend("k", kWindow, 4, 1), Spend::kAdmitted);  // 2 left: low water
  EXPECT_TRUE(leases.takeWake());
  EXPECT_EQ(leases.takeRefillRequests(5).at(0).onHand, 2);
  EXPECT_EQ(leases.find("k")->tokens, 2);
}

TEST(FleetLeases, ALeaseEndsWithItsWindow) {
  FleetLeases leases;
  leases.spend("k", kWindow, 0, 1);
  leases.takeRefillRequests(0);
  leases.grant("k", grantOf(10, 1000), 0);
  EXPECT_EQ(leases.spend("k", kWindow, 999, 1), Spend::kAdmitted);
  EXPECT_EQ(leases.spend("k", kWindow, 1000, 1), Spend::kWaiting);
  EXPECT_EQ(leases.find("k")->tokens, 0);
}

TEST(FleetLeases, AnEmptyFleetRefusesUntilItsNextWindowWithoutAskingAgain) {
  FleetLeases leases;
  leases.spend("k", kWindow, 0, 1);
  leases.takeRefillRequests(0);
  FleetLeases::Grant none = grantOf(0, 500);
  none.retryAtMs = 500;
  leases.grant("k", none, 0);
  EXPECT_EQ(leases.spend("k", kWindow, 499, 1), Spend::kExhausted);
  EXPECT_FALSE(leases.takeWake());
  EXPECT_EQ(leases.spend("k", kWindow, 500, 1), Spend::kWaiting);
  EXPECT_TRUE(leases.takeWake());
}

TEST(FleetLeases, AGrantKeepsValidTokensOfTheSameWindowOnly) {
  struct Case {
    const char* name;
    DistributedStorage::BucketSettings settings;
    const char* nextWindow;
    int64_t grantAt;
    int64_t expected;
  };
  const Case cases[] = {
      {"same window", kWindow, "w1", 10, 3 + 7},
      {"next window", kWindow, "w2", 10, 7},
      {"expired lease", kWindow, "w1", 1000, 7},
      {"continuous keeps valid tokens", kContinuous, "s2", 10, 3 + 7},
  };
  for (const Case& c : cases) {
    FleetLeases leases;
    leases.spend("k", c.settings, 0, 1);
    leases.takeRefillRequests(0);
    leases.grant("k", grantOf(4, 1000, "w1"), 0);
    leases.spend("k", c.settings, 1, 1);  // 3 left, above the low-water mark
    EXPECT_TRUE(leases.request("k", 1));
    leases.takeRefillRequests(1);
    leases.grant("k", grantOf(7, 2000, c.nextWindow), c.grantAt);
    EXPECT_EQ(leases.find("k")->tokens, c.expected) << c.name;
  }
}

TEST(FleetLeases, CostTakesThatManyTokensAtOnceOrWaits) {
  FleetLeases leases;
  leases.spend("k", kWindow, 0, 1);
  leases.takeRefillRequests(0);
  leases.grant("k", grantOf(5, 1000), 0);
  EXPECT_EQ(leases.spend("k", kWindow, 1, 4), Spend::kAdmitted);
  EXPECT_EQ(leases.spend("k", kWindow, 2, 3), Spend::kWaiting);
  EXPECT_EQ(leases.find("k")->tokens, 1);
  // The refill is told a lease must hold at least 3.
  EXPECT_EQ(leases.takeRefillRequests(3).at(0).largestCost, 4);
  // More than the ceiling can never be had.
  EXPECT_EQ(leases.spend("k", kWindow, 4, 101), Spend::kExhausted);
}

TEST(FleetLeases, UnspentTokensGoBackOnRetireIdleAndDrain) {
  FleetLeases leases;
  for (const char* key : {"a", "b", "c"}) {
    leases.spend(key, kWindow, 0, 1);
  }
  leases.takeRefillRequests(0);
  leases.grant("a", grantOf(5, 1000, "wa"), 0);
  leases.grant("b", grantOf(6, 1000, "wb"), 0);
  leases.grant("c", grantOf(7, 1000, "wc"), 0);
  leases.takeWake();

  leases.retire("a", 10);
  EXPECT_TRUE(leases.takeWake());
  auto returned = leases.takeReturns();
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].tokens, 5);
  EXPECT_EQ(returned[0].window, "wa");
  EXPECT_EQ(leases.find("a"), nullptr);

  leases.spend("c", kWindow, 500, 1);  // c stays in use
  auto idle = leases.collectIdle(400, 600);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].key, "b");
  EXPECT_EQ(idle[0].tokens, 6);

  auto drained = leases.drain(700);
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].tokens, 6);  // c: 7 less the one spent
  EXPECT_EQ(leases.size(), 0u);
  // Expired tokens are worth nothing to give back.
  leases.spend("d", kWindow, 0, 1);
  leases.takeRefillRequests(0);
  leases.grant("d", grantOf(5, 100), 0);
  EXPECT_TRUE(leases.drain(100).empty());
}

TEST(FleetLeases, ARefillAnsweredAfterRetireIsHeldUntilItGoesBack) {
  FleetLeases leases;
  leases.spend("k", kWindow, 0, 1);
  leases.takeRefillRequests(0);
  leases.retire("k", 1);  // pending: kept until its refill is settled
  leases.grant("k", grantOf(9, 1000), 2);
  EXPECT_EQ(leases.find("k")->tokens, 9);
  auto idle = leases.collectIdle(2, 3);  // unused since the retire: it goes back
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].tokens, 9);
  EXPECT_EQ(leases.find("k"), nullptr);
}

TEST(FleetLeases, LocalAndRefusingGrantsAreCountedNotGivenBack) {
  FleetLeases leases;
  leases.spend("k", kWindow, 0, 1);
  leases.takeRefillRequests(0);
  FleetLeases::Grant local = grantOf(2, 1000, "local");
  local.local = true;
  leases.grant("k", local, 0);
  EXPECT_EQ(leases.spend("k", kWindow, 1, 1), Spend::kAdmitted);
  EXPECT_EQ(leases.storeStats().localDecisions, 1u);
  EXPECT_TRUE(leases.drain(2).empty());  // the store never gave these

  leases.spend("r", kWindow, 0, 1);
  leases.takeRefillRequests(0);
  FleetLeases::Grant refuse = grantOf(0, 1000, "");
  refuse.refusing = true;
  refuse.retryAtMs = 1000;
  leases.grant("r", refuse, 0);
  // Refused for want of the store: counted, and no block (not exhausted).
  EXPECT_EQ(leases.spend("r", kWindow, 1, 1), Spend::kWaiting);
  EXPECT_EQ(leases.storeStats().storeRefusals, 1u);
}

TEST(FleetLeases, TheLimiterLeavesFleetKeysToTheLeaseAndBlocksOnlyAnEmptyFleet) {
  testing::FakeClock clock(0);
  auto owned = std::make_unique<FleetLeases>();
  FleetLeases* leases = owned.get();
  RateLimiter limiter(1024, std::move(owned), clock);
  limiter.createLimiter("api", 3, 1000, false, 5000, 0, "fleet");
  EXPECT_FALSE(limiter.tryRequest("api", ""));  // waiting: no block
  EXPECT_FALSE(limiter.tryRequest("api", ""));
  leases->takeRefillRequests(0);
  leases->grant("fleet", grantOf(10, 1000), 0);
  // Ten admitted although the local bucket holds three: the lease decides.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.tryRequest("api", "")) << i;
  leases->takeRefillRequests(0);
  FleetLeases::Grant none = grantOf(0, 1000);
  none.retryAtMs = 1000;
  leases->grant("fleet", none, 0);
  clock.set(10);
  EXPECT_FALSE(limiter.tryRequest("api", ""));  // the fleet is empty: the block starts
  clock.set(1500);
  EXPECT_FALSE(limiter.tryRequest("api", ""));  // still blocked, even with a new window
  const RateLimiter::Stats stats = limiter.getStats();
  EXPECT_EQ(stats.allowedRequests, 10u);
  EXPECT_EQ(stats.blockedRequests, 4u);
  // Keys without a distributedKey keep their own bucket.
  limiter.createLimiter("local", 1, 1000, false, 0, 0, "");
  EXPECT_TRUE(limiter.tryRequest("local", ""));
  EXPECT_FALSE(limiter.tryRequest("local", ""));
}

}  // namespace
}  // namespace ratewarden
