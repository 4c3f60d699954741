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
// the unversioned names after it, which the release check below guards.
constexpr const char kSoname[] =
    "libnats.so." RATEWARDEN_STRINGIFY(NATS_VERSION_MAJOR) "." RATEWARDEN_STRINGIFY(NATS_VERSION_MINOR);

// A release with the same major and minor number keeps the structure layouts.
bool sameRelease(uint32_t version) { return (version >> 8) == (NATS_VERSION_NUMBER >> 8); }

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
  std::string otherRelease;
  for (const std::string& path : paths_) {
    handle = dlopen(path.c_str(), RTLD_LAZY);
    if (handle == nullptr) continue;
    // Every name is looked up before any is tested.
    resolveEntryPoint(handle, "natsConnection_Connect", natsConnection_Connect);
    resolveEntryPoint(handle, "natsConnection_ConnectTo", natsConnection_ConnectTo);
    resolveEntryPoint(handle, "natsConnection_Destroy", natsConnection_Destroy);
    resolveEntryPoint(handle, "natsOptions_Create", natsOptions_Create);
    resolveEntryPoint(handle, "natsOptions_SetServers", natsOptions_SetServers);
    resolveEntryPoint(handle, "natsOptions_SetUserCredentialsFromFiles", natsOptions_SetUserCredentialsFromFiles);
    resolveEntryPoint(handle, "natsOptions_Destroy", natsOptions_Destroy);
    resolveEntryPoint(handle, "jsOptions_Init", jsOptions_Init);
    resolveEntryPoint(handle, "natsConnection_JetStream", natsConnection_JetStream);
    resolveEntryPoint(handle, "jsCtx_Destroy", jsCtx_Destroy);
    resolveEntryPoint(handle, "kvConfig_Init", kvConfig_Init);
    resolveEntryPoint(handle, "js_CreateKeyValue", js_CreateKeyValue);
    resolveEntryPoint(handle, "js_KeyValue", js_KeyValue);
    resolveEntryPoint(handle, "kvStore_Destroy", kvStore_Destroy);
    resolveEntryPoint(handle, "kvStore_Get", kvStore_Get);
    resolveEntryPoint(handle, "kvStore_Put", kvStore_Put);
    resolveEntryPoint(handle, "kvStore_Create", kvStore_Create);
    resolveEntryPoint(handle, "kvStore_Update", kvStore_Update);
    resolveEntryPoint(handle, "kvStore_CreateString", kvStore_CreateString);
    resolveEntryPoint(handle, "kvStore_UpdateString", kvStore_UpdateString);
    resolveEntryPoint(handle, "kvEntry_Value", kvEntry_Value);
    resolveEntryPoint(handle, "kvEntry_ValueLen", kvEntry_ValueLen);
    resolveEntryPoint(handle, "kvEntry_Revision", kvEntry_Revision);
    resolveEntryPoint(handle, "kvEntry_Destroy", kvEntry_Destroy);
    resolveEntryPoint(handle, "natsStatus_GetText", natsStatus_GetText);
    resolveEntryPoint(handle, "nats_CloseAndWait", nats_CloseAndWait);
    resolveEntryPoint(handle, "natsOptions_SetTimeout", natsOptions_SetTimeout);
    resolveEntryPoint(handle, "natsOptions_SetUserInfo", natsOptions_SetUserInfo);
    resolveEntryPoint(handle, "natsOptions_SetToken", natsOptions_SetToken);
    resolveEntryPoint(handle, "natsOptions_SetSecure", natsOptions_SetSecure);
    resolveEntryPoint(handle, "natsOptions_LoadCATrustedCertificates", natsOptions_LoadCATrustedCertificates);
    resolveEntryPoint(handle, "natsOptions_LoadCertificatesChain", natsOptions_LoadCertificatesChain);
    resolveEntryPoint(handle, "natsOptions_SetMaxReconnect", natsOptions_SetMaxReconnect);
    resolveEntryPoint(handle, "natsOptions_SetReconnectWait", natsOptions_SetReconnectWait);
    resolveEntryPoint(handle, "natsConnection_Status", natsConnection_Status);
    resolveEntryPoint(handle, "natsConnection_GetStats", natsConnection_GetStats);
    resolveEntryPoint(handle, "natsStatistics_Create", natsStatistics_Create);
    resolveEntryPoint(handle, "natsStatistics_GetCounts", natsStatistics_GetCounts);
    resolveEntryPoint(handle, "natsStatistics_Destroy", natsStatistics_Destroy);
    resolveEntryPoint(handle, "nats_GetVersionNumber", nats_GetVersionNumber);
    if (natsConnection_Connect && natsConnection_ConnectTo && natsConnection_Destroy &&
        natsOptions_Create && natsOptions_SetServers && natsOptions_SetUserCredentialsFromFiles &&
        natsOptions_Destroy && jsOptions_Init && natsConnection_JetStream &&
        jsCtx_Destroy && kvConfig_Init && js_CreateKeyValue &&
        js_KeyValue && kvStore_Destroy && kvStore_Get &&
        kvStore_Put && kvStore_Create && kvStore_Update &&
        kvStore_CreateString && kvStore_UpdateString && kvEntry_Value &&
        kvEntry_ValueLen && kvEntry_Revision && kvEntry_Destroy &&
        natsStatus_GetText && natsOptions_SetUserInfo && natsOptions_SetToken &&
        natsOptions_SetSecure && natsOptions_LoadCATrustedCertificates &&
        natsOptions_LoadCertificatesChain && natsOptions_SetMaxReconnect &&
        natsOptions_SetReconnectWait && natsConnection_Status && natsConnection_GetStats &&
        natsStatistics_Create && natsStatistics_GetCounts && natsStatistics_Destroy &&
        nats_GetVersionNumber) {
      // Only asked once every name is there: a stand-in without it is never called.
      const uint32_t version = nats_GetVersionNumber();
      if (sameRelease(version)) return;
      otherRelease = path + " is release " + std::to_string(version >> 16) + "." +
                     std::to_string((version >> 8) & 0xff) + "." + std::to_string(version & 0xff);
    }
    dlclose(handle);  // not this one; a later path may hold a complete library
    handle = nullptr;
  }
  std::string text =
      "NATS library not found. Please install NATS C client library: apt-get install libnats-dev";
  // The fixed text first, for callers that match it; then what was found and
  // what this build opens, since a prebuilt add-on may meet another release.
  text += " (";
  if (!otherRelease.empty()) text += otherRelease + "; ";
  text += std::string("ratewarden was built for ") + kSoname + "; with another release installed, run npm rebuild)";
  throw std::runtime_error(text);
}

}  // namespace ratewarden

#endif  // RATEWARDEN_HAVE_NATS
