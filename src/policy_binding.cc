// The native half of `warden.policy(name, options)`: lib/policy.js checks the
// options and builds the Policy class on the functions made here. Each is a
// bare function with the policy as its data, so a decision skips the unwrap
// of a method call, and numbers go back through a Float64Array that the
// Policy owns instead of an object made here.
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/host_policy.h"
#include "core/policy.h"
#include "core/policy_rules.h"
#include "rate_warden.h"

namespace ratewarden {
namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;
// out[]: [limit, remaining, reset, retryAfter, blocked (0/1), core's now,
// refusals in a row, block end (0: none)]; the last two under a refusal rule.
constexpr size_t kOutLength = 8;

napi_value Throw(napi_env env, bool typeError, const char* message) {
  if (typeError) {
    napi_throw_type_error(env, nullptr, message);
  } else {
    napi_throw_error(env, nullptr, message);
  }
  return nullptr;
}

// A key read straight into the table's form: the policy's prefix, then the
// key's UTF-8 bytes, on the stack when they fit.
class PolicyKeyArg {
 public:
  PolicyKeyArg() = default;
  PolicyKeyArg(const PolicyKeyArg&) = delete;
  PolicyKeyArg& operator=(const PolicyKeyArg&) = delete;

  bool Read(napi_env env, napi_value value, uint32_t policy) {
    constexpr size_t p = Policies::kPrefixBytes;
    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, inline_ + p, sizeof inline_ - p, &length) != napi_ok) {
      return false;
    }
    // The engine writes no partial character: near the end may be a cut.
    if (length < sizeof inline_ - p - 4) {
      Policies::writePrefix(policy, inline_);
      view_ = std::string_view(inline_, p + length);
      return true;
    }
    napi_get_value_string_utf8(env, value, nullptr, 0, &length);
    heap_.resize(p + length);
    Policies::writePrefix(policy, heap_.data());
    std::string text(length, '\0');
    napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
    std::memcpy(heap_.data() + p, text.data(), length);
    view_ = heap_;
    return true;
  }
  std::string_view view() const noexcept { return view_; }

 private:
  char inline_[259];
  std::string heap_;
  std::string_view view_;
};

// An identifier, read only when a list is in use (it cannot change the answer otherwise).
class TextArg {
 public:
  void Read(napi_env env, napi_value value) {
    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, inline_, sizeof inline_, &length) != napi_ok) return;
    if (length < sizeof inline_ - 4) {
      view_ = std::string_view(inline_, length);
      return;
    }
    napi_get_value_string_utf8(env, value, nullptr, 0, &length);
    heap_.resize(length);
    napi_get_value_string_utf8(env, value, heap_.data(), length + 1, &length);
    view_ = heap_;
  }
  std::string_view view() const noexcept { return view_; }

 private:
  char inline_[256];
  std::string heap_;
  std::string_view view_;
};

// A positive safe integer, 1 when absent or not a number; false with a
// TypeError pending otherwise.
bool ReadCost(napi_env env, size_t argc, napi_value* argv, size_t i, int64_t& cost) {
  cost = 1;
  if (i >= argc) return true;
  double v;
  if (napi_get_value_double(env, argv[i], &v) != napi_ok) return true;
  if (!(v >= 1 && v <= kMaxSafeInteger) || std::trunc(v) != v) {
    Throw(env, true, "cost must be a positive safe integer");
    return false;
  }
  cost = static_cast<int64_t>(v);
  return true;
}

napi_value Number(napi_env env, double v) {
  napi_value out;
  napi_create_double(env, v, &out);
  return out;
}

napi_value Boolean(napi_env env, bool v) {
  napi_value out;
  napi_get_boolean(env, v, &out);
  return out;
}

}  // namespace

// What the functions of one policy share.
struct PolicyFunctions {
  RateWarden* warden;
  uint32_t index;
  napi_ref arrayRef = nullptr;   // the ArrayBuffer under the policy's Float64Array
  size_t outOffset = 0;          // the array's byte offset in it
  napi_ref wardenRef = nullptr;  // weak: tells whether `warden` still lives; for the fleet's wake
  uint32_t users = 0;            // functions alive

