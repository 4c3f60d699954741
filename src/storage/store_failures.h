#ifndef RATEWARDEN_STORAGE_STORE_FAILURES_H
#define RATEWARDEN_STORAGE_STORE_FAILURES_H

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace ratewarden {

// What a storage's tryAcquire does when the store fails (no answer, a lost
// connection, an error reply that speaks of the store rather than the key).
enum class StoreErrorPolicy {
  kLocal,   // throw: the limiter lets the local bucket decide
  kRefuse,  // answer false: the request is refused
};

// Counters of a storage's failures, for getStoreStats(). Zeros for an
// instance without a store.
struct StoreStats {
  uint64_t storeErrors = 0;     // store operations that failed
  uint64_t localDecisions = 0;  // requests left to the local bucket for want of a store
  uint64_t storeRefusals = 0;   // requests refused for want of a store
  uint64_t reconnects = 0;      // connections made again after a loss
};

// Thrown by a storage operation whose store failed; the limiter discards it.
class StoreFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Counts failures and applies the policy. Relaxed atomics: the counters are
// read from the JavaScript thread while a client library thread may count a
// reconnect.
class StoreFailures {
 public:
  explicit StoreFailures(StoreErrorPolicy policy) : policy_(policy) {}

  // For a failed tryAcquire: throws `text` (policy kLocal) or returns false.
  bool decide(const char* text) {
    errors_.fetch_add(1, std::memory_order_relaxed);
    if (policy_ == StoreErrorPolicy::kRefuse) {
      refusals_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    local_.fetch_add(1, std::memory_order_relaxed);
    throw StoreFailure(text);
  }

  // For a failed release or reset: there is no decision to make, so the
  // failure is only counted and thrown for the limiter to discard.
  [[noreturn]] void fail(const char* text) {
    errors_.fetch_add(1, std::memory_order_relaxed);
    throw StoreFailure(text);
  }

  void reconnected() { reconnects_.fetch_add(1, std::memory_order_relaxed); }

  StoreStats stats() const {
    StoreStats s;
    s.storeErrors = errors_.load(std::memory_order_relaxed);
    s.localDecisions = local_.load(std::memory_order_relaxed);
    s.storeRefusals = refusals_.load(std::memory_order_relaxed);
    s.reconnects = reconnects_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  const StoreErrorPolicy policy_;
  std::atomic<uint64_t> errors_{0};
  std::atomic<uint64_t> local_{0};
  std::atomic<uint64_t> refusals_{0};
  std::atomic<uint64_t> reconnects_{0};
};

}  // namespace ratewarden

#endif  // RATEWARDEN_STORAGE_STORE_FAILURES_H
