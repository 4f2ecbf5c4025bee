#!/usr/bin/env bash
# fuzz.sh [seconds per target] [target...]: builds the fuzz targets of tests/fuzz with clang under
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer (build/fuzz) and runs each target
# (default: all) for the given time (default 60 s), starting from the checked-in corpus.
# New inputs collect in build/fuzz/corpus/<target>; a fault leaves its input in build/fuzz/artifacts/:
# check that input in under tests/fuzz/corpus/<target>/ together with the fix.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"; shift || true
bash "$root/scripts/deps.sh"
bash "$root/scripts/deps.sh" "$root/scripts/packages-fuzz.txt"
targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in "$root"/tests/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
dir="$root/build/fuzz"
# -O1: unoptimised code runs the parsers several times slower, and a fuzzer's worth is the inputs
# it tries a second; assertions stay on (Debug).
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-g -O1" \
  "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DTRV_FUZZ=ON -DTRV_WERROR=OFF -DTRV_BUILD_BENCH=OFF -DTRV_BUILD_APPS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/fuzz/lsan-suppressions.txt}"
mkdir -p "$dir/artifacts"
failed=()
for t in "${targets[@]}"; do
  echo "== $t: ${seconds} s"
  mkdir -p "$dir/corpus/$t"
  extra=()
  # librtmp leaks on many malformed answers (see the suppressions): checking every input for leaks
  # would crawl while the heap grows, so this target's leaks are left to the corpus replay.
  if [ "$t" = rtmp_answers ]; then extra=(-detect_leaks=0); fi
  # Inputs stay small (a large seed, such as a deeply nested file, is still run as it is): the
  # time goes into many inputs rather than into a few large ones.
  if ! "$dir/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
       "${extra[@]}" -artifact_prefix="$dir/artifacts/$t-" "$dir/corpus/$t" "$root/tests/fuzz/corpus/$t"; then
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "faults found in: ${failed[*]} (inputs in $dir/artifacts)" >&2
  exit 1
fi
echo "no fault found in ${#targets[@]} targets"
