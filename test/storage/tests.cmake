# Loader tests: each builds small stand-in libraries that export some of the
# client libraries' names, and points a loader of its own at them.
if(TARGET ratewarden_storage)
  function(ratewarden_fake_client name)
    add_library(${name} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_client.c)
    target_compile_definitions(${name} PRIVATE ${ARGN})
    set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET default)
  endfunction()
  ratewarden_fake_client(fake_hiredis_full FAKE_HIREDIS)
  ratewarden_fake_client(fake_hiredis_no_append FAKE_HIREDIS WITHOUT_redisAppendCommand)
  ratewarden_fake_client(fake_hiredis_no_timeout FAKE_HIREDIS WITHOUT_redisSetTimeout)
  ratewarden_fake_client(fake_nats_full FAKE_NATS)
  ratewarden_fake_client(fake_nats_no_update FAKE_NATS WITHOUT_kvStore_Update)
  # The same layout in a later patch release, and another minor release.
  ratewarden_fake_client(fake_nats_patch FAKE_NATS "FAKE_NATS_VERSION=(NATS_VERSION_NUMBER+7)")
  ratewarden_fake_client(fake_nats_other FAKE_NATS "FAKE_NATS_VERSION=(NATS_VERSION_NUMBER+0x100)")

  if(RATEWARDEN_HAVE_HIREDIS AND RATEWARDEN_HAVE_NATS)
    add_executable(storage_tests ${CMAKE_CURRENT_LIST_DIR}/loader_test.cc)
    target_link_libraries(storage_tests PRIVATE ratewarden_storage GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(storage_tests PRIVATE
      FAKE_HIREDIS_FULL="$<TARGET_FILE:fake_hiredis_full>"
      FAKE_HIREDIS_NO_APPEND="$<TARGET_FILE:fake_hiredis_no_append>"
      FAKE_HIREDIS_NO_TIMEOUT="$<TARGET_FILE:fake_hiredis_no_timeout>"
      FAKE_NATS_FULL="$<TARGET_FILE:fake_nats_full>"
      FAKE_NATS_NO_UPDATE="$<TARGET_FILE:fake_nats_no_update>"
      FAKE_NATS_PATCH="$<TARGET_FILE:fake_nats_patch>"
      FAKE_NATS_OTHER="$<TARGET_FILE:fake_nats_other>")
    add_dependencies(storage_tests fake_hiredis_full fake_hiredis_no_append fake_hiredis_no_timeout
      fake_nats_full fake_nats_no_update fake_nats_patch fake_nats_other)
    add_test(NAME storage_tests COMMAND storage_tests)
  endif()

  add_executable(redis_error_reply_tests ${CMAKE_CURRENT_LIST_DIR}/redis_error_reply_test.cc)
  target_link_libraries(redis_error_reply_tests PRIVATE ratewarden_storage GTest::gtest GTest::gtest_main)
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
