#!/usr/bin/env bash
# check_package.sh BUILD_DIR CONSUMER_DIR CXX: installs the build into a temporary prefix and builds
# (-Wall -Wextra -Werror) and runs the consumer against it through find_package and through
# pkg-config, and compiles the umbrella header alone with every warning an error. The installed
# headers must be exactly the umbrella header's include closure and include no third-party header.
# In a shared build it also checks that the library's dynamic symbols are the public API.
set -euo pipefail
build="$1"; consumer="$2"; cxx="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/trv-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
# The consumer's project file is kept under another name so that the suite's build does not take it in.
mkdir -p "$work/src"
cp "$consumer/main.cpp" "$work/src/main.cpp"
cp "$consumer/consumer.cmake" "$work/src/CMakeLists.txt"
consumer="$work/src"
cmake --install "$build" --prefix "$prefix" >/dev/null
# The instrumented library may be linked into an uninstrumented program.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_container_overflow=0"

echo "== find_package(TRVLiveStreaming 3.3)"
cmake -S "$consumer" -B "$work/cmake" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >"$work/cmake-build.log" || { cat "$work/cmake-build.log"; exit 1; }
"$work/cmake/consumer" "$work/data-cmake"

echo "== find_package(TRVLiveStreaming 4.0) is refused"
if cmake -S "$consumer" -B "$work/cmake4" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
     -DTRV_WANTED_VERSION=4.0 >"$work/cmake4.log" 2>&1; then
  echo "check_package: version 4.0 was accepted"; exit 1
fi
grep -q "3.3.0" "$work/cmake4.log" || { cat "$work/cmake4.log"; echo "check_package: no version in the refusal"; exit 1; }

echo "== pkg-config TRVLiveStreaming"
pc="$(find "$prefix" -name TRVLiveStreaming.pc | head -1)"
[ -n "$pc" ] || { echo "check_package: no TRVLiveStreaming.pc installed"; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
[ "$(pkg-config --modversion TRVLiveStreaming)" = "3.3.0" ] || { echo "check_package: pkg-config version"; exit 1; }
# shellcheck disable=SC2046
"$cxx" -Wall -Wextra -Werror "$consumer/main.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs TRVLiveStreaming)
LD_LIBRARY_PATH="$(pkg-config --variable=libdir TRVLiveStreaming)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  "$work/pc-consumer" "$work/data-pc"

echo "== the public headers alone: -Wall -Wextra -Werror through pkg-config"
printf '%s\n' '#include "QZMediaCapture/TRVLiveStreaming.h"' \
  'int main() { return QZMediaCapture::getSDKVersionID().empty() ? 1 : 0; }' >"$work/headers.cpp"
# shellcheck disable=SC2046
"$cxx" -Wall -Wextra -Werror -fsyntax-only "$work/headers.cpp" $(pkg-config --cflags TRVLiveStreaming)

echo "== the installed headers are the umbrella header's include closure, without third-party headers"
bash "$(dirname "${BASH_SOURCE[0]}")/check_public_headers.sh" \
  "$(pkg-config --variable=includedir TRVLiveStreaming)/TRVLiveStreaming" QZMediaCapture/TRVLiveStreaming.h "$cxx"

lib="$(find "$prefix" -name 'libTRVLiveStreaming.so*' -type f | head -1)"
if [ -n "$lib" ]; then
  echo "== dynamic symbols of $(basename "$lib")"
  symbols="$(nm -D --defined-only -C "$lib")"
  # The public headers need no other package.
  [ -z "$(pkg-config --print-requires TRVLiveStreaming)" ] || { echo "check_package: pkg-config Requires"; exit 1; }
  for wanted in "QZMediaCapture::initLiveStream" "typeinfo for QZMediaCapture" \
                "CMSampleBufferCreateReadyWithImageBuffer"; do
    grep -qF "$wanted" <<<"$symbols" || { echo "check_package: $wanted is not exported"; exit 1; }
  done
  for hidden in "QZMediaCaptureImpl::" "TRVAVSendManager::" "QZDispatchManager::" "CMediaLiveStream::" "libyuv::" "TRVLogger" "RTMP"; do
    if grep -qE "^[0-9a-f]+ [A-Za-z] $hidden" <<<"$symbols"; then echo "check_package: $hidden is exported"; exit 1; fi
  done
  ldd "$work/cmake/consumer" | grep -q libTRVLiveStreaming || { echo "check_package: consumer not linked to the .so"; exit 1; }
fi
echo "check_package: ok"
