#!/usr/bin/env bash
# The JavaScript suite (node:test), two files at a time: most files wait on
# servers, child processes and timers, so two of them share two cores well.
# Every file starts its servers on free ports and names its shared-memory
# objects and scratch folders after its own process, so files never meet.
# The files that pack the package run alone, after the others: `npm pack`
# builds prebuilds/ in this tree, which the entry would load first, and a
# prepack that fails on purpose removes it.
#
#   bash scripts/test-js.sh              every file of test/js/
#   bash scripts/test-js.sh FILE...      only these (the sanitizer pass)
#
# RATEWARDEN_TEST_CONCURRENCY sets how many files run at once (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

files=("$@")
((${#files[@]})) || files=(test/js/*.test.js)

# The longest files first, so that the last minute is not one of them alone.
slow=(memory fleet-processes type-resolution examples nats fleet-faults docs)
alone=() first=() rest=()
for f in "${files[@]}"; do
  name=$(basename "$f" .test.js)
  case " package prebuild " in
    *" $name "*) alone+=("$f"); continue ;;
  esac
  case " ${slow[*]} " in
    *" $name "*) first+=("$f") ;;
    *) rest+=("$f") ;;
  esac
done
ordered=()
for s in "${slow[@]}"; do
  for f in "${first[@]}"; do [[ $(basename "$f" .test.js) == "$s" ]] && ordered+=("$f"); done
done
ordered+=("${rest[@]}")

if ((${#ordered[@]})); then
  node --test --test-concurrency="${RATEWARDEN_TEST_CONCURRENCY:-2}" "${ordered[@]}"
fi
if ((${#alone[@]})); then
  node --test --test-concurrency=1 "${alone[@]}"
fi
