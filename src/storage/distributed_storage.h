#ifndef RATEWARDEN_STORAGE_DISTRIBUTED_STORAGE_H
#define RATEWARDEN_STORAGE_DISTRIBUTED_STORAGE_H

#include <cstdint>
#include <string>

#include "storage/store_failures.h"

namespace ratewarden {

// Thrown by tryAcquire when the request reached the store but no answer came
// back in time: the store may have taken the token, so a local refusal gives
// it back. Any other failure of tryAcquire means the store took nothing (it
// was never reached, the connection was lost, it answered with an error), and
// nothing is given back: a token the store never gave would inflate its count.
class StoreAnswerLost : public StoreFailure {
 public:
  using StoreFailure::StoreFailure;
};

// StoreFailures::decide for a tryAcquire whose answer was lost: the same
// counting and policy, thrown as StoreAnswerLost.
inline bool decideAnswerLost(StoreFailures& failures, const char* text) {
  try {
    return failures.decide(text);
  } catch (const StoreFailure& e) {
    throw StoreAnswerLost(e.what());
  }
}

// A token count shared by every process that uses the same store, prefix and
// key. The limiter core holds at most one storage and never learns its kind.
// All calls are made on the owning JavaScript thread and block until the store
// answers.
class DistributedStorage {
 public:
  virtual ~DistributedStorage() = default;

  // Takes one token from the shared count of `key`, creating the count with
  // `limit` when the store has none. False when no token was taken; throws
  // StoreAnswerLost when it may have been taken (see above).
  virtual bool tryAcquire(const std::string& key, int64_t limit) = 0;

  // Adds `count` tokens to the shared count of `key`, with no ceiling.
  virtual void release(const std::string& key, int64_t count) = 0;

  // Sets the shared count of `key` to `count`, creating it when absent.
  virtual void reset(const std::string& key, int64_t count) = 0;

  // The storage's failure counters so far. Safe to call at any time.
  virtual StoreStats storeStats() const { return StoreStats(); }

  // A storage that holds a key's whole budget itself (a fleet lease) answers
  // true: the core then neither refills the local bucket of such a key nor
  // takes a local token, and `spend` alone decides.
  virtual bool holdsBudget() const noexcept { return false; }

  struct BucketSettings {
    int64_t maxTokens = 0;
    int64_t refillTimeMs = 0;
    bool slidingWindow = false;
  };

  enum class Spend {
    kAdmitted,
    kWaiting,    // no token on hand yet; more may come
    kExhausted,  // the budget has none left until its next token or window
  };

  // What a storage that holds budgets knows of the budget of `key`, for the
  // rate-limit info of its keys. False when it knows nothing of it.
  struct BudgetView {
    int64_t tokensOnHand = 0;    // of this process, spendable now
    int64_t storeRemaining = -1;  // the store's last answer; -1: none yet
    int64_t storeResetAtMs = 0;   // when the store said its next window or token comes
    int64_t retryAtMs = 0;        // the store has no token before then
  };
  virtual bool viewBudget(const std::string& key, int64_t nowMs, BudgetView* view) const noexcept {
    (void)key;
    (void)nowMs;
    (void)view;
    return false;
  }

  // Decides one request from what the storage holds, without waiting.
  // `cost` tokens are taken at once, or none.
  virtual Spend spend(const std::string& key, const BucketSettings& settings, int64_t nowMs,
                      int64_t cost) {
    (void)nowMs;
    (void)cost;
    return tryAcquire(key, settings.maxTokens) ? Spend::kAdmitted : Spend::kExhausted;
  }
};

}  // namespace ratewarden

#endif  // RATEWARDEN_STORAGE_DISTRIBUTED_STORAGE_H
