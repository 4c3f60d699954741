// Policies on a host table, on a set clock: two handles of one table stand
// for two processes (each maps the object, with limiters, counters and
// policies of its own).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/host_policy.h"
#include "core/shared_memory.h"
#include "test_support.h"

namespace ratewarden {
namespace {

using testing::FakeClock;

PolicySettings terms(int64_t maxTokens, int64_t refillTimeMs) {
  PolicySettings s;
  s.bucket.maxTokens = maxTokens;
  s.bucket.refillTimeMs = refillTimeMs;
  return s;
}

std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// One process's view of the table: its limiter and its policies.
struct Process {
  Process(const std::string& name, uint64_t capacity, const Clock& clock)
      : limiter(HostTable::open(name, capacity), nullptr, clock), policies(limiter) {}
  HostLimiter limiter;
  HostPolicies policies;
};

class HostPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { name_ = "rwtest-policy-" + std::to_string(getpid()) + "-" + std::to_string(++counter_); }
  void TearDown() override { SharedMemory::unlink(name_); }

  std::unique_ptr<Process> open(uint64_t capacity = 64) { return std::make_unique<Process>(name_, capacity, clock_); }
  static void expectSound(const HostTable& table) {
    const auto problems = table.verify();
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
  }

  FakeClock clock_;
  std::string name_;
  static inline int counter_ = 0;
};

TEST_F(HostPolicyTest, EveryProcessDeclaringTheNameSharesItsKeysAndOtherSettingsAreRefused) {
  auto a = open();
  auto b = open();
  const uint32_t pa = a->policies.define("api", terms(3, 1000));
  const uint32_t pb = b->policies.define("api", terms(3, 1000));
  EXPECT_EQ(pa, pb);
  EXPECT_NE(messageOf([&] { b->policies.define("api", terms(4, 1000)); }).find("defined already with other settings"),
            std::string::npos);
  PolicySettings bigger = terms(3, 1000);
  bigger.maxKeys = 10;
  EXPECT_NE(messageOf([&] { b->policies.define("api", bigger); }), "(no exception)");

  const std::string k = Policies::keyFor(pa, "user:1");
  EXPECT_TRUE(a->policies.tryRequest(k, "", 1));  // made by a, on first use
  EXPECT_TRUE(b->policies.tryRequest(k, "", 1));  // the same bucket in b
  EXPECT_EQ(a->policies.getTokens(k), 1);
  EXPECT_EQ(a->policies.size(pa), 1u);
  EXPECT_EQ(b->policies.size(pb), 1u);
  EXPECT_TRUE(b->policies.tryRequest(Policies::keyFor(pb, "user:2"), "", 1));
  EXPECT_EQ(a->policies.size(pa), 2u);
  expectSound(a->limiter.table());
}

TEST_F(HostPolicyTest, QueriesNeverMakeAKeyAndAnswerForOneNotHeldAsForAFreshKey) {
  auto a = open();
  const uint32_t p = a->policies.define("api", terms(5, 1000));
  const std::string k = Policies::keyFor(p, "nobody");
  EXPECT_EQ(a->policies.getTokens(k), 5);
  const Limiter::RateLimitInfo info = a->policies.getRateLimitInfo(k);
  EXPECT_EQ(info.limit, 5);
  EXPECT_EQ(info.remaining, 5);
  EXPECT_FALSE(info.blocked);
  a->policies.removePenalty(k, 3);
  EXPECT_FALSE(a->policies.refund(k, 1));  // full already
  EXPECT_FALSE(a->policies.forget(k));
  EXPECT_EQ(a->policies.size(p), 0u);
}

TEST_F(HostPolicyTest, RefundGivesBackNeverAboveTheCeilingAndForgetDrops) {
  auto a = open();
  auto b = open();
  const uint32_t p = a->policies.define("api", terms(3, 60000));
  b->policies.define("api", terms(3, 60000));
  const std::string k = Policies::keyFor(p, "k");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a->policies.tryRequest(k, "", 1));
  EXPECT_FALSE(a->policies.tryRequest(k, "", 1));
  EXPECT_TRUE(b->policies.refund(k, 2));  // another process's refund
  EXPECT_EQ(a->policies.getTokens(k), 2);
  EXPECT_TRUE(b->policies.refund(k, 5));
  EXPECT_EQ(a->policies.getTokens(k), 3);
  EXPECT_TRUE(b->policies.forget(k));
  EXPECT_FALSE(a->policies.forget(k));
  EXPECT_EQ(a->policies.size(p), 0u);
  expectSound(a->limiter.table());
}

