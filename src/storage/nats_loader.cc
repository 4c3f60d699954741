#include "storage/nats_loader.h"

#if RATEWARDEN_HAVE_NATS

#include <stdexcept>

#include "storage/library_loading.h"

namespace ratewarden {

namespace {

// Built when the module is loaded, so that its destructor is registered then
// and closes the library at exit.
NatsLoader processLoader;

// How long the last storage's end waits for the library's threads.
constexpr int64_t kCloseWaitMs = 5000;

// The soname of the release whose header the add-on was built with, first;
// the unversioned names after it, which the release check below guards (the
// library's own report, or for a library without one, its versioned name).
constexpr const char kSoname[] =
    "libnats.so." RATEWARDEN_STRINGIFY(NATS_VERSION_MAJOR) "." RATEWARDEN_STRINGIFY(NATS_VERSION_MINOR);

// A release with the same major and minor number keeps the structure layouts.
bool sameRelease(uint32_t version) { return (version >> 8) == (NATS_VERSION_NUMBER >> 8); }

constexpr const char kNotFound[] =
    "NATS library not found. Please install NATS C client library: apt-get install libnats-dev";

std::string hint(const std::string& found) {
  return libraryHint(found, kSoname, "the NATS C client", "libnats-dev");
}

}  // namespace

const std::vector<std::string>& NatsLoader::defaultPaths() {
  static const std::vector<std::string> paths = {
      kSoname,
      std::string("/usr/lib/") + kSoname,
      std::string("/usr/local/lib/") + kSoname,
      "libnats.so",
      "/usr/lib/libnats.so",
      "/usr/local/lib/libnats.so",
  };
  return paths;
}

NatsLoader& NatsLoader::instance() { return processLoader; }

NatsLoader::NatsLoader(std::vector<std::string> paths) : paths_(std::move(paths)) {}

NatsLoader::~NatsLoader() {
  // Not unmapped while the library's threads may still be running its code.
  if (handle != nullptr && !threadsMayRun_) dlclose(handle);
}

NatsLoader::Use::Use() {
  NatsLoader& lib = instance();
  lib.load();
  std::lock_guard<std::mutex> lock(lib.mutex_);
  ++lib.uses_;
  lib.threadsMayRun_ = true;
}

// With no storage left, the library's threads are told to end and waited
// for, so that the add-on can be unloaded (a last worker thread ending)
// without unmapping code that is still running. The next storage starts the
// library afresh. A library without nats_CloseAndWait is never unmapped.
NatsLoader::Use::~Use() {
  NatsLoader& lib = instance();
  std::lock_guard<std::mutex> lock(lib.mutex_);
  if (--lib.uses_ == 0 && lib.nats_CloseAndWait != nullptr) {
    lib.threadsMayRun_ = lib.nats_CloseAndWait(kCloseWaitMs) != NATS_OK;
  }
}

void NatsLoader::load() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle != nullptr) return;
  // The first library that opens is the one: a later path is not tried.
  std::string opened;
  handle = openFirstLibrary(paths_, opened);
  if (handle == nullptr) throw LibraryNotFound(kNotFound, hint(""));
  // Every name is looked up before any is tested.
  std::string missing;
  resolveEntryPoint(handle, "natsConnection_Connect", natsConnection_Connect, &missing);
  resolveEntryPoint(handle, "natsConnection_ConnectTo", natsConnection_ConnectTo, &missing);
  resolveEntryPoint(handle, "natsConnection_Destroy", natsConnection_Destroy, &missing);
  resolveEntryPoint(handle, "natsOptions_Create", natsOptions_Create, &missing);
  resolveEntryPoint(handle, "natsOptions_SetServers", natsOptions_SetServers, &missing);
  resolveEntryPoint(handle, "natsOptions_SetUserCredentialsFromFiles", natsOptions_SetUserCredentialsFromFiles, &missing);
  resolveEntryPoint(handle, "natsOptions_Destroy", natsOptions_Destroy, &missing);
  resolveEntryPoint(handle, "jsOptions_Init", jsOptions_Init, &missing);
  resolveEntryPoint(handle, "natsConnection_JetStream", natsConnection_JetStream, &missing);
  resolveEntryPoint(handle, "jsCtx_Destroy", jsCtx_Destroy, &missing);
  resolveEntryPoint(handle, "kvConfig_Init", kvConfig_Init, &missing);
  resolveEntryPoint(handle, "js_CreateKeyValue", js_CreateKeyValue, &missing);
  resolveEntryPoint(handle, "js_KeyValue", js_KeyValue, &missing);
  resolveEntryPoint(handle, "kvStore_Destroy", kvStore_Destroy, &missing);
  resolveEntryPoint(handle, "kvStore_Get", kvStore_Get, &missing);
  resolveEntryPoint(handle, "kvStore_Put", kvStore_Put, &missing);
  resolveEntryPoint(handle, "kvStore_Create", kvStore_Create, &missing);
  resolveEntryPoint(handle, "kvStore_Update", kvStore_Update, &missing);
  resolveEntryPoint(handle, "kvStore_CreateString", kvStore_CreateString, &missing);
  resolveEntryPoint(handle, "kvStore_UpdateString", kvStore_UpdateString, &missing);
  resolveEntryPoint(handle, "kvEntry_Value", kvEntry_Value, &missing);
  resolveEntryPoint(handle, "kvEntry_ValueLen", kvEntry_ValueLen, &missing);
  resolveEntryPoint(handle, "kvEntry_Revision", kvEntry_Revision, &missing);
  resolveEntryPoint(handle, "kvEntry_Destroy", kvEntry_Destroy, &missing);
  resolveEntryPoint(handle, "natsStatus_GetText", natsStatus_GetText, &missing);
  resolveEntryPoint(handle, "natsOptions_SetUserInfo", natsOptions_SetUserInfo);
  resolveEntryPoint(handle, "natsOptions_SetToken", natsOptions_SetToken);
  resolveEntryPoint(handle, "natsOptions_SetSecure", natsOptions_SetSecure);
  resolveEntryPoint(handle, "natsOptions_LoadCATrustedCertificates", natsOptions_LoadCATrustedCertificates);
  resolveEntryPoint(handle, "natsOptions_LoadCertificatesChain", natsOptions_LoadCertificatesChain);
  resolveEntryPoint(handle, "natsOptions_SetMaxReconnect", natsOptions_SetMaxReconnect);
  resolveEntryPoint(handle, "natsOptions_SetReconnectWait", natsOptions_SetReconnectWait);
  resolveEntryPoint(handle, "natsOptions_SetTimeout", natsOptions_SetTimeout);
  resolveEntryPoint(handle, "natsConnection_Status", natsConnection_Status);
  resolveEntryPoint(handle, "natsConnection_GetStats", natsConnection_GetStats);
  resolveEntryPoint(handle, "natsStatistics_Create", natsStatistics_Create);
  resolveEntryPoint(handle, "natsStatistics_GetCounts", natsStatistics_GetCounts);
  resolveEntryPoint(handle, "natsStatistics_Destroy", natsStatistics_Destroy);
  resolveEntryPoint(handle, "nats_GetVersionNumber", nats_GetVersionNumber);
  resolveEntryPoint(handle, "nats_CloseAndWait", nats_CloseAndWait);

  std::string found;
  if (!missing.empty()) {
    found = opened + " lacks " + missing;
  } else if (nats_GetVersionNumber != nullptr) {
    // Only asked once every required name is there: a stand-in without them
    // is never called.
    const uint32_t version = nats_GetVersionNumber();
    if (sameRelease(version)) return;
    found = opened + " is release " + std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xff) +
            "." + std::to_string(version & 0xff);
  } else if (isPathOf(opened, kSoname)) {
    return;  // its name says its release
  } else {
    found = opened + " does not say which release it is";
  }
  dlclose(handle);
  handle = nullptr;
  throw LibraryNotFound(kNotFound, hint(found));
}

}  // namespace ratewarden

#endif  // RATEWARDEN_HAVE_NATS
