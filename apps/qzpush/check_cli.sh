#!/bin/sh
# check_cli.sh RC [-e TEXT | -n TEXT]... -- PROGRAM [ARGS...]
# Runs PROGRAM and passes when it exits with RC, its combined output contains every -e TEXT and
# none of the -n TEXTs.
expected_rc="$1"; shift
checks=""
while [ "$1" = "-e" ] || [ "$1" = "-n" ]; do
  if [ "$1" = "-e" ]; then checks="$checks+$2
"; else checks="$checks-$2
"; fi
  shift 2
done
[ "$1" = "--" ] && shift
out="$("$@" 2>&1)"; rc=$?
printf '%s\n' "$out"
[ "$rc" = "$expected_rc" ] || { echo "check_cli: exit code $rc, expected $expected_rc"; exit 1; }
failed=0
while IFS= read -r check; do
  [ -z "$check" ] && continue
  text="${check#?}"
  case "$out" in *"$text"*) found=1 ;; *) found=0 ;; esac
  case "$check" in
    +*) [ "$found" = 1 ] || { echo "check_cli: output lacks '$text'"; failed=1; } ;;
    -*) [ "$found" = 0 ] || { echo "check_cli: output holds '$text'"; failed=1; } ;;
  esac
done <<CHECKS
$checks
CHECKS
exit "$failed"
