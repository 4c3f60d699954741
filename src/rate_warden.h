#ifndef RATEWARDEN_RATE_WARDEN_H
#define RATEWARDEN_RATE_WARDEN_H

#include <memory>
#include <string_view>

#include <napi.h>

#include "core/admission.h"
#include "core/host_limiter.h"
#include "core/host_policy.h"
#include "core/policy.h"
#include "core/rate_limiter.h"
#include "core/fleet_leases.h"

namespace ratewarden {

// The JavaScript class RateWarden: one in-process limiter table per instance.
// Every member runs on the JavaScript thread of the environment that made the
// instance, checks and converts its arguments, makes one call into the core
// and converts the answer back.
class RateWarden : public Napi::ObjectWrap<RateWarden> {
 public:
  // What each environment keeps: the class constructor, and functions that
  // make the result objects as object literals. A literal is built from a
  // shape the engine has seen before, which is several times cheaper than
  // defining the properties one by one from native code.
  struct EnvironmentData {
    Napi::FunctionReference constructor;
    Napi::FunctionReference makeRateLimitInfo;
    Napi::FunctionReference makeBlockedRateLimitInfo;
    Napi::FunctionReference makeStats;
    Napi::FunctionReference makeDecision;
    Napi::FunctionReference makeStoreStats;
    // lib/options.js's readers, installed once by lib/binding.js, and the
    // check of a shared-memory name that the first one is handed.
    Napi::FunctionReference readOptions;
    Napi::FunctionReference readNats;
    Napi::FunctionReference checkSharedMemoryName;
  };

  // Defines the class for this environment and sets it as `exports.RateWarden`.
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  // Has lib/options.js read and check the options, then builds the storage
  // and the limiter from what it answers. A failure leaves a JavaScript
  // exception pending; the wrapper then destroys the half-built instance and
  // rethrows it.
  explicit RateWarden(const Napi::CallbackInfo& info);
  // Gives back to the garbage collector's account what the instance held.
  ~RateWarden() override;

 private:
  Napi::Value CreateLimiter(const Napi::CallbackInfo& info);
  Napi::Value RemoveLimiter(const Napi::CallbackInfo& info);
  Napi::Value TryRequest(const Napi::CallbackInfo& info);
  Napi::Value TryRequestWithInfo(const Napi::CallbackInfo& info);
  Napi::Value GetTokens(const Napi::CallbackInfo& info);
  Napi::Value GetCurrentLimit(const Napi::CallbackInfo& info);
  Napi::Value GetRateLimitInfo(const Napi::CallbackInfo& info);
  Napi::Value AddPenalty(const Napi::CallbackInfo& info);
  Napi::Value RemovePenalty(const Napi::CallbackInfo& info);
  Napi::Value AddToWhitelist(const Napi::CallbackInfo& info);
  Napi::Value AddToBlacklist(const Napi::CallbackInfo& info);
  Napi::Value RemoveFromWhitelist(const Napi::CallbackInfo& info);
  Napi::Value RemoveFromBlacklist(const Napi::CallbackInfo& info);
  Napi::Value IsWhitelisted(const Napi::CallbackInfo& info);
  Napi::Value IsBlacklisted(const Napi::CallbackInfo& info);
  Napi::Value GetStats(const Napi::CallbackInfo& info);
  Napi::Value ResetStats(const Napi::CallbackInfo& info);
  Napi::Value GetStoreStats(const Napi::CallbackInfo& info);
  Napi::Value GetLastUsed(const Napi::CallbackInfo& info);
  static Napi::Value UnlinkSharedMemory(const Napi::CallbackInfo& info);
  static Napi::Value InstallOptionReaders(const Napi::CallbackInfo& info);
  static Napi::Value CheckSharedMemoryName(const Napi::CallbackInfo& info);

  // Fleet leases and close, reached from lib/fleet-lease.js under symbols
  // rather than names: they are the package's own plumbing.
  Napi::Value FleetTake(const Napi::CallbackInfo& info);
  Napi::Value FleetGrant(const Napi::CallbackInfo& info);
  Napi::Value FleetRequest(const Napi::CallbackInfo& info);
  Napi::Value FleetWait(const Napi::CallbackInfo& info);
  Napi::Value FleetIdle(const Napi::CallbackInfo& info);
  Napi::Value FleetCounters(const Napi::CallbackInfo& info);
  Napi::Value Close(const Napi::CallbackInfo& info);
  // The HTTP helper's per-request path: a function bound to this instance
  // that decides as tryRequestWithInfo and writes the numbers into a
  // Float64Array instead of making an object (see MakeDecider).
  Napi::Value Decider(const Napi::CallbackInfo& info);
  static napi_value Decide(napi_env env, napi_callback_info cbinfo);
  // `warden.policy()`'s native half (policy_binding.cc).
  Napi::Value DefinePolicy(const Napi::CallbackInfo& info);
  friend struct PolicyFunctions;

  // Every member but Close refuses to run on a closed instance.
  template <Napi::Value (RateWarden::*Member)(const Napi::CallbackInfo&)>
  Napi::Value Open(const Napi::CallbackInfo& info);

  // Calls the fleet store's wake(this) when the leases ask for it.
  void WakeFleet(const Napi::CallbackInfo& info);

  // Tells the garbage collector how much native memory the instance holds
  // now, so that dropped instances are collected for their tables and not
  // only for their small JavaScript objects. Cheap when nothing changed much.
  void ReportMemory();
  // The same after a decision that may make a key, a few bytes at a time: one
  // in kDecisionsPerReport, so that a stream of new keys does not sum the
  // table's memory on every call.
  void ReportMemoryAfterDecision() {
    if (++decisionsSinceReport_ == kDecisionsPerReport) {
      decisionsSinceReport_ = 0;
      ReportMemory();
    }
  }
  static constexpr uint32_t kDecisionsPerReport = 64;

  // Set once, at the end of a successful construction; never null in an
  // instance that JavaScript can reach.
  std::unique_ptr<Limiter> limiter;
  // The same limiter when its buckets live in this process (fleet leases
  // need its entries); null on a host table.
  RateLimiter* inProcess = nullptr;
  // The same limiter when its buckets live in a host table; null otherwise.
  HostLimiter* onHost = nullptr;
  // Made by the first policy (one or the other, by where the buckets live);
  // declared after the limiter, so destroyed first.
  std::unique_ptr<Policies> policies;
  std::unique_ptr<HostPolicies> hostPolicies;
  napi_env env_ = nullptr;
  int64_t reportedBytes_ = 0;
  uint32_t decisionsSinceReport_ = 0;
  // The limiter's storage, owned by the limiter; null without one.
  const DistributedStorage* storage = nullptr;
  // The limiter's storage when it holds fleet leases; owned by the limiter.
  FleetLeases* fleet = nullptr;
  Napi::ObjectReference fleetStore;
  Napi::FunctionReference fleetWake;
  bool closed = false;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_RATE_WARDEN_H
