#include "rate_warden.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend_selection.h"
#include "core/host_table.h"
#include "core/shared_memory.h"

namespace ratewarden {

namespace {

constexpr uint64_t kDefaultBucketCount = 16384;

Napi::Value ThrowTypeError(Napi::Env env, const char* message) {
  Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
  return env.Null();
}

Napi::Value ThrowError(Napi::Env env, const char* message) {
  Napi::Error::New(env, message).ThrowAsJavaScriptException();
  return env.Null();
}

// A JavaScript string as UTF-8 bytes, exactly those of
// Napi::String::Utf8Value(). Strings that fit are read in one call into a
// buffer on the stack, so that hot calls allocate nothing; longer ones are
// measured and read onto the heap.
class Utf8Arg {
 public:
  Utf8Arg() = default;
  Utf8Arg(const Utf8Arg&) = delete;
  Utf8Arg& operator=(const Utf8Arg&) = delete;

  // False, with nothing pending, when `value` is not a string. May throw
  // std::bad_alloc for a string too long for memory.
  bool Read(napi_env env, napi_value value) {
    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, inline_, sizeof inline_, &length) != napi_ok) {
      return false;
    }
    // The engine writes no partial character, so a result this close to the
    // end may be a cut, not the whole string.
    if (length < sizeof inline_ - 4) {
      view_ = std::string_view(inline_, length);
      return true;
    }
    napi_get_value_string_utf8(env, value, nullptr, 0, &length);
    heap_.resize(length);
    napi_get_value_string_utf8(env, value, heap_.data(), length + 1, &length);
    view_ = heap_;
    return true;
  }

  std::string_view view() const noexcept { return view_; }

 private:
  char inline_[256];
  std::string heap_;
  std::string_view view_;
};

bool IsType(const Napi::Value& value, napi_valuetype type) {
  return value.Type() == type;
}

// Node-API's int64 conversion: fraction dropped, NaN and infinities 0, values
// beyond the range saturated.
int64_t ToInt64(const Napi::Value& value) {
  return value.As<Napi::Number>().Int64Value();
}

// An optional argument counts only when present and of its type.
bool OptionalBool(const Napi::CallbackInfo& info, size_t i, bool fallback) {
  return i < info.Length() && IsType(info[i], napi_boolean) ? info[i].As<Napi::Boolean>().Value()
                                                            : fallback;
}

int64_t OptionalInt64(const Napi::CallbackInfo& info, size_t i, int64_t fallback) {
  return i < info.Length() && IsType(info[i], napi_number) ? ToInt64(info[i]) : fallback;
}

// Own data properties, defined in order: no setter on Object.prototype can
// run or reorder them.
napi_property_descriptor DataProperty(const char* name, napi_value value) {
  return {name, nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
}

Napi::Value MakeObject(Napi::Env env, const napi_property_descriptor* props, size_t count) {
  Napi::Object object = Napi::Object::New(env);
  if (napi_define_properties(env, object, count, props) != napi_ok) {
    if (!env.IsExceptionPending()) Napi::Error::New(env).ThrowAsJavaScriptException();
    return env.Null();
  }
  return object;
}

// The shape of every method that takes one string: check it, convert it,
// hand it to `call`, and turn a core exception into an Error.
template <typename Call>
Napi::Value WithString(const Napi::CallbackInfo& info, const char* message, Call call) {
  Napi::Env env = info.Env();
  try {
    Utf8Arg text;
    if (info.Length() < 1 || !text.Read(env, info[0])) return ThrowTypeError(env, message);
    return call(env, text.view());
  } catch (const std::exception& e) {
    return ThrowError(env, e.what());
  }
}

// The same for a key and a number of points.
template <typename Call>
Napi::Value WithStringAndNumber(const Napi::CallbackInfo& info, Call call) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !IsType(info[0], napi_string) || !IsType(info[1], napi_number)) {
    return ThrowTypeError(env, "Wrong arguments");
  }
  try {
    Utf8Arg key;
    key.Read(env, info[0]);
    return call(env, key.view(), ToInt64(info[1]));
  } catch (const std::exception& e) {
    return ThrowError(env, e.what());
  }
}

// Fixed source, compiled once per environment. Object literals define own
// data properties in this order, so no setter on Object.prototype runs.
constexpr const char kResultFactories[] = R"((function () {
  'use strict';
  return [
    function (limit, remaining, reset, blocked) {
      return { limit, remaining, reset, blocked };
    },
    function (limit, remaining, reset, blocked, retryAfter) {
      return { limit, remaining, reset, blocked, retryAfter };
    },
    function (totalRequests, allowedRequests, blockedRequests, penalizedRequests,
              allowRate, blockRate, penaltyRate) {
      return { totalRequests, allowedRequests, blockedRequests, penalizedRequests,
               allowRate, blockRate, penaltyRate };
    },
    function (allowed, limit, remaining, reset, retryAfter, blocked) {
      return { allowed, limit, remaining, reset, retryAfter, blocked };
    },
    function (storeErrors, localDecisions, storeRefusals, reconnects) {
      return { storeErrors, localDecisions, storeRefusals, reconnects };
    },
  ];
})())";

