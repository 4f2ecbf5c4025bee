#!/usr/bin/env bash
# test.sh [ctest args...]: builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole
# suite (the fuzz corpora included), then builds the unit suites with ThreadSanitizer and runs them
# (only with TRV_TSAN=1 until its unit suites run clean).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" asan
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Tests never touch the real user's data folders.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data" HOME="${HOME:-$scratch}"
# A test that fails once is run again: on a loaded machine LeakSanitizer's tracer can crash while
# Mesa's threads exit, and a few live-push tests measure rates against the wall clock.
(cd "$root/build/asan" && ctest --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2 "$@")

if [ "${TRV_TSAN:-0}" != 0 ]; then
  bash "$root/scripts/build.sh" tsan
  # A reported race fails its test (exit code 66); the suppressions name third-party code only.
  export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$root/scripts/tsan-suppressions.txt:second_deadlock_stack=1:history_size=4}"
  (cd "$root/build/tsan" && ctest --output-on-failure -j "$(nproc)" --timeout 600 -L unit "$@")
fi
