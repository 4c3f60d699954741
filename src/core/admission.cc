/*
 * Vets a new limiter's settings and turns raw counters into rates, both from the arguments alone,
 * so neither depends on how a home stores its buckets.
 */
#include "core/admission.h"

namespace ratewarden {

token_bucket::Settings Limiter::checkedSettings(std::string_view key, int64_t maxTokens, int64_t refillTimeMs,
                                                bool slidingWindow, int64_t blockDurationMs,
                                                int64_t maxPenalty) {
  if (key.empty()) throw std::invalid_argument("Key cannot be empty");
  if (maxTokens < 0) throw std::invalid_argument("maxTokens cannot be negative");
  // Zero is refused here, while maxTokens and blockDurationMs may be 0.
  if (refillTimeMs < 1) throw std::invalid_argument("refillTimeMs must be positive");
  if (blockDurationMs < 0) throw std::invalid_argument("blockDurationMs cannot be negative");
  token_bucket::Settings settings;
  settings.maxTokens = maxTokens;
  settings.refillTimeMs = refillTimeMs;
  settings.blockDurationMs = blockDurationMs;
  // Not range-checked: addPenalty and removePenalty do nothing when it is zero or negative.
  settings.maxPenalty = maxPenalty;
  settings.slidingWindow = slidingWindow;
  return settings;
}

Limiter::Stats Limiter::statsOf(uint64_t total, uint64_t allowed, uint64_t blocked, uint64_t penalized) noexcept {
  Stats s;
  s.totalRequests = total;
  s.allowedRequests = allowed;
  s.blockedRequests = blocked;
  s.penalizedRequests = penalized;
  // With no requests the rates keep their initial 0, where 0/0 would give NaN.
  if (total != 0) {
    const double all = static_cast<double>(total);
    s.allowRate = static_cast<double>(allowed) / all;
    s.blockRate = static_cast<double>(blocked) / all;
    // Divided by all requests, though admit() counts penalties only on allowed ones: 3 penalized
    // among 6 allowed of 8 gives 0.375, not 0.5.
    s.penaltyRate = static_cast<double>(penalized) / all;
  }
  return s;
}

}  // namespace ratewarden
