#ifndef RATEWARDEN_STORAGE_REDIS_LOADER_H
#define RATEWARDEN_STORAGE_REDIS_LOADER_H

#if RATEWARDEN_HAVE_HIREDIS

#include <mutex>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

namespace ratewarden {

// Opens hiredis at run time, so that the add-on loads and limits in-process on
// a machine without it. The process-wide instance is shared by every storage
// of every Node-API environment; it is opened on first use and closed at exit.
class RedisLoader {
 public:
  static const std::vector<std::string>& defaultPaths();

  // The loader that the storages use.
  static RedisLoader& instance();

  // `paths` are tried in order; tests point a loader of their own elsewhere.
  explicit RedisLoader(std::vector<std::string> paths = defaultPaths());
  ~RedisLoader();

  RedisLoader(const RedisLoader&) = delete;
  RedisLoader& operator=(const RedisLoader&) = delete;

  // Returns at once when the library is open. Otherwise opens the first path
  // that the dynamic loader finds and resolves every entry point; throws
  // LibraryNotFound when no path opens or the library lacks a required entry
  // point, leaving nothing open so that the next call tries the whole list
  // again. Safe to call from several threads.
  void load();

  // Non-null only while every required entry point below is non-null.
  void* handle = nullptr;
  decltype(&::redisConnect) redisConnect = nullptr;
  decltype(&::redisConnectWithTimeout) redisConnectWithTimeout = nullptr;
  decltype(&::redisFree) redisFree = nullptr;
  decltype(&::redisCommand) redisCommand = nullptr;
  decltype(&::freeReplyObject) freeReplyObject = nullptr;
  decltype(&::redisAppendCommand) redisAppendCommand = nullptr;
  decltype(&::redisGetReply) redisGetReply = nullptr;
  // Optional: a library without it still loads; only `timeoutMs` needs it.
  decltype(&::redisSetTimeout) redisSetTimeout = nullptr;

 private:
  std::vector<std::string> paths_;
  std::mutex mutex_;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_HAVE_HIREDIS

#endif  // RATEWARDEN_STORAGE_REDIS_LOADER_H
