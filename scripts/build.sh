#!/usr/bin/env bash
# build.sh <release|asan|tsan> [cmake --build args...]: installs missing packages, configures and builds.
# tsan builds the library and the unit suites only (no end-to-end suites, benchmarks or apps).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-release}"; shift || true
bash "$root/scripts/deps.sh"
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRV_SANITIZE=OFF) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DTRV_SANITIZE=ON) ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DTRV_SANITIZE=OFF -DTRV_TSAN=ON -DTRV_BUILD_E2E_TESTS=OFF
                  -DTRV_BUILD_BENCH=OFF -DTRV_BUILD_APPS=OFF) ;;
  *) echo "build.sh: unknown build kind '$kind' (release, asan or tsan)" >&2; exit 2 ;;
esac
dir="$root/build/$kind"
# Paths inside the checkout are hashed relative to it, so clones in other folders share the cache.
# The build folder's own path is left out of the hash for the same reason.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-40G}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
jobs="${TRV_JOBS:-$(nproc)}"
cmake --build "$dir" -j "$jobs" "$@"
