// The host table: opening and its checks, sharing between mappings, and its
// invariants under many threads, many processes and processes killed at any
// point.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/host_limiter.h"
#include "core/host_table.h"
#include "core/shared_memory.h"
#include "stopped_lock_holder.h"
#include "test_support.h"

namespace ratewarden {
namespace {

using testing::FakeClock;

// Names unique to this run, removed again by the fixture.
class HostTableTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs of this binary apart, and the static counter, shared by all
  // tests in one process, keeps the names within a run apart. Each name is recorded before it is
  // used, so TearDown can unlink its object even when the test stops at a failed assertion.
  std::string newName() {
    static int counter = 0;
    names_.push_back("rwtest-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    return names_.back();
  }
  void TearDown() override {
    for (const auto& n : names_) SharedMemory::unlink(n);
  }

  // The raw object, as another (possibly broken) process would see it.
  static std::unique_ptr<SharedMemory> raw(const std::string& name) {
    // This is a second mapping of the same object, independent of the one a HostTable holds, so
    // writes through it reach the table without passing through its code.
    auto m = SharedMemory::openExisting(name);
    EXPECT_NE(m, nullptr);
    return m;
  }
  // The object is laid out as the header, then kSettingsRecords settings records, then the slots,
  // then one extras record per slot. This helper and extrasOf repeat that arithmetic, so a change
  // of the layout has to be made here too.
  static HostSlot* slotsOf(SharedMemory& m) {
    return reinterpret_cast<HostSlot*>(static_cast<char*>(m.data()) + HostTable::kHeaderBytes +
                                       HostTable::kSettingsRecords * HostTable::kSettingsBytes);
  }
  // The extras begin right after the last slot, so their place depends on the slot count. The
  // caller passes it in, because one test overwrites the count in the header and must still find
  // the extras.
  static HostExtras* extrasOf(SharedMemory& m, uint64_t slotCount) {
    return reinterpret_cast<HostExtras*>(slotsOf(m) + slotCount);
  }
  static HostTableHeader* headerOf(SharedMemory& m) { return static_cast<HostTableHeader*>(m.data()); }

  static void expectSound(const HostTable& table) {
    const auto problems = table.verify();
    // front() is reached only when the expectation fails, which means the list has at least one
    // entry; gtest does not evaluate the streamed message on success.
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
  }

  std::vector<std::string> names_;
};

HostTable::Settings window(int64_t maxTokens, int64_t refillTimeMs, int64_t blockDurationMs = 0) {
  HostTable::Settings s;
  s.maxTokens = maxTokens;
  s.refillTimeMs = refillTimeMs;
  s.blockDurationMs = blockDurationMs;
  return s;
}

// Returns the text of what `f` throws, or a fixed text when it throws nothing. Tests that look for
// part of a message therefore fail when no exception comes, and the comparison of two limiters can
// treat "neither threw" as equal answers.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Runs `body` in `count` child processes, started together once all exist,
// and waits for all of them; each child's exit status must be 0.
void inChildren(int count, const std::function<int(int)>& body) {
  // The pipe is never written to; it only serves as a starting gate. Each child closes its own
  // copy of the write end and blocks in read, which returns 0 once the last write end is closed.
  // The parent keeps its copy open until the loop has forked all children, so none gets ahead.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char c;
      if (read(gate[0], &c, 1) != 0) _exit(2);  // end of file: all started
      // _exit skips the destructors and exit handlers inherited from the parent. A child that
      // returned instead would go on running the test and its TearDown, which unlinks the objects
      // the others still use.
      _exit(body(i));
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  // Closing the parent's write end opens the gate. Without it the children would stay in read and
  // the waits below would never return.
  close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
}

TEST_F(HostTableTest, NamesMustBePlain) {
  // The last entry gives its length explicitly, because a string built from the bare literal would
  // end at the embedded zero and be the harmless name "nul". The one before it is 65 characters
  // long, one more than the longest name accepted at the end of this test.
  const std::string bad[] = {"", "a/b", "/abs", ".hidden", "has space", "t\xc3\xa4st", "x\n",
                             std::string(65, 'n'), std::string("nul\0x", 5)};
  for (const auto& name : bad) {
    EXPECT_THROW(HostTable::open(name, 16), std::invalid_argument) << name;
  }
  const std::string good = newName() + "._-" + std::string(20, 'Z');
  // newName recorded only the shorter name, so the extended one has to be added for TearDown to
  // remove its object.
  names_.push_back(good);
  EXPECT_NO_THROW(HostTable::open(good, 16));
  EXPECT_NO_THROW(SharedMemory::checkName(std::string(64, 'n')));
}

TEST_F(HostTableTest, OpenersOfAnotherLayoutSizeOrCapacityGetAClearError) {
  // `damage` changes an existing, valid object of capacity 16; `capacity` is what the next opener
  // asks for, and `message` is a part of the error it must get. An entry that leaves the object
  // alone tests the request itself.
  struct Case {
    const char* what;
    std::function<void(SharedMemory&, const std::string&)> damage;
    uint64_t capacity;
    const char* message;
  };
  const Case cases[] = {
      {"another capacity", [](SharedMemory&, const std::string&) {}, 32, "holds 16 limiters, but this instance asked for 32"},
      {"another version", [](SharedMemory& m, const std::string&) { headerOf(m)->version = 2; }, 16,
       "has layout version 2, but this ratewarden reads version 3"},
      {"another magic", [](SharedMemory& m, const std::string&) { headerOf(m)->magic = 0x1234; }, 16,
       "is not a ratewarden host table"},
      {"a damaged slot count", [](SharedMemory& m, const std::string&) { headerOf(m)->slotCount = 1u << 20; }, 16,
       "has a damaged header"},
      {"a grown object",
       [](SharedMemory& m, const std::string& name) {
         // Changing the size needs a descriptor, so the object is opened again by its system name.
         // The header still describes the old size, and the 4096 bytes added make the two
         // disagree.
         const int fd = shm_open(SharedMemory::objectName(name).c_str(), O_RDWR, 0);
         ASSERT_EQ(ftruncate(fd, off_t(m.size() + 4096)), 0);
         close(fd);
       },
       16, "bytes, but its header describes"},
      {"a shrunk object",
       [](SharedMemory&, const std::string& name) {
         const int fd = shm_open(SharedMemory::objectName(name).c_str(), O_RDWR, 0);
         // After this, 100 bytes are left. The mapping `m` still spans the old size, so nothing
         // may touch it beyond the new end: an access to a page wholly past the end of the object
         // raises SIGBUS.
         ASSERT_EQ(ftruncate(fd, 100), 0);
         close(fd);
       },
       16, "too small for a ratewarden host table"},
      {"an object others may write",
       [](SharedMemory&, const std::string& name) {
         const int fd = shm_open(SharedMemory::objectName(name).c_str(), O_RDWR, 0);
         ASSERT_EQ(fchmod(fd, 0660), 0);
         close(fd);
       },
       16, "open to other users"},
  };
  for (const auto& c : cases) {
    const std::string name = newName();
    // The returned table is dropped at once. The object outlives its mappings until it is
    // unlinked, so it is still there for raw() and for the second open.
    HostTable::open(name, 16);
    {
      auto m = raw(name);
      c.damage(*m, name);
    }
    const std::string message = messageOf([&] { HostTable::open(name, c.capacity); });
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    // The message must also name the object, so that an operator with several tables can tell
    // which one was refused.
    EXPECT_NE(message.find(name), std::string::npos) << c.what << ": " << message;
  }
}

TEST_F(HostTableTest, ASecondOpenerMayLeaveTheCapacityToTheObject) {
  const std::string name = newName();
  auto first = HostTable::open(name, 100);
  // A capacity of 0 means "whatever the object has", so no mismatch is reported. The object made
  // for 100 limiters has 256 slots, so even when full less than half of its slots are live.
  auto second = HostTable::open(name, 0);
  EXPECT_EQ(second->capacity(), 100u);
  EXPECT_EQ(second->slotCount(), 256u);
}

TEST_F(HostTableTest, TheObjectIsOnlyForItsOwner) {
  const std::string name = newName();
  HostTable::open(name, 16);
  struct stat st;
  const int fd = shm_open(SharedMemory::objectName(name).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  // Only the permission bits are compared: read and write for the owner, nothing for group and
  // others. The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostTableTest, CapacityIsFixedAndAFullTableRefusesNewKeys) {
  auto table = HostTable::open(newName(), 4);
  for (int i = 0; i < 4; ++i) table->create("k" + std::to_string(i), window(1, 1000), "", 0);
  const std::string message = messageOf([&] { table->create("k4", window(1, 1000), "", 0); });
  // The message gives the capacity asked for, 4, and not the number of slots, which is a different
  // figure.
  EXPECT_NE(message.find("is full: it holds 4 limiters"), std::string::npos) << message;
  // A live key still answers, and a removal makes room.
  EXPECT_EQ(table->create("k1", window(1, 1000), "", 0), HostTable::Created::kLive);
  EXPECT_TRUE(table->remove("k2"));
  EXPECT_EQ(table->create("k4", window(1, 1000), "", 0), HostTable::Created::kNew);
  expectSound(*table);
}

TEST_F(HostTableTest, KeysAndDistributedKeysAreBounded) {
  auto table = HostTable::open(newName(), 16);
  const std::string longest(HostTable::kMaxKeyBytes, 'k');
  EXPECT_EQ(table->create(longest, window(1, 1000), std::string(64, 'd'), 0), HostTable::Created::kNew);
  HostTable::Ref ref;
  EXPECT_TRUE(table->find(longest, &ref));
  // A key too long to be stored is simply not found, while creating it throws. Lookups therefore
  // need no length check of their own, but creation reports the mistake.
  EXPECT_FALSE(table->find(longest + "k", &ref));
  EXPECT_THROW(table->create(longest + "k", window(1, 1000), "", 0), std::invalid_argument);
  EXPECT_THROW(table->create("k", window(1, 1000), std::string(65, 'd'), 0), std::invalid_argument);
  // Keys end inline at 24 bytes; longer ones go on in the extras, and keys
  // that differ only there are different keys.
  for (size_t length : {23, 24, 25, 40, 95}) {
    const std::string a(length, 'a');
    // The two keys differ in their last byte only. At length 24 that is the last inline byte, and
    // at length 25 it is the first byte kept in the extras, so a comparison that stopped at the
    // inline part would take b for a.
    const std::string b = a.substr(0, length - 1) + "b";
    table->create(a, window(1, 1000), "", 0);
    EXPECT_TRUE(table->find(a, &ref)) << length;
    EXPECT_FALSE(table->find(b, &ref)) << length;
  }
  expectSound(*table);
}

// Keys are compared a word at a time, the last part word built from
// overlapping loads: at every length, a key that differs from a live one in
// any single byte (zero bytes included) is another key.
TEST_F(HostTableTest, KeysOfEveryLengthDifferingInAnyOneByteAreDifferentKeys) {
  auto table = HostTable::open(newName(), 128);
  for (size_t length = 1; length <= HostTable::kMaxKeyBytes; ++length) {
    std::string key(length, '\0');
    // The bytes run from 0x80 to 0xFE and so are never zero, which makes the zero byte tried below
    // a real change. For length 5 and i = 3 the value is 0x80 + (111 + 5) % 127 = 0xF4. Adding the
    // length gives keys of different lengths different contents.
    for (size_t i = 0; i < length; ++i) key[i] = char(0x80 + (i * 37 + length) % 127);
    table->create(key, window(1, 1000), "", 0);
    HostTable::Ref ref;
    ASSERT_TRUE(table->find(key, &ref)) << length;
    for (size_t at = 0; at < length; ++at) {
      // Two neighbours are tried at each position: one with a zero byte, which could be mistaken
      // for padding, and one with the lowest bit flipped, the smallest change there is.
      for (const char other : {'\0', char(key[at] ^ 1)}) {
        std::string near = key;
        near[at] = other;
        if (near != key) {
          EXPECT_FALSE(table->find(near, &ref)) << "length " << length << ", byte " << at;
        }
      }
    }
    // A proper prefix must not match either, so the length has to be part of the comparison. For
    // length 1 the prefix is the empty key.
    EXPECT_FALSE(table->find(key.substr(0, length - 1), &ref)) << length;
    // Each key is removed before the next length, so at most one key is live and a wrong match can
    // only come from comparing with that key.
    ASSERT_TRUE(table->remove(key));
  }
  expectSound(*table);
}

TEST_F(HostTableTest, LimitersShareSettingsRecordsAndTheirNumberIsBounded) {
  auto table = HostTable::open(newName(), 5000);
  // These hundred limiters have equal settings and so take a single settings record between them.
  for (int i = 0; i < 100; ++i) table->create("same-" + std::to_string(i), window(7, 1000), "", 0);
  // Counting starts at 1 because the record for window(7, 1000) is already in use. The loop adds
  // 4095 distinct settings, from maxTokens 8 to 4102, which fills the 4096 records. With 100 +
  // 4095 = 4195 limiters the capacity of 5000 is not reached, so the refusal below can only be
  // about settings.
  size_t i = 1;
  for (; i < HostTable::kSettingsRecords; ++i) table->create("other-" + std::to_string(i), window(7 + i, 1000), "", 0);
  const std::string message = messageOf([&] { table->create("one-too-many", window(1, 1), "", 0); });
  EXPECT_NE(message.find("no room for more distinct limiter settings (4096)"), std::string::npos) << message;
  // With all records taken, a limiter whose settings already have a record can still be created.
  EXPECT_EQ(table->create("same-again", window(7, 1000), "", 0), HostTable::Created::kNew);
  expectSound(*table);
}

TEST_F(HostTableTest, ALiveKeyWithTheSameSettingsKeepsItsStateAndOtherSettingsThrow) {
  FakeClock clock;
  const std::string name = newName();
  HostLimiter a(HostTable::open(name, 16), nullptr, clock);
  HostLimiter b(HostTable::open(name, 16), nullptr, clock);
  a.createLimiter("k", 3, 1000, false, 0, 0, "");
  EXPECT_TRUE(a.tryRequest("k", ""));
  b.createLimiter("k", 3, 1000, false, 0, 0, "");  // another worker starting up
  // One of three tokens was spent through a, and the second createLimiter did not fill the bucket
  // up again. Otherwise each worker that starts would hand out a fresh allowance.
  EXPECT_EQ(b.getTokens("k"), 2);
  const std::string message = messageOf([&] { b.createLimiter("k", 4, 1000, false, 0, 0, ""); });
  EXPECT_NE(message.find("other settings"), std::string::npos) << message;
  // The distributed key counts as part of the settings: the same numbers with another distributed
  // key are refused as well.
  EXPECT_THROW(b.createLimiter("k", 3, 1000, false, 0, 0, "shared"), std::invalid_argument);
  b.removeLimiter("k");
  b.createLimiter("k", 4, 1000, false, 0, 0, "");
  // The mapping a did not take part in the removal, yet it must see the new limiter with its full
  // 4 tokens and nothing left of the old one.
  EXPECT_EQ(a.getTokens("k"), 4);
}

TEST_F(HostTableTest, BucketsBlocksAndPenaltiesAreSharedBetweenMappings) {
  FakeClock clock;
  const std::string name = newName();
  HostLimiter a(HostTable::open(name, 16), nullptr, clock);
  HostLimiter b(HostTable::open(name, 16), nullptr, clock);
  a.createLimiter("w", 2, 1000, false, 5000, 10, "");
  EXPECT_TRUE(a.tryRequest("w", ""));
  // The limit is 2, and each instance takes one token from the same bucket. Were the buckets
  // separate, the next call through a would be allowed.
  EXPECT_TRUE(b.tryRequest("w", ""));
  EXPECT_FALSE(a.tryRequest("w", ""));  // starts the block
  clock.advance(4999);
  EXPECT_FALSE(b.tryRequest("w", ""));
  EXPECT_TRUE(b.getRateLimitInfo("w").blocked);
  // The block lasts 5000 ms from the refused request: at 4999 ms the other instance still refuses,
  // and at 5000 ms it allows again. The 1000 ms window has long passed by then, so tokens are
  // there.
  clock.advance(1);
  EXPECT_TRUE(b.tryRequest("w", ""));

  a.addPenalty("w", 5);
  // A penalty of 5 on a limit of 2 would go below zero, but the effective limit stops at 1, so a
  // penalized key is slowed down and not shut out.
  EXPECT_EQ(b.getCurrentLimit("w"), 1);
  b.removePenalty("w", 5);
  EXPECT_EQ(a.getCurrentLimit("w"), 2);
  // Statistics are each instance's own.
  EXPECT_EQ(a.getStats().totalRequests, 2u);
  EXPECT_EQ(b.getStats().totalRequests, 3u);
}

TEST_F(HostTableTest, RefillsFollowTheInjectedClock) {
  FakeClock clock;
  HostLimiter host(HostTable::open(newName(), 16), nullptr, clock);
  host.createLimiter("fixed", 3, 1000, false, 0, 0, "");
  host.createLimiter("cont", 10, 1000, true, 0, 0, "");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(host.tryRequest("fixed", ""));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(host.tryRequest("cont", ""));
  EXPECT_FALSE(host.tryRequest("fixed", ""));
  EXPECT_FALSE(host.tryRequest("cont", ""));
  clock.advance(999);
  EXPECT_FALSE(host.tryRequest("fixed", ""));
  // Continuous refill gives whole tokens only: 10 tokens per 1000 ms make 9.99 after 999 ms, which
  // is reported as 9. The fixed window gives nothing until its full 1000 ms are over.
  EXPECT_EQ(host.getRateLimitInfo("cont").remaining, 9);
  clock.advance(1);
  EXPECT_EQ(host.getRateLimitInfo("fixed").remaining, 3);
  // The new window starts at the moment of this refill, so its reset lies one full refill time
  // ahead.
  EXPECT_EQ(host.getRateLimitInfo("fixed").reset, clock.nowMs() + 1000);
  // A clock behind the last refill (another process's reading) adds nothing.
  clock.advance(-500);
  EXPECT_EQ(host.getRateLimitInfo("cont").remaining, 9);
  EXPECT_EQ(host.lastUsedMs("fixed"), 1'000'000);  // the last tryRequest's second, refused or not
  EXPECT_EQ(host.lastUsedMs("none"), -1);
}

// The same random calls, on one fake clock, to a host table and to the
// in-process table: every answer, report, count and storage call agrees.
// Each style of limiter is here: windows and continuous refill, blocks,
// penalties, a shared count, a limiter of no tokens; the clock also stands
// still, steps over window edges and goes back.
TEST_F(HostTableTest, DecidesExactlyAsTheInProcessLimiterDoes) {
  struct Limiter {
    const char* key;
    int64_t maxTokens, refillTimeMs;
    bool continuous;
    int64_t blockDurationMs, maxPenalty;
    const char* distributedKey;
  };
  const Limiter limiters[] = {
      {"window", 5, 1000, false, 0, 0, ""},
      {"window-block", 3, 700, false, 1500, 0, ""},
      {"continuous", 10, 1000, true, 0, 0, ""},
      {"continuous-slow-block", 3, 10000, true, 2000, 0, ""},
      {"window-penalties", 20, 1000, false, 0, 10, ""},
      {"continuous-penalties", 20, 3000, true, 500, 8, ""},
      {"no-tokens", 0, 1000, false, 0, 0, ""},
      {"window-shared", 4, 1000, false, 300, 0, "shared-a"},
      {"continuous-shared", 6, 1000, true, 0, 0, "shared-b"},
  };
  // The values sit on and beside the edges of the windows above, such as 699 and 700 for the 700
  // ms window and 999 to 1001 for the 1000 ms ones. Zero appears three times so that several calls
  // often fall on the same millisecond, and the two negative steps move the clock back.
  const int64_t steps[] = {0, 0, 0, 1, 3, 17, 250, 699, 700, 999, 1000, 1001, 5000, -1, -300};
  // Decisions read the cheap reading, reports the exact one; here they differ.
  class LaggingClock final : public Clock {
   public:
    int64_t nowMs() const override { return now_ - 1; }
    int64_t exactNowMs() const override { return now_; }
    void advance(int64_t ms) { now_ += ms; }

   private:
    int64_t now_ = 1'000'000;
  };
  for (const bool withStorage : {false, true}) {
    SCOPED_TRACE(withStorage ? "with a storage" : "without a storage");
    LaggingClock clock;
    auto ownLocalStore = std::make_unique<testing::FakeStorage>();
    auto ownHostStore = std::make_unique<testing::FakeStorage>();
    // The limiters take ownership of the stores, so plain pointers are kept to read the recorded
    // calls at the end. They stay valid because the limiters live until the end of this round.
    testing::FakeStorage* localStore = ownLocalStore.get();
    testing::FakeStorage* hostStore = ownHostStore.get();
    RateLimiter local(1024, withStorage ? std::move(ownLocalStore) : nullptr, clock);
    HostLimiter host(HostTable::open(newName(), 64), withStorage ? std::move(ownHostStore) : nullptr, clock);
    for (const Limiter& l : limiters) {
      local.createLimiter(l.key, l.maxTokens, l.refillTimeMs, l.continuous, l.blockDurationMs, l.maxPenalty,
                          l.distributedKey);
      host.createLimiter(l.key, l.maxTokens, l.refillTimeMs, l.continuous, l.blockDurationMs, l.maxPenalty,
                         l.distributedKey);
    }
    auto expectSameInfo = [](const RateLimiter::RateLimitInfo& a, const RateLimiter::RateLimitInfo& b) {
      EXPECT_EQ(a.limit, b.limit);
      EXPECT_EQ(a.remaining, b.remaining);
      EXPECT_EQ(a.reset, b.reset);
      EXPECT_EQ(a.blocked, b.blocked);
      EXPECT_EQ(a.retryAfter, b.retryAfter);
    };
    // The seed is fixed, so a failure at a given step comes back on the next run. The draws are
    // made in a fixed order and shared by both limiters.
    std::mt19937 random(11);
    // The loop ends at the first difference. From there on the two states have parted, and later
    // failures would only hide the step that caused it.
    for (int step = 0; step < 20000 && !HasFailure(); ++step) {
      const Limiter& l = limiters[random() % std::size(limiters)];
      SCOPED_TRACE(std::string("step ") + std::to_string(step) + " on " + l.key);
      const unsigned op = random() % 100;
      if (op < 50) {
        EXPECT_EQ(host.tryRequest(l.key, ""), local.tryRequest(l.key, ""));
      } else if (op < 60) {
        // Costs reach 4, more than the 3 tokens or none that some limiters can ever hold, so calls
        // that can never succeed are covered. The messages are compared instead of the answers, so
        // both sides must agree on whether and how they throw.
        const int64_t cost = 1 + random() % 4;
        const std::string a = messageOf([&] { local.tryRequest(l.key, "", cost); });
        const std::string b = messageOf([&] { host.tryRequest(l.key, "", cost); });
        EXPECT_EQ(b, a);
      } else if (op < 72) {
        const int64_t cost = 1 + random() % 3;
        RateLimiter::Decision a, b;
        // messageOf is used only to swallow an exception here. A side that throws leaves its
        // Decision as it was initialized, so a throw on one side alone tends to show as a
        // difference.
        messageOf([&] { a = local.tryRequestWithInfo(l.key, "", cost); });
        messageOf([&] { b = host.tryRequestWithInfo(l.key, "", cost); });
        EXPECT_EQ(b.allowed, a.allowed);
        expectSameInfo(b.info, a.info);
      } else if (op < 78) {
        expectSameInfo(host.getRateLimitInfo(l.key), local.getRateLimitInfo(l.key));
      } else if (op < 84) {
        // The points run from -1 to 5, so zero and negative amounts are tried as well.
        const int64_t points = int64_t(random() % 7) - 1;
        if (op % 2 == 0) {
          host.addPenalty(l.key, points);
          local.addPenalty(l.key, points);
        } else {
          host.removePenalty(l.key, points);
          local.removePenalty(l.key, points);
        }
      } else {
        clock.advance(steps[random() % std::size(steps)]);
      }
      // Neither refills, so a bucket that went otherwise shows at once.
      EXPECT_EQ(host.getTokens(l.key), local.getTokens(l.key));
      EXPECT_EQ(host.getCurrentLimit(l.key), local.getCurrentLimit(l.key));
    }
    const RateLimiter::Stats a = local.getStats(), b = host.getStats();
    EXPECT_EQ(b.totalRequests, a.totalRequests);
    EXPECT_EQ(b.allowedRequests, a.allowedRequests);
    EXPECT_EQ(b.blockedRequests, a.blockedRequests);
    EXPECT_EQ(b.penalizedRequests, a.penalizedRequests);
    // These two checks keep the comparison from passing on a run in which requests were all
    // allowed or all refused.
    EXPECT_GT(a.allowedRequests, 0u);
    EXPECT_GT(a.blockedRequests, 0u);
    if (withStorage) {
      EXPECT_FALSE(localStore->calls.empty());
      // The same calls in the same order are required, so the shared counts that other hosts see
      // do not depend on which of the two limiters is used.
      EXPECT_EQ(hostStore->calls, localStore->calls);
    }
  }
}

TEST_F(HostTableTest, RemovedSlotsBeforeAFreeOneBecomeFreeSoMissesStayShort) {
  auto table = HostTable::open(newName(), 1000);
  std::mt19937 random(7);
  std::vector<std::string> live;
  for (int round = 0; round < 20000; ++round) {
    // Staying at or below 900 live keys keeps create from failing on the capacity of 1000. Each
    // key contains its round and is never used twice, so slots get reused by keys that were not in
    // the table before.
    if (live.size() < 900 && (live.empty() || random() % 2)) {
      live.push_back("churn-" + std::to_string(round));
      table->create(live.back(), window(1, 1000), "", 0);
    } else {
      const size_t i = random() % live.size();
      ASSERT_TRUE(table->remove(live[i]));
      // The last key takes the place of the removed one, which avoids shifting the vector; the
      // order of the live keys does not matter here.
      live[i] = live.back();
      live.pop_back();
    }
  }
  expectSound(*table);
  // Twenty capacities of churn left most of the non-live slots free.
  auto m = raw(table->name());
  uint64_t removed = headerOf(*m)->removedCount;
  EXPECT_LT(removed, table->slotCount() / 4) << removed;
  HostTable::Ref ref;
  // Turning removed slots into free ones must not cut off a live key whose search passes over
  // them, so all the keys still live are looked up.
  for (const auto& k : live) EXPECT_TRUE(table->find(k, &ref)) << k;
}

TEST_F(HostTableTest, WhateverAnotherProcessWritesLookupsStayInsideTheMapping) {
  const std::string name = newName();
  auto table = HostTable::open(name, 16);
  table->create("victim", window(5, 1000), "", 0);
  auto m = raw(name);
  HostSlot* slots = slotsOf(*m);
  // The 64-bit generator fills whole words; a 32-bit one would leave the upper half of each word
  // zero and miss large and negative values.
  std::mt19937_64 random(11);
  // Every slot live, with random lengths, settings indexes, buckets, extras
  // and settings records.
  HostExtras* extras = extrasOf(*m, table->slotCount());
  auto scramble = [&](void* p, size_t bytes) {
    auto* words = static_cast<uint64_t*>(p);
    for (size_t w = 0; w < bytes / 8; ++w) words[w] = random();
  };
  for (uint64_t i = 0; i < table->slotCount(); ++i) {
    scramble(&slots[i], HostTable::kSlotBytes);
    scramble(&extras[i], HostTable::kExtrasBytes);
    // The top 16 bits are set to 1, the state of a live slot, while the lower 48 stay random.
    // Without this, most slots would have no valid state and lookups would pass over them before
    // using the other damaged fields.
    slots[i].control = (slots[i].control & 0x0000ffffffffffffull) | (uint64_t(1) << 48);
    // The indexes are reduced to the four settings records scrambled below, so that slots refer to
    // damaged records and not to untouched ones.
    slots[i].settings %= 4;
  }
  scramble(static_cast<char*>(m->data()) + HostTable::kHeaderBytes, 4 * HostTable::kSettingsBytes);
  headerOf(*m)->settingsCount = uint64_t(1) << 40;  // bounded by the table's own limit
  headerOf(*m)->slotCount = 1u << 30;  // ignored by the mapping already open
  FakeClock clock;
  HostLimiter host(std::move(table), nullptr, clock);
  // The answers are not checked, since a scrambled table has no right ones. What counts is that
  // the calls return: an access outside the mapping would crash the test or be reported by a
  // sanitizer.
  for (const char* key : {"victim", "other", "x"}) {
    host.tryRequest(key, "");
    host.getTokens(key);
    host.getRateLimitInfo(key);
    host.addPenalty(key, 3);
    host.removePenalty(key, 1);
  }
  // `table` was moved into the limiter and is now null, so the check goes through the limiter.
  // Unlike the calls above, verify must notice the damage.
  EXPECT_FALSE(host.table().verify().empty());
}

// A holder of the structural lock dies while filling a never-used slot: the
// next process to take the lock finds the object whole again.
TEST_F(HostTableTest, TheLockOfADeadHolderIsRecoveredAndItsHalfWrittenSlotCleared) {
  const std::string name = newName();
  auto table = HostTable::open(name, 16);
  table->create("kept", window(2, 1000), "", 0);
  inChildren(1, [&](int) {
    auto m = SharedMemory::openExisting(name);
    HostTableHeader* header = headerOf(*m);
    if (pthread_mutex_lock(&header->lock) != 0) return 1;
    const uint64_t slotCount = header->slotCount;
    for (uint64_t i = 0; i < slotCount; ++i) {
      HostSlot& s = slotsOf(*m)[i];
      // A control word of 0 marks a slot that was never used. The child fills in other fields but
      // leaves the control at 0, just as if it had died before publishing the slot.
      if (s.control == 0) {
        s.tokens = 99;
        s.keyLength = 3;
        extrasOf(*m, slotCount)[i].penaltyPoints = 5;
        break;
      }
    }
    // Only one limiter is live, so 7 is wrong. A recovery that trusted the stored count would
    // carry the error on, while the size of 2 checked below requires counting the slots again.
    header->liveCount = 7;
    m.release();  // an exit walks the dead holder's locks in mapped memory
    return 0;     // dies with the lock held
  });
  // inChildren has already waited for the child, so its owner is certainly dead when this call
  // meets the lock. The call has to do the recovery and its own work.
  EXPECT_EQ(table->create("new", window(1, 1000), "", 0), HostTable::Created::kNew);
  EXPECT_EQ(table->size(), 2u);
  expectSound(*table);
}

TEST_F(HostTableTest, EightProcessesOnOneKeyOfTenThousandTokensAdmitExactlyTenThousand) {
  const std::string name = newName();
  HostLimiter setup(HostTable::open(name, 16));
  // The window is one hour, so no refill can fall into the test and add to the 10000 tokens.
  setup.createLimiter("hot", 10000, 3600 * 1000, false, 0, 0, "");
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  // The eight children make 40000 requests for 10000 tokens, so the bucket is contested until it
  // is empty. A lost update would admit more than 10000, and a token taken without an answer would
  // admit fewer.
  inChildren(8, [&](int) {
    HostLimiter mine(HostTable::open(name, 16));
    int64_t admitted = 0;
    for (int i = 0; i < 5000; ++i) admitted += mine.tryRequest("hot", "") ? 1 : 0;
    // Each child writes 8 bytes, 64 in all, which fits into the pipe's buffer. No child therefore
    // blocks on writing while the parent is still waiting for the children to exit. Writes this
    // small are also atomic, so the counts do not mix.
    return write(pipes[1], &admitted, sizeof admitted) == sizeof admitted ? 0 : 1;
  });
  // The parent has to close its own write end, or the loop below would never see the end of the
  // file.
  close(pipes[1]);
  int64_t total = 0, one;
  while (read(pipes[0], &one, sizeof one) == sizeof one) total += one;
  close(pipes[0]);
  EXPECT_EQ(total, 10000);
  EXPECT_EQ(setup.getTokens("hot"), 0);
}

TEST_F(HostTableTest, ProcessesCreatingAndRemovingAtOnceLeaveEveryKeyExactlyOnce) {
  const std::string name = newName();
  auto table = HostTable::open(name, 2000);
  constexpr int kProcesses = 8, kKeys = 200;
  inChildren(kProcesses, [&](int p) {
    auto mine = HostTable::open(name, 2000);
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "p" + std::to_string(p) + "-k" + std::to_string(k);
      mine->create(key, window(5, 1000), "", 0);
      // Every other key goes again, while the others' keys come and go.
      if (k % 2 == 1 && !mine->remove(key)) return 1;
      // Some keys every process creates: each must exist once.
      mine->create("common-" + std::to_string(k % 10), window(5, 1000), "", 0);
    }
    return 0;
  });
  expectSound(*table);
  HostTable::Ref ref;
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "p" + std::to_string(p) + "-k" + std::to_string(k);
      EXPECT_EQ(table->find(key, &ref), k % 2 == 0) << key;
    }
  }
  // Of each process's 200 keys the 100 with an even number remain, which makes 800; the ten common
  // keys are added once, whatever the number of creators, for 810.
  EXPECT_EQ(table->size(), uint64_t(kProcesses * kKeys / 2 + 10));
}