TEST_F(HostPolicyTest, KeysOfAnyBytesAndLengthAreKeysOfTheirOwn) {
  auto a = open(1024);
  auto b = open(1024);
  const uint32_t p = a->policies.define("api", terms(2, 60000));
  b->policies.define("api", terms(2, 60000));
  // Long keys, from both sides of the bound (the table holds 96 bytes, the
  // prefix takes 3), and keys that differ only past it or in one byte.
  std::vector<std::string> keys;
  for (size_t n : {1, 24, 92, 93, 94, 95, 200, 5000}) {
    keys.push_back(std::string(n, 'x'));
    std::string other(n, 'x');
    other[n - 1] = '\xff';
    keys.push_back(other);
    std::string nul(n, '\0');
    keys.push_back(nul);
  }
  keys.push_back(std::string(3000, 'x') + "a");
  keys.push_back(std::string(3000, 'x') + "b");
  for (const std::string& key : keys) EXPECT_TRUE(a->policies.tryRequest(Policies::keyFor(p, key), "", 1)) << key.size();
  EXPECT_EQ(a->policies.size(p), keys.size());
  for (const std::string& key : keys) EXPECT_EQ(b->policies.getTokens(Policies::keyFor(p, key)), 1) << key.size();
  // A second policy's same keys are other keys.
  const uint32_t q = a->policies.define("other", terms(2, 60000));
  for (const std::string& key : keys) EXPECT_EQ(a->policies.getTokens(Policies::keyFor(q, key)), 2);
  // A created limiter cannot take the form of a policy key.
  EXPECT_NE(messageOf([&] { a->limiter.createLimiter(Policies::keyFor(p, "k"), 1, 1, false, 0, 0, ""); })
                .find("cannot begin with the byte 0xFF"),
            std::string::npos);
  expectSound(a->limiter.table());
}

TEST_F(HostPolicyTest, AfterAQuietWindowAny20000DecisionsLeaveAtMostOnePercentOfASpray) {
  auto a = open(20000);
  auto b = open(20000);
  const uint32_t spray = a->policies.define("spray", terms(2, 100));
  const uint32_t busy = b->policies.define("busy", terms(1000000, 60000));
  a->policies.define("busy", terms(1000000, 60000));
  b->policies.define("spray", terms(2, 100));
  for (int i = 0; i < 10000; ++i) a->policies.tryRequest(Policies::keyFor(spray, "k" + std::to_string(i)), "", 1);
  ASSERT_EQ(a->policies.size(spray), 10000u);
  // Not at rest yet: the walk leaves them.
  for (int i = 0; i < 20000; ++i) b->policies.tryRequest(Policies::keyFor(busy, "one"), "", 1);
  EXPECT_EQ(a->policies.size(spray), 10000u);
  clock_.advance(100);
  // Half of the calls from each process.
  for (int i = 0; i < 10000; ++i) {
    a->policies.tryRequest(Policies::keyFor(busy, "one"), "", 1);
    b->policies.tryRequest(Policies::keyFor(busy, "one"), "", 1);
  }
  EXPECT_LE(a->policies.size(spray), 100u);
  EXPECT_EQ(a->policies.size(busy), 1u);
  // Dropped keys answer as fresh ones.
  EXPECT_EQ(b->policies.getTokens(Policies::keyFor(spray, "k7")), 2);
  expectSound(a->limiter.table());
}

TEST_F(HostPolicyTest, UntilSomeKeyCanBeAtRestDecisionsWalkNothing) {
  auto a = open(4096);
  const uint32_t p = a->policies.define("slow", terms(5, 60000));
  a->policies.tryRequest(Policies::keyFor(p, "k"), "", 1);
  uint64_t first = 0;
  // The pass that the first key opened runs once over the table...
  for (int i = 0; i < 20000; ++i) a->policies.tryRequest(Policies::keyFor(p, "k"), "", 1);
  // ...and then no slot is claimed until the key can be at rest.
  HostTable& table = const_cast<HostTable&>(a->limiter.table());
  EXPECT_EQ(table.claimWalk(clock_.nowMs(), 1, &first), 0u);
  clock_.advance(60000);
  EXPECT_EQ(table.claimWalk(clock_.nowMs(), 1, &first), 1u);
}