  static void Release(napi_env env, void* data, void*) {
    auto* f = static_cast<PolicyFunctions*>(data);
    if (--f->users == 0) Delete(env, f, nullptr);
  }
  static void Delete(napi_env env, void* data, void*) {
    auto* f = static_cast<PolicyFunctions*>(data);
    if (f->arrayRef != nullptr) napi_delete_reference(env, f->arrayRef);
    if (f->wardenRef != nullptr) napi_delete_reference(env, f->wardenRef);
    delete f;
  }

  // The call's arguments and policy, or null with an exception pending.
  struct Call {
    napi_env env;
    PolicyFunctions* self;
    size_t argc = 3;
    napi_value argv[3];
  };
  static bool Open(napi_env env, napi_callback_info cbinfo, Call& c) {
    c.env = env;
    void* data;
    napi_get_cb_info(env, cbinfo, &c.argc, c.argv, nullptr, &data);
    c.self = static_cast<PolicyFunctions*>(data);
    // The functions do not keep their instance alive (a Policy does): one
    // whose instance was collected answers as a closed one.
    napi_value instance = nullptr;
    if (napi_get_reference_value(env, c.self->wardenRef, &instance) != napi_ok || instance == nullptr ||
        c.self->warden->closed) {
      Throw(env, false, "This RateWarden is closed");
      return false;
    }
    return true;
  }
  // Calls `f` with the policies of the instance, in-process or on its host table.
  template <typename F>
  decltype(auto) With(F&& f) const {
    if (warden->hostPolicies) return f(*warden->hostPolicies);
    return f(*warden->policies);
  }

  // The array's elements as they are now: its buffer may have been detached
  // or resized since the last call, so no pointer into it outlives a call.
  // Null, with a TypeError pending, when it no longer holds them. Read from
  // the buffer rather than the view: the same bytes, for a fifth of the
  // cost of a typed array's lookup, which every decision pays.
  double* Out(napi_env env) const {
    napi_value buffer;
    size_t bytes = 0;
    void* data = nullptr;
    if (napi_get_reference_value(env, arrayRef, &buffer) != napi_ok || buffer == nullptr ||
        napi_get_arraybuffer_info(env, buffer, &data, &bytes) != napi_ok || data == nullptr ||
        bytes < outOffset + kOutLength * sizeof(double)) {
      Throw(env, true, "The policy's Float64Array was detached or shrunk below 8 elements");
      return nullptr;
    }
    return reinterpret_cast<double*>(static_cast<char*>(data) + outOffset);
  }

