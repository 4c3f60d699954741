/* Stand-ins for the client libraries, with nothing behind the names: the
   loader tests only need to see which names a library exports.
     FAKE_HIREDIS, FAKE_NATS   the library to stand in for
     WITHOUT_<name>            leaves that name out
     ONLY_REQUIRED             only the names every library must export (for
                               NATS also no release number)
     FAKE_NATS_VERSION         the release a NATS stand-in reports */
#define ENTRY(name) \
  void name(void);  \
  void name(void) {}

#ifdef FAKE_HIREDIS
#ifndef WITHOUT_redisConnect
/* Builds a shared library whose exported symbols are chosen by preprocessor switches, so one
   source yields complete, required-only and one-name-short variants. Each ENTRY expands to a
   prototype and an empty function, and C linkage keeps the symbol spelled exactly as dlsym looks
   it up. The signatures are not the real ones, so the tests may compare these addresses with the
   loader's pointers but must not call through them. With FAKE_HIREDIS and WITHOUT_redisFree, for
   example, six of the seven required names remain, plus redisSetTimeout; adding ONLY_REQUIRED
   drops that last one too. A name newly required by a loader needs its own guarded ENTRY outside
   the ONLY_REQUIRED block. */
ENTRY(redisConnect)
#endif
#ifndef WITHOUT_redisConnectWithTimeout
ENTRY(redisConnectWithTimeout)
#endif
#ifndef WITHOUT_redisFree
ENTRY(redisFree)
#endif
#ifndef WITHOUT_redisCommand
ENTRY(redisCommand)
#endif
#ifndef WITHOUT_freeReplyObject
ENTRY(freeReplyObject)
#endif
#ifndef WITHOUT_redisAppendCommand
ENTRY(redisAppendCommand)
#endif
#ifndef WITHOUT_redisGetReply
ENTRY(redisGetReply)
#endif
#ifndef ONLY_REQUIRED
#ifndef WITHOUT_redisSetTimeout
ENTRY(redisSetTimeout)
#endif
#endif
#endif

#ifdef FAKE_NATS
#ifndef WITHOUT_natsConnection_Connect
ENTRY(natsConnection_Connect)
#endif
#ifndef WITHOUT_natsConnection_ConnectTo
ENTRY(natsConnection_ConnectTo)
#endif
#ifndef WITHOUT_natsConnection_Destroy
ENTRY(natsConnection_Destroy)
#endif
#ifndef WITHOUT_natsOptions_Create
ENTRY(natsOptions_Create)
#endif
#ifndef WITHOUT_natsOptions_SetServers
ENTRY(natsOptions_SetServers)
#endif
#ifndef WITHOUT_natsOptions_SetUserCredentialsFromFiles
ENTRY(natsOptions_SetUserCredentialsFromFiles)
#endif
#ifndef WITHOUT_natsOptions_Destroy
ENTRY(natsOptions_Destroy)
#endif
#ifndef WITHOUT_jsOptions_Init
ENTRY(jsOptions_Init)
#endif
#ifndef WITHOUT_natsConnection_JetStream
ENTRY(natsConnection_JetStream)
#endif
#ifndef WITHOUT_jsCtx_Destroy
ENTRY(jsCtx_Destroy)
#endif
#ifndef WITHOUT_kvConfig_Init
ENTRY(kvConfig_Init)
#endif
#ifndef WITHOUT_js_CreateKeyValue
ENTRY(js_CreateKeyValue)
#endif
#ifndef WITHOUT_js_KeyValue
ENTRY(js_KeyValue)
#endif
#ifndef WITHOUT_kvStore_Destroy
ENTRY(kvStore_Destroy)
#endif
#ifndef WITHOUT_kvStore_Get
ENTRY(kvStore_Get)
#endif
#ifndef WITHOUT_kvStore_Put
ENTRY(kvStore_Put)
#endif
#ifndef WITHOUT_kvStore_Create
ENTRY(kvStore_Create)
#endif
#ifndef WITHOUT_kvStore_Update
ENTRY(kvStore_Update)
#endif
#ifndef WITHOUT_kvStore_CreateString
ENTRY(kvStore_CreateString)
#endif
#ifndef WITHOUT_kvStore_UpdateString
ENTRY(kvStore_UpdateString)
#endif
#ifndef WITHOUT_kvEntry_Value
ENTRY(kvEntry_Value)
#endif
#ifndef WITHOUT_kvEntry_ValueLen
ENTRY(kvEntry_ValueLen)
#endif
#ifndef WITHOUT_kvEntry_Revision
ENTRY(kvEntry_Revision)
#endif
#ifndef WITHOUT_kvEntry_Destroy
ENTRY(kvEntry_Destroy)
#endif
#ifndef WITHOUT_natsStatus_GetText
ENTRY(natsStatus_GetText)
#endif
#ifndef ONLY_REQUIRED
#ifndef WITHOUT_natsOptions_SetUserInfo
ENTRY(natsOptions_SetUserInfo)
#endif
#ifndef WITHOUT_natsOptions_SetToken
ENTRY(natsOptions_SetToken)
#endif
#ifndef WITHOUT_natsOptions_SetSecure
ENTRY(natsOptions_SetSecure)
#endif
#ifndef WITHOUT_natsOptions_LoadCATrustedCertificates
ENTRY(natsOptions_LoadCATrustedCertificates)
#endif
#ifndef WITHOUT_natsOptions_LoadCertificatesChain
ENTRY(natsOptions_LoadCertificatesChain)
#endif
#ifndef WITHOUT_natsOptions_SetMaxReconnect
ENTRY(natsOptions_SetMaxReconnect)
#endif
#ifndef WITHOUT_natsOptions_SetReconnectWait
ENTRY(natsOptions_SetReconnectWait)
#endif
#ifndef WITHOUT_natsOptions_SetTimeout
ENTRY(natsOptions_SetTimeout)
#endif
#ifndef WITHOUT_natsConnection_Status
ENTRY(natsConnection_Status)
#endif
#ifndef WITHOUT_natsConnection_GetStats
ENTRY(natsConnection_GetStats)
#endif
#ifndef WITHOUT_natsStatistics_Create
ENTRY(natsStatistics_Create)
#endif
#ifndef WITHOUT_natsStatistics_GetCounts
ENTRY(natsStatistics_GetCounts)
#endif
#ifndef WITHOUT_natsStatistics_Destroy
ENTRY(natsStatistics_Destroy)
#endif
#ifndef WITHOUT_nats_CloseAndWait
ENTRY(nats_CloseAndWait)
#endif
#include <nats/version.h>
#ifndef FAKE_NATS_VERSION
#define FAKE_NATS_VERSION NATS_VERSION_NUMBER
#endif
unsigned int nats_GetVersionNumber(void);
unsigned int nats_GetVersionNumber(void) { return FAKE_NATS_VERSION; }
#endif
#endif
