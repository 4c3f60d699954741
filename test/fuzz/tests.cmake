# The fuzzer's checks without libFuzzer: replays the committed seeds and a
# batch of random scripts with every native test run (and so under the
# sanitizer build too). scripts/fuzz.sh runs the real fuzzer.
add_executable(limiter_replay ${CMAKE_CURRENT_LIST_DIR}/limiter_fuzz.cc)
target_compile_definitions(limiter_replay PRIVATE RATEWARDEN_FUZZ_STANDALONE)
target_link_libraries(limiter_replay PRIVATE ratewarden_core)
target_compile_options(limiter_replay PRIVATE ${RATEWARDEN_TEST_CODE_OPTIONS})
add_test(NAME limiter_model_replay
         COMMAND limiter_replay ${CMAKE_CURRENT_LIST_DIR}/corpus --random 40 --seed 1)
