"""Whole update runs of the launcher against its platform floor, on the same
data in the same run; called by scripts/bench.sh, which sets the paths.

For each case a release is published with pelmoradin-release and served by
nginx on loopback. The launcher (the short-interval build, which checks at
once) updates a fresh home directory from the previous version; its time
runs from its start to the new VERSION on disk, and its peak memory is the
high-water mark of its process. The floor is floor_tool.exe on the same
item: a bare WinHTTP read loop into a file and a BCrypt SHA-256 of it, plus
a bare extraction for a folder."""
import os
import random
import shutil
import subprocess
import sys
import time
from urllib.parse import urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import certs  # noqa: E402
from harness import (TOOLS, WINE, kill_processes_under, start_wine_server,  # noqa: E402
                     trust_test_ca, wait_for, wine_env, winpath)
from nginx import Nginx  # noqa: E402

WORK = os.environ["PELMORADIN_WORK"]
SERVER = os.environ["PELMORADIN_UPDATE_SERVER"]
EXE = os.environ["PELMORADIN_EXE"]
RELEASE_TOOL = os.environ["PELMORADIN_RELEASE_TOOL"]
MIB = 1 << 20


def publish(name, version, fill):
    """A release folder filled by `fill`, built into a tree by the tool."""
    release = os.path.join(WORK, name + "-release")
    tree = os.path.join(WORK, name + "-tree")
    shutil.rmtree(release, ignore_errors=True)
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(release)
    fill(release)
    subprocess.run([RELEASE_TOOL, "build", "--version", str(version), "--base-url", SERVER,
                    release, tree], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(release)
    return tree


def item_url(tree):
    """The URL and on-disk path of the tree's one item."""
    items = os.path.join(tree, "items")
    digest = os.listdir(items)[0]
    name = os.listdir(os.path.join(items, digest))[0]
    return "%s/items/%s/%s" % (SERVER, digest, name), os.path.join(items, digest, name)


def big_file(mib):
    def fill(release):
        block = random.Random(mib).randbytes(MIB)
        with open(os.path.join(release, "data.bin"), "wb") as f:
            for i in range(mib):
                f.write(block[i % 256:] + block[:i % 256])
    return fill


def many_files(release):
    """About 2,000 files of 1 to 32 KiB in 40 folders, half text-like."""
    rng = random.Random(7)
    words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randint(3, 9))) for _ in range(500)]
    for i in range(2000):
        folder = os.path.join(release, "lib", "pkg%02d" % (i % 40))
        os.makedirs(folder, exist_ok=True)
        size = rng.randint(1024, 32 * 1024)
        if i % 2:
            data = b" ".join(rng.choice(words) for _ in range(size // 6))[:size]
        else:
            data = rng.randbytes(size)
        with open(os.path.join(folder, "f%04d.class" % i), "wb") as f:
            f.write(data)


def peak_kib(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        if b"pelmoradin.exe" not in f.read():
            raise SystemExit("process %d is not the launcher" % pid)
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def launcher_run(name, tree, version, cert):
    """Seconds from the launcher's start to the new VERSION, and its peak
    resident memory in KiB."""
    case = os.path.join(WORK, name)
    kill_processes_under(case)
    shutil.rmtree(case, ignore_errors=True)
    home = os.path.join(case, "home")
    java = os.path.join(case, "jdk", "bin")
    os.makedirs(home)
    os.makedirs(java)
    shutil.copy(os.path.join(TOOLS, "java.exe"), java)
    with open(os.path.join(home, "VERSION"), "w") as f:
        f.write(str(version - 1))
    env = wine_env({"QUENVALIRA_HOME": winpath(home), "JAVA_HOME": winpath(os.path.dirname(java)),
                    "FAKEJAVA_MODE": "run"})
    server = Nginx(os.path.join(WORK, "nginx"), tree, cert, urlsplit(SERVER).port)
    try:
        started = time.monotonic()
        proc = subprocess.Popen([WINE, EXE], env=env, cwd=case, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        version_file = os.path.join(home, "VERSION")

        def done():
            with open(version_file) as f:
                return f.read() == str(version)
        if not wait_for(done, timeout=1800, step=0.01):
            raise SystemExit("%s: the launcher did not finish the update" % name)
        seconds = time.monotonic() - started
        kib = peak_kib(proc.pid)
        proc.kill()
        proc.wait()
    finally:
        kill_processes_under(case)
        server.close()
    shutil.rmtree(case, ignore_errors=True)
    return seconds, kib


def floor_run(name, tree, folder, cert):
    case = os.path.join(WORK, name + "-floor")
    shutil.rmtree(case, ignore_errors=True)
    os.makedirs(os.path.join(case, "out"))
    url, _ = item_url(tree)
    server = Nginx(os.path.join(WORK, "nginx"), tree, cert, urlsplit(SERVER).port)
    try:
        started = time.monotonic()
        target = os.path.join(case, "item")
        extract = [winpath(os.path.join(case, "out"))] if folder else []
        subprocess.run([WINE, os.path.join(TOOLS, "floor_tool.exe"), "fetch", url, winpath(target),
                        *extract], env=wine_env({}), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True)
        seconds = time.monotonic() - started
    finally:
        server.close()
    shutil.rmtree(case, ignore_errors=True)
    return seconds


def main():
    os.makedirs(WORK, exist_ok=True)
    start_wine_server()
    made = certs.make(os.path.join(WORK, "certs"))
    trust_test_ca(made["ca.der"])
    cert = made["localhost.pem"]
    cases = [("file-16MiB", big_file(16), False), ("file-256MiB", big_file(256), False),
             ("file-1GiB", big_file(1024), False), ("folder-2000", many_files, True)]
    wanted = sys.argv[1:]  # case names, all when none are given
    for name, fill, folder in cases:
        if wanted and name not in wanted:
            continue
        tree = publish(name, 2, fill)
        _, item = item_url(tree)
        size = os.path.getsize(item)
        # The floor first and then the launcher, each once: with 1 GiB under
        # Wine on two cores, one run each is what the time allows.
        floor = floor_run(name, tree, folder, cert)
        seconds, kib = launcher_run(name, tree, 2, cert)
        print("update %-12s item %6.1f MiB: launcher %7.2f s, floor %7.2f s, ratio %5.2f, "
              "launcher peak memory %7d KiB" % (name, size / MIB, seconds, floor, seconds / floor,
                                                kib), flush=True)
        shutil.rmtree(tree)


if __name__ == "__main__":
    main()
