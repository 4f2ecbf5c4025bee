#!/usr/bin/env bash
# build.sh <release|asan> [cmake --build args...]: installs missing packages, configures and builds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-release}"; shift || true
bash "$root/scripts/deps.sh"
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRV_SANITIZE=OFF) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DTRV_SANITIZE=ON) ;;
  *) echo "build.sh: unknown build kind '$kind' (release or asan)" >&2; exit 2 ;;
esac
dir="$root/build/$kind"
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
jobs="$(nproc)"
cmake --build "$dir" -j "$jobs" "$@"
