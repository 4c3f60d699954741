// The cheapest things a rate limiter behind this API can do per call: enter
// an ObjectWrap method, and read its string arguments. Every ratewarden row
// is compared with these, built with the same flags as the add-on.
#include <napi.h>

#include <cstring>
#include <string>

namespace {

// Long enough for the keys and identifiers a server sees; longer ones take
// the heap path, as the limiter's own conversion would.
constexpr size_t kStackBytes = 256;

// One string argument read in a single call when it fits the buffer. The
// byte count says whether it did: a full buffer may mean truncation.
class StackString {
 public:
  bool read(napi_env env, napi_value value) {
    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, stack_, kStackBytes, &length) != napi_ok) return false;
    if (length + 1 < kStackBytes) {
      data_ = stack_;
      size_ = length;
      return true;
    }
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return false;
    heap_.resize(length + 1);
    if (napi_get_value_string_utf8(env, value, heap_.data(), length + 1, &length) != napi_ok) return false;
    data_ = heap_.data();
    size_ = length;
    return true;
  }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char stack_[kStackBytes];
  std::string heap_;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

class Floor : public Napi::ObjectWrap<Floor> {
 public:
  static Napi::Object Init(Napi::Env env, Napi::Object exports) {
    Napi::Function cls = DefineClass(env, "Floor", {
        InstanceMethod<&Floor::Empty>("empty"),
        // The same method registered through the run-time overload, which
        // dispatches through per-method data instead of a template argument.
        InstanceMethod("emptyRuntime", &Floor::Empty),
        InstanceMethod<&Floor::Utf8One>("utf8One"),
        InstanceMethod<&Floor::Utf8Two>("utf8Two"),
        InstanceMethod<&Floor::StackOne>("stackOne"),
        InstanceMethod<&Floor::StackTwo>("stackTwo"),
        InstanceMethod<&Floor::InfoDefined>("infoDefined"),
        InstanceMethod<&Floor::InfoNamedSets>("infoNamedSets"),
        InstanceMethod<&Floor::InfoFactory>("infoFactory"),
    });
    auto* constructor = new Napi::FunctionReference(Napi::Persistent(cls));
    env.SetInstanceData(constructor);
    exports.Set("Floor", cls);
    return exports;
  }

  explicit Floor(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Floor>(info) {
    // A plain-object literal compiled once by the engine, so that every
    // result gets the same hidden class without a property lookup from C++.
    Napi::Env env = info.Env();
    napi_value source = Napi::String::New(env, "(l, r, s, b) => ({ limit: l, remaining: r, reset: s, blocked: b })");
    napi_value factory;
    if (napi_run_script(env, source, &factory) == napi_ok) factory_ = Napi::Persistent(Napi::Function(env, factory));
  }

 private:
  // Every floor answers a boolean, as tryRequest must.
  Napi::Value Empty(const Napi::CallbackInfo& info) {
    return Napi::Boolean::New(info.Env(), true);
  }

  Napi::Value Utf8One(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsString()) return fail(env);
    std::string key = info[0].As<Napi::String>().Utf8Value();
    sink_ += key.size();
    return Napi::Boolean::New(env, true);
  }

  Napi::Value Utf8Two(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 2 || !info[0].IsString() || !info[1].IsString()) return fail(env);
    std::string key = info[0].As<Napi::String>().Utf8Value();
    std::string identifier = info[1].As<Napi::String>().Utf8Value();
    sink_ += key.size() + identifier.size();
    return Napi::Boolean::New(env, true);
  }

  // No separate type test: the read itself refuses a non-string.
  Napi::Value StackOne(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    StackString key;
    if (info.Length() < 1 || !key.read(env, info[0])) return fail(env);
    sink_ += key.size() + static_cast<unsigned char>(key.data()[0]);
    return Napi::Boolean::New(env, true);
  }

  Napi::Value StackTwo(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    StackString key;
    StackString identifier;
    if (info.Length() < 2 || !key.read(env, info[0]) || !identifier.read(env, info[1])) return fail(env);
    sink_ += key.size() + identifier.size() + static_cast<unsigned char>(key.data()[0]);
    return Napi::Boolean::New(env, true);
  }

  // Two ways to answer a four-field result object after reading one string:
  // own data properties defined in one call, and one named set per field.
  Napi::Value InfoDefined(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    StackString key;
    if (info.Length() < 1 || !key.read(env, info[0])) return fail(env);
    double n = static_cast<double>(key.size());
    napi_property_descriptor props[] = {
        {"limit", nullptr, nullptr, nullptr, nullptr, Napi::Number::New(env, n), napi_default_jsproperty, nullptr},
        {"remaining", nullptr, nullptr, nullptr, nullptr, Napi::Number::New(env, n), napi_default_jsproperty, nullptr},
        {"reset", nullptr, nullptr, nullptr, nullptr, Napi::Number::New(env, n), napi_default_jsproperty, nullptr},
        {"blocked", nullptr, nullptr, nullptr, nullptr, Napi::Boolean::New(env, false), napi_default_jsproperty, nullptr},
    };
    Napi::Object object = Napi::Object::New(env);
    if (napi_define_properties(env, object, 4, props) != napi_ok) return fail(env);
    return object;
  }

  Napi::Value InfoNamedSets(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    StackString key;
    if (info.Length() < 1 || !key.read(env, info[0])) return fail(env);
    double n = static_cast<double>(key.size());
    Napi::Object object = Napi::Object::New(env);
    napi_value values[] = {Napi::Number::New(env, n), Napi::Number::New(env, n), Napi::Number::New(env, n),
                           Napi::Boolean::New(env, false)};
    const char* names[] = {"limit", "remaining", "reset", "blocked"};
    for (size_t i = 0; i < 4; i++) {
      if (napi_set_named_property(env, object, names[i], values[i]) != napi_ok) return fail(env);
    }
    return object;
  }

  // The same object made by calling the literal above with the four values.
  Napi::Value InfoFactory(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    StackString key;
    if (info.Length() < 1 || !key.read(env, info[0])) return fail(env);
    double n = static_cast<double>(key.size());
    napi_value values[] = {Napi::Number::New(env, n), Napi::Number::New(env, n), Napi::Number::New(env, n),
                           Napi::Boolean::New(env, false)};
    napi_value result;
    if (napi_call_function(env, env.Undefined(), factory_.Value(), 4, values, &result) != napi_ok) return fail(env);
    return Napi::Value(env, result);
  }

  static Napi::Value fail(Napi::Env env) {
    if (!env.IsExceptionPending()) Napi::TypeError::New(env, "Wrong arguments").ThrowAsJavaScriptException();
    return env.Null();
  }

  // Keeps the compiler from dropping the conversions.
  size_t sink_ = 0;
  Napi::FunctionReference factory_;
};

Napi::Object Init(Napi::Env env, Napi::Object exports) { return Floor::Init(env, exports); }

}  // namespace

NODE_API_MODULE(floor, Init)
