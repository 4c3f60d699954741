#ifndef RATEWARDEN_STORAGE_NATS_LOADER_H
#define RATEWARDEN_STORAGE_NATS_LOADER_H

#if RATEWARDEN_HAVE_NATS

#include <mutex>
#include <string>
#include <vector>

#include <nats/nats.h>

namespace ratewarden {

// Opens the NATS C client at run time, so that the add-on loads and limits
// in-process on a machine without it. The process-wide instance is shared by
// every storage of every Node-API environment; it is opened on first use and
// closed at exit.
class NatsLoader {
 public:
  static const std::vector<std::string>& defaultPaths();

  // The loader that the storages use.
  static NatsLoader& instance();

  // `paths` are tried in order; tests point a loader of their own elsewhere.
  explicit NatsLoader(std::vector<std::string> paths = defaultPaths());
  ~NatsLoader();

  NatsLoader(const NatsLoader&) = delete;
  NatsLoader& operator=(const NatsLoader&) = delete;

  // Returns at once when the library is open. Otherwise opens the first path
  // that the dynamic loader finds, resolves every entry point and checks that
  // it is of the release whose header the add-on was built with (its
  // structures are ours only then); throws LibraryNotFound when no path opens
  // or that library fails either check, leaving nothing open so that the next
  // call tries the whole list again. Safe to call from several threads.
  void load();

  // Held by every storage for its whole life. The library runs threads of its
  // own, so it is unmapped (at exit, or when a last worker thread unloads the
  // add-on) only once no storage is left and those threads have ended.
  // Thread-safe.
  class Use {
   public:
    Use();  // loads the library; throws as load() does
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
  };

  // Non-null only while every required entry point below is non-null.
  void* handle = nullptr;
  // Required.
  decltype(&::natsConnection_Connect) natsConnection_Connect = nullptr;
  decltype(&::natsConnection_ConnectTo) natsConnection_ConnectTo = nullptr;
  decltype(&::natsConnection_Destroy) natsConnection_Destroy = nullptr;
  decltype(&::natsOptions_Create) natsOptions_Create = nullptr;
  decltype(&::natsOptions_SetServers) natsOptions_SetServers = nullptr;
  decltype(&::natsOptions_SetUserCredentialsFromFiles) natsOptions_SetUserCredentialsFromFiles = nullptr;
  decltype(&::natsOptions_Destroy) natsOptions_Destroy = nullptr;
  decltype(&::jsOptions_Init) jsOptions_Init = nullptr;
  decltype(&::natsConnection_JetStream) natsConnection_JetStream = nullptr;
  decltype(&::jsCtx_Destroy) jsCtx_Destroy = nullptr;
  decltype(&::kvConfig_Init) kvConfig_Init = nullptr;
  decltype(&::js_CreateKeyValue) js_CreateKeyValue = nullptr;
  decltype(&::js_KeyValue) js_KeyValue = nullptr;
  decltype(&::kvStore_Destroy) kvStore_Destroy = nullptr;
  decltype(&::kvStore_Get) kvStore_Get = nullptr;
  decltype(&::kvStore_Put) kvStore_Put = nullptr;
  decltype(&::kvStore_Create) kvStore_Create = nullptr;
  decltype(&::kvStore_Update) kvStore_Update = nullptr;
  decltype(&::kvStore_CreateString) kvStore_CreateString = nullptr;
  decltype(&::kvStore_UpdateString) kvStore_UpdateString = nullptr;
  decltype(&::kvEntry_Value) kvEntry_Value = nullptr;
  decltype(&::kvEntry_ValueLen) kvEntry_ValueLen = nullptr;
  decltype(&::kvEntry_Revision) kvEntry_Revision = nullptr;
  decltype(&::kvEntry_Destroy) kvEntry_Destroy = nullptr;
  decltype(&::natsStatus_GetText) natsStatus_GetText = nullptr;
  // Optional: a library without them still loads. Each serves an option
  // (nats.user and nats.password, nats.token, TLS, nats.reconnectWaitMs,
  // nats.timeoutMs), and asking for that option of such a library throws.
  decltype(&::natsOptions_SetUserInfo) natsOptions_SetUserInfo = nullptr;
  decltype(&::natsOptions_SetToken) natsOptions_SetToken = nullptr;
  decltype(&::natsOptions_SetSecure) natsOptions_SetSecure = nullptr;
  decltype(&::natsOptions_LoadCATrustedCertificates) natsOptions_LoadCATrustedCertificates = nullptr;
  decltype(&::natsOptions_LoadCertificatesChain) natsOptions_LoadCertificatesChain = nullptr;
  decltype(&::natsOptions_SetReconnectWait) natsOptions_SetReconnectWait = nullptr;
  decltype(&::natsOptions_SetTimeout) natsOptions_SetTimeout = nullptr;
  // Optional, and skipped when absent: endless reconnects (the library's own
  // limit applies then), the connection status that fails calls at once
  // while disconnected (they wait for the library's answer then), and the
  // reconnect count of getStoreStats (0 then).
  decltype(&::natsOptions_SetMaxReconnect) natsOptions_SetMaxReconnect = nullptr;
  decltype(&::natsConnection_Status) natsConnection_Status = nullptr;
  decltype(&::natsConnection_GetStats) natsConnection_GetStats = nullptr;
  decltype(&::natsStatistics_Create) natsStatistics_Create = nullptr;
  decltype(&::natsStatistics_GetCounts) natsStatistics_GetCounts = nullptr;
  decltype(&::natsStatistics_Destroy) natsStatistics_Destroy = nullptr;
  // Optional: the release check; without it, only a library opened by its
  // versioned name is taken.
  decltype(&::nats_GetVersionNumber) nats_GetVersionNumber = nullptr;
  // Optional: waits for the library's threads to end before it is unmapped.
  decltype(&::nats_CloseAndWait) nats_CloseAndWait = nullptr;

 private:
  std::vector<std::string> paths_;
  std::mutex mutex_;
  // Guarded by mutex_.
  int uses_ = 0;
  bool threadsMayRun_ = false;  // set by a Use, cleared once the library is shut down
};

}  // namespace ratewarden

#endif  // RATEWARDEN_HAVE_NATS

#endif  // RATEWARDEN_STORAGE_NATS_LOADER_H
