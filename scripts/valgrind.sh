#!/usr/bin/env bash
# A short JavaScript run under valgrind's memcheck against the debug build of
# the add-on: fails on any definite leak, or any memory error, whose stack
# passes through the add-on. Leaks and errors of Node.js itself are listed in
# the log but not judged.
#
#   bash scripts/valgrind.sh [--instances N]
#   bash scripts/valgrind.sh --build      only build the debug add-on (CI builds it ahead)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
instances=40
build_only=0
[[ ${1:-} == --instances ]] && instances=$2
[[ ${1:-} == --build ]] && build_only=1

((build_only)) || command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }
npx cmake-js compile --debug --out build-debug --CDCMAKE_CXX_FLAGS_DEBUG="-g -O0 -D_GLIBCXX_ASSERTIONS" >build-debug.log 2>&1 || { cat build-debug.log >&2; exit 1; }
((build_only)) && exit 0
binding=$(find "$root/build-debug" -name ratewarden.node -path '*Debug*' | head -n 1)
[[ -e build/Release/ratewarden.node ]] || npx cmake-js compile >/dev/null

log=build-debug/valgrind.log
# --servers: Redis and NATS servers of the run's own, so that connections,
# replies and key-value entries are part of it (valgrind does not follow the
# servers, only the node process). Under memcheck a connect takes many times
# longer than usual, so the storages get a minute where they would get seconds.
args=(--instances "$instances" --warmup 2 --servers --timeout-ms 60000)
echo "memcheck: $instances instances"
RATEWARDEN_TEST_BINDING=$binding valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --num-callers=40 --log-file="$log" \
  node --expose-gc --require "$root/test/support/use-binding.js" test/support/memory-run.js "${args[@]}"

# Blocks of the log are separated by bare "==pid==" lines; judge those that
# name the add-on.
node - "$log" <<'JS'
const fs = require('node:fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
const blocks = text.split(/\n==\d+== *\n/);
// Frames of the add-on (the debug build keeps its symbols) are in its own
// namespace or in node-addon-api's.
const ours = (b) => /ratewarden::|ratewarden\.node|Napi::/.test(b);
const leaks = blocks.filter((b) => /definitely lost in loss record/.test(b) && ours(b));
const errors = blocks.filter((b) => /Invalid (read|write|free)|uninitialised|Mismatched free|overlap/.test(b) && ours(b));
const summary = (text.match(/definitely lost: [^\n]*/) || ['definitely lost: (no summary)'])[0];
console.log(`valgrind ${summary} (whole process); ${leaks.length} definite leak(s) and ${errors.length} error(s) through the add-on`);
for (const b of [...leaks, ...errors]) console.log(b.replace(/^==\d+== ?/gm, '  '));
process.exit(leaks.length || errors.length ? 1 : 0);
JS
