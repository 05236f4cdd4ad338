#!/bin/sh
# Why a child's start fails now and then under Wine, shown with a bare
# program (tests/tools/startloop.cpp: CreateProcessW of itself in a loop, no
# handle list, none of the launcher's code). Prints figures; not a test.
#   1. Where Linux puts the heap of a Wine process: the loader (wine64, a
#      fixed-address executable at 0x7d000000, with no preloader in Debian's
#      package) gets its heap anywhere in the gigabyte above it, which holds
#      0x7ffe0000, the page Wine maps for every Windows process while it sets
#      itself up. Sampled over SAMPLES processes.
#   2. What happens when the heap lies over that page, made certain: address
#      randomisation off and a 48 MiB malloc top pad stretch the loader's
#      heap over 0x7ffe0000; Wine prints "failed to map the shared user data:
#      c0000018" (STATUS_CONFLICTING_ADDRESSES) and the process ends in its
#      set-up. When that happens to a child, its parent's NtCreateUserProcess
#      sees a process that ended before it was set up, with no exit code of
#      its own, and answers STATUS_INTERNAL_ERROR: CreateProcessW fails with
#      ERROR_INTERNAL_ERROR (1359), "Internal error.".
#   3. The same top pad with randomisation on: now and then a child's heap
#      covers the page, and exactly those starts fail with 1359.
#   4. The rate as it comes: STARTS starts of the bare program in a row,
#      their failures by error code, with Wine's error lines.
# The rate follows from 1: the chance that a heap covers the page is its size
# at that moment (132 KiB) over 1 GiB, about one start in eight thousand,
# busy machine or not; 4 needs tens of thousands of starts to show one.
#   scripts/startloop.sh [STARTS] [SAMPLES]    (defaults 2000 and 40)
set -eu
cd "$(dirname "$0")/.."
starts=${1:-2000}
samples=${2:-40}
cmake --preset windows >/dev/null
cmake --build --preset windows --target startloop >/dev/null
build=$PWD/build/windows
work=$build/startloop
mkdir -p "$work"
export WINEPREFIX="$work/prefix"
"$PWD/cmake/wine-run.sh" "$WINEPREFIX" cmd /c exit 0 </dev/null >/dev/null 2>&1
wine=/usr/lib/wine/wine64
tool=$build/tools/startloop.exe
usd=$((0x7ffe0000))

echo "== 1. heap of $samples Wine processes (shared user data page at 0x7ffe0000)"
below=0
lowest=
highest=
for _ in $(seq "$samples"); do
  WINEDEBUG=-all "$wine" "$tool" hold </dev/null >/dev/null 2>&1 &
  pid=$!
  heap=
  for _ in $(seq 30); do
    sleep 0.1
    # Set up once Wine has reserved its low area (the first mapping).
    if head -1 "/proc/$pid/maps" 2>/dev/null | grep -q '^00010000'; then
      heap=$(grep '\[heap\]' "/proc/$pid/maps" | head -1 | cut -d' ' -f1)
      break
    fi
  done
  wait "$pid" || true
  [ -n "$heap" ] || continue
  start=$((0x${heap%-*}))
  end=$((0x${heap#*-}))
  printf '  heap 0x%08x-0x%08x (%d KiB)\n' "$start" "$end" $(((end - start) / 1024))
  [ "$start" -lt "$usd" ] && below=$((below + 1))
  if [ -z "$lowest" ] || [ "$start" -lt "$lowest" ]; then lowest=$start; fi
  if [ -z "$highest" ] || [ "$start" -gt "$highest" ]; then highest=$start; fi
done
if [ -n "$lowest" ]; then
  printf '  heap starts from 0x%08x to 0x%08x; %d of %d below the page\n' \
    "$lowest" "$highest" "$below" "$samples"
fi

echo "== 2. a heap made to cover the page (no randomisation, 48 MiB top pad)"
status=0
setarch -R env WINEDEBUG=fixme-all,err+all GLIBC_TUNABLES=glibc.malloc.top_pad=0x3000000 \
  "$wine" "$tool" child </dev/null >"$work/forced.txt" 2>&1 || status=$?
sed 's/^/  /' "$work/forced.txt"
echo "  exit status $status (0 would mean Wine set the process up)"

echo "== 3. the same top pad, address randomisation on, 100 starts"
# Now a child's heap covers the page whenever Linux puts it less than 48 MiB
# below (about one start in twenty); every such child prints the error of 2
# and the start fails with 1359. Wine's own helpers started meanwhile (a
# console host) print it too. Should the bare program itself be so placed,
# it ends before counting: run the script again.
GLIBC_TUNABLES=glibc.malloc.top_pad=0x3000000 WINEDEBUG=fixme-all,err+all \
  "$wine" "$tool" 100 </dev/null 2>"$work/padded.txt" | sed 's/^/  /' || true
echo "  $(grep -c 'failed to map the shared user data' "$work/padded.txt" || true) processes ended" \
  "with 'failed to map the shared user data'"

echo "== 4. $starts starts in a row, as they come"
started=$(date +%s)
WINEDEBUG=fixme-all,err+all "$wine" "$tool" "$starts" </dev/null 2>"$work/errors.txt" | sed 's/^/  /'
echo "  $(($(date +%s) - started)) s; Wine's error lines about the shared user data:"
if grep -q 'shared user data' "$work/errors.txt"; then
  grep 'shared user data' "$work/errors.txt" | sed 's/^/  /'
else
  echo "  (none)"
fi