  void Wake(napi_env env) {
    RateWarden* w = warden;
    if (w->fleet == nullptr || !w->fleet->takeWake()) return;
    napi_value object;
    if (napi_get_reference_value(env, wardenRef, &object) != napi_ok || object == nullptr) return;
    w->fleetWake.Call(w->fleetStore.Value(), {object});
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) {
      napi_value ignored;
      napi_get_and_clear_last_exception(env, &ignored);
    }
  }

  // (key[, identifier[, cost]]) -> boolean; with `describe`, the numbers go to out[].
  template <bool describe>
  static napi_value Decide(napi_env env, napi_callback_info cbinfo) {
    Call c;
    if (!Open(env, cbinfo, c)) return nullptr;
    try {
      PolicyKeyArg key;
      if (c.argc < 1 || !key.Read(env, c.argv[0], c.self->index)) return Throw(env, true, "Wrong arguments");
      int64_t cost;
      if (!ReadCost(env, c.argc, c.argv, 2, cost)) return nullptr;
      TextArg identifier;
      if (c.argc > 1 && c.self->warden->limiter->hasListedIdentifiers()) identifier.Read(env, c.argv[1]);
      double* out = describe ? c.self->Out(env) : nullptr;
      if (describe && out == nullptr) return nullptr;
      bool allowed;
      if (describe) {
        const Limiter::Decision d =
            c.self->With([&](auto& ps) { return ps.tryRequestWithInfo(key.view(), identifier.view(), cost); });
        out[0] = static_cast<double>(d.info.limit);
        out[1] = static_cast<double>(d.info.remaining);
        out[2] = static_cast<double>(d.info.reset);
        out[3] = static_cast<double>(d.info.retryAfter);
        out[4] = d.info.blocked ? 1 : 0;
        out[5] = static_cast<double>(c.self->warden->limiter->nowMs());
        out[6] = static_cast<double>(d.info.refusals);
        out[7] = static_cast<double>(d.info.blockedUntilMs);
        allowed = d.allowed;  // a fleet key's info comes from its budget already (Admission)
      } else {
        allowed = c.self->With([&](auto& ps) { return ps.tryRequest(key.view(), identifier.view(), cost); });
      }
      c.self->warden->ReportMemoryAfterDecision();
      c.self->Wake(env);
      return Boolean(env, allowed);
    } catch (const std::exception& e) {
      return Throw(env, false, e.what());
    }
  }

  // (key) -> undefined; out[] = [limit, remaining, reset, retryAfter, blocked, -, refusals, block end].
  static napi_value Info(napi_env env, napi_callback_info cbinfo) {
    Call c;
    if (!Open(env, cbinfo, c)) return nullptr;
    try {
      PolicyKeyArg key;
      if (c.argc < 1 || !key.Read(env, c.argv[0], c.self->index)) return Throw(env, true, "String expected");
      double* out = c.self->Out(env);
      if (out == nullptr) return nullptr;
      const Limiter::RateLimitInfo i = c.self->With([&](auto& ps) { return ps.getRateLimitInfo(key.view()); });
      out[0] = static_cast<double>(i.limit);
      out[1] = static_cast<double>(i.remaining);
      out[2] = static_cast<double>(i.reset);
      out[3] = static_cast<double>(i.retryAfter);
      out[4] = i.blocked ? 1 : 0;
      out[6] = static_cast<double>(i.refusals);
      out[7] = static_cast<double>(i.blockedUntilMs);
      return nullptr;
    } catch (const std::exception& e) {
      return Throw(env, false, e.what());
    }
  }

  static napi_value Tokens(napi_env env, napi_callback_info cbinfo) {
    Call c;
    if (!Open(env, cbinfo, c)) return nullptr;
    try {
      PolicyKeyArg key;
      if (c.argc < 1 || !key.Read(env, c.argv[0], c.self->index)) return Throw(env, true, "Wrong arguments");
      return Number(env, static_cast<double>(c.self->With([&](auto& ps) { return ps.getTokens(key.view()); })));
    } catch (const std::exception& e) {
      return Throw(env, false, e.what());
    }
  }

  // (key, points) -> true
  template <bool add>
  static napi_value Penalty(napi_env env, napi_callback_info cbinfo) {
    Call c;
    if (!Open(env, cbinfo, c)) return nullptr;
    try {
      PolicyKeyArg key;
      int64_t points = 0;
      if (c.argc < 2 || !key.Read(env, c.argv[0], c.self->index) ||
          napi_get_value_int64(env, c.argv[1], &points) != napi_ok) {
        return Throw(env, true, "Wrong arguments");
      }
      if (add) {
        c.self->With([&](auto& ps) { ps.addPenalty(key.view(), points); });
        c.self->warden->ReportMemory();
      } else {
        c.self->With([&](auto& ps) { ps.removePenalty(key.view(), points); });
      }
      return Boolean(env, true);
    } catch (const std::exception& e) {
      return Throw(env, false, e.what());
    }
  }

  // (key[, cost]) -> boolean
  static napi_value Refund(napi_env env, napi_callback_info cbinfo) {
    Call c;
    if (!Open(env, cbinfo, c)) return nullptr;
    try {
      PolicyKeyArg key;
      if (c.argc < 1 || !key.Read(env, c.argv[0], c.self->index)) return Throw(env, true, "Wrong arguments");
      int64_t cost;
      if (!ReadCost(env, c.argc, c.argv, 1, cost)) return nullptr;
      return Boolean(env, c.self->With([&](auto& ps) { return ps.refund(key.view(), cost); }));
    } catch (const std::exception& e) {
      return Throw(env, false, e.what());
    }
  }

  static napi_value Forget(napi_env env, napi_callback_info cbinfo) {
    Call c;
    if (!Open(env, cbinfo, c)) return nullptr;
    try {
      PolicyKeyArg key;
      if (c.argc < 1 || !key.Read(env, c.argv[0], c.self->index)) return Throw(env, true, "Wrong arguments");
      const bool held = c.self->With([&](auto& ps) { return ps.forget(key.view()); });
      c.self->warden->ReportMemory();
      return Boolean(env, held);
    } catch (const std::exception& e) {
      return Throw(env, false, e.what());
    }
  }

  // (key) -> the fleet bucket whose refill a request for `key` must wait
  // for (asked for now), or null when it can be decided at once.
  static napi_value Wait(napi_env env, napi_callback_info cbinfo) {
    Call c;
    if (!Open(env, cbinfo, c)) return nullptr;
    try {
      PolicyKeyArg key;
      if (c.argc < 1 || !key.Read(env, c.argv[0], c.self->index)) return Throw(env, true, "Wrong arguments");
      RateWarden* w = c.self->warden;
      napi_value none;
      napi_get_null(env, &none);
      if (w->fleet == nullptr || w->inProcess == nullptr) return none;
      const PolicySettings& s = w->policies->settings(c.self->index);
      if (!s.distributed) return none;
      const int64_t now = w->limiter->nowMs();
      const std::optional<RateLimiter::Entry> e = w->inProcess->findEntry(key.view());
      if (e && e->blockedUntilMs > now) return none;
      const std::string& bucket = e ? e->distributedKey
                                    : s.storePrefix + std::string(key.view().substr(Policies::kPrefixBytes));
      if (!w->fleet->wouldWait(bucket, now)) return none;
      w->fleet->prime(bucket, {s.bucket.maxTokens, s.bucket.refillTimeMs, s.bucket.slidingWindow}, now);
      c.self->Wake(env);
      napi_value out;
      napi_create_string_utf8(env, bucket.data(), bucket.size(), &out);
      return out;
    } catch (const std::exception& e) {
      return Throw(env, false, e.what());
    }
  }

  // () -> how many of this policy's keys a whole walk dropped at rest now.
  static napi_value Sweep(napi_env env, napi_callback_info cbinfo) {
    Call c;
    if (!Open(env, cbinfo, c)) return nullptr;
    const int64_t now = c.self->warden->limiter->nowMs();
    uint64_t dropped;
    if (c.self->warden->hostPolicies) {
      dropped = c.self->warden->hostPolicies->sweepAll(now, c.self->index);
    } else {
      Policies& ps = *c.self->warden->policies;
      const uint64_t before = ps.size(c.self->index);
      ps.sweepAll(now);
      dropped = before - ps.size(c.self->index);
    }
    c.self->warden->ReportMemory();
    return Number(env, static_cast<double>(dropped));
  }

  static napi_value Size(napi_env env, napi_callback_info cbinfo) {
    Call c;
    if (!Open(env, cbinfo, c)) return nullptr;
    return Number(env, static_cast<double>(c.self->With([&](auto& ps) { return ps.size(c.self->index); })));
  }
};

