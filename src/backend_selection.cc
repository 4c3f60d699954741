#include "backend_selection.h"

#include <string.h>

#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include "storage/library_loading.h"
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
bool readString(Napi::Env env, Napi::Object object, const char* name, std::string& out) {
  Napi::Value v;
  if (!get(env, object, name, v)) return false;
  if (!v.IsString()) return true;
  out = v.As<Napi::String>().Utf8Value();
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

// poll() and the socket time limits count in an int of milliseconds.
constexpr double kMaxMs = 2147483647.0;

bool typeError(Napi::Env env, const std::string& message) {
  Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
  return false;
}

bool rangeError(Napi::Env env, const std::string& message) {
  Napi::RangeError::New(env, message).ThrowAsJavaScriptException();
  return false;
}

// `timeoutMs` counts only as a positive number; wrong types and Infinity
// leave it unset, as before. A finite value beyond what the system can wait
// is refused here rather than by the operating system.
bool readTimeout(Napi::Env env, Napi::Object object, const char* owner, double& out) {
  Napi::Value v;
  if (!get(env, object, "timeoutMs", v)) return false;
  if (v.IsNumber()) {
    const double ms = v.As<Napi::Number>().DoubleValue();
    if (std::isfinite(ms) && ms > kMaxMs) {
      return rangeError(env, std::string(owner) + ".timeoutMs must be at most 2147483647 (about 24.8 days)");
    }
    if (ms > 0 && std::isfinite(ms)) out = ms;
  }
  return true;
}

// The options added beside the original ones are strict: a value of the
// wrong type throws a TypeError naming the option. `undefined` is absent.
bool readStrictString(Napi::Env env, Napi::Object object, const char* owner, const char* name,
                      std::optional<std::string>& out) {
  Napi::Value v;
  if (!get(env, object, name, v)) return false;
  if (v.IsUndefined()) return true;
  if (!v.IsString()) return typeError(env, std::string(owner) + "." + name + " must be a string");
  std::string text = v.As<Napi::String>().Utf8Value();
  if (env.IsExceptionPending()) return false;
  // The C APIs would cut the text there; the value itself is never shown.
  if (text.find('\0') != std::string::npos) {
    return typeError(env, std::string(owner) + "." + name + " must not contain a NUL byte");
  }
  out = std::move(text);
  return true;
}

bool readWholeNumber(Napi::Env env, Napi::Object object, const char* owner, const char* name, double max,
                     std::optional<int64_t>& out) {
  Napi::Value v;
  if (!get(env, object, name, v)) return false;
  if (v.IsUndefined()) return true;
  if (!v.IsNumber()) return typeError(env, std::string(owner) + "." + name + " must be a number");
  const double d = v.As<Napi::Number>().DoubleValue();
  if (!(d >= 0 && d <= max && std::trunc(d) == d)) {
    return rangeError(env, std::string(owner) + "." + name + " must be a whole number from 0 to " +
                               std::to_string(static_cast<int64_t>(max)));
  }
  out = static_cast<int64_t>(d);
  return true;
}

bool readPolicy(Napi::Env env, Napi::Object object, const char* owner, StoreErrorPolicy& out) {
  const std::string wrong = std::string(owner) + ".onStoreError must be 'local' or 'refuse'";
  Napi::Value v;
  if (!get(env, object, "onStoreError", v)) return false;
  if (v.IsUndefined()) return true;
  if (!v.IsString()) return typeError(env, wrong);
  const std::string text = v.As<Napi::String>().Utf8Value();
  if (text == "local") {
    out = StoreErrorPolicy::kLocal;
  } else if (text == "refuse") {
    out = StoreErrorPolicy::kRefuse;
  } else {
    return typeError(env, wrong);
  }
  return !env.IsExceptionPending();
}

// Napi strings of secrets are copied once more on their way; wipe the copy.
Secret takeSecret(std::optional<std::string>& text) {
  if (!text) return Secret();
  Secret secret(*text);
  if (!text->empty()) explicit_bzero(&(*text)[0], text->size());
  text.reset();
  return secret;
}

bool readRedis(Napi::Env env, Napi::Object o, RedisConnectionOptions& out) {
  constexpr const char* kOwner = "redis";
  Napi::Value v;
  if (!readString(env, o, "host", out.host)) return false;
  if (out.host.find('\0') != std::string::npos) return typeError(env, "redis.host must not contain a NUL byte");
  if (!get(env, o, "port", v)) return false;
  // A port in a string (as environment variables give it) once fell back to
  // 6379 in silence: another server.
  if (!v.IsUndefined()) {
    if (!v.IsNumber()) return typeError(env, "redis.port must be a number");
    out.port = v.As<Napi::Number>().Int32Value();
  }
  if (!readString(env, o, "prefix", out.prefix)) return false;
  if (!readTimeout(env, o, kOwner, out.timeoutMs)) return false;
  std::optional<std::string> username;
  std::optional<std::string> password;
  if (!readStrictString(env, o, kOwner, "username", username)) return false;
  if (!readStrictString(env, o, kOwner, "password", password)) return false;
  out.password = takeSecret(password);
  if (username && !out.password.present()) return typeError(env, "redis.username needs redis.password");
  if (username) out.username = *username;
  if (!readWholeNumber(env, o, kOwner, "db", 2147483647.0, out.db)) return false;
  return readPolicy(env, o, kOwner, out.onStoreError);
}

bool readNats(Napi::Env env, Napi::Object o, NatsConnectionOptions& out) {
  constexpr const char* kOwner = "nats";
  if (!readServers(env, o, out.servers)) return false;
  // As with a Redis host: the C API would connect to the text before it.
  if (out.servers.find('\0') != std::string::npos) return typeError(env, "nats.servers must not contain a NUL byte");
  if (!readString(env, o, "bucket", out.bucket)) return false;
  if (!readString(env, o, "prefix", out.prefix)) return false;
  if (!readString(env, o, "credentials", out.credentials)) return false;
  if (!readTimeout(env, o, kOwner, out.timeoutMs)) return false;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> token;
  if (!readStrictString(env, o, kOwner, "user", user)) return false;
  if (!readStrictString(env, o, kOwner, "password", password)) return false;
  if (!readStrictString(env, o, kOwner, "token", token)) return false;
  out.password = takeSecret(password);
  out.token = takeSecret(token);
  if (out.password.present() && !user) return typeError(env, "nats.password needs nats.user");
  if (user && out.token.present()) return typeError(env, "nats.user and nats.token cannot be used together");
  if (user) out.user = *user;

  Napi::Value tls;
  if (!get(env, o, "tls", tls)) return false;
  if (!tls.IsUndefined()) {
    if (!tls.IsObject()) return typeError(env, "nats.tls must be an object");
    Napi::Object t = tls.As<Napi::Object>();
    std::optional<std::string> ca;
    std::optional<std::string> cert;
    std::optional<std::string> key;
    if (!readStrictString(env, t, "nats.tls", "ca", ca)) return false;
    if (!readStrictString(env, t, "nats.tls", "cert", cert)) return false;
    if (!readStrictString(env, t, "nats.tls", "key", key)) return false;
    if (cert.has_value() != key.has_value()) return typeError(env, "nats.tls.cert and nats.tls.key go together");
    out.tls = true;
    out.tlsCa = ca.value_or("");
    out.tlsCert = cert.value_or("");
    out.tlsKey = key.value_or("");
  }
  std::optional<int64_t> wait;
  if (!readWholeNumber(env, o, kOwner, "reconnectWaitMs", kMaxMs, wait)) return false;
  if (wait) out.reconnectWaitMs = *wait;
  return readPolicy(env, o, kOwner, out.onStoreError);
}

// A client library that cannot be used also says what to do about it, in
// the error's `hint`.
void fail(Napi::Env env, const char* prefix, const std::exception& e) {
  Napi::Error error = Napi::Error::New(env, std::string(prefix) + e.what());
  if (const auto* missing = dynamic_cast<const LibraryNotFound*>(&e)) {
    error.Set("hint", Napi::String::New(env, missing->hint()));
    if (env.IsExceptionPending()) return;
  }
  error.ThrowAsJavaScriptException();
}

}  // namespace

