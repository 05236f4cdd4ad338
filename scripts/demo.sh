#!/bin/sh
# Shows the launcher's whole job on a demo home directory under Wine: it
# launches a stand-in Java application without a window, finds a newer
# version on a local HTTPS update server, replaces the jar, a zipped folder
# and its own executable, and hands over to the new launcher, which
# relaunches the application. Version 2 is published with
# pelmoradin-release and served by nginx. Uses the short-interval build (the two-hour
# check comes every 7.2 s). See scripts/demo.py.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target pelmoradin_fast fakejava trust_ca waitexit release_tool
exec python3 scripts/demo.py
