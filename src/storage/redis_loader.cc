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

constexpr const char kNotFound[] =
    "Redis connection error: Redis library not found. Please install hiredis library: apt-get install libhiredis-dev";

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
  // The first library that opens is the one: a later path is not tried.
  std::string opened;
  handle = openFirstLibrary(paths_, opened);
  if (handle == nullptr) throw LibraryNotFound(kNotFound, libraryHint("", kSoname, "hiredis", "libhiredis-dev"));
  // Every name is looked up before any is tested.
  std::string missing;
  resolveEntryPoint(handle, "redisConnect", redisConnect, &missing);
  resolveEntryPoint(handle, "redisConnectWithTimeout", redisConnectWithTimeout, &missing);
  resolveEntryPoint(handle, "redisFree", redisFree, &missing);
  resolveEntryPoint(handle, "redisCommand", redisCommand, &missing);
  resolveEntryPoint(handle, "freeReplyObject", freeReplyObject, &missing);
  resolveEntryPoint(handle, "redisAppendCommand", redisAppendCommand, &missing);
  resolveEntryPoint(handle, "redisGetReply", redisGetReply, &missing);
  resolveEntryPoint(handle, "redisSetTimeout", redisSetTimeout);
  if (missing.empty()) return;
  dlclose(handle);
  handle = nullptr;
  throw LibraryNotFound(kNotFound, libraryHint(opened + " lacks " + missing, kSoname, "hiredis", "libhiredis-dev"));
}

}  // namespace ratewarden

#endif  // RATEWARDEN_HAVE_HIREDIS