// Leaves the factories empty, with nothing pending, where the engine will not
// compile them; the members then define the properties themselves.
void MakeResultFactories(Napi::Env env, RateWarden::EnvironmentData& data) {
  napi_value source;
  napi_value result;
  if (napi_create_string_utf8(env, kResultFactories, NAPI_AUTO_LENGTH, &source) != napi_ok ||
      napi_run_script(env, source, &result) != napi_ok) {
    if (env.IsExceptionPending()) env.GetAndClearPendingException();
    return;
  }
  Napi::Array factories(env, result);
  data.makeRateLimitInfo = Napi::Persistent(factories.Get(0u).As<Napi::Function>());
  data.makeBlockedRateLimitInfo = Napi::Persistent(factories.Get(1u).As<Napi::Function>());
  data.makeStats = Napi::Persistent(factories.Get(2u).As<Napi::Function>());
  data.makeDecision = Napi::Persistent(factories.Get(3u).As<Napi::Function>());
  data.makeStoreStats = Napi::Persistent(factories.Get(4u).As<Napi::Function>());
}

// Calls a factory with `values`; without one, defines the same properties.
Napi::Value MakeResult(Napi::Env env, const Napi::FunctionReference& factory,
                       const napi_property_descriptor* props, size_t count) {
  if (factory.IsEmpty()) return MakeObject(env, props, count);
  napi_value args[7];
  for (size_t i = 0; i < count; ++i) args[i] = props[i].value;
  napi_value result;
  if (napi_call_function(env, env.Undefined(), factory.Value(), count, args, &result) != napi_ok) {
    if (!env.IsExceptionPending()) Napi::Error::New(env).ThrowAsJavaScriptException();
    return env.Null();
  }
  return Napi::Value(env, result);
}

constexpr double kMaxSafeInteger = 9007199254740991.0;

// The cost of a request: 1 when absent or not a number; otherwise a positive
// safe integer, or false with a TypeError pending.
bool ReadCost(const Napi::CallbackInfo& info, size_t i, int64_t& cost) {
  cost = 1;
  if (i >= info.Length() || !IsType(info[i], napi_number)) return true;
  const double value = info[i].As<Napi::Number>().DoubleValue();
  if (!(value >= 1 && value <= kMaxSafeInteger) || std::trunc(value) != value) {
    ThrowTypeError(info.Env(), "cost must be a positive safe integer");
    return false;
  }
  cost = static_cast<int64_t>(value);
  return true;
}

// What an admission is asked with: `(key[, identifier[, cost]])`.
struct RequestArgs {
  Utf8Arg key;
  Utf8Arg identifier;
  int64_t cost = 1;

  // False with a TypeError pending. The identifier stays empty unless a
  // string is given, and is not even read while `listsInUse` is false, since
  // it then cannot change the answer.
  bool Read(const Napi::CallbackInfo& info, bool listsInUse) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !key.Read(env, info[0])) {
      ThrowTypeError(env, "Wrong arguments");
      return false;
    }
    if (!ReadCost(info, 2, cost)) return false;
    if (info.Length() > 1 && listsInUse) identifier.Read(env, info[1]);
    return true;
  }
};

const RateWarden::EnvironmentData& DataOf(Napi::Env env) {
  return *env.GetInstanceData<RateWarden::EnvironmentData>();
}

}  // namespace

Napi::Object RateWarden::Init(Napi::Env env, Napi::Object exports) {
  // Node-API gives class methods a receiver signature: the engine refuses any
  // `this` that this constructor did not make ("Illegal invocation") before a
  // member runs, so objects wrapped by other add-ons never reach the unwrap
  // and need no tag of their own. Methods named by strings are bound at
  // compile time (the template form), which spares each call the lookup of
  // per-method data that the run-time form makes.
  Napi::Function constructor = DefineClass(
      env, "RateWarden",
      {
          InstanceMethod<&RateWarden::Open<&RateWarden::CreateLimiter>>("createLimiter"),
          InstanceMethod<&RateWarden::Open<&RateWarden::RemoveLimiter>>("removeLimiter"),
          InstanceMethod<&RateWarden::Open<&RateWarden::TryRequest>>("tryRequest"),
          InstanceMethod<&RateWarden::Open<&RateWarden::TryRequestWithInfo>>("tryRequestWithInfo"),
          InstanceMethod<&RateWarden::Open<&RateWarden::GetTokens>>("getTokens"),
          InstanceMethod<&RateWarden::Open<&RateWarden::GetCurrentLimit>>("getCurrentLimit"),
          InstanceMethod<&RateWarden::Open<&RateWarden::GetRateLimitInfo>>("getRateLimitInfo"),
          InstanceMethod<&RateWarden::Open<&RateWarden::AddPenalty>>("addPenalty"),
          InstanceMethod<&RateWarden::Open<&RateWarden::RemovePenalty>>("removePenalty"),
          InstanceMethod<&RateWarden::Open<&RateWarden::AddToWhitelist>>("addToWhitelist"),
          InstanceMethod<&RateWarden::Open<&RateWarden::AddToBlacklist>>("addToBlacklist"),
          InstanceMethod<&RateWarden::Open<&RateWarden::RemoveFromWhitelist>>("removeFromWhitelist"),
          InstanceMethod<&RateWarden::Open<&RateWarden::RemoveFromBlacklist>>("removeFromBlacklist"),
          InstanceMethod<&RateWarden::Open<&RateWarden::IsWhitelisted>>("isWhitelisted"),
          InstanceMethod<&RateWarden::Open<&RateWarden::IsBlacklisted>>("isBlacklisted"),
          InstanceMethod<&RateWarden::Open<&RateWarden::GetStats>>("getStats"),
          InstanceMethod<&RateWarden::Open<&RateWarden::ResetStats>>("resetStats"),
          InstanceMethod<&RateWarden::Open<&RateWarden::GetStoreStats>>("getStoreStats"),
          InstanceMethod(Napi::Symbol::For(env, "ratewarden.fleet.take"),
                         &RateWarden::Open<&RateWarden::FleetTake>),
          InstanceMethod(Napi::Symbol::For(env, "ratewarden.fleet.grant"),
                         &RateWarden::Open<&RateWarden::FleetGrant>),
          InstanceMethod(Napi::Symbol::For(env, "ratewarden.fleet.request"),
                         &RateWarden::Open<&RateWarden::FleetRequest>),
          InstanceMethod(Napi::Symbol::For(env, "ratewarden.fleet.wait"),
                         &RateWarden::Open<&RateWarden::FleetWait>),
          InstanceMethod(Napi::Symbol::For(env, "ratewarden.fleet.idle"),
                         &RateWarden::Open<&RateWarden::FleetIdle>),
          InstanceMethod(Napi::Symbol::For(env, "ratewarden.fleet.counters"),
                         &RateWarden::FleetCounters),
          InstanceMethod(Napi::Symbol::For(env, "ratewarden.close"), &RateWarden::Close),
          InstanceMethod(Napi::Symbol::For(env, "ratewarden.decider"), &RateWarden::Open<&RateWarden::Decider>),
          InstanceMethod(Napi::Symbol::For(env, "ratewarden.policy"), &RateWarden::Open<&RateWarden::DefinePolicy>),
          InstanceMethod<&RateWarden::Open<&RateWarden::GetLastUsed>>("getLastUsed"),
          StaticMethod("unlinkSharedMemory", &RateWarden::UnlinkSharedMemory),
          StaticMethod(Napi::Symbol::For(env, "ratewarden.options"), &RateWarden::InstallOptionReaders),
      });
  if (env.IsExceptionPending()) return exports;

  // The environment owns its data and deletes it at teardown.
  auto* data = new EnvironmentData();
  data->constructor = Napi::Persistent(constructor);
  MakeResultFactories(env, *data);
  data->checkSharedMemoryName =
      Napi::Persistent(Napi::Function::New(env, &RateWarden::CheckSharedMemoryName, "checkSharedMemoryName"));
  env.SetInstanceData<EnvironmentData>(data);
  if (env.IsExceptionPending()) return exports;

  exports.Set("RateWarden", constructor);
  return exports;
}

