"""Drives the real pelmoradin.exe under Wine for end-to-end tests.

Every scenario gets a clean folder; the launcher's standard output and error
go to files (never pipes: Wine's background processes would hold a pipe open
after the launcher ends). Whatever a scenario starts is ended by its id.
"""
import os
import re
import shutil
import subprocess
import time
import unittest

WINE = "/usr/lib/wine/wine64"
EXE = os.environ["PELMORADIN_EXE"]
TOOLS = os.environ["PELMORADIN_TOOLS"]
WINE_RUN = os.environ["PELMORADIN_WINE_RUN"]
PREFIX = os.environ["PELMORADIN_WINEPREFIX"]
WORK = os.environ["PELMORADIN_WORK"]
DIVISOR = int(os.environ["PELMORADIN_TIME_DIVISOR"])

LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def winpath(path):
    """The Windows name of a Linux path: Wine maps / to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("JAVA_HOME", "QUENVALIRA_HOME") and not k.startswith("FAKEJAVA_")}
    env.update(WINEPREFIX=PREFIX, WINEDEBUG="-all")
    env.update(extra)
    return env


def start_wine_server():
    """Starts Wine's server and background processes detached from our output."""
    subprocess.run([WINE_RUN, PREFIX, "cmd", "/c", "exit", "0"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, timeout=300)


def kill_windows_process(pid):
    subprocess.run([WINE, "taskkill", "/F", "/PID", str(pid)], env=wine_env({}),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


class Run:
    """The outcome of one launcher process."""

    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def log_messages(self):
        """The messages of the log lines, each checked for its time stamp."""
        messages = []
        for line in self.stderr.split("\n")[:-1]:
            match = LOG_LINE.match(line)
            if not match:
                raise AssertionError("not a log line: %r" % line)
            messages.append(match.group(1))
        if self.stderr and not self.stderr.endswith("\n"):
            raise AssertionError("log does not end in a line feed: %r" % self.stderr)
        return messages


class Scenario(unittest.TestCase):
    """A clean home directory and a stand-in Java runtime for each test."""

    @classmethod
    def setUpClass(cls):
        start_wine_server()

    def setUp(self):
        self.dir = os.path.join(WORK, type(self).__name__, self._testMethodName)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        # A folder with a blank, so the child's command line must quote it.
        self.java_home = os.path.join(self.dir, "Java Runtime", "jdk-17")
        os.makedirs(os.path.join(self.java_home, "bin"))
        shutil.copy(os.path.join(TOOLS, "java.exe"), os.path.join(self.java_home, "bin"))
        self.java_log = os.path.join(self.dir, "java-starts.txt")
        self.env = {
            "QUENVALIRA_HOME": winpath(self.home),
            "JAVA_HOME": winpath(self.java_home),
            "FAKEJAVA_LOG": winpath(self.java_log),
            "FAKEJAVA_MODE": "exit:0",
        }

    def java_starts(self):
        """(pid, raw command line) of every start of the stand-in runtime."""
        if not os.path.exists(self.java_log):
            return []
        with open(self.java_log, encoding="utf-8") as f:
            return [tuple(line.rstrip("\n").split(" ", 1)) for line in f]

    def launch(self, args=(), timeout=120, exe=None):
        """Runs the launcher to its end; fails the test if it does not end."""
        out_path = os.path.join(self.dir, "stdout.txt")
        err_path = os.path.join(self.dir, "stderr.txt")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen([WINE, exe or EXE, *args], env=wine_env(self.env),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    cwd=self.dir)
            try:
                status = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                self.fail("the launcher did not end within %d s" % timeout)
            finally:
                # Only a runtime told to keep running can outlive the launcher.
                if self.env.get("FAKEJAVA_MODE") == "run":
                    for pid, _ in self.java_starts():
                        kill_windows_process(pid)
        with open(out_path, encoding="utf-8") as f:
            stdout = f.read()
        with open(err_path, encoding="utf-8") as f:
            stderr = f.read()
        return Run(status, stdout, stderr)


def wait_for(predicate, timeout=30.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return False
