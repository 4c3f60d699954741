#include "storage/redis_loader.h"

#if RATEWARDEN_HAVE_HIREDIS

#include <stdexcept>

#include "storage/library_loading.h"

namespace ratewarden {

namespace {

// Built when the module is loaded, so that its destructor is registered then
// and closes the library at exit.
RedisLoader processLoader;

}  // namespace

const std::vector<std::string>& RedisLoader::defaultPaths() {
  static const std::vector<std::string> paths = {
      "libhiredis.so",
      "/usr/lib/libhiredis.so",
      "/usr/local/lib/libhiredis.so",
      "/usr/lib/x86_64-linux-gnu/libhiredis.so",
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
  handle = openFirstLibrary(paths_);
  if (handle != nullptr) {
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
    dlclose(handle);
    handle = nullptr;
  }
  throw std::runtime_error(
      "Redis connection error: Redis library not found. Please install hiredis library: "
      "apt-get install libhiredis-dev");
}

}  // namespace ratewarden

#endif  // RATEWARDEN_HAVE_HIREDIS