RateWarden::RateWarden(const Napi::CallbackInfo& info) : Napi::ObjectWrap<RateWarden>(info) {
  Napi::Env env = info.Env();
  const EnvironmentData& data = DataOf(env);
  if (data.readOptions.IsEmpty() || data.readNats.IsEmpty()) {
    ThrowError(env, "ratewarden: load the add-on through require('ratewarden'), which reads its options");
    return;
  }
  // lib/options.js reads and checks the options; what comes back is plain data.
  const Napi::Value options = info.Length() > 0 ? info[0] : env.Undefined();
  const Napi::Value checkedValue = data.readOptions.Call({options, data.checkSharedMemoryName.Value()});
  if (env.IsExceptionPending()) return;
  if (!checkedValue.IsObject()) {
    ThrowTypeError(env, "ratewarden: the options reader answered no settings");
    return;
  }
  const Napi::Object checked = checkedValue.As<Napi::Object>();
  const Napi::Value bucketCountValue = checked.Get("bucketCount");
  const uint64_t bucketCount =
      bucketCountValue.IsNumber() ? static_cast<uint64_t>(bucketCountValue.As<Napi::Number>().Int64Value())
                                  : kDefaultBucketCount;

  std::string hostTableName;
  uint64_t hostTableCapacity = 0;  // 0: whatever the object holds
  const Napi::Value sharedMemory = checked.Get("sharedMemory");
  const bool hostTable = sharedMemory.IsObject();
  if (hostTable) {
    const Napi::Object sm = sharedMemory.As<Napi::Object>();
    const Napi::Value name = sm.Get("name");
    const Napi::Value count = sm.Get("bucketCount");
    if (name.IsString()) hostTableName = name.As<Napi::String>().Utf8Value();
    if (count.IsNumber()) hostTableCapacity = static_cast<uint64_t>(count.As<Napi::Number>().Int64Value());
  }

  std::unique_ptr<DistributedStorage> storage;
  const Napi::Value fleetValue = checked.Get("fleet");
  if (fleetValue.IsObject()) {
    const Napi::Object fleetOption = fleetValue.As<Napi::Object>();
    const Napi::Value store = fleetOption.Get("store");
    const Napi::Value wake = fleetOption.Get("wake");
    if (!store.IsObject() || !wake.IsFunction()) {
      ThrowTypeError(env, "fleet must be made by redisFleet() or natsFleet() of ratewarden/fleet");
      return;
    }
    fleetStore = Napi::Persistent(store.As<Napi::Object>());
    fleetWake = Napi::Persistent(wake.As<Napi::Function>());
    auto leases = std::make_unique<FleetLeases>();
    fleet = leases.get();
    storage = std::move(leases);
  } else {
    const Napi::Value redis = checked.Get("redis");
    if (redis.IsObject()) {
      storage = connectRedis(env, redis.As<Napi::Object>());
      if (env.IsExceptionPending()) return;
    }
    // Read only now: after a Redis failure the `nats` option is never read.
    const Napi::Value nats = data.readNats.Call({options});
    if (env.IsExceptionPending()) return;  // a Redis storage is closed on the way out
    if (nats.IsObject()) {
      std::unique_ptr<DistributedStorage> natsStorage = connectNats(env, nats.As<Napi::Object>());
      if (env.IsExceptionPending()) return;
      storage = std::move(natsStorage);  // a Redis storage is closed here, once NATS exists
    }
  }

  try {
    const DistributedStorage* kept = storage.get();
    if (hostTable) {
      auto host = std::make_unique<HostLimiter>(HostTable::open(hostTableName, hostTableCapacity), std::move(storage));
      onHost = host.get();
      limiter = std::move(host);
    } else {
      auto local = std::make_unique<RateLimiter>(bucketCount, std::move(storage));
      inProcess = local.get();
      limiter = std::move(local);
    }
    this->storage = kept;
    // Code on top of the instance (the HTTP helper) learns that other
    // processes share its limiters; read-only, like the mode itself.
    if (hostTable) {
      info.This().As<Napi::Object>().DefineProperty(Napi::PropertyDescriptor::Value(
          "sharedMemory", Napi::String::New(env, hostTableName), napi_enumerable));
    }
  } catch (const std::exception& e) {
    fleet = nullptr;
    ThrowError(env, e.what());
    return;
  }
  env_ = env;
  ReportMemory();
}

