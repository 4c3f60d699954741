#ifndef RATEWARDEN_STORAGE_REDIS_STORAGE_H
#define RATEWARDEN_STORAGE_REDIS_STORAGE_H

#include <cstdint>
#include <optional>
#include <string>

#include "storage/distributed_storage.h"
#include "storage/secret.h"

#if RATEWARDEN_HAVE_HIREDIS
#include <hiredis/hiredis.h>
#endif

namespace ratewarden {

// Everything one Redis connection needs, as the binding hands it over.
struct RedisConnectionOptions {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string prefix = "rl:";
  double timeoutMs = 0;          // positive: limits the connect and every command
  std::string username;          // empty: AUTH with the password alone
  Secret password;               // absent: no AUTH is sent
  std::optional<int64_t> db;     // absent: no SELECT is sent
  StoreErrorPolicy onStoreError = StoreErrorPolicy::kLocal;
};

// Shared counts in Redis string keys (prefix + key), one command and one reply
// per operation. Taking a token is a Lua script, which Redis runs atomically,
// so two processes never both take the last token.
//
// Every connection, the first and each one made again, sends AUTH and SELECT
// (when asked for) before anything else. A store failure (no reply, a lost
// connection, or an error reply that speaks of the server, such as NOAUTH,
// READONLY or OOM) is handled by the policy: thrown, so that the local bucket
// decides, or a refusal. A command that got no reply is never sent again (it
// may have run). After a lost connection or READONLY the storage reconnects to
// the same host and port, at most one attempt a second; until then calls fail
// without touching the network. Any other error reply is a fact about the key
// and refuses the request.
class RedisStorage final : public DistributedStorage {
 public:
  // Connects, authenticates and selects the database, blocking, or throws
  // std::runtime_error. No text ever holds the password.
  explicit RedisStorage(RedisConnectionOptions options);
  RedisStorage(const std::string& host, int port, const std::string& prefix, double timeoutMs = 0);
  ~RedisStorage() override;

  RedisStorage(const RedisStorage&) = delete;
  RedisStorage& operator=(const RedisStorage&) = delete;

  bool tryAcquire(const std::string& key, int64_t limit) override;
  void release(const std::string& key, int64_t count) override;
  void reset(const std::string& key, int64_t count) override;
  StoreStats storeStats() const override { return failures_.stats(); }

 private:
#if RATEWARDEN_HAVE_HIREDIS
  // Null only between a lost connection and the reconnect that replaces it.
  redisContext* context_ = nullptr;
  redisContext* open(std::string& error);
  bool ensureConnected();
  void drop();
  redisReply* exchange(void* reply);
#endif
  RedisConnectionOptions options_;
  StoreFailures failures_;
  int64_t lastConnectMs_ = 0;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_STORAGE_REDIS_STORAGE_H
