// The loaders against stand-in libraries that the build makes: which names a
// library must export, the fixed messages and their hints, that the first
// library found decides, and a retry of the whole path list after a failure.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "storage/library_loading.h"
#include "storage/nats_loader.h"
#include "storage/redis_loader.h"

namespace ratewarden {
namespace {

constexpr const char kRedisMissing[] =
    "Redis connection error: Redis library not found. Please install hiredis library: "
    "apt-get install libhiredis-dev";
constexpr const char kNatsMissing[] =
    "NATS library not found. Please install NATS C client library: apt-get install libnats-dev";

const std::vector<std::string> kHiredisRequired = {
    "redisConnect", "redisConnectWithTimeout", "redisFree", "redisCommand", "freeReplyObject",
    "redisAppendCommand", "redisGetReply"};
const std::vector<std::string> kNatsRequired = {
    "natsConnection_Connect", "natsConnection_ConnectTo", "natsConnection_Destroy", "natsOptions_Create",
    "natsOptions_SetServers", "natsOptions_SetUserCredentialsFromFiles", "natsOptions_Destroy",
    "jsOptions_Init", "natsConnection_JetStream", "jsCtx_Destroy", "kvConfig_Init", "js_CreateKeyValue",
    "js_KeyValue", "kvStore_Destroy", "kvStore_Get", "kvStore_Put", "kvStore_Create", "kvStore_Update",
    "kvStore_CreateString", "kvStore_UpdateString", "kvEntry_Value", "kvEntry_ValueLen", "kvEntry_Revision",
    "kvEntry_Destroy", "natsStatus_GetText"};

std::string stub(const std::string& target) { return std::string(FAKE_CLIENT_DIR) + "/lib" + target + ".so"; }

// What a failed load threw: its message and hint.
struct Failure {
  bool thrown = false;
  std::string message;
  std::string hint;
};

template <typename Loader>
Failure loadFailure(Loader& loader) {
  Failure f;
  try {
    loader.load();
  } catch (const LibraryNotFound& e) {
    f = {true, e.what(), e.hint()};
  }
  return f;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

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
  void link(const std::string& name, const std::string& target) {
    const std::string p = path(name);
    unlink(p.c_str());
    ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
    made_.push_back(p);
  }
  static bool isLoaded(const std::string& file) {
    void* h = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
  }

  std::string dir_;
  std::vector<std::string> made_;
};

const std::string& redisSoname() { return RedisLoader::defaultPaths().front(); }
const std::string& natsSoname() { return NatsLoader::defaultPaths().front(); }

// A runtime image has only the versioned names (libhiredis0.14, libnats3.4
// and the like), so those come first. hiredis reports no release, so it is
// never opened by an unversioned name.
TEST_F(LoaderTest, DefaultPathsTryTheVersionedSonameFirst) {
  const std::vector<std::string>& redis = RedisLoader::defaultPaths();
  const std::vector<std::string>& nats = NatsLoader::defaultPaths();
  ASSERT_EQ(redis.size(), 4u);
  for (const std::string& p : redis) EXPECT_TRUE(endsWith(p, "/" + redisSoname()) || p == redisSoname()) << p;
  EXPECT_EQ(redis[0].find('/'), std::string::npos);  // a bare name, found by the usual search
  EXPECT_EQ(nats.front().rfind("libnats.so.", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(nats.end() - 3, nats.end()),
            (std::vector<std::string>{"libnats.so", "/usr/lib/libnats.so", "/usr/local/lib/libnats.so"}));
}

// The message is the fixed text alone; the hint names the release the
// add-on was built for, its runtime package and npm rebuild.
TEST_F(LoaderTest, NoLibraryAnywhereGivesTheFixedMessageAndAHint) {
  RedisLoader redis({path("a.so"), path("b.so")});
  NatsLoader nats({path("a.so")});
  const Failure r = loadFailure(redis);
  const Failure n = loadFailure(nats);
  ASSERT_TRUE(r.thrown);
  ASSERT_TRUE(n.thrown);
  EXPECT_EQ(r.message, kRedisMissing);
  EXPECT_EQ(n.message, kNatsMissing);
  for (const auto& [hint, soname, package] :
       {std::tuple{r.hint, redisSoname(), "libhiredis-dev"}, std::tuple{n.hint, natsSoname(), "libnats-dev"}}) {
    std::string runtime = soname;
    runtime.erase(runtime.find(".so."), 4);  // libhiredis.so.0.14: libhiredis0.14
    EXPECT_EQ(hint.rfind("ratewarden was built for " + soname + ":", 0), 0u) << hint;
    EXPECT_TRUE(contains(hint, "apt-get install " + runtime + ")")) << hint;
    EXPECT_TRUE(contains(hint, package)) << hint;
    EXPECT_TRUE(contains(hint, "npm rebuild")) << hint;
  }
  EXPECT_EQ(redis.handle, nullptr);
  EXPECT_EQ(nats.handle, nullptr);
}

// Each name of the required sets, left out, makes the library count as not
// found; the hint says which name it lacks.
TEST_F(LoaderTest, EveryRequiredNameIsRequired) {
  for (const std::string& name : kHiredisRequired) {
    const std::string lib = stub("fake_hiredis_without_" + name);
    RedisLoader redis({lib});
    const Failure f = loadFailure(redis);
    EXPECT_EQ(f.message, kRedisMissing) << name;
    EXPECT_EQ(f.hint.rfind(lib + " lacks " + name + ". ratewarden was built for", 0), 0u) << f.hint;
    EXPECT_EQ(redis.handle, nullptr);
    EXPECT_FALSE(isLoaded(lib)) << name;
  }
  for (const std::string& name : kNatsRequired) {
    const std::string lib = stub("fake_nats_without_" + name);
    NatsLoader nats({lib});
    const Failure f = loadFailure(nats);
    EXPECT_EQ(f.message, kNatsMissing) << name;
    EXPECT_EQ(f.hint.rfind(lib + " lacks " + name + ". ratewarden was built for", 0), 0u) << f.hint;
    EXPECT_EQ(nats.handle, nullptr);
    EXPECT_FALSE(isLoaded(lib)) << name;
  }
}

// ...and no other name is: a library with exactly the required ones loads,
// with the optional entry points left null. A NATS library that reports no
// release is taken only under the versioned name of the built release.
TEST_F(LoaderTest, TheRequiredNamesAloneAreEnough) {
  RedisLoader redis({stub("fake_hiredis_required")});
  EXPECT_FALSE(loadFailure(redis).thrown);
  ASSERT_NE(redis.handle, nullptr);
  EXPECT_EQ(redis.redisGetReply, dlsym(redis.handle, "redisGetReply"));
  EXPECT_EQ(redis.redisSetTimeout, nullptr);

  link(natsSoname(), stub("fake_nats_required"));
  NatsLoader nats({path(natsSoname())});
  EXPECT_FALSE(loadFailure(nats).thrown);
  ASSERT_NE(nats.handle, nullptr);
  EXPECT_EQ(nats.natsStatus_GetText, dlsym(nats.handle, "natsStatus_GetText"));
  for (void* optional : {reinterpret_cast<void*>(nats.natsOptions_SetToken),
                         reinterpret_cast<void*>(nats.natsOptions_SetMaxReconnect),
                         reinterpret_cast<void*>(nats.natsConnection_Status),
                         reinterpret_cast<void*>(nats.nats_GetVersionNumber)}) {
    EXPECT_EQ(optional, nullptr);
  }

  link("libnats.so", stub("fake_nats_required"));
  NatsLoader unversioned({path("libnats.so")});
  const Failure f = loadFailure(unversioned);
  EXPECT_EQ(f.message, kNatsMissing);
  EXPECT_EQ(f.hint.rfind(path("libnats.so") + " does not say which release it is. ", 0), 0u) << f.hint;
}

// The first library that opens decides: lacking a name, it fails at once and
// is closed, though a later path holds a complete library. The next load
// starts from the top of the list again.
TEST_F(LoaderTest, TheFirstLibraryFoundDecidesAndAFailureRetriesTheWholeList) {
  link("first.so", stub("fake_hiredis_without_redisAppendCommand"));
  link("second.so", stub("fake_hiredis_full"));
  RedisLoader redis({path("nowhere.so"), path("first.so"), path("second.so")});
  const Failure f = loadFailure(redis);
  EXPECT_EQ(f.message, kRedisMissing);
  EXPECT_TRUE(contains(f.hint, path("first.so") + " lacks redisAppendCommand")) << f.hint;
  EXPECT_EQ(redis.handle, nullptr);
  EXPECT_FALSE(isLoaded(stub("fake_hiredis_without_redisAppendCommand")));
  EXPECT_FALSE(isLoaded(stub("fake_hiredis_full")));

  link("first.so", stub("fake_hiredis_full"));  // "installed" while the process runs
  EXPECT_FALSE(loadFailure(redis).thrown);
  ASSERT_NE(redis.handle, nullptr);
  EXPECT_EQ(redis.redisAppendCommand, dlsym(redis.handle, "redisAppendCommand"));

  link("nats.so", stub("fake_nats_without_kvStore_Update"));
  link("nats-complete.so", stub("fake_nats_full"));
  NatsLoader nats({path("nats.so"), path("nats-complete.so")});
  EXPECT_EQ(loadFailure(nats).message, kNatsMissing);
  EXPECT_FALSE(isLoaded(stub("fake_nats_full")));
}

// Another release has other structure layouts: it is never driven, and the
// hint names what was found. A patch release of the same minor one is taken.
TEST_F(LoaderTest, NatsLibraryOfAnotherReleaseIsNeverDriven) {
  link("libnats.so", stub("fake_nats_other"));
  link("patch.so", stub("fake_nats_patch"));
  NatsLoader other({path("libnats.so"), path("patch.so")});
  const Failure f = loadFailure(other);
  EXPECT_EQ(f.message, kNatsMissing);
  EXPECT_EQ(f.hint.rfind(path("libnats.so") + " is release ", 0), 0u) << f.hint;
  EXPECT_EQ(other.handle, nullptr);
  EXPECT_FALSE(isLoaded(stub("fake_nats_other")));
  EXPECT_FALSE(isLoaded(stub("fake_nats_patch")));

  NatsLoader patch({path("patch.so")});
  EXPECT_FALSE(loadFailure(patch).thrown);
  EXPECT_NE(patch.handle, nullptr);
}

// Once open, a load opens nothing: what the paths name now is not looked at.
TEST_F(LoaderTest, ASecondLoadOpensNothing) {
  link("libhiredis.so", stub("fake_hiredis_full"));
  RedisLoader redis({path("libhiredis.so")});
  redis.load();
  void* first = redis.handle;
  link("libhiredis.so", stub("fake_hiredis_required"));
  redis.load();
  EXPECT_EQ(redis.handle, first);
  EXPECT_FALSE(isLoaded(stub("fake_hiredis_required")));
}

// Worker threads construct storages at the same moment: the library must be
// opened once, so closing the loader once unloads it.
TEST_F(LoaderTest, ConcurrentLoadsOpenTheLibraryOnce) {
  {
    NatsLoader nats({stub("fake_nats_full")});
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&nats] { nats.load(); });
    for (std::thread& t : threads) t.join();
    EXPECT_NE(nats.handle, nullptr);
    EXPECT_TRUE(isLoaded(stub("fake_nats_full")));
  }
  EXPECT_FALSE(isLoaded(stub("fake_nats_full")));
}

}  // namespace
}  // namespace ratewarden
