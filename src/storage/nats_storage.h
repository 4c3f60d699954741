#ifndef RATEWARDEN_STORAGE_NATS_STORAGE_H
#define RATEWARDEN_STORAGE_NATS_STORAGE_H

#include <cstdint>
#include <string>

#include "storage/distributed_storage.h"

#if RATEWARDEN_HAVE_NATS
#include <nats/nats.h>

#include "storage/nats_loader.h"
#endif

namespace ratewarden {

// Shared counts as keys of a NATS JetStream key-value bucket, holding decimal
// text. The bucket runs no scripts, so a change is a read followed by a write
// conditional on the revision read; a write that another writer beat is tried
// again from a fresh read, a bounded number of times.
//
// No operation throws: failures show only as a false tryAcquire, so requests
// are refused while the server cannot be reached.
class NatsStorage final : public DistributedStorage {
 public:
  // Connects and creates the bucket (or binds an existing one of that name,
  // leaving its settings alone), or throws std::runtime_error. `servers` is a
  // comma-separated list; `credentials` null or empty means none. A positive
  // `timeoutMs` bounds the connect and every request to the server; 0 keeps
  // the client library's own limits (seconds).
  NatsStorage(const std::string& servers, const std::string& bucket, const std::string& prefix,
              const std::string* credentials, double timeoutMs = 0);
  ~NatsStorage() override;

  NatsStorage(const NatsStorage&) = delete;
  NatsStorage& operator=(const NatsStorage&) = delete;

  bool tryAcquire(const std::string& key, int64_t limit) override;
  void release(const std::string& key, int64_t count) override;
  void reset(const std::string& key, int64_t count) override;

 private:
#if RATEWARDEN_HAVE_NATS
  // First in, last out: loads the library before anything else is made and
  // keeps it mapped until the connection below is gone.
  NatsLoader::Use library_;
  natsConnection* connection_ = nullptr;
  jsCtx* jetStream_ = nullptr;
  kvStore* store_ = nullptr;
  bool storeKey(const std::string& key, std::string& out) const;
#endif
  std::string bucket_;
  std::string prefix_;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_STORAGE_NATS_STORAGE_H