RateWarden::~RateWarden() {
  if (env_ != nullptr && reportedBytes_ != 0) {
    int64_t total = 0;
    napi_adjust_external_memory(env_, -reportedBytes_, &total);
  }
}

void RateWarden::ReportMemory() {
  // Changes below this are left for later: most calls change nothing, and
  // the collector needs sizes, not bytes.
  constexpr int64_t kGranularity = 64 << 10;
  const int64_t now = static_cast<int64_t>(limiter->memoryBytes());
  const int64_t delta = now - reportedBytes_;
  if (delta > -kGranularity && delta < kGranularity && reportedBytes_ != 0) return;
  int64_t total = 0;
  if (napi_adjust_external_memory(env_, delta, &total) == napi_ok) reportedBytes_ = now;
}

template <Napi::Value (RateWarden::*Member)(const Napi::CallbackInfo&)>
Napi::Value RateWarden::Open(const Napi::CallbackInfo& info) {
  if (closed) return ThrowError(info.Env(), "This RateWarden is closed");
  return (this->*Member)(info);
}

void RateWarden::WakeFleet(const Napi::CallbackInfo& info) {
  if (fleet == nullptr || !fleet->takeWake()) return;
  Napi::Env env = info.Env();
  fleetWake.Call(fleetStore.Value(), {info.This()});
  // A failing wake must not turn an answered request into an exception.
  if (env.IsExceptionPending()) env.GetAndClearPendingException();
}

Napi::Value RateWarden::CreateLimiter(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 3) return ThrowTypeError(env, "Wrong number of arguments");
  // The conversions check the types themselves (a non-number or non-string
  // fails without coercion), so no separate type query per argument. The
  // numbers come first: a key too long for memory must not hide a wrong type.
  int64_t maxTokens = 0;
  int64_t refillTimeMs = 0;
  if (napi_get_value_int64(env, info[1], &maxTokens) != napi_ok ||
      napi_get_value_int64(env, info[2], &refillTimeMs) != napi_ok) {
    return ThrowTypeError(env, "Wrong arguments");
  }
  try {
    Utf8Arg key;
    if (!key.Read(env, info[0])) return ThrowTypeError(env, "Wrong arguments");
    bool slidingWindow = OptionalBool(info, 3, false);
    int64_t blockDurationMs = OptionalInt64(info, 4, 0);
    int64_t maxPenalty = OptionalInt64(info, 5, 0);
    Utf8Arg distributedKey;  // stays empty unless a string is given
    if (info.Length() > 6) distributedKey.Read(env, info[6]);
    limiter->createLimiter(key.view(), maxTokens, refillTimeMs, slidingWindow, blockDurationMs,
                           maxPenalty, distributedKey.view());
    ReportMemory();
    return Napi::Boolean::New(env, true);
  } catch (const std::exception& e) {
    return ThrowError(env, e.what());
  }
}

Napi::Value RateWarden::RemoveLimiter(const Napi::CallbackInfo& info) {
  Napi::Value result = WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view key) {
    // The lease goes back to the fleet; another key of the same bucket
    // simply refills anew.
    if (fleet != nullptr) {
      const std::optional<RateLimiter::Entry> e = inProcess->findEntry(key);
      if (e && !e->distributedKey.empty()) fleet->retire(e->distributedKey, limiter->nowMs());
    }
    limiter->removeLimiter(key);
    ReportMemory();
    return Napi::Boolean::New(env, true);
  });
  if (fleet != nullptr && !info.Env().IsExceptionPending()) WakeFleet(info);
  return result;
}

Napi::Value RateWarden::TryRequest(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  try {
    RequestArgs a;
    if (!a.Read(info, limiter->hasListedIdentifiers())) return env.Null();
    const bool allowed = a.cost == 1 ? limiter->tryRequest(a.key.view(), a.identifier.view())
                                     : limiter->tryRequest(a.key.view(), a.identifier.view(), a.cost);
    if (fleet != nullptr) WakeFleet(info);
    return Napi::Boolean::New(env, allowed);
  } catch (const std::exception& e) {
    return ThrowError(env, e.what());
  }
}