TEST_F(HostPolicyTest, ADropRacingADecisionNeverLosesNorInventsATokenSoTheKeyStaysOrComesBackFresh) {
  auto a = open();
  auto b = open();
  const uint32_t p = a->policies.define("api", terms(3, 1000));
  b->policies.define("api", terms(3, 1000));
  const std::string k = Policies::keyFor(p, "k");
  ASSERT_TRUE(a->policies.tryRequest(k, "", 1));
  clock_.advance(1000);  // full again: at rest
  HostTable& table = const_cast<HostTable&>(a->limiter.table());
  HostTable::Ref ref;
  HostTable::KeyState seen;
  ASSERT_TRUE(table.find(k, &ref));
  ASSERT_TRUE(table.keyState(ref, &seen));

  // b decides after the walk read the key, before it retires it: the
  // retirement fails and the key keeps b's take.
  EXPECT_TRUE(b->policies.tryRequest(k, "", 1));
  bool retired = true;
  table.underLock(false, [&] { retired = table.retireLocked(ref, &seen); });
  EXPECT_FALSE(retired);
  EXPECT_EQ(a->policies.getTokens(k), 2);

  // Any other word moved (points, block) keeps it too.
  b->limiter.addPenalty(k, 0);
  ASSERT_TRUE(table.keyState(ref, &seen));
  ASSERT_TRUE(table.addPenaltyPointsAt(ref, 0, clock_.nowMs() + 1));  // only the time of the last penalty
  table.underLock(false, [&] { retired = table.retireLocked(ref, &seen); });
  EXPECT_FALSE(retired);

  // Retired first: a decision that found the key before sees it gone, and
  // the next one makes it afresh, full.
  clock_.advance(1000);
  ASSERT_TRUE(table.keyState(ref, &seen));
  table.underLock(false, [&] { retired = table.retireLocked(ref, &seen); });
  EXPECT_TRUE(retired);
  int64_t points = 0;
  token_bucket::Settings s;
  s.maxTokens = 3;
  s.refillTimeMs = 1000;
  EXPECT_EQ(table.refillAndTake(ref, s, clock_.nowMs(), 1, &points), HostTable::Take::kGone);
  EXPECT_FALSE(table.addPenaltyPointsAt(ref, 1, clock_.nowMs()));
  EXPECT_EQ(table.tokens(ref), -1);
  EXPECT_EQ(b->policies.size(p), 0u);
  EXPECT_TRUE(b->policies.tryRequest(k, "", 1));
  EXPECT_EQ(a->policies.getTokens(k), 2);
  expectSound(table);
}

TEST_F(HostPolicyTest, ANewKeyPastMaxKeysEvictsAtRestFirstThenTheIdlestInGoodStandingAndHeldOnlyLast) {
  auto a = open(64);
  auto b = open(64);
  PolicySettings s = terms(2, 10000);
  s.maxKeys = 3;
  s.bucket.maxPenalty = 10;
  const uint32_t p = a->policies.define("api", s);
  b->policies.define("api", s);
  auto key = [&](const char* k) { return Policies::keyFor(p, k); };

  // Idle order by last use (seconds): old, then mid; held is penalised.
  a->policies.tryRequest(key("old"), "", 1);
  clock_.advance(2000);
  b->policies.tryRequest(key("mid"), "", 1);
  a->policies.addPenalty(key("held"), 5);
  clock_.advance(2000);
  b->policies.tryRequest(key("held"), "", 1);
  ASSERT_EQ(a->policies.size(p), 3u);
  b->policies.tryRequest(key("new1"), "", 1);  // evicts "old", the idlest in good standing
  EXPECT_EQ(a->policies.size(p), 3u);
  EXPECT_EQ(a->policies.getTokens(key("old")), 2);  // eviction forgives
  EXPECT_EQ(a->policies.getTokens(key("mid")), 1);
  EXPECT_LT(a->policies.getRateLimitInfo(key("held")).limit, 2);

  // A key at rest goes before any other.
  clock_.advance(10000);
  a->policies.tryRequest(key("mid"), "", 1);
  a->policies.tryRequest(key("held"), "", 1);  // new1 is the one at rest now
  a->policies.tryRequest(key("new2"), "", 1);
  EXPECT_EQ(a->policies.size(p), 3u);
  EXPECT_EQ(a->policies.getTokens(key("mid")), 1);
  EXPECT_EQ(a->policies.getTokens(key("new2")), 1);

  // With every other key held, the held one goes.
  PolicySettings one = terms(2, 10000);
  one.maxKeys = 1;
  one.bucket.maxPenalty = 10;
  const uint32_t q = a->policies.define("single", one);
  a->policies.addPenalty(Policies::keyFor(q, "bad"), 5);
  EXPECT_TRUE(a->policies.tryRequest(Policies::keyFor(q, "good"), "", 1));
  EXPECT_EQ(a->policies.size(q), 1u);
  EXPECT_EQ(a->policies.getRateLimitInfo(Policies::keyFor(q, "bad")).limit, 2);  // forgiven
  expectSound(a->limiter.table());
}

