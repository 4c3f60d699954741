#ifndef RATEWARDEN_BACKEND_SELECTION_H
#define RATEWARDEN_BACKEND_SELECTION_H

#include <memory>

#include <napi.h>

#include "storage/distributed_storage.h"

namespace ratewarden {

// Reads the `redis` and `nats` options and builds the storage they ask for.
// Null with no exception pending: neither was asked for. Null with an
// exception pending: construction must fail with that exception.
std::unique_ptr<DistributedStorage> selectBackend(Napi::Env env, Napi::Object options);

}  // namespace ratewarden

#endif  // RATEWARDEN_BACKEND_SELECTION_H
