#ifndef RATEWARDEN_STORAGE_NATS_STORAGE_H
#define RATEWARDEN_STORAGE_NATS_STORAGE_H

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "storage/distributed_storage.h"
#include "storage/secret.h"

#if RATEWARDEN_HAVE_NATS
#include <nats/nats.h>

#include "storage/nats_loader.h"
#endif

namespace ratewarden {

// Everything one NATS connection needs, as the binding hands it over.
struct NatsConnectionOptions {
  std::string servers = "nats://127.0.0.1:4222";  // comma-separated; empty: the library's default
  std::string bucket = "rate-limits";
  std::string prefix = "rl_";
  std::string credentials;  // path of a user credentials file; empty: none
  double timeoutMs = 0;     // positive: bounds the connect and every request
  std::string user;         // with `password`
  Secret password;
  Secret token;
  bool tls = false;         // also set by a tls:// server URL
  std::string tlsCa;        // file paths; empty: the system's trust, no client certificate
  std::string tlsCert;
  std::string tlsKey;
  std::optional<int64_t> reconnectWaitMs;  // between tries, which never stop; none: 2000
  StoreErrorPolicy onStoreError = StoreErrorPolicy::kRefuse;
};

// Shared counts as keys of a NATS JetStream key-value bucket, holding decimal
// text. The bucket runs no scripts, so a change is a read followed by a write
// conditional on the revision read; a write that another writer beat is read
// and tried again after a short jittered wait, until the request time limit
// is spent.
//
// A store failure (the connection is down, a request timed out or failed) is
// handled by the policy: a refusal, or thrown so that the local bucket
// decides. While the connection is down, calls fail at once without waiting;
// the client library reconnects for as long as the storage lives. A key that
// the server cannot carry (too long, or with a character the bucket refuses)
// refuses that call alone and sends nothing.
class NatsStorage final : public DistributedStorage {
 public:
  // Connects and creates the bucket (or binds an existing one of that name,
  // leaving its settings alone), or throws std::runtime_error. No text ever
  // holds a password or token.
  explicit NatsStorage(NatsConnectionOptions options);
  NatsStorage(const std::string& servers, const std::string& bucket, const std::string& prefix,
              const std::string* credentials, double timeoutMs = 0);
  ~NatsStorage() override;

  NatsStorage(const NatsStorage&) = delete;
  NatsStorage& operator=(const NatsStorage&) = delete;

  bool tryAcquire(const std::string& key, int64_t limit) override;
  void release(const std::string& key, int64_t count) override;
  void reset(const std::string& key, int64_t count) override;
  StoreStats storeStats() const override;

  // The longest store key (prefix included) that every request about it fits
  // in the server's default 4096-byte protocol line with `bucket`.
  static size_t maxStoreKeyBytes(const std::string& bucket);

 private:
#if RATEWARDEN_HAVE_NATS
  // First in, last out: loads the library before anything else is made and
  // keeps it mapped until the connection below is gone.
  NatsLoader::Use library_;
  natsConnection* connection_ = nullptr;
  jsCtx* jetStream_ = nullptr;
  kvStore* store_ = nullptr;
  bool storeKey(const std::string& key, std::string& out) const;
  bool connected() const;
  bool waitAfterLostRace(int attempt, int64_t deadlineMs);
  int64_t contentionBudgetMs_ = 0;
  std::minstd_rand jitter_;
#endif
  std::string bucket_;
  std::string prefix_;
  StoreFailures failures_;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_STORAGE_NATS_STORAGE_H
