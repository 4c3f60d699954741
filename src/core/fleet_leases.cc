/*
 * Decides requests from tokens leased in advance from a shared store, so that most of the
 * bookkeeping needs no round trip. spend() takes from a key's lease and queues the key when it
 * runs low; takeRefillRequests() hands out the queue, and grant() books each answer. Unspent
 * tokens of retired leases wait in returns_ for takeReturns(), while collectIdle() and drain()
 * hand theirs straight to the caller. wake_ records that queued keys or returns are waiting. No
 * method here takes a lock.
 */
#include "core/fleet_leases.h"

#include <utility>


namespace ratewarden {

void FleetLeases::queue(const std::string& key, Lease& lease, int64_t nowMs) {
  // One refill per key at a time. The flag outlives takeRefillRequests() and is cleared in
  // grant(), so a failed refill needs a grant too, or the key is not queued again.
  if (lease.pending) return;
  lease.pending = true;
  // Only the first key raises the flag; later ones join a batch already announced.
  if (queued_.empty()) wake_ = true;
  queued_.push_back(key);
  (void)nowMs;
}

DistributedStorage::Spend FleetLeases::spend(const std::string& key, const BucketSettings& settings,
                                             int64_t nowMs, int64_t cost) {
  auto it = leases_.find(key);
  if (it == leases_.end()) {
    it = leases_.emplace(key, Lease{}).first;
    it->second.attemptsSinceMs = nowMs;
  }
  Lease& lease = it->second;
  lease.settings = settings;
  lease.lastUseMs = nowMs;
  // Counted before any verdict, so refused requests also show up in the demand reported with the
  // next refill.
  ++lease.attempts;
  if (lease.tokens > 0 && nowMs >= lease.expiresAtMs) lease.tokens = 0;  // its window is over

  if (cost > settings.maxTokens) return Spend::kExhausted;  // never affordable
  // Placed after the maxTokens check, so a cost that can never be met does not inflate the refill
  // request.
  if (cost > lease.largestCost) lease.largestCost = cost;
  if (lease.tokens >= cost) {
    lease.tokens -= cost;
    if (lease.local) ++counters_.localDecisions;
    // Asks ahead of need: with 10 tokens, a low water of 4 and a cost of 6, this request is
    // admitted, 4 remain and the refill is queued, unless retryAtMs is still ahead.
    if (lease.tokens <= lease.lowWater && nowMs >= lease.retryAtMs) queue(key, lease, nowMs);
    return Spend::kAdmitted;
  }
  if (nowMs < lease.retryAtMs) {
    // Refused for want of a store: no block, the fleet may well have tokens.
    if (lease.refusing) {
      ++counters_.storeRefusals;
      return Spend::kWaiting;
    }
    if (lease.local) ++counters_.localDecisions;
    return Spend::kExhausted;
  }
  queue(key, lease, nowMs);
  return Spend::kWaiting;
}

std::vector<FleetLeases::RefillRequest> FleetLeases::takeRefillRequests(int64_t nowMs) {
  std::vector<RefillRequest> out;
  out.reserve(queued_.size());
  for (std::string& key : queued_) {
    auto it = leases_.find(key);
    if (it == leases_.end()) continue;
    Lease& lease = it->second;
    const int64_t elapsed = nowMs - lease.attemptsSinceMs;
    // The same expiry test as in spend(), since a lease not spent from lately may still hold
    // tokens of a finished window.
    const int64_t onHand = nowMs < lease.expiresAtMs && lease.tokens > 0 ? lease.tokens : 0;
    out.push_back({std::move(key), lease.settings, lease.attempts, elapsed > 0 ? elapsed : 0, onHand,
                   lease.largestCost});
    // Attempts and elapsed time restart together, so the next request reports demand since this
    // one only. The lease stays pending.
    lease.attempts = 0;
    lease.largestCost = 1;
    lease.attemptsSinceMs = nowMs;
  }
  queued_.clear();
  // Returns still waiting keep the flag up; takeReturns() does the same for queued keys.
  wake_ = !returns_.empty();
  return out;
}

std::vector<FleetLeases::Unused> FleetLeases::takeReturns() {
  std::vector<Unused> out;
  out.swap(returns_);
  wake_ = !queued_.empty();
  return out;
}

void FleetLeases::grant(const std::string& key, const Grant& g, int64_t nowMs) {
  auto it = leases_.find(key);
  if (it == leases_.end()) return;  // retired while the refill was on its way
  Lease& lease = it->second;
  lease.pending = false;
  ++counters_.leaseRefills;
  // Tokens still valid stay: of the same window, or of a continuous bucket
  // (whose leases then share the later expiry). Tokens of an older window
  // are void.
  const bool valid = nowMs < lease.expiresAtMs && !lease.local && !g.local && !g.refusing;
  // Must be worked out before the fields below are overwritten, as it compares the old lease with
  // the grant. With 3 valid tokens left and a grant of 10, the same window gives 13; a new window
  // without slidingWindow gives 10.
  const bool keep = valid && (lease.settings.slidingWindow || lease.window == g.window);
  const int64_t kept = keep && lease.tokens > 0 ? lease.tokens : 0;
  lease.tokens = kept + (g.tokens > 0 ? g.tokens : 0);
  lease.expiresAtMs = g.expiresAtMs;
  lease.lowWater = g.lowWater;
  lease.retryAtMs = g.retryAtMs;
  lease.storeRemaining = g.storeRemaining;
  lease.storeResetAtMs = g.storeResetAtMs;
  lease.local = g.local;
  lease.refusing = g.refusing;
  lease.window = g.window;
}

// True only if this call queued the key; false for an unknown key or one whose refill is already
// under way.
bool FleetLeases::request(const std::string& key, int64_t nowMs) {
  auto it = leases_.find(key);
  if (it == leases_.end() || it->second.pending) return false;
  queue(key, it->second, nowMs);
  return true;
}

// Prepares a lease without taking tokens. If a refill is already pending, the attempt is still
// counted but nothing more is queued.
void FleetLeases::prime(const std::string& key, const BucketSettings& settings, int64_t nowMs) {
  auto it = leases_.find(key);
  if (it == leases_.end()) {
    it = leases_.emplace(key, Lease{}).first;
    it->second.attemptsSinceMs = nowMs;
    it->second.lastUseMs = nowMs;
  }
  it->second.settings = settings;
  ++it->second.attempts;  // the request that waits for this refill
  queue(key, it->second, nowMs);
}

// Changes nothing and knows no cost, so a single unexpired token is enough for false.
bool FleetLeases::wouldWait(const std::string& key, int64_t nowMs) const noexcept {
  const Lease* lease = find(key);
  if (lease == nullptr) return true;
  if (lease->tokens > 0 && nowMs < lease->expiresAtMs) return false;
  return nowMs >= lease->retryAtMs;
}

const FleetLeases::Lease* FleetLeases::find(const std::string& key) const noexcept {
  auto it = leases_.find(key);
  return it == leases_.end() ? nullptr : &it->second;
}

void FleetLeases::retire(const std::string& key, int64_t nowMs) {
  auto it = leases_.find(key);
  if (it == leases_.end()) return;
  Lease& lease = it->second;
  const int64_t tokens = unspent(lease, nowMs);
  if (tokens > 0) {
    returns_.push_back({key, lease.settings, tokens, lease.window});
    wake_ = true;
  }
  // A pending lease survives this call, and without the reset a later drain() or collectIdle()
  // would return the same tokens twice.
  lease.tokens = 0;
  // A lease with a refill on its way stays until the refill is settled: the
  // tokens that refill brings are held, and go back when the lease is idle
  // or on drain, like any other.
  if (!lease.pending) leases_.erase(it);
}

std::vector<FleetLeases::Unused> FleetLeases::collectIdle(int64_t idleSinceMs, int64_t nowMs) {
  std::vector<Unused> out;
  for (auto it = leases_.begin(); it != leases_.end();) {
    Lease& lease = it->second;
    // A lease last used exactly at idleSinceMs stays, and so does a pending one, so that grant()
    // still finds it.
    if (lease.pending || lease.lastUseMs >= idleSinceMs) {
      ++it;
      continue;
    }
    const int64_t tokens = unspent(lease, nowMs);
    if (tokens > 0) out.push_back({it->first, lease.settings, tokens, lease.window});
    it = leases_.erase(it);
  }
  return out;
}

std::vector<FleetLeases::Unused> FleetLeases::drain(int64_t nowMs) {
  // Tokens of leases already retired come first, then those of every remaining lease, pending or
  // not. A grant arriving afterwards finds no lease and is dropped.
  std::vector<Unused> out = takeReturns();
  for (auto& [key, lease] : leases_) {
    const int64_t tokens = unspent(lease, nowMs);
    if (tokens > 0) out.push_back({key, lease.settings, tokens, lease.window});
  }
  leases_.clear();
  queued_.clear();
  return out;
}

}  // namespace ratewarden
