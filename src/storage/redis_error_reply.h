#ifndef RATEWARDEN_STORAGE_REDIS_ERROR_REPLY_H
#define RATEWARDEN_STORAGE_REDIS_ERROR_REPLY_H

#include <string_view>

namespace ratewarden {

// How an error reply of Redis is taken.
enum class RedisErrorKind {
  kKey,           // a fact about the key (the script met a value that is no count): refuse
  kStore,         // the server cannot serve now (auth, OOM, loading, ...): a store failure
  kStoreMoved,    // a replica now, or the wrong node: a store failure, and worth a new connection
};

// Classifies an error reply by its code, the text up to the first blank.
// Codes are matched exactly, as Redis sends them in capitals.
RedisErrorKind classifyRedisError(std::string_view text);

}  // namespace ratewarden

#endif  // RATEWARDEN_STORAGE_REDIS_ERROR_REPLY_H
