#include "core/host_limiter.h"

#include <utility>

namespace ratewarden {

template class Admission<HostHome>;

HostLimiter::HostLimiter(std::unique_ptr<HostTable> table, std::unique_ptr<DistributedStorage> storage,
                         const Clock& clock)
    : Admission<HostHome>(std::move(storage), clock, std::move(table)) {}

}  // namespace ratewarden
