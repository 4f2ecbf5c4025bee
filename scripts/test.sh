#!/usr/bin/env bash
# test.sh [ctest args...]: builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole
# suite (the fuzz corpora included); builds everything once with clang (build only: the project must
# compile warning-free with both compilers); then builds with ThreadSanitizer and runs the unit and
# end-to-end suites (labels unit and e2e; the cases labelled timing stay out). TRV_CLANG=0 skips the
# clang build, TRV_TSAN=0 the ThreadSanitizer part, TRV_TSAN_E2E=0 its end-to-end suites.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" asan
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Tests never touch the real user's data folders.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data" HOME="${HOME:-$scratch}"
# Every test passes on its first try: a second one would hide a flaky test. The pushes declare the
# cores they use (ctest's PROCESSORS), so a small machine does not run them beside other tests.
(cd "$root/build/asan" && ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@")

if [ "${TRV_CLANG:-1}" != 0 ]; then
  bash "$root/scripts/build.sh" clang
fi

if [ "${TRV_TSAN:-1}" != 0 ]; then
  bash "$root/scripts/build.sh" tsan
  # A reported race fails the run even when a second try of its test passed: the reports go to files
  # (one per process) that are shown and counted at the end. The suppressions name third-party code
  # only.
  reports="$scratch/tsan-reports"
  mkdir -p "$reports"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$root/scripts/tsan-suppressions.txt:second_deadlock_stack=1:history_size=4}:log_path=$reports/race"
  status=0
  labels='^(unit|e2e)$'
  if [ "${TRV_TSAN_E2E:-1}" = 0 ]; then labels='^unit$'; fi
  (cd "$root/build/tsan" && ctest --output-on-failure -j "$(nproc)" --timeout 600 -L "$labels" --repeat until-pass:2 "$@") ||
    status=$?
  if compgen -G "$reports/race.*" >/dev/null; then
    cat "$reports"/race.* >&2
    echo "test.sh: ThreadSanitizer reported races in $(ls "$reports" | wc -l) test process(es)" >&2
    status=1
  fi
  exit "$status"
fi
