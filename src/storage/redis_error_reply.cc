#include "storage/redis_error_reply.h"

namespace ratewarden {

RedisErrorKind classifyRedisError(std::string_view text) {
  const std::string_view code = text.substr(0, text.find(' '));
  // A replica that was a primary before a failover: a new connection may
  // reach the new primary behind the same name.
  if (code == "READONLY") return RedisErrorKind::kStoreMoved;
  static constexpr std::string_view kStoreCodes[] = {
      "NOAUTH", "WRONGPASS", "NOPERM", "OOM",  "LOADING",     "MASTERDOWN", "BUSY",
      "NOSCRIPT", "MOVED",   "ASK",    "TRYAGAIN", "CLUSTERDOWN", "MISCONF",
  };
  for (std::string_view c : kStoreCodes) {
    if (code == c) return RedisErrorKind::kStore;
  }
  return RedisErrorKind::kKey;
}

}  // namespace ratewarden
