#!/usr/bin/env python3
"""The launcher's whole job on a demo home directory, under Wine, with the
short-interval build (the two-hour check comes every 7.2 s) of the demo's
launcher, which holds one release key, the demo key (both made in the build
tree when it was configured: build/windows/test-keys/demo.key and .pub):

  1. pelmoradin.exe starts, finds the stand-in Java runtime and launches the
     application; its first check finds the installation up to date;
  2. version 2 (a new jar, a new lib folder, a new launcher) is published
     as an operator would: `pelmoradin-release build --site` plans it and
     builds it into the site that holds version 1, `pelmoradin-release
     verify --tree` checks the new release on disk before it is published,
     Debian's nginx (on a loopback port, with the test certificate and
     tools/release/nginx/update-server.conf) serves the site,
     `pelmoradin-release publish` switches it from version 1 to version 2,
     and `pelmoradin-release verify` checks what is served; every release
     is signed with the demo key (`build --signing-key`);
  3. first the served manifest of version 2 is tampered with (changed after
     it was signed, as a break-in on the server would change it): the
     launcher refuses it with one log line and fetches nothing; then the
     real one is served again;
  4. at its next check the launcher downloads and verifies every item while
     the application runs, stops it, replaces the items, records version 2
     and hands over to the new launcher, which replaces pelmoradin.exe and
     relaunches the application (its own output goes to the null device, as
     in production);
  5. the site is rolled back to version 1 (the desktop keeps version 2:
     only a higher version is applied), `pelmoradin-release fleet` reads
     nginx's access log to show how far version 2 went, and the site is
     pruned.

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
TOOL = os.path.join(BUILD, "native", "pelmoradin-release")


def build_setting(name, default):
    """A setting of the windows build: what the short-interval launcher was
    made to ask."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return default


DEMO = os.path.join(BUILD, "demo")
DEMO_KEY = os.path.join(BUILD, "test-keys", "demo.key")
DEMO_PUB = os.path.join(BUILD, "test-keys", "demo.pub")
os.environ.update(
    PELMORADIN_EXE=os.path.join(BUILD, "demo-launcher", "pelmoradin.exe"),
    PELMORADIN_TOOLS=os.path.join(BUILD, "tools"),
    PELMORADIN_WINE_RUN=os.path.join(ROOT, "cmake", "wine-run.sh"),
    PELMORADIN_WINEPREFIX=os.path.join(BUILD, "wineprefix"),
    PELMORADIN_WORK=DEMO,
    PELMORADIN_TIME_DIVISOR="1000",
    PELMORADIN_UPDATE_SERVER=build_setting("PELMORADIN_TEST_UPDATE_SERVER", "https://localhost:47443"),
)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import certs  # noqa: E402
from harness import (EXE, PREFIX, TOOLS, WINE, is_running,  # noqa: E402
                     kill_processes_under, start_wine_server, trust_test_ca, wait_for,
                     wine_env, winpath)
from nginx import Nginx  # noqa: E402
from updates import UPDATE_SERVER, sha256  # noqa: E402
from messages import UP_TO_DATE  # noqa: E402



def say(text):
    print("== " + text, flush=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_release(folder, files):
    """A release folder, laid out like a home directory."""
    for rel, data in files.items():
        path = os.path.join(folder, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return folder


def tool(*args):
    print("$ pelmoradin-release " + " ".join(args), flush=True)
    run = subprocess.run([TOOL, *args], stdin=subprocess.DEVNULL, env=dict(
        os.environ, CURL_CA_BUNDLE=os.path.join(DEMO, "certs", "ca.pem")))
    if run.returncode != 0:
        raise SystemExit("pelmoradin-release failed")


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
    release_1 = {"quenvalira.services.jar": b"quenvalira.services 1\n", "lib/old-1.jar": b"old"}
    files = {"pelmoradin.exe": launcher_v1, "VERSION": b"1", **release_1}
    for name, data in files.items():
        with open(os.path.join(home, name), "wb") as f:
            f.write(data)

    start_wine_server()
    ca = certs.make(os.path.join(DEMO, "certs"))
    trust_test_ca(ca["ca.der"])
    site = os.path.join(DEMO, "site")
    say("version 1, as installed, is published with pelmoradin-release, signed with the demo "
        "key, and served by nginx")
    tool("init", "--base-url", UPDATE_SERVER, "--public-key", DEMO_PUB, site)
    tool("build", "--version", "1", "--base-url", UPDATE_SERVER, "--signing-key", DEMO_KEY,
         "--site", site, make_release(os.path.join(DEMO, "release-1"), release_1))
    tool("publish", site, "1")
    server = Nginx(os.path.join(DEMO, "nginx"), site,
                   ca["localhost.pem"], urlsplit(UPDATE_SERVER).port)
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
        say("version 2 is published: a new jar, a new lib folder, a new launcher")
        release_2 = make_release(os.path.join(DEMO, "release-2"), {
            "quenvalira.services.jar": b"quenvalira.services 2\n",
            "lib/core-2.jar": b"core", "lib/plugins/extra-2.jar": b"extra",
            "pelmoradin.exe": launcher_v2})
        build_2 = ["build", "--version", "2", "--base-url", UPDATE_SERVER,
                   "--signing-key", DEMO_KEY, "--site", site, release_2]
        tool(*build_2[:1], "--dry-run", *build_2[1:])
        tool(*build_2)
        say("version 2 is checked on disk before it is published: hashes, archives, "
            "the manifest and its signature")
        tool("verify", "--tree", site, "--release", "2", "--public-key", DEMO_PUB)
        # First as a break-in on the server would serve it, written over the
        # served manifest before it is published: the signed manifest, with
        # the jar's hash changed afterwards (to one of the intruder's choice).
        served = os.path.join(site, "version.json")
        signed = read(os.path.join(site, "releases", "2", "version.json"))
        say("a tampered version 2 is served: its manifest changed after it was signed")
        tampered = signed.replace(sha256(b"quenvalira.services 2\n").encode(), b"0" * 64)
        log = os.path.join(home, "pelmoradin.log")
        refusal = "Manifesto de versão recusado: nenhuma assinatura confere com as chaves deste programa"
        with open(served + ".tampered", "wb") as f:
            f.write(tampered)
        os.replace(served + ".tampered", served)
        refused = wait_for(lambda: any(line.endswith(refusal) for line in lines(log)), timeout=60)
        say("the launcher %s it (%s); the real version 2 is served now"
            % ("refused" if refused else "did NOT refuse", refusal if refused else "no such line"))
        tool("publish", site, "2")
        # Asked as the desktop on version 1 asks, ?v=1.
        tool("verify", "--as-version", "1", "--public-key", DEMO_PUB, UPDATE_SERVER)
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
        print("tampered manifest refused: %s" % ("yes" if refused else "no"))
        print("requests nginx served: %s" % [r.rsplit(" ", 1)[0] for r in server.access_log()])
        # The hand-over copy runs with no standard streams: its lines are
        # only in the log file.
        print("end of pelmoradin.log (the hand-over copy writes only there):")
        for line in lines(os.path.join(home, "pelmoradin.log"))[-4:]:
            print("  " + line)
        say("the site goes back to version 1; this desktop keeps version 2")

        def up_to_date():
            return sum(line.endswith(UP_TO_DATE) for line in lines(log))

        checks = up_to_date()
        tool("rollback", site)
        # Two checks: the second one surely began after the rollback.
        wait_for(lambda: up_to_date() >= checks + 2, 60)
        print("checks since the rollback that found version 2 up to date: %d; VERSION: %s"
              % (up_to_date() - checks, read(os.path.join(home, "VERSION")).decode()))
        say("the rollout in nginx's access log: desktops by installed version, fetches per "
            "item (the requests verify made from the same address are left out)")
        tool("fleet", server.access_log_path())
        tool("prune", "--keep", "1", site)
        return 0 if status == 0 and replaced and relaunched and refused else 1
    finally:
        if proc.poll() is None:
            proc.kill()
        server.close()  # before the rest: its workers end with it
        kill_processes_under(DEMO)
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env={"WINEPREFIX": PREFIX},
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


if __name__ == "__main__":
    sys.exit(main())
