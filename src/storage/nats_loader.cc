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

}  // namespace

const std::vector<std::string>& NatsLoader::defaultPaths() {
  static const std::vector<std::string> paths = {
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
  handle = openFirstLibrary(paths_);
  if (handle != nullptr) {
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
    if (natsConnection_Connect && natsConnection_ConnectTo && natsConnection_Destroy &&
        natsOptions_Create && natsOptions_SetServers && natsOptions_SetUserCredentialsFromFiles &&
        natsOptions_Destroy && jsOptions_Init && natsConnection_JetStream &&
        jsCtx_Destroy && kvConfig_Init && js_CreateKeyValue &&
        js_KeyValue && kvStore_Destroy && kvStore_Get &&
        kvStore_Put && kvStore_Create && kvStore_Update &&
        kvStore_CreateString && kvStore_UpdateString && kvEntry_Value &&
        kvEntry_ValueLen && kvEntry_Revision && kvEntry_Destroy &&
        natsStatus_GetText) {
      return;
    }
    dlclose(handle);
    handle = nullptr;
  }
  throw std::runtime_error(
      "NATS library not found. Please install NATS C client library: apt-get install libnats-dev");
}

}  // namespace ratewarden

#endif  // RATEWARDEN_HAVE_NATS
