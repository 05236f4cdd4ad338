#!/bin/sh
# Shows the launcher's whole job on a demo home directory under Wine: it
# launches a stand-in Java application without a window, finds a newer
# version on a local HTTPS update server, replaces the jar, a zipped folder
# and its own executable, and hands over to the new launcher, which
# relaunches the application. Both versions are published with
# pelmoradin-release, signed with a demo release key that the demo's
# launcher holds, checked on disk before publishing (verify --tree), and
# served by nginx; a tampered manifest is refused before the real update.
# At the end the site is rolled back, the rollout is read from nginx's
# access log (fleet) and the site is pruned. Uses the short-interval build
# (the two-hour check comes every 7.2 s). See scripts/demo.py.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target pelmoradin_demo fakejava trust_ca waitexit release_tool
exec python3 scripts/demo.py
