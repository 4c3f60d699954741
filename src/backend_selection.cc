#include "backend_selection.h"

namespace ratewarden {

std::unique_ptr<DistributedStorage> selectBackend(Napi::Env, Napi::Object) {
  return nullptr;  // shared back ends are not wired in yet
}

}  // namespace ratewarden
