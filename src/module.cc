#include <napi.h>

#include "rate_warden.h"

namespace {

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  return ratewarden::RateWarden::Init(env, exports);
}

}  // namespace

// Defines napi_register_module_v1 and node_api_module_get_api_version_v1,
// which reports NAPI_VERSION (8, set by the build).
NODE_API_MODULE(ratewarden, Init)
