#include "rate_warden.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "backend_selection.h"
#include "core/host_table.h"
#include "core/shared_memory.h"

namespace ratewarden {

namespace {

constexpr uint64_t kDefaultBucketCount = 16384;
// The option is a 32-bit count; anything larger is a mistake, not a table.
constexpr double kBucketCountLimit = 4294967296.0;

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

// Makes sure a failed Node-API call leaves an exception for JavaScript.
bool Failed(Napi::Env env, napi_status status) {
  if (status == napi_ok) return false;
  if (!env.IsExceptionPending()) Napi::Error::New(env).ThrowAsJavaScriptException();
  return true;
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

// `sharedMemory: { name, bucketCount }`. A mistyped value throws rather than
// falling back to an in-process table: each process would then limit alone
// and the host would admit several times the budget without a sign.
struct SharedMemoryOption {
  bool wanted = false;
  std::string name;
  uint64_t capacity = 0;  // 0: whatever the object holds
};

bool ReadSharedMemoryOption(Napi::Env env, napi_value options, SharedMemoryOption* out) {
  bool present = false;
  if (Failed(env, napi_has_named_property(env, options, "sharedMemory", &present))) return false;
  if (!present) return true;
  napi_value value;
  napi_valuetype type;
  if (Failed(env, napi_get_named_property(env, options, "sharedMemory", &value)) ||
      Failed(env, napi_typeof(env, value, &type))) {
    return false;
  }
  if (type == napi_undefined) return true;
  if (type != napi_object) {
    ThrowTypeError(env, "sharedMemory must be an object: { name, bucketCount }");
    return false;
  }
  napi_value name;
  if (Failed(env, napi_get_named_property(env, value, "name", &name)) ||
      Failed(env, napi_typeof(env, name, &type))) {
    return false;
  }
  if (type != napi_string) {
    ThrowTypeError(env, "sharedMemory.name must be a string");
    return false;
  }
  try {
    Utf8Arg text;
    text.Read(env, name);
    SharedMemory::checkName(text.view());
    out->name.assign(text.view());
  } catch (const std::exception& e) {
    ThrowError(env, e.what());
    return false;
  }
  if (Failed(env, napi_has_named_property(env, value, "bucketCount", &present))) return false;
  if (present) {
    napi_value count;
    if (Failed(env, napi_get_named_property(env, value, "bucketCount", &count)) ||
        Failed(env, napi_typeof(env, count, &type))) {
      return false;
    }
    if (type != napi_undefined) {
      double n = 0;
      if (type == napi_number && Failed(env, napi_get_value_double(env, count, &n))) return false;
      if (type != napi_number || !(n >= 1) || n > double(HostTable::kMaxCapacity) || n != std::trunc(n)) {
        ThrowError(env, "sharedMemory.bucketCount must be a whole number from 1 to 67108864");
        return false;
      }
      out->capacity = static_cast<uint64_t>(n);
    }
  }
  out->wanted = true;
  return true;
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

const RateWarden::EnvironmentData& DataOf(Napi::Env env) {
  return *env.GetInstanceData<RateWarden::EnvironmentData>();
}

}  // namespace

Napi::Object RateWarden::Init(Napi::Env env, Napi::Object exports) {
  // Node-API gives class methods a receiver signature: the engine refuses any
  // `this` that this constructor did not make ("Illegal invocation") before a
  // member runs, so objects wrapped by other add-ons never reach the unwrap
  // and need no tag of their own.
  Napi::Function constructor = DefineClass(
      env, "RateWarden",
      {
          InstanceMethod("createLimiter", &RateWarden::CreateLimiter),
          InstanceMethod("removeLimiter", &RateWarden::RemoveLimiter),
          InstanceMethod("tryRequest", &RateWarden::TryRequest),
          InstanceMethod("tryRequestWithInfo", &RateWarden::TryRequestWithInfo),
          InstanceMethod("getTokens", &RateWarden::GetTokens),
          InstanceMethod("getCurrentLimit", &RateWarden::GetCurrentLimit),
          InstanceMethod("getRateLimitInfo", &RateWarden::GetRateLimitInfo),
          InstanceMethod("addPenalty", &RateWarden::AddPenalty),
          InstanceMethod("removePenalty", &RateWarden::RemovePenalty),
          InstanceMethod("addToWhitelist", &RateWarden::AddToWhitelist),
          InstanceMethod("addToBlacklist", &RateWarden::AddToBlacklist),
          InstanceMethod("removeFromWhitelist", &RateWarden::RemoveFromWhitelist),
          InstanceMethod("removeFromBlacklist", &RateWarden::RemoveFromBlacklist),
          InstanceMethod("isWhitelisted", &RateWarden::IsWhitelisted),
          InstanceMethod("isBlacklisted", &RateWarden::IsBlacklisted),
          InstanceMethod("getStats", &RateWarden::GetStats),
          InstanceMethod("resetStats", &RateWarden::ResetStats),
          InstanceMethod("getStoreStats", &RateWarden::GetStoreStats),
          InstanceMethod("getLastUsed", &RateWarden::GetLastUsed),
          InstanceMethod("close", &RateWarden::Close),
          StaticMethod("unlinkSharedMemory", &RateWarden::UnlinkSharedMemory),
      });
  if (env.IsExceptionPending()) return exports;

  // The environment owns its data and deletes it at teardown.
  auto* data = new EnvironmentData();
  data->constructor = Napi::Persistent(constructor);
  MakeResultFactories(env, *data);
  env.SetInstanceData<EnvironmentData>(data);
  if (env.IsExceptionPending()) return exports;

  exports.Set("RateWarden", constructor);
  return exports;
}

RateWarden::RateWarden(const Napi::CallbackInfo& info) : Napi::ObjectWrap<RateWarden>(info) {
  Napi::Env env = info.Env();
  uint64_t bucketCount = kDefaultBucketCount;
  std::unique_ptr<DistributedStorage> storage;
  SharedMemoryOption hostTable;

  if (info.Length() > 0 && info[0].IsObject()) {
    napi_value options = info[0];
    bool present = false;
    // `in` semantics: inherited keys count, and a proxy's `has` trap runs.
    if (Failed(env, napi_has_named_property(env, options, "bucketCount", &present))) return;
    if (present) {
      napi_value value;
      if (Failed(env, napi_get_named_property(env, options, "bucketCount", &value))) return;
      napi_valuetype type;
      if (Failed(env, napi_typeof(env, value, &type))) return;
      if (type == napi_number) {
        double count = 0;
        if (Failed(env, napi_get_value_double(env, value, &count))) return;
        count = std::isfinite(count) ? std::trunc(count) : 0;
        if (count < static_cast<double>(RateLimiter::kMinBucketCount)) {
          ThrowError(env, "bucketCount must be at least 1024");
          return;
        }
        if (count >= kBucketCountLimit) {
          ThrowError(env, "bucketCount must be below 4294967296");
          return;
        }
        bucketCount = static_cast<uint64_t>(count);
      }
    }

    if (!ReadSharedMemoryOption(env, options, &hostTable)) return;

    storage = selectBackend(env, info[0].As<Napi::Object>());
    if (env.IsExceptionPending()) return;
  }

  try {
    const DistributedStorage* kept = storage.get();
    if (hostTable.wanted) {
      limiter = std::make_unique<AnyLimiter>(std::make_unique<HostLimiter>(
          HostTable::open(hostTable.name, hostTable.capacity), std::move(storage)));
    } else {
      limiter = std::make_unique<AnyLimiter>(std::make_unique<RateLimiter>(bucketCount, std::move(storage)));
    }
    this->storage = kept;
  } catch (const std::exception& e) {
    ThrowError(env, e.what());
    return;
  }
}

Napi::Value RateWarden::CreateLimiter(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 3) return ThrowTypeError(env, "Wrong number of arguments");
  if (!IsType(info[0], napi_string) || !IsType(info[1], napi_number) ||
      !IsType(info[2], napi_number)) {
    return ThrowTypeError(env, "Wrong arguments");
  }
  try {
    Utf8Arg key;
    key.Read(env, info[0]);
    int64_t maxTokens = ToInt64(info[1]);
    int64_t refillTimeMs = ToInt64(info[2]);
    bool slidingWindow = OptionalBool(info, 3, false);
    int64_t blockDurationMs = OptionalInt64(info, 4, 0);
    int64_t maxPenalty = OptionalInt64(info, 5, 0);
    Utf8Arg distributedKey;  // stays empty unless a string is given
    if (info.Length() > 6) distributedKey.Read(env, info[6]);
    limiter->createLimiter(key.view(), maxTokens, refillTimeMs, slidingWindow, blockDurationMs,
                           maxPenalty, distributedKey.view());
    return Napi::Boolean::New(env, true);
  } catch (const std::exception& e) {
    return ThrowError(env, e.what());
  }
}

Napi::Value RateWarden::RemoveLimiter(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view key) {
    limiter->removeLimiter(key);
    return Napi::Boolean::New(env, true);
  });
}

