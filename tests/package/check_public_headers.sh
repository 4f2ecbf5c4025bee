#!/usr/bin/env bash
# check_public_headers.sh INCLUDE_DIR UMBRELLA CXX: the headers under INCLUDE_DIR are exactly the
# closure of UMBRELLA (a path below INCLUDE_DIR) as the compiler reads it with INCLUDE_DIR alone on
# the include path, and none names a header in angle brackets other than the standard library's.
# Reports every fault it finds; exit status 1 when there is one.
set -euo pipefail
include="$(cd "$1" && pwd)"; umbrella="$2"; cxx="$3"
status=0

# The probe lives in a folder of its own: a quoted include is looked up beside the including file first.
probe="$(mktemp -d "${TMPDIR:-/tmp}/trv-headers.XXXXXX")"
trap 'rm -rf "$probe"' EXIT
echo "#include \"$umbrella\"" >"$probe/umbrella.cpp"
installed="$(cd "$include" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
closure="$("$cxx" -std=c++20 -M -isystem "$include" "$probe/umbrella.cpp" | tr ' \\' '\n\n' |
           sed -n "s|^$include/||p" | LC_ALL=C sort -u)"
stray="$(comm -23 <(echo "$installed") <(echo "$closure"))"
if [ -n "$stray" ]; then
  echo "check_public_headers: installed but not reached from $umbrella:"; echo "$stray"; status=1
fi

# An application must need no other package to compile against the library.
foreign="$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$include" | grep -vE '<[a-z_]+>' || true)"
if [ -n "$foreign" ]; then
  echo "check_public_headers: third-party headers in the public headers:"; echo "${foreign//$include\//}"; status=1
fi
[ "$status" = 0 ] && echo "check_public_headers: $(wc -l <<<"$installed") headers, the closure of $umbrella"
exit "$status"