Napi::Value RateWarden::TryRequestWithInfo(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  try {
    RequestArgs a;
    if (!a.Read(info, limiter->hasListedIdentifiers())) return env.Null();
    RateLimiter::Decision d = limiter->tryRequestWithInfo(a.key.view(), a.identifier.view(), a.cost);
    if (fleet != nullptr) WakeFleet(info);
    napi_property_descriptor props[] = {
        DataProperty("allowed", Napi::Boolean::New(env, d.allowed)),
        DataProperty("limit", Napi::Number::New(env, static_cast<double>(d.info.limit))),
        DataProperty("remaining", Napi::Number::New(env, static_cast<double>(d.info.remaining))),
        DataProperty("reset", Napi::Number::New(env, static_cast<double>(d.info.reset))),
        DataProperty("retryAfter", Napi::Number::New(env, static_cast<double>(d.info.retryAfter))),
        DataProperty("blocked", Napi::Boolean::New(env, d.info.blocked)),
    };
    return MakeResult(env, DataOf(env).makeDecision, props, 6);
  } catch (const std::exception& e) {
    return ThrowError(env, e.what());
  }
}

namespace {

// What a decider holds: its instance, kept alive by a reference for as long
// as the function lives, and the array it writes to.
struct DeciderData {
  RateWarden* warden = nullptr;
  napi_ref wardenRef = nullptr;
  napi_ref arrayRef = nullptr;
};

constexpr size_t kDecisionFields = 6;
// Where a creating call reads the new limiter's settings: [maxTokens,
// refillTimeMs, slidingWindow (0/1), blockDurationMs, maxPenalty].
constexpr size_t kSettingsAt = 8;
constexpr size_t kArrayLength = kSettingsAt + 5;

// A setting from the array, which holds whatever JavaScript wrote there.
bool SettingAt(const double* at, size_t i, int64_t& out) {
  const double v = at[kSettingsAt + i];
  if (!(std::fabs(v) <= kMaxSafeInteger) || std::trunc(v) != v) return false;
  out = static_cast<int64_t>(v);
  return true;
}

// The bound array's elements as they are now: its buffer may have been
// detached (transferred to a worker, say) or resized since the last call, so
// no pointer into it outlives a call. Null, with a TypeError pending, when it
// no longer holds the elements a decision writes.
double* BoundArray(Napi::Env env, napi_ref ref) {
  napi_value array;
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  if (napi_get_reference_value(env, ref, &array) != napi_ok || array == nullptr ||
      napi_get_typedarray_info(env, array, &type, &length, &data, nullptr, nullptr) != napi_ok ||
      type != napi_float64_array || length < kArrayLength || data == nullptr) {
    if (!env.IsExceptionPending()) {
      Napi::TypeError::New(env, "The decider's Float64Array was detached or shrunk below 13 elements")
          .ThrowAsJavaScriptException();
    }
    return nullptr;
  }
  return static_cast<double*>(data);
}

void DeleteDecider(napi_env env, void* data, void*) {
  auto* d = static_cast<DeciderData*>(data);
  if (d->wardenRef != nullptr) napi_delete_reference(env, d->wardenRef);
  if (d->arrayRef != nullptr) napi_delete_reference(env, d->arrayRef);
  delete d;
}

}  // namespace

// `[Symbol.for('ratewarden.decider')](array)` -> `decide(key[, identifier[, cost[, distributedKey]]])`,
// which returns `allowed` and writes [limit, remaining, reset, retryAfter,
// blocked (0/1), now] into `array`, a Float64Array of at least 13 elements.
// Given a distributedKey (a string, '' for none), it first creates the
// limiter as createLimiter would, with the settings in array[8..12]: a new
// client then costs one call, not two.
// A bare function with its instance as data skips the unwrap of a method
// call, and numbers in an array skip making an object through JavaScript:
// together most of what a call costs inside a busy server. Refused with a
// fleet, whose decisions also wake its store (the helper then takes
// tryRequestWithInfo).
Napi::Value RateWarden::Decider(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (fleet != nullptr) return ThrowError(env, "A decider is not available with a fleet");
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  bool isTypedArray = false;
  if (info.Length() < 1 || napi_is_typedarray(env, info[0], &isTypedArray) != napi_ok || !isTypedArray ||
      napi_get_typedarray_info(env, info[0], &type, &length, &data, nullptr, nullptr) != napi_ok ||
      type != napi_float64_array || length < kArrayLength) {
    return ThrowTypeError(env, "A Float64Array of 13 elements expected");
  }
  auto* d = new DeciderData();
  d->warden = this;
  napi_value fn;
  if (napi_create_reference(env, info.This(), 1, &d->wardenRef) != napi_ok ||
      napi_create_reference(env, info[0], 1, &d->arrayRef) != napi_ok ||
      napi_create_function(env, "decide", NAPI_AUTO_LENGTH, &RateWarden::Decide, d, &fn) != napi_ok) {
    DeleteDecider(env, d, nullptr);
    if (!env.IsExceptionPending()) Napi::Error::New(env).ThrowAsJavaScriptException();
    return env.Null();
  }
  if (napi_add_finalizer(env, fn, d, DeleteDecider, nullptr, nullptr) != napi_ok) {
    DeleteDecider(env, d, nullptr);
    if (!env.IsExceptionPending()) Napi::Error::New(env).ThrowAsJavaScriptException();
    return env.Null();
  }
  return Napi::Value(env, fn);
}

