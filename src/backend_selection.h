#ifndef RATEWARDEN_BACKEND_SELECTION_H
#define RATEWARDEN_BACKEND_SELECTION_H

#include <memory>

#include <napi.h>

#include "storage/distributed_storage.h"

namespace ratewarden {

// The storages, built from the settings that lib/options.js read and checked
// (see readOptions and readNats there). Null with an exception pending when
// the storage could not be built: construction must fail with it, its
// message prefixed "Redis connection failed: " or "NATS connection failed: ".
std::unique_ptr<DistributedStorage> connectRedis(Napi::Env env, Napi::Object checked);
std::unique_ptr<DistributedStorage> connectNats(Napi::Env env, Napi::Object checked);

}  // namespace ratewarden

#endif  // RATEWARDEN_BACKEND_SELECTION_H
