#!/usr/bin/env bash
# qzpush.sh <qzpush binary> [options]: runs the sample application. Without --url it first starts
# a local nginx with its RTMP module on a free loopback port (recording what it receives, so the
# application can read it back), pushes there, and stops that server afterwards.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
app="$1"; shift
for arg in "$@"; do
  case "$arg" in
    --url|--url=*|--help|-h|--dry-run) exec "$app" "$@" ;;
  esac
done
nginx_script="$root/tests/support/rtmp/nginx_rtmp.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/qzpush.XXXXXX")"
state="$work/nginx.state"
cleanup() {
  bash "$nginx_script" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# Ctrl-C reaches the application, which stops its push and prints its summary; so does this script,
# which then waits for it.
trap '' INT
if ! bash "$nginx_script" start "$state" >/dev/null 2>"$work/nginx.err"; then
  echo "qzpush: could not start a local RTMP server (nginx with libnginx-mod-rtmp):" >&2
  cat "$work/nginx.err" >&2
  exit 3
fi
port="$(sed -n 's/^port=//p' "$state")"
record_dir="$(sed -n 's/^record_dir=//p' "$state")"
set +e
(trap - INT; exec "$app" --url "rtmp://127.0.0.1:$port/live/qzpush$$" --server-record-dir "$record_dir" "$@")
rc=$?
set -e
exit "$rc"