napi_value RateWarden::Decide(napi_env rawEnv, napi_callback_info cbinfo) {
  Napi::CallbackInfo info(rawEnv, cbinfo);
  Napi::Env env = info.Env();
  auto* d = static_cast<DeciderData*>(info.Data());
  RateWarden* self = d->warden;
  if (self->closed) return ThrowError(env, "This RateWarden is closed");
  try {
    RequestArgs a;
    if (!a.Read(info, self->limiter->hasListedIdentifiers())) return env.Null();
    double* out = BoundArray(env, d->arrayRef);
    if (out == nullptr) return env.Null();
    if (info.Length() > 3 && IsType(info[3], napi_string)) {
      int64_t maxTokens = 0, refillTimeMs = 0, sliding = 0, blockDurationMs = 0, maxPenalty = 0;
      if (!SettingAt(out, 0, maxTokens) || !SettingAt(out, 1, refillTimeMs) || !SettingAt(out, 2, sliding) ||
          !SettingAt(out, 3, blockDurationMs) || !SettingAt(out, 4, maxPenalty)) {
        return ThrowTypeError(env, "Wrong arguments");
      }
      Utf8Arg distributedKey;
      distributedKey.Read(env, info[3]);
      self->limiter->createLimiter(a.key.view(), maxTokens, refillTimeMs, sliding != 0, blockDurationMs,
                                   maxPenalty, distributedKey.view());
      self->ReportMemory();
    }
    const RateLimiter::Decision r = self->limiter->tryRequestWithInfo(a.key.view(), a.identifier.view(), a.cost);
    out[0] = static_cast<double>(r.info.limit);
    out[1] = static_cast<double>(r.info.remaining);
    out[2] = static_cast<double>(r.info.reset);
    out[3] = static_cast<double>(r.info.retryAfter);
    out[4] = r.info.blocked ? 1 : 0;
    out[5] = static_cast<double>(self->limiter->nowMs());
    return Napi::Boolean::New(env, r.allowed);
  } catch (const std::exception& e) {
    return ThrowError(env, e.what());
  }
}

Napi::Value RateWarden::GetTokens(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view key) {
    return Napi::Number::New(env, static_cast<double>(limiter->getTokens(key)));
  });
}

Napi::Value RateWarden::GetCurrentLimit(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view key) {
    return Napi::Number::New(env, static_cast<double>(limiter->getCurrentLimit(key)));
  });
}

Napi::Value RateWarden::GetRateLimitInfo(const Napi::CallbackInfo& info) {
  return WithString(info, "String expected", [this](Napi::Env env, std::string_view key) {
    const Limiter::RateLimitInfo result = limiter->getRateLimitInfo(key);
    napi_property_descriptor props[] = {
        DataProperty("limit", Napi::Number::New(env, static_cast<double>(result.limit))),
        DataProperty("remaining", Napi::Number::New(env, static_cast<double>(result.remaining))),
        DataProperty("reset", Napi::Number::New(env, static_cast<double>(result.reset))),
        DataProperty("blocked", Napi::Boolean::New(env, result.blocked)),
        DataProperty("retryAfter", Napi::Number::New(env, static_cast<double>(result.retryAfter))),
    };
    const EnvironmentData& data = DataOf(env);
    return result.retryAfter != 0 ? MakeResult(env, data.makeBlockedRateLimitInfo, props, 5)
                                  : MakeResult(env, data.makeRateLimitInfo, props, 4);
  });
}

Napi::Value RateWarden::AddPenalty(const Napi::CallbackInfo& info) {
  return WithStringAndNumber(info, [this](Napi::Env env, std::string_view key, int64_t points) {
    limiter->addPenalty(key, points);
    return Napi::Boolean::New(env, true);
  });
}

Napi::Value RateWarden::RemovePenalty(const Napi::CallbackInfo& info) {
  return WithStringAndNumber(info, [this](Napi::Env env, std::string_view key, int64_t points) {
    limiter->removePenalty(key, points);
    return Napi::Boolean::New(env, true);
  });
}

Napi::Value RateWarden::AddToWhitelist(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view identifier) {
    limiter->addToWhitelist(identifier);
    ReportMemory();
    return Napi::Boolean::New(env, true);
  });
}

Napi::Value RateWarden::AddToBlacklist(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view identifier) {
    limiter->addToBlacklist(identifier);
    ReportMemory();
    return Napi::Boolean::New(env, true);
  });
}

Napi::Value RateWarden::RemoveFromWhitelist(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view identifier) {
    limiter->removeFromWhitelist(identifier);
    ReportMemory();
    return Napi::Boolean::New(env, true);
  });
}

Napi::Value RateWarden::RemoveFromBlacklist(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view identifier) {
    limiter->removeFromBlacklist(identifier);
    ReportMemory();
    return Napi::Boolean::New(env, true);
  });
}

Napi::Value RateWarden::IsWhitelisted(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view identifier) {
    return Napi::Boolean::New(env, limiter->isWhitelisted(identifier));
  });
}

Napi::Value RateWarden::IsBlacklisted(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view identifier) {
    return Napi::Boolean::New(env, limiter->isBlacklisted(identifier));
  });
}

Napi::Value RateWarden::GetStats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  RateLimiter::Stats stats = limiter->getStats();
  napi_property_descriptor props[] = {
      DataProperty("totalRequests", Napi::Number::New(env, static_cast<double>(stats.totalRequests))),
      DataProperty("allowedRequests",
                   Napi::Number::New(env, static_cast<double>(stats.allowedRequests))),
      DataProperty("blockedRequests",
                   Napi::Number::New(env, static_cast<double>(stats.blockedRequests))),
      DataProperty("penalizedRequests",
                   Napi::Number::New(env, static_cast<double>(stats.penalizedRequests))),
      DataProperty("allowRate", Napi::Number::New(env, stats.allowRate)),
      DataProperty("blockRate", Napi::Number::New(env, stats.blockRate)),
      DataProperty("penaltyRate", Napi::Number::New(env, stats.penaltyRate)),
  };
  return MakeResult(env, DataOf(env).makeStats, props, 7);
}

Napi::Value RateWarden::ResetStats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  limiter->resetStats();
  return Napi::Boolean::New(env, true);
}