Napi::Value RateWarden::TryRequest(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  try {
    Utf8Arg key;
    if (info.Length() < 1 || !key.Read(env, info[0])) return ThrowTypeError(env, "Wrong arguments");
    int64_t cost;
    if (!ReadCost(info, 2, cost)) return env.Null();
    // Stays empty unless a string is given; and while both lists are empty
    // the identifier cannot change the answer, so it is not even read.
    Utf8Arg identifier;
    if (info.Length() > 1 && limiter->hasListedIdentifiers()) identifier.Read(env, info[1]);
    const bool allowed = cost == 1 ? limiter->tryRequest(key.view(), identifier.view())
                                   : limiter->tryRequest(key.view(), identifier.view(), cost);
    return Napi::Boolean::New(env, allowed);
  } catch (const std::exception& e) {
    return ThrowError(env, e.what());
  }
}

Napi::Value RateWarden::TryRequestWithInfo(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  try {
    Utf8Arg key;
    if (info.Length() < 1 || !key.Read(env, info[0])) return ThrowTypeError(env, "Wrong arguments");
    int64_t cost;
    if (!ReadCost(info, 2, cost)) return env.Null();
    Utf8Arg identifier;
    if (info.Length() > 1 && limiter->hasListedIdentifiers()) identifier.Read(env, info[1]);
    const RateLimiter::Decision d =
        limiter->tryRequestWithInfo(key.view(), identifier.view(), cost);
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
    RateLimiter::RateLimitInfo result = limiter->getRateLimitInfo(key);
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
    return Napi::Boolean::New(env, true);
  });
}