TEST_F(HostPolicyTest, MaxKeysIsBoundedByTheCapacityAndATableOfCreatedLimitersRefusesWithAnError) {
  auto a = open(16);
  const uint32_t p = a->policies.define("api", terms(2, 60000));
  EXPECT_EQ(a->policies.maxKeys(p), 16u);
  // Policy keys fill it; new ones keep coming in, taking other keys' places.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(a->policies.tryRequest(Policies::keyFor(p, std::to_string(i)), "", 1));
  EXPECT_EQ(a->policies.size(p), 16u);
  // A full table: a new key of another policy takes the place of one of
  // these. Created limiters are never evicted: once they fill the table,
  // no room can be made.
  auto b = open(16);
  const uint32_t q = b->policies.define("other", terms(2, 60000));
  for (int i = 0; i < 40; ++i) a->policies.forget(Policies::keyFor(p, std::to_string(i)));
  for (int i = 0; i < 8; ++i) a->limiter.createLimiter("limiter:" + std::to_string(i), 1, 1000, false, 0, 0, "");
  for (int i = 0; i < 8; ++i) a->policies.tryRequest(Policies::keyFor(p, std::to_string(i)), "", 1);
  EXPECT_TRUE(b->policies.tryRequest(Policies::keyFor(q, "in"), "", 1));
  EXPECT_EQ(a->policies.size(p), 7u);
  EXPECT_EQ(b->policies.size(q), 1u);
  for (int i = 0; i < 8; ++i) a->policies.forget(Policies::keyFor(p, std::to_string(i)));
  b->policies.forget(Policies::keyFor(q, "in"));
  for (int i = 8; i < 16; ++i) a->limiter.createLimiter("limiter:" + std::to_string(i), 1, 1000, false, 0, 0, "");
  const std::string message = messageOf([&] { b->policies.tryRequest(Policies::keyFor(q, "new"), "", 1); });
  EXPECT_NE(message.find("no policy key can make room"), std::string::npos) << message;
  EXPECT_NE(message.find(name_), std::string::npos) << message;
  EXPECT_EQ(a->limiter.getTokens("limiter:0"), 1);
  expectSound(a->limiter.table());
}

TEST_F(HostPolicyTest, PenaltyPointsDecayAllAtOnceAfterPenaltyDecayMsWithoutANewOne) {
  auto a = open();
  auto b = open();
  PolicySettings s = terms(10, 1000);
  s.bucket.maxPenalty = 10;
  s.penaltyDecayMs = 5000;
  const uint32_t p = a->policies.define("login", s);
  b->policies.define("login", s);
  const std::string k = Policies::keyFor(p, "mallory");
  a->policies.addPenalty(k, 5);  // made, full, with the points
  EXPECT_EQ(b->policies.getRateLimitInfo(k).limit, 5);
  clock_.advance(4000);
  b->policies.addPenalty(k, 1);  // a new penalty: the decay starts again
  clock_.advance(4000);
  EXPECT_LT(a->policies.getRateLimitInfo(k).limit, 10);
  clock_.advance(1000);
  EXPECT_EQ(a->policies.getRateLimitInfo(k).limit, 10);
  EXPECT_EQ(b->policies.getTokens(k), 10);

  // The walk decays them too, and then drops the key at rest.
  const std::string other = Policies::keyFor(p, "eve");
  b->policies.addPenalty(other, 3);
  clock_.advance(5000);
  b->policies.sweepAll(clock_.nowMs(), p);
  EXPECT_EQ(a->policies.getRateLimitInfo(other).limit, 10);
  EXPECT_EQ(a->policies.size(p), 0u);

  // Without penaltyDecayMs, points never decay.
  PolicySettings never = s;
  never.penaltyDecayMs = 0;
  const uint32_t q = a->policies.define("sticky", never);
  a->policies.addPenalty(Policies::keyFor(q, "k"), 5);
  clock_.advance(1000000);
  a->policies.sweepAll(clock_.nowMs(), q);
  EXPECT_EQ(a->policies.getRateLimitInfo(Policies::keyFor(q, "k")).limit, 5);
  EXPECT_EQ(a->policies.size(q), 1u);
}

