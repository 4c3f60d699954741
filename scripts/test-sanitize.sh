#!/usr/bin/env bash
# The native tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# (any finding aborts), then the JavaScript suite once against a debug build of
# the add-on, with assertions on.
#
#   bash scripts/test-sanitize.sh          both
#   bash scripts/test-sanitize.sh --cpp    only the sanitizer build
#   bash scripts/test-sanitize.sh --js     only the debug add-on
#   bash scripts/test-sanitize.sh --tsan   only the host table's threads under
#                                          ThreadSanitizer (it sees races between
#                                          threads, not between processes; Node.js
#                                          itself is not built for it, so the
#                                          worker-thread case runs in C++)
#   bash scripts/test-sanitize.sh --asan-addon
#                                          the JavaScript suite against an add-on
#                                          built with the sanitizers (Node.js
#                                          itself is not; their runtimes are
#                                          preloaded, leak checks off)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

run_cpp=1 run_js=1 run_asan_addon=0 run_tsan=1
case "${1:-}" in
  --cpp) run_js=0 run_tsan=0 ;;
  --js) run_cpp=0 run_tsan=0 ;;
  --tsan) run_cpp=0 run_js=0 ;;
  --asan-addon) run_cpp=0 run_js=0 run_tsan=0 run_asan_addon=1 ;;
  "") ;;
  *) echo "usage: $0 [--cpp|--js|--tsan|--asan-addon]" >&2; exit 2 ;;
esac

if ((run_cpp)); then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  RATEWARDEN_TEST_BUILD=build-asan RATEWARDEN_TEST_BUILD_TYPE=Debug \
    bash scripts/test-cpp.sh -DRATEWARDEN_SANITIZE=ON "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1 -D_GLIBCXX_ASSERTIONS"
fi

if ((run_tsan)); then
  cmake -S . -B build-tsan -DRATEWARDEN_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1 -fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
  cmake --build build-tsan -j "$(nproc)" --target core_tests
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    build-tsan/test/core_tests --gtest_filter='HostTableTest.Threads*:HostTableTest.LateWrites*'
fi

if ((run_js)); then
  # libstdc++ checks its own preconditions (bounds, null iterators) too.
  npx cmake-js compile --debug --out build-debug --CDCMAKE_CXX_FLAGS_DEBUG="-g -O0 -D_GLIBCXX_ASSERTIONS" >build-debug.log 2>&1 || { cat build-debug.log >&2; exit 1; }
  binding=$(find "$root/build-debug" -name ratewarden.node -path '*Debug*' | head -n 1)
  [[ -n $binding ]] || { echo "no debug ratewarden.node under build-debug" >&2; exit 1; }
  # The entry may insist on finding the release build; make sure there is one.
  [[ -e build/Release/ratewarden.node ]] || npx cmake-js compile >/dev/null
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  echo "JavaScript suite against $binding"
  RATEWARDEN_TEST_BINDING=$binding RATEWARDEN_TEST_BINDING_LOG=$log \
    NODE_OPTIONS="${NODE_OPTIONS:-} --require $root/test/support/use-binding.js" \
    node --test --test-concurrency=1 test/js/
  # Guard against a silent pass on the release build.
  [[ -s $log ]] || { echo "the debug build was never loaded" >&2; exit 1; }
  echo "debug build loaded by $(cut -d' ' -f1 "$log" | sort -u | wc -l) process(es)"
fi

if ((run_asan_addon)); then
  npx cmake-js compile --debug --out build-asan-addon --CDRATEWARDEN_SANITIZE=ON >build-asan-addon.log 2>&1 ||
    { cat build-asan-addon.log >&2; exit 1; }
  binding=$(find "$root/build-asan-addon" -name ratewarden.node -path '*Debug*' | head -n 1)
  [[ -e build/Release/ratewarden.node ]] || npx cmake-js compile >/dev/null
  echo "JavaScript suite against $binding"
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:quarantine_size_mb=16 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    RATEWARDEN_TEST_BINDING=$binding NODE_OPTIONS="${NODE_OPTIONS:-} --require $root/test/support/use-binding.js" \
    node --test --test-concurrency=1 test/js/
fi
