#!/usr/bin/env bash
# Builds and runs the native tests. By default they are built in the add-on's
# own tree (build/, through cmake-js, with the tests switched on), so that the
# core is compiled once for both; RATEWARDEN_TEST_BUILD names a tree of its
# own instead (the sanitizer builds), configured with plain cmake and the
# extra arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
if [[ -z ${RATEWARDEN_TEST_BUILD:-} ]]; then
  mkdir -p build
  { npx cmake-js configure --CDRATEWARDEN_TESTS=ON && npx cmake-js build --parallel "$jobs"; } >build/tests.log 2>&1 ||
    { cat build/tests.log >&2; exit 1; }
  ctest --test-dir build --output-on-failure --parallel "$jobs"
  exit
fi
build_dir=$RATEWARDEN_TEST_BUILD
cmake -S . -B "$build_dir" -DRATEWARDEN_TESTS=ON -DCMAKE_BUILD_TYPE=${RATEWARDEN_TEST_BUILD_TYPE:-Release} "$@" >/dev/null
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs"
