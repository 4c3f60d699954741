#ifndef RATEWARDEN_STORAGE_DISTRIBUTED_STORAGE_H
#define RATEWARDEN_STORAGE_DISTRIBUTED_STORAGE_H

#include <cstdint>
#include <string>

#include "storage/store_failures.h"

namespace ratewarden {

// A token count shared by every process that uses the same store, prefix and
// key. The limiter core holds at most one storage and never learns its kind.
// All calls are made on the owning JavaScript thread and block until the store
// answers.
class DistributedStorage {
 public:
  virtual ~DistributedStorage() = default;

  // Takes one token from the shared count of `key`, creating the count with
  // `limit` when the store has none. False when no token was taken.
  virtual bool tryAcquire(const std::string& key, int64_t limit) = 0;

  // Adds `count` tokens to the shared count of `key`, with no ceiling.
  virtual void release(const std::string& key, int64_t count) = 0;

  // Sets the shared count of `key` to `count`, creating it when absent.
  virtual void reset(const std::string& key, int64_t count) = 0;

  // The storage's failure counters so far. Safe to call at any time.
  virtual StoreStats storeStats() const { return StoreStats(); }
};

}  // namespace ratewarden

#endif  // RATEWARDEN_STORAGE_DISTRIBUTED_STORAGE_H
