#!/usr/bin/env bash
# test.sh [ctest args...]: builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" asan
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$root/build/asan"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
