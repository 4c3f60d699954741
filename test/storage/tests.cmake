# Loader tests: each builds small stand-in libraries that export some of the
# client libraries' names, and points a loader of its own at them.
if(TARGET ratewarden_storage)
  function(ratewarden_fake_client name)
    add_library(${name} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_client.c)
    target_compile_definitions(${name} PRIVATE ${ARGN})
    set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET default)
  endfunction()
  # The names every library must export: each is left out of one stand-in.
  set(HIREDIS_REQUIRED redisConnect redisConnectWithTimeout redisFree redisCommand freeReplyObject
    redisAppendCommand redisGetReply)
  set(NATS_REQUIRED natsConnection_Connect natsConnection_ConnectTo natsConnection_Destroy
    natsOptions_Create natsOptions_SetServers natsOptions_SetUserCredentialsFromFiles natsOptions_Destroy
    jsOptions_Init natsConnection_JetStream jsCtx_Destroy kvConfig_Init js_CreateKeyValue js_KeyValue
    kvStore_Destroy kvStore_Get kvStore_Put kvStore_Create kvStore_Update kvStore_CreateString
    kvStore_UpdateString kvEntry_Value kvEntry_ValueLen kvEntry_Revision kvEntry_Destroy natsStatus_GetText)
  set(FAKE_CLIENTS)
  foreach(name ${HIREDIS_REQUIRED})
    ratewarden_fake_client(fake_hiredis_without_${name} FAKE_HIREDIS WITHOUT_${name})
    list(APPEND FAKE_CLIENTS fake_hiredis_without_${name})
  endforeach()
  foreach(name ${NATS_REQUIRED})
    ratewarden_fake_client(fake_nats_without_${name} FAKE_NATS WITHOUT_${name})
    list(APPEND FAKE_CLIENTS fake_nats_without_${name})
  endforeach()
  ratewarden_fake_client(fake_hiredis_full FAKE_HIREDIS)
  ratewarden_fake_client(fake_hiredis_required FAKE_HIREDIS ONLY_REQUIRED)
  ratewarden_fake_client(fake_nats_full FAKE_NATS)
  ratewarden_fake_client(fake_nats_required FAKE_NATS ONLY_REQUIRED)
  # The same layout in a later patch release, and another minor release.
  ratewarden_fake_client(fake_nats_patch FAKE_NATS "FAKE_NATS_VERSION=(NATS_VERSION_NUMBER+7)")
  ratewarden_fake_client(fake_nats_other FAKE_NATS "FAKE_NATS_VERSION=(NATS_VERSION_NUMBER+0x100)")
  list(APPEND FAKE_CLIENTS fake_hiredis_full fake_hiredis_required fake_nats_full fake_nats_required
    fake_nats_patch fake_nats_other)

  if(RATEWARDEN_HAVE_HIREDIS AND RATEWARDEN_HAVE_NATS)
    add_executable(storage_tests ${CMAKE_CURRENT_LIST_DIR}/loader_test.cc)
    target_link_libraries(storage_tests PRIVATE ratewarden_storage GTest::gtest GTest::gtest_main Threads::Threads)
    # Every stand-in is lib<target>.so in this directory.
    target_compile_definitions(storage_tests PRIVATE FAKE_CLIENT_DIR="$<TARGET_FILE_DIR:fake_hiredis_full>")
    add_dependencies(storage_tests ${FAKE_CLIENTS})
    target_compile_options(storage_tests PRIVATE ${RATEWARDEN_TEST_CODE_OPTIONS})
    add_test(NAME storage_tests COMMAND storage_tests)
  endif()

  add_executable(redis_error_reply_tests ${CMAKE_CURRENT_LIST_DIR}/redis_error_reply_test.cc)
  target_link_libraries(redis_error_reply_tests PRIVATE ratewarden_storage GTest::gtest GTest::gtest_main)
  target_compile_options(redis_error_reply_tests PRIVATE ${RATEWARDEN_TEST_CODE_OPTIONS})
  add_test(NAME redis_error_reply_tests COMMAND redis_error_reply_tests)

  # The same storages built as if neither header had been found.
  add_executable(storage_unbuilt_tests
    ${CMAKE_CURRENT_LIST_DIR}/unbuilt_test.cc
    ${CMAKE_SOURCE_DIR}/src/storage/redis_storage.cc
    ${CMAKE_SOURCE_DIR}/src/storage/nats_storage.cc)
  target_include_directories(storage_unbuilt_tests PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(storage_unbuilt_tests PRIVATE RATEWARDEN_HAVE_HIREDIS=0 RATEWARDEN_HAVE_NATS=0)
  target_link_libraries(storage_unbuilt_tests PRIVATE GTest::gtest GTest::gtest_main)
  add_test(NAME storage_unbuilt_tests COMMAND storage_unbuilt_tests)
endif()
