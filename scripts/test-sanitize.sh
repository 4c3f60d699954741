#!/usr/bin/env bash
# The code under the sanitizers, each pass in one build tree:
#   - AddressSanitizer and UndefinedBehaviorSanitizer (any finding aborts), with
#     libstdc++'s own checks on: the native tests, then the JavaScript files
#     that load the add-on, against the add-on of the same tree (Node.js itself
#     is not built with them; their runtimes are preloaded, leak checks off);
#   - ThreadSanitizer over the tests that run threads (it sees races between
#     threads, not between processes; the worker-thread case runs in C++).
#
#   bash scripts/test-sanitize.sh          all of it
#   bash scripts/test-sanitize.sh --cpp    only the native tests under ASan and UBSan
#   bash scripts/test-sanitize.sh --js     only the JavaScript suite under ASan and UBSan
#   bash scripts/test-sanitize.sh --tsan   only the threads under ThreadSanitizer
#   bash scripts/test-sanitize.sh --build [--cpp|--js|--tsan]
#                                          only build the trees of those passes
#                                          (CI builds them ahead, beside other steps)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

run_cpp=0 run_js=0 run_tsan=0 build_only=0
for arg in "$@"; do
  case "$arg" in
    --cpp) run_cpp=1 ;;
    --js) run_js=1 ;;
    --tsan) run_tsan=1 ;;
    --build) build_only=1 ;;
    *) echo "usage: $0 [--build] [--cpp] [--js] [--tsan]" >&2; exit 2 ;;
  esac
done
((run_cpp || run_js || run_tsan)) || run_cpp=1 run_js=1 run_tsan=1

if ((run_cpp || run_js)); then
  # One tree for the native tests and the add-on: the same flags, one compile.
  # The code under test is built at -O1 (UBSan's object-size checks need the
  # optimiser); the test code alone at -O0.
  flags=(--debug --out build-asan --CDRATEWARDEN_SANITIZE=ON --CDRATEWARDEN_TESTS=ON
    --CDCMAKE_CXX_FLAGS_DEBUG="-g -O1 -D_GLIBCXX_ASSERTIONS" --CDRATEWARDEN_TEST_CODE_OPTIONS=-Og)
  { npx cmake-js configure "${flags[@]}" && npx cmake-js build "${flags[@]}" --parallel "$jobs"; } >build-asan.log 2>&1 ||
    { cat build-asan.log >&2; exit 1; }
fi

# The tests that run threads: each test binary with its filter.
tsan_tests=(
  "core_thread_tests HostTableTest.Threads*:HostTableTest.LateWrites*:TscClockTest.SharedAcrossThreads"
  "storage_tests LoaderTest.ConcurrentLoads*"
)
if ((run_tsan)); then
  cmake -S . -B build-tsan -DRATEWARDEN_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1 -fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
  cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]%% *}" >build-tsan.log 2>&1 ||
    { cat build-tsan.log >&2; exit 1; }
fi
((build_only)) && exit 0

if ((run_cpp)); then
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir build-asan --output-on-failure --parallel "$jobs"
fi

if ((run_js)); then
  binding=$(find "$root/build-asan" -name ratewarden.node -path '*Debug*' | head -n 1)
  [[ -n $binding ]] || { echo "no ratewarden.node under build-asan" >&2; exit 1; }
  # The entry may insist on finding the release build; make sure there is one.
  [[ -e build/Release/ratewarden.node ]] || npx cmake-js compile >/dev/null
  # The files that run no code of the add-on: the types, the package and its
  # prebuilds (which build and load release add-ons of their own), a CMake
  # configure, the test servers, and the JavaScript copies of the bucket
  # arithmetic and of the fleet stores. types.test.js loads the module once to
  # list its methods, which every other file does as well.
  skip=" type-resolution types package prebuild configure test-servers bucket-cases fleet-store "
  files=()
  for f in test/js/*.test.js; do
    [[ $skip == *" $(basename "$f" .test.js) "* ]] || files+=("$f")
  done
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  echo "JavaScript suite against $binding (${#files[@]} files; not run here:$skip)"
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:quarantine_size_mb=16 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    RATEWARDEN_TEST_BINDING=$binding RATEWARDEN_TEST_BINDING_LOG=$log \
    NODE_OPTIONS="${NODE_OPTIONS:-} --require $root/test/support/use-binding.js" \
    bash scripts/test-js.sh "${files[@]}"
  # Guard against a silent pass on the release build.
  [[ -s $log ]] || { echo "the sanitizer build was never loaded" >&2; exit 1; }
  echo "sanitizer build loaded by $(cut -d' ' -f1 "$log" | sort -u | wc -l) process(es)"
fi

if ((run_tsan)); then
  for entry in "${tsan_tests[@]}"; do
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
      "build-tsan/test/${entry%% *}" --gtest_filter="${entry#* }"
  done
fi
