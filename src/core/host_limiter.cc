/*
 * Instantiates the admission code for buckets kept in a host table and hands it each policy
 * request together with the policies, so that a key not yet held can be made while the request is
 * decided.
 */
#include "core/host_limiter.h"

#include "core/host_policy.h"

#include <utility>

namespace ratewarden {

template class Admission<HostHome>;

HostLimiter::HostLimiter(std::unique_ptr<HostTable> table, std::unique_ptr<DistributedStorage> storage,
                         const Clock& clock)
    : Admission<HostHome>(std::move(storage), clock, std::move(table)) {}

bool HostLimiter::admitMaking(HostPolicies& policies, std::string_view key, std::string_view identifier,
                              int64_t cost, RateLimitInfo* info) {
  if (info == nullptr) return admit(key, identifier, cost, nullptr, &policies);
  return admit(key, identifier, cost, info, &policies);
}

}  // namespace ratewarden
