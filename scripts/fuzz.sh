#!/usr/bin/env bash
# Differential fuzzing of the limiter core against its model.
#
#   bash scripts/fuzz.sh              about a minute (CI)
#   bash scripts/fuzz.sh --time 3600  an hour
#   bash scripts/fuzz.sh --long       half an hour on every core
#   bash scripts/fuzz.sh --coverage   line coverage of the core by the seeds
#                                     and by what earlier runs kept
#   bash scripts/fuzz.sh --build      only build the fuzzer (CI builds it
#                                     ahead); a later run reuses it while no
#                                     source is newer
#
# With clang it is a libFuzzer run under ASan and UBSan that starts from the
# committed seeds and keeps what it finds in build-fuzz/corpus (never in the
# committed seed directory). Without clang it builds the same checks with the
# plain driver and runs the seeds and random inputs for the same time. Any
# disagreement aborts with the operation sequence; a crash input is left in
# build-fuzz/.
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$0")/.."

seconds=60
jobs=1
coverage=0
build_only=0
while (($#)); do
  case "$1" in
    --coverage) coverage=1; shift ;;
    --build) build_only=1; shift ;;
    --time) seconds=$2; shift 2 ;;
    --long) seconds=1800; jobs=$(nproc); shift ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "usage: $0 [--time SECONDS] [--jobs N] [--long] [--coverage] [--build]" >&2; exit 2 ;;
  esac
done

out=build-fuzz
mkdir -p "$out/corpus"
sources=(src/core/*.cc test/fuzz/limiter_fuzz.cc)
flags=(-std=c++17 -g -O1 -Wall -Wextra -Isrc -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all)
# The host table compiles to a 16-byte compare-and-swap, which x86-64 only has with cx16.
arch=()
[[ "$(uname -m)" == x86_64 ]] && arch=(-mcx16)
flags+=("${arch[@]}")

if ((coverage)); then
  clang++ -std=c++17 -O1 -Isrc "${arch[@]}" -DRATEWARDEN_FUZZ_STANDALONE -fprofile-instr-generate -fcoverage-mapping \
    "${sources[@]}" -o "$out/limiter_cov"
  LLVM_PROFILE_FILE="$out/cov.profraw" "$out/limiter_cov" test/fuzz/corpus "$out/corpus"
  llvm-profdata merge -sparse "$out/cov.profraw" -o "$out/cov.profdata"
  llvm-cov report "$out/limiter_cov" -instr-profile="$out/cov.profdata" src/core/*.cc
  exit 0
fi

if command -v clang++ >/dev/null && echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer - -o "$out/probe" 2>/dev/null; then
  # Coverage guidance comes from the core alone: instrumenting the model and
  # its checks as well would cost half the speed and steer towards them.
  # Built again whenever a file it may include, or this script, is newer.
  if [[ ! -x $out/limiter_fuzz ]] || [[ -n $(find src test/fuzz "$script" -newer "$out/limiter_fuzz" -type f -print -quit) ]]; then
    objs=() pids=()
    compile() {
      while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
      clang++ "${flags[@]}" "$@" &
      pids+=($!)
    }
    for src in src/core/*.cc; do
      obj="$out/$(basename "$src" .cc).o"
      compile -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
      objs+=("$obj")
    done
    compile -c test/fuzz/limiter_fuzz.cc -o "$out/limiter_fuzz.o"
    for pid in "${pids[@]}"; do wait "$pid"; done
    clang++ "${flags[@]}" -fsanitize=fuzzer "${objs[@]}" "$out/limiter_fuzz.o" -o "$out/limiter_fuzz"
  fi
  ((build_only)) && exit 0
  echo "libFuzzer: ${seconds}s, ${jobs} job(s)"
  # -fork keeps going over several processes and reports the first crash.
  fork=()
  ((jobs > 1)) && fork=(-fork="$jobs")
  set +e
  "$out/limiter_fuzz" "${fork[@]}" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$out/" "$out/corpus" test/fuzz/corpus >"$out/fuzz.log" 2>&1
  status=$?
  set -e
  # One job prints INITED/DONE and final stats; -fork prints a line per job.
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^Done|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss)' "$out/fuzz.log" ||
    grep -E '^#[0-9]+: cov' "$out/fuzz.log" | tail -n 1 || true
  if ((status != 0)); then
    echo "fuzzer failed (exit $status); full log in $out/fuzz.log" >&2
    grep -E -A200 'limiter and model disagree|ERROR: AddressSanitizer|runtime error|deadly signal' "$out/fuzz.log" | head -250 >&2
    exit 1
  fi
else
  cxx=${CXX:-g++}
  echo "libFuzzer unavailable: plain driver built with $cxx for ${seconds}s"
  "$cxx" "${flags[@]}" -DRATEWARDEN_FUZZ_STANDALONE "${sources[@]}" -o "$out/limiter_replay"
  ((build_only)) && exit 0
  "$out/limiter_replay" test/fuzz/corpus "$out/corpus"
  deadline=$((SECONDS + seconds))
  seed=$RANDOM
  while ((SECONDS < deadline)); do
    "$out/limiter_replay" --random 2000 --seed "$seed"
    seed=$((seed + 1))
  done
fi