namespace {

Napi::Value SettingsArray(Napi::Env env, const std::string& key,
                          const DistributedStorage::BucketSettings& settings) {
  Napi::Array row = Napi::Array::New(env, 4);
  row.Set(0u, Napi::String::New(env, key));
  row.Set(1u, Napi::Number::New(env, static_cast<double>(settings.maxTokens)));
  row.Set(2u, Napi::Number::New(env, static_cast<double>(settings.refillTimeMs)));
  row.Set(3u, Napi::Boolean::New(env, settings.slidingWindow));
  return row;
}

Napi::Array UnusedArray(Napi::Env env, const std::vector<FleetLeases::Unused>& unused) {
  Napi::Array out = Napi::Array::New(env, unused.size());
  for (uint32_t i = 0; i < unused.size(); ++i) {
    Napi::Array row = SettingsArray(env, unused[i].key, unused[i].settings).As<Napi::Array>();
    row.Set(4u, Napi::Number::New(env, static_cast<double>(unused[i].tokens)));
    row.Set(5u, Napi::String::New(env, unused[i].window));
    out.Set(i, row);
  }
  return out;
}

int64_t ArgInt64(const Napi::CallbackInfo& info, size_t i) {
  return i < info.Length() && info[i].IsNumber() ? ToInt64(info[i]) : 0;
}

}  // namespace

// [refills, returns, now]: each refill [key, maxTokens, refillTimeMs,
// slidingWindow, attempts, elapsedMs, onHand]; each return as from idle.
Napi::Value RateWarden::FleetTake(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array out = Napi::Array::New(env, 3);
  if (fleet == nullptr) return env.Undefined();
  try {
    const int64_t now = limiter->nowMs();
    std::vector<FleetLeases::RefillRequest> refills = fleet->takeRefillRequests(now);
    Napi::Array rows = Napi::Array::New(env, refills.size());
    for (uint32_t i = 0; i < refills.size(); ++i) {
      Napi::Array row = SettingsArray(env, refills[i].key, refills[i].settings).As<Napi::Array>();
      row.Set(4u, Napi::Number::New(env, static_cast<double>(refills[i].attempts)));
      row.Set(5u, Napi::Number::New(env, static_cast<double>(refills[i].elapsedMs)));
      row.Set(6u, Napi::Number::New(env, static_cast<double>(refills[i].onHand)));
      row.Set(7u, Napi::Number::New(env, static_cast<double>(refills[i].largestCost)));
      rows.Set(i, row);
    }
    out.Set(0u, rows);
    out.Set(1u, UnusedArray(env, fleet->takeReturns()));
    out.Set(2u, Napi::Number::New(env, static_cast<double>(now)));
    fleet->takeWake();
    return out;
  } catch (const std::exception& e) {
    return ThrowError(env, e.what());
  }
}

// (key, tokens, expiresAtMs, lowWater, retryAtMs, local, storeRemaining,
// storeResetAtMs, window), times on the limiter's clock.
Napi::Value RateWarden::FleetGrant(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  bool typed = info.Length() >= 6 && info[0].IsString();
  for (size_t i = 1; typed && i < 6; ++i) typed = info[i].IsNumber();
  if (!typed) return ThrowTypeError(env, "Wrong arguments");
  if (fleet == nullptr) return env.Undefined();
  try {
    FleetLeases::Grant g;
    g.tokens = ArgInt64(info, 1);
    g.expiresAtMs = ArgInt64(info, 2);
    g.lowWater = ArgInt64(info, 3);
    g.retryAtMs = ArgInt64(info, 4);
    // How the grant was decided: 0 by the store, 1 locally, 2 refusing, the store failing.
    const int64_t mode = ArgInt64(info, 5);
    g.local = mode == 1;
    g.refusing = mode == 2;
    g.storeRemaining = info.Length() > 6 && info[6].IsNumber() ? ToInt64(info[6]) : -1;
    g.storeResetAtMs = ArgInt64(info, 7);
    if (info.Length() > 8 && info[8].IsString()) g.window = info[8].As<Napi::String>().Utf8Value();
    fleet->grant(info[0].As<Napi::String>().Utf8Value(), g, limiter->nowMs());
    return env.Undefined();
  } catch (const std::exception& e) {
    return ThrowError(env, e.what());
  }
}

// Queues a refill of a bucket (the timer of its next window); true when queued.
Napi::Value RateWarden::FleetRequest(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) return ThrowTypeError(env, "Wrong arguments");
  if (fleet == nullptr) return Napi::Boolean::New(env, false);
  try {
    const bool queued = fleet->request(info[0].As<Napi::String>().Utf8Value(), limiter->nowMs());
    fleet->takeWake();
    return Napi::Boolean::New(env, queued);
  } catch (const std::exception& e) {
    return ThrowError(env, e.what());
  }
}

// The bucket a request for this limiter key would wait on, with its refill
// queued; null when the request can be decided now.
Napi::Value RateWarden::FleetWait(const Napi::CallbackInfo& info) {
  Napi::Value bucket = WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view key) -> Napi::Value {
    if (fleet == nullptr) return env.Null();
    const std::optional<RateLimiter::Entry> e = inProcess->findEntry(key);
    const int64_t now = limiter->nowMs();
    if (!e || e->distributedKey.empty() || e->blockedUntilMs > now) return env.Null();
    if (!fleet->wouldWait(e->distributedKey, now)) return env.Null();
    fleet->prime(e->distributedKey, {e->maxTokens, e->refillTimeMs, e->slidingWindow}, now);
    return Napi::String::New(env, e->distributedKey);
  });
  if (fleet != nullptr && !info.Env().IsExceptionPending()) WakeFleet(info);
  return bucket;
}