// Workers that create, remove and spend at random are killed with SIGKILL
// wherever they are, over and over; the table must stay sound for the rest.
TEST_F(HostTableTest, WorkersKilledAtAnyPointLeaveASoundTable) {
  const std::string name = newName();
  auto table = HostTable::open(name, 48);
  auto work = [&](int seed) {
    auto mine = HostTable::open(name, 48);
    std::mt19937 random(seed);
    for (;;) {
      const std::string key = "key-" + std::to_string(random() % 64);
      // The limit follows from the key alone, so all workers agree on it: "key-5" has 5 characters
      // and gets 3 tokens, "key-12" has 6 and gets 1. With differing settings, creating a live key
      // would be refused as a conflict, which is not what this test is about.
      const int64_t maxTokens = 1 + int64_t(key.size() % 3);
      const HostTable::Settings s = window(maxTokens, 50);
      try {
        // A quarter of the rounds create, a quarter remove and half spend. The 64 possible keys
        // exceed the capacity of 48, so creation on a full table happens too.
        switch (random() % 4) {
          case 0: mine->create(key, s, "", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch()).count());
                  break;
          case 1: mine->remove(key); break;
          default: {
            HostTable::Ref ref;
            int64_t points;
            // Another worker may remove or re-create the key between find and refillAndTake. The
            // spending code has to cope with such an outdated reference, and with times that jump
            // back and forth.
            if (mine->find(key, &ref)) mine->refillAndTake(ref, s, random() % 1000000, 1, &points);
          }
        }
      } catch (const std::runtime_error&) {
        // full: others remove
      }
    }
  };
  constexpr int kWorkers = 3;
  std::vector<pid_t> workers;
  int seed = 0;
  auto spawn = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      // work never returns, so a worker ends only by being killed. The process id in the seed
      // gives each worker its own sequence of calls.
      work(++seed * 7919 + getpid());
      _exit(0);
    }
    return pid;
  };
  for (int i = 0; i < kWorkers; ++i) workers.push_back(spawn());
  std::mt19937 random(3);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int kills = 0;
  // The test ends after 200 kills or 20 seconds, whichever comes first, so a slow machine does not
  // run it endlessly. The check for more than 10 kills afterwards makes sure that enough happened
  // to mean something.
  for (; kills < 200 && std::chrono::steady_clock::now() < deadline; ++kills) {
    usleep(200 + random() % 3000);
    const size_t victim = random() % workers.size();
    kill(workers[victim], SIGKILL);
    // Waiting for the victim ensures that it is gone, along with its hold on the lock, before a
    // replacement starts; it also leaves no zombie behind.
    waitpid(workers[victim], nullptr, 0);
    workers[victim] = spawn();
    if (kills % 25 == 0) expectSound(*table);
  }
  for (pid_t pid : workers) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_GT(kills, 10);
  expectSound(*table);
  // And it is still usable.
  for (int i = 0; i < 64; ++i) table->remove("key-" + std::to_string(i));
  // Removing all 64 possible keys must bring the size to exactly 0. A count left wrong by a killed
  // worker would show here even if the slots themselves were in order.
  EXPECT_EQ(table->size(), 0u);
  EXPECT_EQ(table->create("after", window(1, 1000), "", 0), HostTable::Created::kNew);
  expectSound(*table);
}

