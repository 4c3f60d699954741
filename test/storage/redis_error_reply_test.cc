// Which Redis error replies speak of the server (a store failure, decided by
// the failure policy) and which of the key (a refusal).
#include <string>

#include <gtest/gtest.h>

#include "storage/redis_error_reply.h"

namespace ratewarden {
namespace {

TEST(RedisErrorReply, ClassifiedByTheCodeAlone) {
  struct Case {
    std::string text;
    RedisErrorKind kind;
  };
  const Case cases[] = {
      {"NOAUTH Authentication required.", RedisErrorKind::kStore},
      {"WRONGPASS invalid username-password pair or user is disabled.", RedisErrorKind::kStore},
      {"NOPERM this user has no permissions to run the 'eval' command", RedisErrorKind::kStore},
      {"READONLY You can't write against a read only replica.", RedisErrorKind::kStoreMoved},
      {"OOM command not allowed when used memory > 'maxmemory'.", RedisErrorKind::kStore},
      {"LOADING Redis is loading the dataset in memory", RedisErrorKind::kStore},
      {"MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.", RedisErrorKind::kStore},
      {"BUSY Redis is busy running a script.", RedisErrorKind::kStore},
      {"NOSCRIPT No matching script.", RedisErrorKind::kStore},
      {"MOVED 3999 127.0.0.1:6381", RedisErrorKind::kStore},
      {"ASK 3999 127.0.0.1:6381", RedisErrorKind::kStore},
      {"TRYAGAIN Multiple keys request during rehashing of slot", RedisErrorKind::kStore},
      {"CLUSTERDOWN The cluster is down", RedisErrorKind::kStore},
      {"MISCONF Redis is configured to save RDB snapshots, but it's currently unable to persist to disk.",
       RedisErrorKind::kStore},
      {"OOM", RedisErrorKind::kStore},  // a code without text
      // The script's own failure on a key holding something that is no count.
      {"ERR user_script:12: Script attempted to access nonexistent global variable", RedisErrorKind::kKey},
      {"ERR Error running script (call to f_0123): @user_script:12: attempt to compare nil with number",
       RedisErrorKind::kKey},
      {"WRONGTYPE Operation against a key holding the wrong kind of value", RedisErrorKind::kKey},
      {"ERR value is not an integer or out of range", RedisErrorKind::kKey},
      // Only the whole first word counts, exactly as Redis spells it.
      {"ERR OOM mentioned later", RedisErrorKind::kKey},
      {"OOMKILLED made up", RedisErrorKind::kKey},
      {"oom lower case", RedisErrorKind::kKey},
      {" OOM leading blank", RedisErrorKind::kKey},
      {"", RedisErrorKind::kKey},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyRedisError(c.text), c.kind) << c.text;
}

}  // namespace
}  // namespace ratewarden
