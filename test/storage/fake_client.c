/* Stand-ins for the client libraries, with nothing behind the names: the
   loader tests only need to see which names a library exports. */
#define ENTRY(name) \
  void name(void);  \
  void name(void) {}

#ifdef FAKE_HIREDIS
ENTRY(redisConnect)
ENTRY(redisConnectWithTimeout)
ENTRY(redisFree)
ENTRY(redisCommand)
ENTRY(freeReplyObject)
#ifndef WITHOUT_redisAppendCommand
ENTRY(redisAppendCommand)
#endif
ENTRY(redisGetReply)
#ifndef WITHOUT_redisSetTimeout
ENTRY(redisSetTimeout)
#endif
#endif

#ifdef FAKE_NATS
ENTRY(natsConnection_Connect)
ENTRY(natsConnection_ConnectTo)
ENTRY(natsConnection_Destroy)
ENTRY(natsOptions_Create)
ENTRY(natsOptions_SetServers)
ENTRY(natsOptions_SetUserCredentialsFromFiles)
ENTRY(natsOptions_Destroy)
ENTRY(jsOptions_Init)
ENTRY(natsConnection_JetStream)
ENTRY(jsCtx_Destroy)
ENTRY(kvConfig_Init)
ENTRY(js_CreateKeyValue)
ENTRY(js_KeyValue)
ENTRY(kvStore_Destroy)
ENTRY(kvStore_Get)
ENTRY(kvStore_Put)
ENTRY(kvStore_Create)
#ifndef WITHOUT_kvStore_Update
ENTRY(kvStore_Update)
#endif
ENTRY(kvStore_CreateString)
ENTRY(kvStore_UpdateString)
ENTRY(kvEntry_Value)
ENTRY(kvEntry_ValueLen)
ENTRY(kvEntry_Revision)
ENTRY(kvEntry_Destroy)
ENTRY(natsStatus_GetText)
ENTRY(natsOptions_SetUserInfo)
ENTRY(natsOptions_SetToken)
ENTRY(natsOptions_SetSecure)
ENTRY(natsOptions_LoadCATrustedCertificates)
ENTRY(natsOptions_LoadCertificatesChain)
ENTRY(natsOptions_SetMaxReconnect)
ENTRY(natsOptions_SetReconnectWait)
ENTRY(natsConnection_Status)
ENTRY(natsConnection_GetStats)
ENTRY(natsStatistics_Create)
ENTRY(natsStatistics_GetCounts)
ENTRY(natsStatistics_Destroy)
/* The release a library reports; FAKE_NATS_VERSION picks another one. */
#include <nats/version.h>
#ifndef FAKE_NATS_VERSION
#define FAKE_NATS_VERSION NATS_VERSION_NUMBER
#endif
unsigned int nats_GetVersionNumber(void);
unsigned int nats_GetVersionNumber(void) { return FAKE_NATS_VERSION; }
#endif