// The same protocol between threads of one process (ThreadSanitizer sees
// these, not the races between processes).
TEST_F(HostTableTest, ThreadsSpendingCreatingAndRemovingKeepTheTableSound) {
  const std::string name = newName();
  HostLimiter setup(HostTable::open(name, 512));
  setup.createLimiter("hot", 10000, 3600 * 1000, false, 0, 0, "");
  std::atomic<int64_t> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens its own mapping, so the same object lies at several addresses at once
      // and nothing in it may rely on one address.
      HostLimiter mine(HostTable::open(name, 512));
      for (int i = 0; i < 3000; ++i) {
        if (mine.tryRequest("hot", "")) admitted.fetch_add(1);
        // As 100 is not a multiple of 3, a key meets a different operation each time it comes
        // round: number 0 is created at i = 0, requested at 100 and removed at 200. Number 1 is
        // requested and removed before it is first created at 201. As 100 is even, i % 2 stays the
        // same for a key, and so do its settings.
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 100);
        if (i % 3 == 0) mine.createLimiter(key, 2, 1000, i % 2 == 0, 0, 0, "");
        if (i % 3 == 1) mine.tryRequest(key, "");
        if (i % 3 == 2) mine.removeLimiter(key);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The four threads make 12000 requests, more than the 10000 tokens, so the bucket must be
  // emptied exactly.
  EXPECT_EQ(admitted.load(), 10000);
  expectSound(setup.table());
}

