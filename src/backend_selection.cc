#include "backend_selection.h"

#include <cmath>
#include <exception>
#include <string>

#include "storage/nats_storage.h"
#include "storage/redis_storage.h"

namespace ratewarden {

namespace {

constexpr const char kDefaultRedisHost[] = "127.0.0.1";
constexpr int kDefaultRedisPort = 6379;
constexpr const char kDefaultRedisPrefix[] = "rl:";
constexpr const char kDefaultNatsServers[] = "nats://127.0.0.1:4222";
constexpr const char kDefaultNatsBucket[] = "rate-limits";
constexpr const char kDefaultNatsPrefix[] = "rl_";

// Reads `object[name]` when the `in` operator finds it (own or inherited),
// leaving `out` undefined otherwise; false when that raised a JavaScript
// exception (a getter or a proxy trap can run any code), left pending.
bool get(Napi::Env env, Napi::Object object, const char* name, Napi::Value& out) {
  out = env.Undefined();
  bool present = false;
  if (napi_has_named_property(env, object, name, &present) != napi_ok) {
    if (!env.IsExceptionPending()) Napi::Error::New(env).ThrowAsJavaScriptException();
    return false;
  }
  if (!present) return true;
  out = object.Get(name);
  return !env.IsExceptionPending();
}

// Overwrites `out` only when the option holds a string.
bool readString(Napi::Env env, Napi::Object object, const char* name, std::string& out,
                bool* present = nullptr) {
  Napi::Value v;
  if (!get(env, object, name, v)) return false;
  if (!v.IsString()) return true;
  out = v.As<Napi::String>().Utf8Value();
  if (present != nullptr) *present = true;
  return !env.IsExceptionPending();
}

// A string is taken as it is; an array is joined with "," in index order.
bool readServers(Napi::Env env, Napi::Object nats, std::string& out) {
  Napi::Value v;
  if (!get(env, nats, "servers", v)) return false;
  if (v.IsString()) {
    out = v.As<Napi::String>().Utf8Value();
    return !env.IsExceptionPending();
  }
  if (!v.IsArray()) return true;
  Napi::Array list = v.As<Napi::Array>();
  const uint32_t length = list.Length();
  if (env.IsExceptionPending()) return false;
  std::string joined;
  for (uint32_t i = 0; i < length; ++i) {
    Napi::Value item = list.Get(i);
    if (env.IsExceptionPending()) return false;
    if (!item.IsString()) {
      Napi::TypeError::New(env, "A string was expected").ThrowAsJavaScriptException();
      return false;
    }
    if (i > 0) joined += ',';
    joined += item.As<Napi::String>().Utf8Value();
  }
  out = joined;
  return true;
}

// `timeoutMs` counts only as a positive, finite number.
bool readTimeout(Napi::Env env, Napi::Object object, double& out) {
  Napi::Value v;
  if (!get(env, object, "timeoutMs", v)) return false;
  if (v.IsNumber()) {
    const double ms = v.As<Napi::Number>().DoubleValue();
    if (ms > 0 && std::isfinite(ms)) out = ms;
  }
  return true;
}

void fail(Napi::Env env, const char* prefix, const std::exception& e) {
  Napi::Error::New(env, std::string(prefix) + e.what()).ThrowAsJavaScriptException();
}

}  // namespace

std::unique_ptr<DistributedStorage> selectBackend(Napi::Env env, Napi::Object options) {
  std::unique_ptr<DistributedStorage> redis;

  Napi::Value redisOption;
  if (!get(env, options, "redis", redisOption)) return nullptr;
  if (redisOption.IsObject()) {
    Napi::Object o = redisOption.As<Napi::Object>();
    std::string host = kDefaultRedisHost;
    int port = kDefaultRedisPort;
    std::string prefix = kDefaultRedisPrefix;
    double timeoutMs = 0;
    Napi::Value v;
    if (!readString(env, o, "host", host)) return nullptr;
    if (!get(env, o, "port", v)) return nullptr;
    if (v.IsNumber()) port = v.As<Napi::Number>().Int32Value();
    if (!readString(env, o, "prefix", prefix)) return nullptr;
    if (!readTimeout(env, o, timeoutMs)) return nullptr;
    try {
      redis = std::make_unique<RedisStorage>(host, port, prefix, timeoutMs);
    } catch (const std::exception& e) {
      fail(env, "Redis connection failed: ", e);
      return nullptr;
    }
  }

  Napi::Value natsOption;
  if (!get(env, options, "nats", natsOption)) return nullptr;
  if (!natsOption.IsObject()) return redis;

  Napi::Object o = natsOption.As<Napi::Object>();
  std::string servers = kDefaultNatsServers;
  std::string bucket = kDefaultNatsBucket;
  std::string prefix = kDefaultNatsPrefix;
  std::string credentials;
  bool hasCredentials = false;
  if (!readServers(env, o, servers)) return nullptr;
  if (!readString(env, o, "bucket", bucket)) return nullptr;
  if (!readString(env, o, "prefix", prefix)) return nullptr;
  if (!readString(env, o, "credentials", credentials, &hasCredentials)) return nullptr;
  double natsTimeoutMs = 0;
  if (!readTimeout(env, o, natsTimeoutMs)) return nullptr;

  std::unique_ptr<DistributedStorage> nats;
  try {
    nats = std::make_unique<NatsStorage>(servers, bucket, prefix,
                                         hasCredentials ? &credentials : nullptr, natsTimeoutMs);
  } catch (const std::exception& e) {
    redis.reset();  // closed before the error reaches JavaScript
    fail(env, "NATS connection failed: ", e);
    return nullptr;
  }
  return nats;  // a Redis storage built above is closed here, once NATS exists
}

}  // namespace ratewarden
