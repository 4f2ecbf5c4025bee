#!/usr/bin/env bash
# build.sh <release|asan|tsan|clang> [cmake --build args...]: installs missing packages, configures and
# builds. asan builds everything but the benchmarks (they are measured in the release tree); tsan
# builds the library, the unit and end-to-end suites and the app (TRV_TSAN_E2E=0: the library and
# the unit suites only; never the benchmarks); clang builds everything with clang, unoptimised and
# without debug information: it checks that clang compiles the project warning-free and is cheap
# enough to build once in CI (its programs are not run).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-release}"; shift || true
bash "$root/scripts/deps.sh"
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRV_SANITIZE=OFF) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DTRV_SANITIZE=ON -DTRV_BUILD_BENCH=OFF) ;;
  tsan)    e2e=$([ "${TRV_TSAN_E2E:-1}" = 0 ] && echo OFF || echo ON)
           flags=(-DCMAKE_BUILD_TYPE=Debug -DTRV_SANITIZE=OFF -DTRV_TSAN=ON "-DTRV_BUILD_E2E_TESTS=$e2e"
                  -DTRV_BUILD_BENCH=OFF "-DTRV_BUILD_APPS=$e2e") ;;
  clang)   bash "$root/scripts/deps.sh" "$root/scripts/packages-fuzz.txt"
           export CC=clang CXX=clang++
           flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O0 -DNDEBUG"
                  "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG" -DTRV_SANITIZE=OFF
                  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=gold) ;;
  *) echo "build.sh: unknown build kind '$kind' (release, asan, tsan or clang)" >&2; exit 2 ;;
esac
# The sanitizer and clang trees compile their sources in batches (cmake/TRVUnity.cmake). The ASan
# tree keeps line tables only (-g1), all its reports need, and links with gold (a third less time
# than the default linker on its large programs). It stays at -O0: at -O1 gcc 12 warns of
# maybe-uninitialized members inside <regex> under AddressSanitizer, which -Werror stops.
case "$kind" in
  asan) flags+=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTRV_UNITY=ON
                -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=gold) ;;
  tsan|clang) flags+=(-DTRV_UNITY=ON) ;;
esac
dir="$root/build/$kind"
# Paths inside the checkout are hashed relative to it, so clones in other folders share the cache.
# The build folder's own path is left out of the hash for the same reason.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-40G}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
jobs="${TRV_JOBS:-$(nproc)}"
cmake --build "$dir" -j "$jobs" "$@"
