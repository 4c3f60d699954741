#include "backend_selection.h"

#include <string.h>

#include <exception>
#include <string>

#include "storage/library_loading.h"
#include "storage/nats_storage.h"
#include "storage/redis_storage.h"

namespace ratewarden {

namespace {

// The fields of a settings object that lib/options.js made and checked: own
// data properties, so reading them runs no code of the user's. A field of
// another type than its reader's leaves the default, so that no value, even
// one that did not come from there, can do worse.
std::string StringField(Napi::Object o, const char* name, const std::string& fallback) {
  Napi::Value v = o.Get(name);
  return v.IsString() ? v.As<Napi::String>().Utf8Value() : fallback;
}

double NumberField(Napi::Object o, const char* name, double fallback) {
  Napi::Value v = o.Get(name);
  return v.IsNumber() ? v.As<Napi::Number>().DoubleValue() : fallback;
}

void ReadPolicy(Napi::Object o, StoreErrorPolicy& out) {
  const std::string policy = StringField(o, "onStoreError", "");
  if (policy == "local") out = StoreErrorPolicy::kLocal;
  if (policy == "refuse") out = StoreErrorPolicy::kRefuse;
}

// A secret is copied once more on its way from the JavaScript string; the
// copy is wiped.
Secret SecretField(Napi::Object o, const char* name) {
  Napi::Value v = o.Get(name);
  if (!v.IsString()) return Secret();
  std::string text = v.As<Napi::String>().Utf8Value();
  Secret secret(text);
  if (!text.empty()) explicit_bzero(&text[0], text.size());
  return secret;
}

// A client library that cannot be used also says what to do about it, in
// the error's `hint`.
void Fail(Napi::Env env, const char* prefix, const std::exception& e) {
  Napi::Error error = Napi::Error::New(env, std::string(prefix) + e.what());
  if (const auto* missing = dynamic_cast<const LibraryNotFound*>(&e)) {
    error.Set("hint", Napi::String::New(env, missing->hint()));
    if (env.IsExceptionPending()) return;
  }
  error.ThrowAsJavaScriptException();
}

}  // namespace

std::unique_ptr<DistributedStorage> connectRedis(Napi::Env env, Napi::Object checked) {
  RedisConnectionOptions o;
  o.host = StringField(checked, "host", o.host);
  o.port = static_cast<int>(NumberField(checked, "port", o.port));
  o.prefix = StringField(checked, "prefix", o.prefix);
  o.timeoutMs = NumberField(checked, "timeoutMs", 0);
  o.username = StringField(checked, "username", "");
  o.password = SecretField(checked, "password");
  if (checked.Get("db").IsNumber()) o.db = static_cast<int64_t>(NumberField(checked, "db", 0));
  ReadPolicy(checked, o.onStoreError);
  if (env.IsExceptionPending()) return nullptr;
  try {
    return std::make_unique<RedisStorage>(std::move(o));
  } catch (const std::exception& e) {
    Fail(env, "Redis connection failed: ", e);
    return nullptr;
  }
}

std::unique_ptr<DistributedStorage> connectNats(Napi::Env env, Napi::Object checked) {
  NatsConnectionOptions o;
  o.servers = StringField(checked, "servers", o.servers);
  o.bucket = StringField(checked, "bucket", o.bucket);
  o.prefix = StringField(checked, "prefix", o.prefix);
  o.credentials = StringField(checked, "credentials", "");
  o.timeoutMs = NumberField(checked, "timeoutMs", 0);
  o.user = StringField(checked, "user", "");
  o.password = SecretField(checked, "password");
  o.token = SecretField(checked, "token");
  Napi::Value tls = checked.Get("tls");
  if (tls.IsObject()) {
    Napi::Object t = tls.As<Napi::Object>();
    o.tls = true;
    o.tlsCa = StringField(t, "ca", "");
    o.tlsCert = StringField(t, "cert", "");
    o.tlsKey = StringField(t, "key", "");
  }
  if (checked.Get("reconnectWaitMs").IsNumber()) {
    o.reconnectWaitMs = static_cast<int64_t>(NumberField(checked, "reconnectWaitMs", 0));
  }
  ReadPolicy(checked, o.onStoreError);
  if (env.IsExceptionPending()) return nullptr;
  try {
    return std::make_unique<NatsStorage>(std::move(o));
  } catch (const std::exception& e) {
    Fail(env, "NATS connection failed: ", e);
    return nullptr;
  }
}

}  // namespace ratewarden
