/*
 * Passes each limiter call on to one of two backends, picked once by which constructor ran. The
 * forwarding methods test host_: when it is set the call goes to the host table, otherwise to
 * local_ with no further check. Arguments and results go through unchanged, and the two owning
 * pointers are the only state kept here. The backends are not fully alike, so local() throws on a
 * host table and getLastUsed() has no time to give for an in-process one.
 */
#ifndef RATEWARDEN_CORE_ANY_LIMITER_H
#define RATEWARDEN_CORE_ANY_LIMITER_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "core/host_limiter.h"
#include "core/rate_limiter.h"

namespace ratewarden {

// The limiter behind one JavaScript instance: the in-process table or a host
// table, behind one face, so that the binding's members stay the same for
// both. Exactly one of the two is set, so each call is one branch that goes
// the same way on every call of an instance.
class AnyLimiter {
 public:
  // The pointer must not be null: with neither member set, the forwarding methods would
  // dereference a null local_.
  explicit AnyLimiter(std::unique_ptr<RateLimiter> local) : local_(std::move(local)) {}
  explicit AnyLimiter(std::unique_ptr<HostLimiter> host) : host_(std::move(host)) {}

  // Null for an in-process limiter, so a caller can tell from it which backend it has. Ownership
  // stays here, and the pointer must not outlive this object.
  HostLimiter* host() const noexcept { return host_.get(); }
  // The in-process limiter, for what only it has (fleet leases). Throws
  // std::logic_error on a host table.
  RateLimiter& local() const {
    if (!local_) throw std::logic_error("not an in-process limiter");
    return *local_;
  }
  int64_t nowMs() const { return host_ ? host_->nowMs() : local_->nowMs(); }
  uint64_t memoryBytes() const { return host_ ? host_->memoryBytes() : local_->memoryBytes(); }

  void createLimiter(std::string_view key, int64_t maxTokens, int64_t refillTimeMs, bool slidingWindow,
                     int64_t blockDurationMs, int64_t maxPenalty, std::string_view distributedKey) {
    // Returning the void call ends the function, so a limiter made in the host table is not also
    // made in process.
    if (host_) return host_->createLimiter(key, maxTokens, refillTimeMs, slidingWindow, blockDurationMs,
                                           maxPenalty, distributedKey);
    return local_->createLimiter(key, maxTokens, refillTimeMs, slidingWindow, blockDurationMs, maxPenalty,
                                distributedKey);
  }
  void removeLimiter(std::string_view key) {
    if (host_) return host_->removeLimiter(key);
    return local_->removeLimiter(key);
  }
  bool tryRequest(std::string_view key, std::string_view identifier) {
    // Without a cost the call goes to the backend's own two-argument overload, so what it charges
    // is decided there.
    if (host_) return host_->tryRequest(key, identifier);
    return local_->tryRequest(key, identifier);
  }
  bool tryRequest(std::string_view key, std::string_view identifier, int64_t cost) {
    if (host_) return host_->tryRequest(key, identifier, cost);
    return local_->tryRequest(key, identifier, cost);
  }
  RateLimiter::Decision tryRequestWithInfo(std::string_view key, std::string_view identifier, int64_t cost) {
    if (host_) return host_->tryRequestWithInfo(key, identifier, cost);
    return local_->tryRequestWithInfo(key, identifier, cost);
  }
  int64_t getTokens(std::string_view key) const {
    return host_ ? host_->getTokens(key) : local_->getTokens(key);
  }
  int64_t getCurrentLimit(std::string_view key) const {
    return host_ ? host_->getCurrentLimit(key) : local_->getCurrentLimit(key);
  }
  RateLimiter::RateLimitInfo getRateLimitInfo(std::string_view key) {
    return host_ ? host_->getRateLimitInfo(key) : local_->getRateLimitInfo(key);
  }
  // Host tables only: the in-process table keeps no time of last use.
  int64_t getLastUsed(std::string_view key) const {
    // Test for -1 before computing an age: subtracting it from the current time would give a
    // number that looks real.
    return host_ ? host_->lastUsedMs(key) : int64_t(-1);
  }
  void addPenalty(std::string_view key, int64_t points) {
    if (host_) return host_->addPenalty(key, points);
    return local_->addPenalty(key, points);
  }
  void removePenalty(std::string_view key, int64_t points) {
    if (host_) return host_->removePenalty(key, points);
    return local_->removePenalty(key, points);
  }
  // Only the chosen arm of the conditional is evaluated, so the id is listed in one backend.
  void addToWhitelist(std::string_view id) { host_ ? host_->addToWhitelist(id) : local_->addToWhitelist(id); }
  void addToBlacklist(std::string_view id) { host_ ? host_->addToBlacklist(id) : local_->addToBlacklist(id); }
  void removeFromWhitelist(std::string_view id) {
    host_ ? host_->removeFromWhitelist(id) : local_->removeFromWhitelist(id);
  }
  void removeFromBlacklist(std::string_view id) {
    host_ ? host_->removeFromBlacklist(id) : local_->removeFromBlacklist(id);
  }
  bool isWhitelisted(std::string_view id) const {
    return host_ ? host_->isWhitelisted(id) : local_->isWhitelisted(id);
  }
  bool isBlacklisted(std::string_view id) const {
    return host_ ? host_->isBlacklisted(id) : local_->isBlacklisted(id);
  }
  bool hasListedIdentifiers() const {
    return host_ ? host_->hasListedIdentifiers() : local_->hasListedIdentifiers();
  }
  RateLimiter::Stats getStats() const { return host_ ? host_->getStats() : local_->getStats(); }
  void resetStats() { host_ ? host_->resetStats() : local_->resetStats(); }

 private:
  // No method reassigns these, so the choice of backend holds while the object is in use. Being
  // unique_ptrs, they make it movable but not copyable; a moved-from object has neither set and
  // must not be called.
  std::unique_ptr<RateLimiter> local_;
  std::unique_ptr<HostLimiter> host_;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_ANY_LIMITER_H