// `[Symbol.for('ratewarden.policy')](name, maxTokens, refillTimeMs,
// slidingWindow, blockDurationMs, maxPenalty, maxKeys, distributed,
// penaltyDecayMs, out[, storePrefix[, onRefusal]])` -> [tryRequest, decide, info, getTokens,
// addPenalty, removePenalty, refund, forget, size, wait, sweep, maxKeys]: maxKeys as the
// table bounds it. The options come checked from lib/policy.js; `out` is a
// Float64Array of at least 8 elements; `onRefusal` is token_bucket::OnRefusal's
// number (0: none, 1: count, 2: renew, 3: backoff).
Napi::Value RateWarden::DefinePolicy(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  bool typed = info.Length() >= 10 && info[0].IsString() && info[3].IsBoolean() && info[7].IsBoolean();
  for (size_t i : {1, 2, 4, 5, 6, 8}) typed = typed && info[i].IsNumber();
  if (!typed) return Napi::Value(env, Throw(env, true, "Wrong arguments"));
  napi_typedarray_type type;
  size_t length = 0;
  bool isTypedArray = false;
  bool isArrayBuffer = false;
  napi_value buffer = nullptr;
  size_t offset = 0;
  if (napi_is_typedarray(env, info[9], &isTypedArray) != napi_ok || !isTypedArray ||
      napi_get_typedarray_info(env, info[9], &type, &length, nullptr, &buffer, &offset) != napi_ok ||
      type != napi_float64_array || length < kOutLength ||
      napi_is_arraybuffer(env, buffer, &isArrayBuffer) != napi_ok || !isArrayBuffer) {
    return Napi::Value(env, Throw(env, true, "A Float64Array of 8 elements expected"));
  }
  try {
    PolicySettings s;
    s.bucket.maxTokens = info[1].As<Napi::Number>().Int64Value();
    s.bucket.refillTimeMs = info[2].As<Napi::Number>().Int64Value();
    s.bucket.slidingWindow = info[3].As<Napi::Boolean>().Value();
    s.bucket.blockDurationMs = info[4].As<Napi::Number>().Int64Value();
    s.bucket.maxPenalty = info[5].As<Napi::Number>().Int64Value();
    const int64_t maxKeys = info[6].As<Napi::Number>().Int64Value();
    s.maxKeys = maxKeys < 1 ? 0 : static_cast<uint64_t>(maxKeys);
    s.distributed = info[7].As<Napi::Boolean>().Value();
    s.penaltyDecayMs = info[8].As<Napi::Number>().Int64Value();
    // The store's name of a key, for the HTTP helper's distributedKey prefix.
    if (info.Length() > 10 && info[10].IsString()) s.storePrefix = info[10].As<Napi::String>().Utf8Value();
    if (info.Length() > 11 && info[11].IsNumber()) {
      const int64_t rule = info[11].As<Napi::Number>().Int64Value();
      if (rule < 0 || rule > static_cast<int64_t>(token_bucket::OnRefusal::kBackoff)) {
        return Napi::Value(env, Throw(env, false, "onRefusal out of range"));
      }
      s.onRefusal = static_cast<token_bucket::OnRefusal>(rule);
    }
    if (env.IsExceptionPending()) return env.Null();
    if (s.distributed && storage == nullptr) {
      return Napi::Value(env, Throw(env, false, "A distributed policy needs a RateWarden with redis, nats or fleet"));
    }
    uint32_t index;
    uint64_t boundedMaxKeys;
    if (onHost != nullptr) {
      if (!hostPolicies) hostPolicies = std::make_unique<HostPolicies>(*onHost);
      index = hostPolicies->define(info[0].As<Napi::String>().Utf8Value(), s);
      boundedMaxKeys = hostPolicies->maxKeys(index);
    } else {
      if (!policies) policies = std::make_unique<Policies>(*inProcess);
      index = policies->define(info[0].As<Napi::String>().Utf8Value(), s);
      boundedMaxKeys = s.maxKeys;
    }

    auto* f = new PolicyFunctions{this, index};
    f->outOffset = offset;
    if (napi_create_reference(env, buffer, 1, &f->arrayRef) != napi_ok ||
        napi_create_reference(env, info.This(), 0, &f->wardenRef) != napi_ok) {
      PolicyFunctions::Delete(env, f, nullptr);
      if (!env.IsExceptionPending()) Napi::Error::New(env).ThrowAsJavaScriptException();
      return env.Null();
    }
    struct Named {
      const char* name;
      napi_callback cb;
    };
    const Named made[] = {
        {"tryRequest", &PolicyFunctions::Decide<false>},
        {"decide", &PolicyFunctions::Decide<true>},
        {"info", &PolicyFunctions::Info},
        {"getTokens", &PolicyFunctions::Tokens},
        {"addPenalty", &PolicyFunctions::Penalty<true>},
        {"removePenalty", &PolicyFunctions::Penalty<false>},
        {"refund", &PolicyFunctions::Refund},
        {"forget", &PolicyFunctions::Forget},
        {"size", &PolicyFunctions::Size},
        {"wait", &PolicyFunctions::Wait},
        {"sweep", &PolicyFunctions::Sweep},
    };
    constexpr uint32_t kMade = sizeof made / sizeof made[0];
    Napi::Array result = Napi::Array::New(env, kMade + 1);
    for (uint32_t i = 0; i < sizeof made / sizeof made[0]; ++i) {
      napi_value fn;
      if (napi_create_function(env, made[i].name, NAPI_AUTO_LENGTH, made[i].cb, f, &fn) != napi_ok ||
          napi_add_finalizer(env, fn, f, &PolicyFunctions::Release, nullptr, nullptr) != napi_ok) {
        // Functions made so far release it as they go; none yet: free it here.
        if (f->users == 0) PolicyFunctions::Delete(env, f, nullptr);
        if (!env.IsExceptionPending()) Napi::Error::New(env).ThrowAsJavaScriptException();
        return env.Null();
      }
      ++f->users;
      result.Set(i, Napi::Value(env, fn));
    }
    result.Set(kMade, Napi::Number::New(env, static_cast<double>(boundedMaxKeys)));
    return result;
  } catch (const policy_rules::DefinedOtherwise& e) {
    // Another process's declaration of the name, with other settings.
    return Napi::Value(env, Throw(env, true, e.what()));
  } catch (const std::exception& e) {
    return Napi::Value(env, Throw(env, false, e.what()));
  }
}

}  // namespace ratewarden