// Leases unused for `idleMs`: their tokens, for return; the leases are forgotten.
Napi::Value RateWarden::FleetIdle(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber()) return ThrowTypeError(env, "Wrong arguments");
  if (fleet == nullptr) return Napi::Array::New(env, 0);
  try {
    const int64_t now = limiter->nowMs();
    const int64_t since = token_bucket::saturate(token_bucket::Wide(now) - ToInt64(info[0]));
    return UnusedArray(env, fleet->collectIdle(since, now));
  } catch (const std::exception& e) {
    return ThrowError(env, e.what());
  }
}

// (tokensGivenBack, storeErrors, storeResets): adds to those counters; answers
// [leaseRefills, tokensGivenBack, localDecisions].
Napi::Value RateWarden::FleetCounters(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  for (size_t i = 0; i < 3 && i < info.Length(); ++i) {
    if (!info[i].IsNumber()) return ThrowTypeError(env, "Wrong arguments");
  }
  if (fleet == nullptr) return env.Undefined();
  fleet->countGivenBack(ArgInt64(info, 0));
  fleet->countStoreErrors(ArgInt64(info, 1));
  fleet->countStoreResets(ArgInt64(info, 2));
  const FleetLeases::Counters& c = fleet->counters();
  Napi::Array out = Napi::Array::New(env, 3);
  out.Set(0u, Napi::Number::New(env, static_cast<double>(c.leaseRefills)));
  out.Set(1u, Napi::Number::New(env, static_cast<double>(c.tokensGivenBack)));
  out.Set(2u, Napi::Number::New(env, static_cast<double>(c.localDecisions)));
  return out;
}

// Closes the instance: the limiter, and with it any connection it opened, is
// destroyed; a host table is unmapped, and stays for the other processes. Answers the unspent fleet tokens for return, or undefined when
// the instance was closed already.
Napi::Value RateWarden::Close(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (closed) return env.Undefined();
  Napi::Value unused = Napi::Array::New(env, 0);
  if (fleet != nullptr) {
    try {
      unused = UnusedArray(env, fleet->drain(limiter->nowMs()));
    } catch (const std::exception&) {
      // nothing to give back then; closing goes on
    }
  }
  closed = true;
  fleet = nullptr;
  storage = nullptr;
  inProcess = nullptr;
  onHost = nullptr;
  policies.reset();
  hostPolicies.reset();
  limiter.reset();
  if (reportedBytes_ != 0) {
    int64_t total = 0;
    napi_adjust_external_memory(env, -reportedBytes_, &total);
    reportedBytes_ = 0;
  }
  return unused;
}

Napi::Value RateWarden::GetStoreStats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const StoreStats stats = storage != nullptr ? storage->storeStats() : StoreStats();
  napi_property_descriptor props[] = {
      DataProperty("storeErrors", Napi::Number::New(env, static_cast<double>(stats.storeErrors))),
      DataProperty("localDecisions", Napi::Number::New(env, static_cast<double>(stats.localDecisions))),
      DataProperty("storeRefusals", Napi::Number::New(env, static_cast<double>(stats.storeRefusals))),
      DataProperty("reconnects", Napi::Number::New(env, static_cast<double>(stats.reconnects))),
  };
  if (fleet == nullptr) return MakeResult(env, DataOf(env).makeStoreStats, props, 4);
  // A fleet adds its own counters after the store's.
  const FleetLeases::Counters& c = fleet->counters();
  napi_property_descriptor all[] = {
      props[0], props[1], props[2], props[3],
      DataProperty("leaseRefills", Napi::Number::New(env, static_cast<double>(c.leaseRefills))),
      DataProperty("tokensGivenBack", Napi::Number::New(env, static_cast<double>(c.tokensGivenBack))),
      DataProperty("storeResets", Napi::Number::New(env, static_cast<double>(c.storeResets))),
  };
  return MakeObject(env, all, 7);
}

Napi::Value RateWarden::GetLastUsed(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view key) {
    return Napi::Number::New(env, static_cast<double>(limiter->lastUsedMs(key)));
  });
}

Napi::Value RateWarden::UnlinkSharedMemory(const Napi::CallbackInfo& info) {
  return WithString(info, "sharedMemory name must be a string", [](Napi::Env env, std::string_view name) {
    return Napi::Boolean::New(env, SharedMemory::unlink(name));
  });
}

// `RateWarden[Symbol.for('ratewarden.options')](readOptions, readNats)`:
// lib/binding.js hands over lib/options.js's readers once per environment.
// They cannot be replaced afterwards.
Napi::Value RateWarden::InstallOptionReaders(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsFunction() || !info[1].IsFunction()) {
    return ThrowTypeError(env, "Wrong arguments");
  }
  auto* data = env.GetInstanceData<EnvironmentData>();
  if (!data->readOptions.IsEmpty()) return ThrowError(env, "ratewarden: the options readers are installed already");
  data->readOptions = Napi::Persistent(info[0].As<Napi::Function>());
  data->readNats = Napi::Persistent(info[1].As<Napi::Function>());
  return env.Undefined();
}

// The name rules of SharedMemory, for the options reader: an Error with the
// rule's message when `name` breaks them.
Napi::Value RateWarden::CheckSharedMemoryName(const Napi::CallbackInfo& info) {
  return WithString(info, "sharedMemory.name must be a string", [](Napi::Env env, std::string_view name) {
    SharedMemory::checkName(name);
    return env.Undefined();
  });
}

}  // namespace ratewarden
