#!/bin/sh
# Prints the figures of the speed and memory goals; not part of the tests.
#   - Unzip of an archive with one 64 MiB and one 1 GiB entry: wall time and
#     peak memory of the extracting process (must stay flat, whatever the
#     entry's size).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target unzip_tool >/dev/null
build=$PWD/build/windows
work=$build/bench
rm -rf "$work"
mkdir -p "$work/out"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
"$PWD/cmake/wine-run.sh" "$WINEPREFIX" cmd /c exit 0 </dev/null >/dev/null 2>&1
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

for size_mib in 64 1024; do
  python3 - "$work/big-$size_mib.zip" "$size_mib" <<'PY'
import sys, zipfile
path, mib = sys.argv[1], int(sys.argv[2])
block = bytes(range(256)) * 4096  # 1 MiB, compresses well
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("big.bin", "w", force_zip64=True) as f:
        for _ in range(mib):
            f.write(block)
PY
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -f "%e %M" -o "$work/time.txt" /usr/lib/wine/wine64 "$build/tools/unzip_tool.exe" \
    "$(winpath "$work/big-$size_mib.zip")" "$(winpath "$work/out")" >/dev/null
  read -r seconds kib < "$work/time.txt"
  printf 'unzip %5d MiB entry: %6.2f s, peak resident memory %6d KiB\n' "$size_mib" "$seconds" "$kib"
done
rm -rf "$work"
