// The loaders against stand-in libraries that the build makes: which names a
// library must export, the fixed messages, and a retry of the whole path list
// after a failure.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/nats_loader.h"
#include "storage/redis_loader.h"

namespace ratewarden {
namespace {

constexpr const char kRedisMissing[] =
    "Redis connection error: Redis library not found. Please install hiredis library: "
    "apt-get install libhiredis-dev";
constexpr const char kNatsMissing[] =
    "NATS library not found. Please install NATS C client library: apt-get install libnats-dev";

// A scratch directory whose files the tests make into links to stand-ins.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/ratewarden-loader-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    for (const std::string& f : made_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void link(const std::string& name, const char* target) {
    const std::string p = path(name);
    unlink(p.c_str());
    ASSERT_EQ(symlink(target, p.c_str()), 0);
    made_.push_back(p);
  }
  static bool isLoaded(const std::string& file) {
    void* h = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
  }
  template <typename Loader>
  static std::string loadError(Loader& loader) {
    try {
      loader.load();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  // The fixed text, then the versioned library this build opens.
  static ::testing::AssertionResult isMissing(const std::string& message, const char* fixed,
                                              const std::string& soname) {
    if (message.rfind(fixed, 0) == 0 &&
        message.find(" (ratewarden was built for " + soname) != std::string::npos &&
        message.back() == ')') {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << message;
  }

  std::string dir_;
  std::vector<std::string> made_;
};

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A runtime image has only the versioned names (libhiredis0.14, libnats3.4
// and the like), so those come first, and the first one opens here. hiredis
// reports no release, so it is never opened by an unversioned name.
TEST_F(LoaderTest, DefaultPathsTryTheVersionedSonameFirst) {
  const std::vector<std::string>& redis = RedisLoader::defaultPaths();
  const std::vector<std::string>& nats = NatsLoader::defaultPaths();
  ASSERT_FALSE(redis.empty());
  ASSERT_FALSE(nats.empty());
  for (const std::string& p : redis) EXPECT_FALSE(endsWith(p, ".so")) << p;
  EXPECT_FALSE(endsWith(nats.front(), ".so"));
  EXPECT_TRUE(endsWith(nats.back(), ".so"));
  for (const std::string& first : {redis.front(), nats.front()}) {
    void* h = dlopen(first.c_str(), RTLD_LAZY);
    EXPECT_NE(h, nullptr) << first;
    if (h != nullptr) dlclose(h);
  }
}

// Another release has other structure layouts: it is passed over for the next
// path, and named in the message when nothing else is found. A patch release
// of the same minor one is taken.
TEST_F(LoaderTest, NatsLibraryOfAnotherReleaseIsNeverDriven) {
  link("libnats.so", FAKE_NATS_OTHER);
  NatsLoader alone({path("libnats.so")});
  const std::string message = loadError(alone);
  EXPECT_EQ(message.rfind(kNatsMissing, 0), 0u) << message;
  EXPECT_NE(message.find(path("libnats.so") + " is release "), std::string::npos) << message;
  EXPECT_EQ(alone.handle, nullptr);
  EXPECT_FALSE(isLoaded(FAKE_NATS_OTHER));

  link("patch.so", FAKE_NATS_PATCH);
  NatsLoader next({path("libnats.so"), path("patch.so")});
  EXPECT_EQ(loadError(next), "");
  EXPECT_TRUE(isLoaded(FAKE_NATS_PATCH));
}

TEST_F(LoaderTest, NoLibraryAnywhereGivesTheFixedMessages) {
  RedisLoader redis({path("a.so"), path("b.so")});
  NatsLoader nats({path("a.so")});
  EXPECT_TRUE(isMissing(loadError(redis), kRedisMissing, "libhiredis.so."));
  EXPECT_TRUE(isMissing(loadError(nats), kNatsMissing, "libnats.so."));
  EXPECT_EQ(redis.handle, nullptr);
  EXPECT_EQ(nats.handle, nullptr);
}

// A library without one required name counts as missing, is closed again, and
// the next load starts from the top of the list.
TEST_F(LoaderTest, LibraryMissingAnEntryPointIsNotFoundAndTheListIsRetried) {
  link("second.so", FAKE_HIREDIS_NO_APPEND);
  RedisLoader redis({path("first.so"), path("second.so")});
  EXPECT_TRUE(isMissing(loadError(redis), kRedisMissing, "libhiredis.so."));
  EXPECT_EQ(redis.handle, nullptr);
  EXPECT_FALSE(isLoaded(FAKE_HIREDIS_NO_APPEND));

  link("first.so", FAKE_HIREDIS_FULL);  // "installed" while the process runs
  EXPECT_EQ(loadError(redis), "");
  ASSERT_NE(redis.handle, nullptr);
  EXPECT_EQ(redis.redisAppendCommand, dlsym(redis.handle, "redisAppendCommand"));
  EXPECT_TRUE(isLoaded(FAKE_HIREDIS_FULL));

  link("nats.so", FAKE_NATS_NO_UPDATE);
  NatsLoader nats({path("nats.so")});
  EXPECT_TRUE(isMissing(loadError(nats), kNatsMissing, "libnats.so."));
  EXPECT_FALSE(isLoaded(FAKE_NATS_NO_UPDATE));
  link("nats.so", FAKE_NATS_FULL);
  EXPECT_EQ(loadError(nats), "");
  EXPECT_NE(nats.kvStore_Update, nullptr);
  EXPECT_NE(nats.natsStatus_GetText, nullptr);
}

TEST_F(LoaderTest, CommandTimeLimitEntryPointIsOptional) {
  RedisLoader redis({FAKE_HIREDIS_NO_TIMEOUT});
  EXPECT_EQ(loadError(redis), "");
  EXPECT_NE(redis.handle, nullptr);
  EXPECT_NE(redis.redisConnectWithTimeout, nullptr);
  EXPECT_EQ(redis.redisSetTimeout, nullptr);
}

// Worker threads construct storages at the same moment: the library must be
// opened once, so closing the loader once unloads it.
TEST_F(LoaderTest, ConcurrentLoadsOpenTheLibraryOnce) {
  {
    NatsLoader nats({FAKE_NATS_FULL});
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&nats] { nats.load(); });
    for (std::thread& t : threads) t.join();
    EXPECT_NE(nats.handle, nullptr);
    EXPECT_TRUE(isLoaded(FAKE_NATS_FULL));
  }
  EXPECT_FALSE(isLoaded(FAKE_NATS_FULL));
}

TEST_F(LoaderTest, ProcessLoadersOpenTheInstalledLibraries) {
  RedisLoader::instance().load();
  NatsLoader::instance().load();
  EXPECT_NE(RedisLoader::instance().handle, nullptr);
  EXPECT_NE(NatsLoader::instance().handle, nullptr);
  void* before = RedisLoader::instance().handle;
  RedisLoader::instance().load();
  EXPECT_EQ(RedisLoader::instance().handle, before);
}

}  // namespace
}  // namespace ratewarden