TEST_F(HostPolicyTest, AHolderThatDiesMidDropLeavesTheKeyWholeAndTheCountRight) {
  auto a = open();
  const uint32_t p = a->policies.define("api", terms(3, 1000));
  const std::string k = Policies::keyFor(p, "k");
  ASSERT_TRUE(a->policies.tryRequest(k, "", 1));
  HostTable::Ref ref;
  ASSERT_TRUE(a->limiter.table().find(k, &ref));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Takes the lock, moves the bucket word to generation 0 as a drop's
    // first step does, miscounts the policy's keys, and dies.
    auto m = SharedMemory::openExisting(name_);
    auto* base = static_cast<char*>(m->data());
    auto* header = reinterpret_cast<HostTableHeader*>(base);
    if (pthread_mutex_lock(&header->lock) != 0) _exit(1);
    auto* slots = reinterpret_cast<HostSlot*>(base + HostTable::kHeaderBytes +
                                              HostTable::kSettingsRecords * HostTable::kSettingsBytes);
    slots[ref.slot].stamp &= (uint64_t(1) << 48) - 1;
    auto* records = reinterpret_cast<HostPolicyRecord*>(reinterpret_cast<char*>(slots) +
                                                        header->slotCount * (HostTable::kSlotBytes + HostTable::kExtrasBytes));
    records[p].keyCount = 99;
    m.release();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(a->policies.size(p), 99u);
  EXPECT_TRUE(a->policies.tryRequest(Policies::keyFor(p, "other"), "", 1));  // takes the lock: recovery
  EXPECT_EQ(a->policies.size(p), 2u);
  EXPECT_EQ(a->policies.getTokens(k), 2);
  EXPECT_TRUE(a->policies.tryRequest(k, "", 1));
  EXPECT_EQ(a->policies.getTokens(k), 1);
  expectSound(a->limiter.table());
}

TEST_F(HostPolicyTest, RefusalRulesCountAndHoldAKeyForEveryProcess) {
  auto a = open();
  auto b = open();
  PolicySettings s = terms(1, 1000);
  s.onRefusal = token_bucket::OnRefusal::kRenew;
  const uint32_t p = a->policies.define("login", s);
  b->policies.define("login", s);
  PolicySettings other = s;
  other.onRefusal = token_bucket::OnRefusal::kBackoff;
  EXPECT_THROW(b->policies.define("login", other), policy_rules::DefinedOtherwise);
  const std::string k = Policies::keyFor(p, "ip");
  const int64_t start = clock_.nowMs();
  ASSERT_TRUE(a->policies.tryRequest(k, "", 1));
  clock_.advance(100);
  Limiter::Decision d = b->policies.tryRequestWithInfo(k, "", 1);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.info.refusals, 1);
  EXPECT_EQ(d.info.blockedUntilMs, start + 1100);
  clock_.advance(800);
  EXPECT_FALSE(a->policies.tryRequest(k, "", 1));  // renews, while blocked, from the other process
  d = b->policies.tryRequestWithInfo(k, "", 1);
  EXPECT_EQ(d.info.refusals, 3);
  EXPECT_EQ(d.info.blockedUntilMs, start + 1900);
  EXPECT_EQ(a->policies.getRateLimitInfo(k).refusals, 3);
  clock_.set(start + 1900);  // a whole window with no request
  d = a->policies.tryRequestWithInfo(k, "", 1);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.info.refusals, 0);
  EXPECT_EQ(d.info.blockedUntilMs, 0);
  expectSound(a->limiter.table());
}

}  // namespace
}  // namespace ratewarden