std::unique_ptr<DistributedStorage> selectBackend(Napi::Env env, Napi::Object options) {
  std::unique_ptr<DistributedStorage> redis;

  Napi::Value redisOption;
  if (!get(env, options, "redis", redisOption)) return nullptr;
  if (redisOption.IsObject()) {
    RedisConnectionOptions o;
    o.host = kDefaultRedisHost;
    o.port = kDefaultRedisPort;
    o.prefix = kDefaultRedisPrefix;
    if (!readRedis(env, redisOption.As<Napi::Object>(), o)) return nullptr;
    try {
      redis = std::make_unique<RedisStorage>(std::move(o));
    } catch (const std::exception& e) {
      fail(env, "Redis connection failed: ", e);
      return nullptr;
    }
  }

  Napi::Value natsOption;
  if (!get(env, options, "nats", natsOption)) return nullptr;
  if (!natsOption.IsObject()) return redis;

  NatsConnectionOptions o;
  o.servers = kDefaultNatsServers;
  o.bucket = kDefaultNatsBucket;
  o.prefix = kDefaultNatsPrefix;
  if (!readNats(env, natsOption.As<Napi::Object>(), o)) return nullptr;

  std::unique_ptr<DistributedStorage> nats;
  try {
    nats = std::make_unique<NatsStorage>(std::move(o));
  } catch (const std::exception& e) {
    redis.reset();  // closed before the error reaches JavaScript
    fail(env, "NATS connection failed: ", e);
    return nullptr;
  }
  return nats;  // a Redis storage built above is closed here, once NATS exists
}

}  // namespace ratewarden
