#ifndef RATEWARDEN_STORAGE_REDIS_STORAGE_H
#define RATEWARDEN_STORAGE_REDIS_STORAGE_H

#include <cstdint>
#include <string>

#include "storage/distributed_storage.h"

#if RATEWARDEN_HAVE_HIREDIS
#include <hiredis/hiredis.h>
#endif

namespace ratewarden {

// Shared counts in Redis string keys (prefix + key), one command and one reply
// per operation. Taking a token is a Lua script, which Redis runs atomically,
// so two processes never both take the last token.
//
// A command that gets no reply throws "Redis command failed" and is never sent
// again (it may have run). The storage then reconnects to the same host and
// port, at most one attempt a second, and later calls use the new connection;
// until then they throw without touching the network.
class RedisStorage final : public DistributedStorage {
 public:
  // Connects, blocking, or throws std::runtime_error. A positive `timeoutMs`
  // limits the connect and every later command; otherwise nothing is limited.
  RedisStorage(const std::string& host, int port, const std::string& prefix, double timeoutMs = 0);
  ~RedisStorage() override;

  RedisStorage(const RedisStorage&) = delete;
  RedisStorage& operator=(const RedisStorage&) = delete;

  bool tryAcquire(const std::string& key, int64_t limit) override;
  void release(const std::string& key, int64_t count) override;
  void reset(const std::string& key, int64_t count) override;

 private:
#if RATEWARDEN_HAVE_HIREDIS
  // Null only between a lost connection and the reconnect that replaces it.
  redisContext* context_ = nullptr;
  redisContext* connect();
  void ensureConnected();
  redisReply* takeReply(void* reply);
#endif
  std::string prefix_;
  std::string host_;
  int port_;
  double timeoutMs_;
  int64_t lastConnectMs_ = 0;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_STORAGE_REDIS_STORAGE_H
