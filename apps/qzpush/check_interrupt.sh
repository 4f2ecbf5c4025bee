#!/usr/bin/env bash
# check_interrupt.sh SCRIPT APP: runs the main job without a time limit, presses Ctrl-C once it is
# live, and passes when it stops cleanly with its summary and the exit code of an interrupted push (130).
set -u
script="$1"; app="$2"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
# A process group of its own, as a terminal gives the job.
setsid bash "$script" "$app" --duration 0 --stream-type 0 >"$out" 2>&1 &
job=$!
for _ in $(seq 1 300); do
  grep -q "qzpush: live" "$out" && break
  kill -0 "$job" 2>/dev/null || break
  sleep 0.1
done
grep -q "qzpush: live" "$out" || { cat "$out"; echo "check_interrupt: never went live"; exit 1; }
kill -INT -- "-$job"
wait "$job"; rc=$?
cat "$out"
[ "$rc" = 130 ] || { echo "check_interrupt: exit code $rc, expected 130"; exit 1; }
grep -q "qzpush: stopped" "$out" && grep -q "  audio: aac" "$out" || { echo "check_interrupt: no clean stop"; exit 1; }
