#!/bin/sh
# Runs a Windows program under Wine in a prefix of the build tree's own.
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# The prefix is created on first use (under a lock, as tests run in
# parallel). A persistent wineserver is started with its output detached, so
# that it never holds the pipes of whoever runs the tests.
# The program's own output goes through a file, followed as it grows until
# the program ends: a process Wine starts on its way (a headless conhost.exe,
# a wineserver that had exited meanwhile) inherits the program's descriptors
# and may outlive it; holding ctest's output pipe, it would keep ctest
# waiting until the test's timeout, long after the program has passed.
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
output=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$output"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
"$wine" "$@" >"$output" 2>&1 </dev/null &
program=$!
tail -n +1 --pid="$program" -f "$output"
status=0
wait "$program" || status=$?
exit "$status"
