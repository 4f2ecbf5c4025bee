#!/usr/bin/env bash
# run.sh [options]: builds the library and runs the sample application (see apps/README section in README.md).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" release --target qzpush >&2
# Without --url, qzpush.sh starts a local RTMP server for the push.
exec bash "$root/scripts/qzpush.sh" "$root/build/release/apps/qzpush" "$@"
