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
// both. After close() it holds neither and every operation throws
// std::logic_error. The branch is the same on every call and costs nothing
// measurable next to the lookup.
class AnyLimiter {
 public:
  explicit AnyLimiter(std::unique_ptr<RateLimiter> local) : local_(std::move(local)) {}
  explicit AnyLimiter(std::unique_ptr<HostLimiter> host) : host_(std::move(host)) {}

  // Lets go of the table (a host table is unmapped). Idempotent.
  void close() noexcept {
    local_.reset();
    host_.reset();
  }
  bool closed() const noexcept { return !local_ && !host_; }
  HostLimiter* host() const noexcept { return host_.get(); }

  void createLimiter(std::string_view key, int64_t maxTokens, int64_t refillTimeMs, bool slidingWindow,
                     int64_t blockDurationMs, int64_t maxPenalty, std::string_view distributedKey) {
    if (host_) return host_->createLimiter(key, maxTokens, refillTimeMs, slidingWindow, blockDurationMs,
                                           maxPenalty, distributedKey);
    return open().createLimiter(key, maxTokens, refillTimeMs, slidingWindow, blockDurationMs, maxPenalty,
                                distributedKey);
  }
  void removeLimiter(std::string_view key) {
    if (host_) return host_->removeLimiter(key);
    return open().removeLimiter(key);
  }
  bool tryRequest(std::string_view key, std::string_view identifier) {
    if (host_) return host_->tryRequest(key, identifier);
    return open().tryRequest(key, identifier);
  }
  bool tryRequest(std::string_view key, std::string_view identifier, int64_t cost) {
    if (host_) return host_->tryRequest(key, identifier, cost);
    return open().tryRequest(key, identifier, cost);
  }
  RateLimiter::Decision tryRequestWithInfo(std::string_view key, std::string_view identifier, int64_t cost) {
    if (host_) return host_->tryRequestWithInfo(key, identifier, cost);
    return open().tryRequestWithInfo(key, identifier, cost);
  }
  int64_t getTokens(std::string_view key) const {
    return host_ ? host_->getTokens(key) : open().getTokens(key);
  }
  int64_t getCurrentLimit(std::string_view key) const {
    return host_ ? host_->getCurrentLimit(key) : open().getCurrentLimit(key);
  }
  RateLimiter::RateLimitInfo getRateLimitInfo(std::string_view key) {
    return host_ ? host_->getRateLimitInfo(key) : open().getRateLimitInfo(key);
  }
  // Host tables only: the in-process table keeps no time of last use.
  int64_t getLastUsed(std::string_view key) const {
    return host_ ? host_->lastUsedMs(key) : (open(), int64_t(-1));
  }
  void addPenalty(std::string_view key, int64_t points) {
    if (host_) return host_->addPenalty(key, points);
    return open().addPenalty(key, points);
  }
  void removePenalty(std::string_view key, int64_t points) {
    if (host_) return host_->removePenalty(key, points);
    return open().removePenalty(key, points);
  }
  void addToWhitelist(std::string_view id) { host_ ? host_->addToWhitelist(id) : open().addToWhitelist(id); }
  void addToBlacklist(std::string_view id) { host_ ? host_->addToBlacklist(id) : open().addToBlacklist(id); }
  void removeFromWhitelist(std::string_view id) {
    host_ ? host_->removeFromWhitelist(id) : open().removeFromWhitelist(id);
  }
  void removeFromBlacklist(std::string_view id) {
    host_ ? host_->removeFromBlacklist(id) : open().removeFromBlacklist(id);
  }
  bool isWhitelisted(std::string_view id) const {
    return host_ ? host_->isWhitelisted(id) : open().isWhitelisted(id);
  }
  bool isBlacklisted(std::string_view id) const {
    return host_ ? host_->isBlacklisted(id) : open().isBlacklisted(id);
  }
  bool hasListedIdentifiers() const {
    return host_ ? host_->hasListedIdentifiers() : open().hasListedIdentifiers();
  }
  RateLimiter::Stats getStats() const { return host_ ? host_->getStats() : open().getStats(); }
  void resetStats() { host_ ? host_->resetStats() : open().resetStats(); }

 private:
  RateLimiter& open() const {
    if (!local_) throw std::logic_error("This RateWarden is closed");
    return *local_;
  }

  std::unique_ptr<RateLimiter> local_;
  std::unique_ptr<HostLimiter> host_;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_ANY_LIMITER_H
