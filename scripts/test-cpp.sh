#!/usr/bin/env bash
# Builds and runs the native tests in their own build tree, so that they never
# disturb the add-on that `npm install` built.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${RATEWARDEN_TEST_BUILD:-build-tests}
cmake -S . -B "$build_dir" -DRATEWARDEN_TESTS=ON -DCMAKE_BUILD_TYPE=${RATEWARDEN_TEST_BUILD_TYPE:-Release} "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure
