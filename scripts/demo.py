#!/usr/bin/env python3
"""The launcher's whole job on a demo home directory, under Wine, with the
short-interval build (the two-hour check comes every 7.2 s):

  1. pelmoradin.exe starts, finds the stand-in Java runtime and launches the
     application; its first check finds the installation up to date;
  2. a local HTTPS update server publishes version 2: a new jar, a zipped
     lib folder and a new launcher;
  3. at its next check the launcher stops the application, downloads and
     verifies every item, replaces them, records version 2 and hands over to
     the new launcher, which replaces pelmoradin.exe and relaunches the
     application (its own output goes to the null device, as in production).

The launcher's log (standard error) and console lines (standard output) go
to this terminal; a summary follows. Run through scripts/demo.sh."""
import os
import shutil
import subprocess
import sys
import time
from urllib.parse import urlsplit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "windows")
DEMO = os.path.join(BUILD, "demo")
os.environ.update(
    PELMORADIN_EXE=os.path.join(BUILD, "fast", "pelmoradin.exe"),
    PELMORADIN_TOOLS=os.path.join(BUILD, "tools"),
    PELMORADIN_WINE_RUN=os.path.join(ROOT, "cmake", "wine-run.sh"),
    PELMORADIN_WINEPREFIX=os.path.join(BUILD, "wineprefix"),
    PELMORADIN_WORK=DEMO,
    PELMORADIN_TIME_DIVISOR="1000",
    # What the short-interval build was made to ask (its default setting).
    PELMORADIN_UPDATE_SERVER="https://localhost:47443",
)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import certs  # noqa: E402
from harness import (EXE, PREFIX, TOOLS, WINE, is_running,  # noqa: E402
                     kill_processes_under, start_wine_server, trust_test_ca, wait_for,
                     wine_env, winpath)
from servers import HttpsServer  # noqa: E402
from updates import UPDATE_SERVER, manifest_item, publish, sha256, zip_bytes  # noqa: E402



def say(text):
    print("== " + text, flush=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def lines(path):
    return read(path).decode().splitlines() if os.path.exists(path) else []


def main():
    kill_processes_under(DEMO)
    shutil.rmtree(DEMO, ignore_errors=True)
    home = os.path.join(DEMO, "home")
    java_home = os.path.join(DEMO, "Java", "jdk-17")
    os.makedirs(os.path.join(java_home, "bin"))
    os.makedirs(os.path.join(home, "lib"))
    shutil.copy(os.path.join(TOOLS, "java.exe"), os.path.join(java_home, "bin"))
    launcher_v1 = read(EXE)
    launcher_v2 = launcher_v1 + b"\0launcher version 2"  # data after the image is ignored
    files = {"pelmoradin.exe": launcher_v1, "VERSION": b"1",
             "quenvalira.services.jar": b"quenvalira.services 1\n", "lib/old-1.jar": b"old"}
    for name, data in files.items():
        with open(os.path.join(home, name), "wb") as f:
            f.write(data)

    start_wine_server()
    ca = certs.make(os.path.join(DEMO, "certs"))
    trust_test_ca(ca["ca.der"])
    server = HttpsServer(ca["localhost.pem"], urlsplit(UPDATE_SERVER).port)

    publish(server, 1)
    java_log = os.path.join(DEMO, "java-starts.txt")
    jars_log = os.path.join(DEMO, "java-jars.txt")
    env = wine_env({"QUENVALIRA_HOME": winpath(home), "JAVA_HOME": winpath(java_home),
                    "FAKEJAVA_MODE": "run", "FAKEJAVA_MAX_SECONDS": "60",
                    "FAKEJAVA_LOG": winpath(java_log), "FAKEJAVA_JARS": winpath(jars_log)})
    installed = winpath(os.path.join(home, "pelmoradin.exe"))
    handover = winpath(os.path.join(home, "pelmoradin_updater_tmp.exe"))
    say("home %s, VERSION 1; update server %s publishes version 1" % (winpath(home), UPDATE_SERVER))
    say("starting %s (log lines on standard error, console lines on standard output)" % installed)
    proc = subprocess.Popen([WINE, os.path.join(home, "pelmoradin.exe")], env=env,
                            stdin=subprocess.DEVNULL, cwd=DEMO)
    try:
        wait_for(lambda: lines(java_log), timeout=60)
        time.sleep(1)
        say("the server now publishes version 2: a new jar, a zipped lib folder, a new launcher")
        new_lib = zip_bytes({"core-2.jar": b"core", "plugins/": None,
                             "plugins/extra-2.jar": b"extra"})
        publish(server, 2, [
            manifest_item(server, "update", "quenvalira.services.jar", b"quenvalira.services 2\n"),
            manifest_item(server, "update", "lib", new_lib, folder=True),
            manifest_item(server, "updateLauncher", "pelmoradin.exe", launcher_v2)])
        status = proc.wait(timeout=120)
        say("pelmoradin.exe ended with status %d (0: it handed over to the new launcher)" % status)
        replaced = wait_for(lambda: read(os.path.join(home, "pelmoradin.exe")) == launcher_v2, 30)
        relaunched = wait_for(lambda: len(lines(java_log)) >= 2, 30)

        say("summary")
        print("VERSION: %s" % read(os.path.join(home, "VERSION")).decode())
        for name in sorted(os.listdir(home)):
            path = os.path.join(home, name)
            if os.path.isdir(path):
                inside = sorted(os.path.relpath(os.path.join(r, f), path).replace(os.sep, "/")
                                for r, _, fs in os.walk(path) for f in fs)
                print("%-28s folder: %s" % (name, ", ".join(inside)))
            else:
                data = read(path)
                note = {launcher_v1: " (launcher version 1)",
                        launcher_v2: " (launcher version 2)"}.get(data, "")
                print("%-28s %8d bytes, sha256 %s…%s" % (name, len(data), sha256(data)[:12], note))
        print("pelmoradin.exe replaced by the new launcher: %s" % ("yes" if replaced else "no"))
        print("running now: %s" % ", ".join(
            name for name, image in (("pelmoradin.exe", installed),
                                     ("pelmoradin_updater_tmp.exe", handover))
            if is_running(image)))
        print("Java launches (jar each one saw): %s" % lines(jars_log))
        print("application relaunched after the update: %s" % ("yes" if relaunched else "no"))
        print("requests to the update server: %s" % server.requests)
        return 0 if status == 0 and replaced and relaunched else 1
    finally:
        if proc.poll() is None:
            proc.kill()
        kill_processes_under(DEMO)
        server.close()
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env={"WINEPREFIX": PREFIX},
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


if __name__ == "__main__":
    sys.exit(main())
