#include "storage/redis_loader.h"

#if RATEWARDEN_HAVE_HIREDIS

#include <stdexcept>

#include "storage/library_loading.h"

namespace ratewarden {

namespace {

// Built when the module is loaded, so that its destructor is registered then
// and closes the library at exit.
RedisLoader processLoader;

// The soname of the release whose header the add-on was built with. hiredis
// reports no version at run time, so no other name is tried: an unversioned
// libhiredis.so may be any release, with other structure layouts.
#ifdef HIREDIS_SONAME
constexpr const char kSoname[] = "libhiredis.so." RATEWARDEN_STRINGIFY(HIREDIS_SONAME);
#else
constexpr const char kSoname[] =
    "libhiredis.so." RATEWARDEN_STRINGIFY(HIREDIS_MAJOR) "." RATEWARDEN_STRINGIFY(HIREDIS_MINOR);
#endif

}  // namespace

const std::vector<std::string>& RedisLoader::defaultPaths() {
  static const std::vector<std::string> paths = {
      kSoname,
      std::string("/usr/lib/") + kSoname,
      std::string("/usr/local/lib/") + kSoname,
      std::string("/usr/lib/x86_64-linux-gnu/") + kSoname,
  };
  return paths;
}

RedisLoader& RedisLoader::instance() { return processLoader; }

RedisLoader::RedisLoader(std::vector<std::string> paths) : paths_(std::move(paths)) {}

RedisLoader::~RedisLoader() {
  if (handle != nullptr) dlclose(handle);
}

void RedisLoader::load() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle != nullptr) return;
  for (const std::string& path : paths_) {
    handle = dlopen(path.c_str(), RTLD_LAZY);
    if (handle == nullptr) continue;
    // Every name is looked up before any is tested.
    resolveEntryPoint(handle, "redisConnect", redisConnect);
    resolveEntryPoint(handle, "redisConnectWithTimeout", redisConnectWithTimeout);
    resolveEntryPoint(handle, "redisFree", redisFree);
    resolveEntryPoint(handle, "redisCommand", redisCommand);
    resolveEntryPoint(handle, "freeReplyObject", freeReplyObject);
    resolveEntryPoint(handle, "redisAppendCommand", redisAppendCommand);
    resolveEntryPoint(handle, "redisGetReply", redisGetReply);
    resolveEntryPoint(handle, "redisSetTimeout", redisSetTimeout);
    if (redisConnect && redisConnectWithTimeout && redisFree && redisCommand && freeReplyObject &&
        redisAppendCommand && redisGetReply) {
      return;
    }
    dlclose(handle);  // not this one; a later path may hold a complete library
    handle = nullptr;
  }
  // The fixed text first, for callers that match it; then what this build
  // opens, since a prebuilt add-on may meet another release of hiredis.
  throw std::runtime_error(std::string("Redis connection error: Redis library not found. Please install hiredis "
                                       "library: apt-get install libhiredis-dev (ratewarden was built for ") +
                           kSoname + "; with another release installed, run npm rebuild)");
}

}  // namespace ratewarden

#endif  // RATEWARDEN_HAVE_HIREDIS
