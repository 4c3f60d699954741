#ifndef RATEWARDEN_CORE_FLEET_LEASES_H
#define RATEWARDEN_CORE_FLEET_LEASES_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sip_hash.h"
#include "storage/distributed_storage.h"

namespace ratewarden {

// The tokens a process holds of fleet buckets that live in an outside store.
// Admission spends them with no network call; when a lease runs low, the key
// is queued for a refill and a flag tells the binding to wake JavaScript,
// which refills through the store asynchronously and grants the answer back.
// Single-threaded, like the limiter that owns it.
class FleetLeases final : public DistributedStorage {
 public:
  struct Lease {
    int64_t tokens = 0;
    int64_t expiresAtMs = 0;  // the tokens are void from then on
    int64_t lowWater = 0;     // a refill is asked for at or below this
    int64_t retryAtMs = 0;    // the store has none before then
    int64_t lastUseMs = 0;
    int64_t attempts = 0;     // spends since the last refill request: the demand
    int64_t attemptsSinceMs = 0;
    int64_t largestCost = 1;  // of those spends: a lease must hold at least this
    int64_t storeRemaining = -1;  // the store's last answer, for rate-limit info
    int64_t storeResetAtMs = 0;
    bool pending = false;  // a refill is queued or on its way
    bool local = false;     // granted by this process alone, the store failing
    bool refusing = false;  // the store failing, its requests are refused
    BucketSettings settings;
    std::string window;  // the store window the tokens belong to
  };

  struct RefillRequest {
    std::string key;
    BucketSettings settings;
    int64_t attempts;
    int64_t elapsedMs;
    int64_t onHand;
    int64_t largestCost;
  };

  struct Unused {
    std::string key;
    BucketSettings settings;
    int64_t tokens;
    std::string window;
  };

  struct Grant {
    int64_t tokens = 0;
    int64_t expiresAtMs = 0;
    int64_t lowWater = 0;
    int64_t retryAtMs = 0;
    int64_t storeRemaining = -1;
    int64_t storeResetAtMs = 0;
    bool local = false;
    bool refusing = false;
    std::string window;
  };

  struct Counters {
    uint64_t leaseRefills = 0;
    uint64_t tokensGivenBack = 0;
    uint64_t localDecisions = 0;
    uint64_t storeRefusals = 0;
    uint64_t storeErrors = 0;
    uint64_t storeResets = 0;  // answers that found a bucket lost by the store
  };

  bool holdsBudget() const noexcept override { return true; }
  Spend spend(const std::string& key, const BucketSettings& settings, int64_t nowMs,
              int64_t cost) override;

  // Today's shared-count calls mean nothing here: the store is reached only
  // through refills.
  bool tryAcquire(const std::string&, int64_t) override { return false; }
  void release(const std::string&, int64_t) override {}
  void reset(const std::string&, int64_t) override {}

  // True once after the refill queue went from empty to non-empty, or a
  // give-back was queued: the binding then wakes JavaScript.
  bool takeWake() noexcept {
    const bool wake = wake_;
    wake_ = false;
    return wake;
  }

  // The queued refills, in the order asked; the queue is left empty.
  std::vector<RefillRequest> takeRefillRequests(int64_t nowMs);
  // Unspent tokens queued for return (of removed limiters); left empty.
  std::vector<Unused> takeReturns();

  // Settles a refill of `key`: the lease holds `grant` from now on.
  void grant(const std::string& key, const Grant& grant, int64_t nowMs);
  // Queues a refill of `key` now (a timer for the next window, or acquire).
  // False when one is on its way already.
  bool request(const std::string& key, int64_t nowMs);
  // Queues a refill of `key`, making its lease when it has none.
  void prime(const std::string& key, const BucketSettings& settings, int64_t nowMs);
  // Whether a request for `key` now would have to wait for a refill.
  bool wouldWait(const std::string& key, int64_t nowMs) const noexcept;

  // Takes the unspent tokens of `key` out of its lease, for return.
  void retire(const std::string& key, int64_t nowMs);
  // The same for every lease unused since `idleSinceMs`, and forgets them.
  std::vector<Unused> collectIdle(int64_t idleSinceMs, int64_t nowMs);
  // Every lease's unspent tokens, for close(); forgets all leases.
  std::vector<Unused> drain(int64_t nowMs);

  const Lease* find(const std::string& key) const noexcept;
  bool viewBudget(const std::string& key, int64_t nowMs, BudgetView* view) const noexcept override {
    const Lease* lease = find(key);
    if (lease == nullptr) return false;
    view->tokensOnHand = nowMs < lease->expiresAtMs && lease->tokens > 0 ? lease->tokens : 0;
    view->storeRemaining = lease->storeRemaining;
    view->storeResetAtMs = lease->storeResetAtMs;
    view->retryAtMs = lease->retryAtMs;
    return true;
  }
  const Counters& counters() const noexcept { return counters_; }
  // They saturate: a counter stuck at its top is less wrong than one that wrapped.
  void countGivenBack(int64_t tokens) noexcept { addSaturating(counters_.tokensGivenBack, tokens); }
  // Refills are made in JavaScript, which reports their failures here.
  void countStoreErrors(int64_t errors) noexcept { addSaturating(counters_.storeErrors, errors); }
  void countStoreResets(int64_t resets) noexcept { addSaturating(counters_.storeResets, resets); }
  StoreStats storeStats() const override {
    StoreStats s;
    s.storeErrors = counters_.storeErrors;
    s.localDecisions = counters_.localDecisions;
    s.storeRefusals = counters_.storeRefusals;
    return s;
  }
  size_t size() const noexcept { return leases_.size(); }

 private:
  // Keyed per instance: bucket names can come from request headers.
  struct KeyHasher {
    KeyHasher() noexcept : key(SipKey::random()) {}
    SipKey key;
    size_t operator()(const std::string& k) const noexcept { return sipHash13(key, k); }
  };

  static void addSaturating(uint64_t& counter, int64_t amount) noexcept {
    if (amount <= 0) return;
    const uint64_t add = static_cast<uint64_t>(amount);
    counter = counter > UINT64_MAX - add ? UINT64_MAX : counter + add;
  }
  void queue(const std::string& key, Lease& lease, int64_t nowMs);
  static int64_t unspent(const Lease& lease, int64_t nowMs) noexcept {
    return nowMs < lease.expiresAtMs && lease.tokens > 0 && !lease.local ? lease.tokens : 0;
  }

  std::unordered_map<std::string, Lease, KeyHasher> leases_;
  std::vector<std::string> queued_;
  std::vector<Unused> returns_;
  Counters counters_;
  bool wake_ = false;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_FLEET_LEASES_H