// Writers hold a found slot across the removal and re-creation of its key,
// which lands in the same slot: each tags what it writes with the generation
// it found, and the limiter created since must only ever hold its own tags.
TEST_F(HostTableTest, LateWritesOfARemovedLimiterNeverLandOnTheOneCreatedInItsSlot) {
  const std::string name = newName();
  auto table = HostTable::open(name, 1);  // one live key: every re-creation reuses its slot
  HostTable::Settings settings = window(10, 1000);
  // The ceiling is far above what the writers can add up in one generation. If the points were
  // capped, the total could stop being a multiple of the generation and the check below would
  // raise a false alarm.
  settings.maxPenalty = int64_t(1) << 40;
  constexpr int64_t kBase = 1000000;  // seconds; the creator's own writes are at 0
  std::atomic<bool> done{false};
  std::atomic<uint64_t> writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        HostTable::Ref ref;
        if (!table->find("k", &ref)) continue;
        const int64_t tag = ref.generation;
        // The reference is used 64 times without looking the key up again, so it often goes stale
        // in the middle of the loop while the main thread removes and re-creates the key.
        for (int i = 0; i < 64; ++i) {
          table->blockUntil(ref, kBase + tag);
          table->addPenaltyPoints(ref, tag);
          // i stays below 64 ms, which keeps the value within the same second. The time is read
          // back in whole seconds, so the value expected is (kBase + tag) * 1000 for all 64
          // writes.
          table->touch(ref, (kBase + tag) * 1000 + i);
        }
        writes.fetch_add(64, std::memory_order_relaxed);
      }
    });
  }
  int wrong = 0;
  for (int round = 0; round < 100000 && wrong == 0; ++round) {
    table->remove("k");
    table->create("k", settings, "", 0);
    HostTable::Ref ref;
    ASSERT_TRUE(table->find("k", &ref));
    const int64_t g = ref.generation;
    // Looking several times gives writers that still hold an older generation the chance to strike
    // after the new limiter was created.
    for (int look = 0; look < 4; ++look) {
      const int64_t block = table->blockedUntilMs(ref);
      const int64_t points = table->penaltyPoints(ref);
      const int64_t used = table->lastUsedMs(ref);
      if (block != 0 && block != kBase + g) ++wrong;
      // All rightful additions are equal to g, so the sum is a multiple of it. At generation 5 the
      // points may be 5, 10 or 15; a late 4 from the previous limiter would make 9, and 9 % 5 is
      // not 0. At generation 1 all sums pass, so that one is left out.
      if (g > 1 && points % g != 0) ++wrong;
      if (used != 0 && used != (kBase + g) * 1000) ++wrong;
    }
  }
  done = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(wrong, 0);
  // Without this, the test could pass although the writers never found the key.
  EXPECT_GT(writes.load(), 0u);
  expectSound(*table);
}

