#!/bin/sh
# Runs a Windows program under Wine in a prefix of the build tree's own.
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# The prefix is created on first use (under a lock, as tests run in
# parallel). A persistent wineserver is started with its output detached, so
# that it never holds the pipes of whoever runs the tests.
set -e
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    "$wine" wineboot -i >/dev/null 2>&1 </dev/null
    "$server" -w
  fi
) 9>"$prefix.lock"
"$server" -p30 >/dev/null 2>&1 </dev/null || true
"$wine" cmd /c exit 0 >/dev/null 2>&1 </dev/null
exec "$wine" "$@"
