#!/bin/sh
# Shows the launcher's main job on a demo home directory: it finds a Java
# runtime (a stand-in that runs for a moment and ends), starts the
# application without a window, restarts it each time it ends, and stops
# after its 31st launch. Uses the short-interval build, so the 10-second
# pauses last 10 ms.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target pelmoradin_fast fakejava
build=$PWD/build/windows
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/home" "$demo/Java/jdk-17/bin"
cp "$build/tools/java.exe" "$demo/Java/jdk-17/bin/java.exe"
: > "$demo/home/quenvalira.services.jar"
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
"$PWD/cmake/wine-run.sh" "$WINEPREFIX" cmd /c exit 0 </dev/null >/dev/null 2>&1

printf '== pelmoradin.exe with QUENVALIRA_HOME=%s\n' "$(winpath "$demo/home")"
echo "== (log lines on standard error, console lines on standard output)"
status=0
QUENVALIRA_HOME=$(winpath "$demo/home") JAVA_HOME=$(winpath "$demo/Java/jdk-17") \
  FAKEJAVA_MODE=sleep:200 FAKEJAVA_LOG=$(winpath "$demo/java-starts.txt") \
  /usr/lib/wine/wine64 "$build/fast/pelmoradin.exe" </dev/null || status=$?
echo "== summary"
echo "exit status: $status (1 = the launch limit was reached)"
echo "Java launches: $(wc -l < "$demo/java-starts.txt")"
printf 'first Java command line: %s\n' "$(head -n 1 "$demo/java-starts.txt" | cut -d' ' -f2-)"