// A holder of the lock that is stopped rather than dead: creation waits a
// bounded time, then fails with a message naming the holder's process.
TEST_F(HostTableTest, AStoppedHolderOfTheLockMakesCreationFailNamingItsProcess) {
  const std::string name = newName();
  auto table = HostTable::open(name, 64);
  table->create("kept", window(5, 60000), "", 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(testing::holdHostTableLockStopped(name));
  // Were the wait unbounded, this thread would block in create for good: a
  // watchdog kills the holder, so that the test then fails instead of hanging.
  // The holder is reaped only once the watchdog is disarmed, so that its pid
  // is still the holder's whenever the watchdog uses it; a failed assertion
  // ends the holder too.
  struct Watchdog {
    explicit Watchdog(pid_t holder) : pid(holder) {}
    const pid_t pid;
    std::mutex mutex;
    std::condition_variable done;
    bool disarmed = false;
    bool reaped = false;
    // The thread is the last member on purpose: members are initialized in the order they are
    // declared, and the thread uses the mutex, the condition and the flags as soon as it starts.
    std::thread thread{[this] {
      std::unique_lock<std::mutex> lock(mutex);
      // The wait gives false only when 10 seconds pass without disarming. The two refused calls
      // below take about a second each, so a normal run stays well clear of it. SIGKILL also ends
      // a stopped process.
      if (!done.wait_for(lock, std::chrono::seconds(10), [this] { return disarmed; })) kill(pid, SIGKILL);
    }};
    void disarm() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        disarmed = true;
      }
      done.notify_one();
      // disarm runs twice in a normal run, once from the test and once from the destructor;
      // joinable() makes the second call harmless.
      if (thread.joinable()) thread.join();
    }
    ~Watchdog() {
      disarm();
      if (!reaped) {
        // This path is taken when an assertion leaves the test early. The holder may still be
        // stopped and would otherwise outlive the test, keeping the lock.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } watchdog(child);
  int status = 0;
  // WUNTRACED makes waitpid return when the child stops, not just when it ends. From then on the
  // holder is known to be stopped, so the calls below cannot run before it.
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the holder ended instead of stopping, status " << status;

  const std::string expected = "shared memory object '" + name + "' is locked by process " +
                               std::to_string(child) + ", which has held its lock for over 1000 ms; " +
                               "is that process stopped?";
  EXPECT_EQ(messageOf([&] { table->create("mine", window(1, 1000), "", 0); }), expected);
  EXPECT_EQ(messageOf([&] { table->remove("kept"); }), expected);
  // Decisions take no lock.
  HostTable::Ref ref;
  int64_t points = 0;
  ASSERT_TRUE(table->find("kept", &ref));
  // The settings equal those of "kept", and the time of 1000 lies inside the 60000 ms window that
  // began at 0. Nothing is refilled, so taking one of five tokens leaves 4.
  EXPECT_EQ(table->refillAndTake(ref, window(5, 60000), 1000, 1, &points), HostTable::Take::kTaken);
  EXPECT_EQ(table->tokens(ref), 4);
  // Continued, it gives the lock back.
  kill(child, SIGCONT);
  siginfo_t ended;
  // WNOWAIT waits for the end but leaves the holder unreaped, so the system cannot give its pid to
  // another process. Only after the watchdog has been disarmed and its thread joined does the next
  // waitpid release the pid.
  ASSERT_EQ(waitid(P_PID, child, &ended, WEXITED | WNOWAIT), 0);
  watchdog.disarm();
  ASSERT_EQ(waitpid(child, &status, 0), child);
  watchdog.reaped = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "holder status " << status;
  EXPECT_EQ(table->create("mine", window(1, 1000), "", 0), HostTable::Created::kNew);
  expectSound(*table);
}

}  // namespace
}  // namespace ratewarden
