#!/bin/sh
# Installs what is missing, builds both presets and runs every test:
#   - host:    the OS-free core, natively, with AddressSanitizer and UBSan;
#   - windows: pelmoradin.exe and its tests, run under Wine.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset host
cmake --build --preset host
ctest --preset host
cmake --preset windows
cmake --build --preset windows
ctest --preset windows