Napi::Value RateWarden::AddToBlacklist(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view identifier) {
    limiter->addToBlacklist(identifier);
    return Napi::Boolean::New(env, true);
  });
}

Napi::Value RateWarden::RemoveFromWhitelist(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view identifier) {
    limiter->removeFromWhitelist(identifier);
    return Napi::Boolean::New(env, true);
  });
}

Napi::Value RateWarden::RemoveFromBlacklist(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view identifier) {
    limiter->removeFromBlacklist(identifier);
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
  if (limiter->closed()) return ThrowError(env, "This RateWarden is closed");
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
  if (limiter->closed()) return ThrowError(env, "This RateWarden is closed");
  limiter->resetStats();
  return Napi::Boolean::New(env, true);
}

Napi::Value RateWarden::GetStoreStats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (limiter->closed()) return ThrowError(env, "This RateWarden is closed");
  const StoreStats stats = storage != nullptr ? storage->storeStats() : StoreStats();
  napi_property_descriptor props[] = {
      DataProperty("storeErrors", Napi::Number::New(env, static_cast<double>(stats.storeErrors))),
      DataProperty("localDecisions", Napi::Number::New(env, static_cast<double>(stats.localDecisions))),
      DataProperty("storeRefusals", Napi::Number::New(env, static_cast<double>(stats.storeRefusals))),
      DataProperty("reconnects", Napi::Number::New(env, static_cast<double>(stats.reconnects))),
  };
  return MakeResult(env, DataOf(env).makeStoreStats, props, 4);
}

Napi::Value RateWarden::GetLastUsed(const Napi::CallbackInfo& info) {
  return WithString(info, "Wrong arguments", [this](Napi::Env env, std::string_view key) {
    return Napi::Number::New(env, static_cast<double>(limiter->getLastUsed(key)));
  });
}

Napi::Value RateWarden::Close(const Napi::CallbackInfo& info) {
  limiter->close();
  storage = nullptr;  // went with the limiter
  return info.Env().Undefined();
}

Napi::Value RateWarden::UnlinkSharedMemory(const Napi::CallbackInfo& info) {
  return WithString(info, "sharedMemory name must be a string", [](Napi::Env env, std::string_view name) {
    return Napi::Boolean::New(env, SharedMemory::unlink(name));
  });
}

}  // namespace ratewarden
