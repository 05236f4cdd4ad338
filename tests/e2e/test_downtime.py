"""How long an update keeps the application down, end to end: a stand-in
application that writes a heartbeat every 50 ms shows every moment it was
not running. A run fetches everything while the application runs and stops
it only for the swap; a release that cannot be fetched never stops it."""
import os
import shutil
import sys
import threading
import unittest

from harness import kill_processes_under, wait_for, winpath
from messages import LAUNCHED, SUCCESS, UP_TO_DATE
from servers import Paced
from updates import UpdateScenario, folder_record, sha256, zip_bytes

REALTIME_EXE = os.environ["PELMORADIN_REALTIME_EXE"]
JAR = "quenvalira.services.jar"
JAR_OLD = b"jar 41\n"
JAR_NEW = b"jar 42\n" + b"j" * (64 * 1024)
LIB_OLD = {"lib": None, "lib/old.jar": b"old"}
LIB_ARCHIVE = {"a.jar": b"A" * 5000, "sub/": None, "sub/b.txt": b"B"}
LIB_NEW = {"lib": None, "lib/a.jar": b"A" * 5000, "lib/sub": None, "lib/sub/b.txt": b"B"}


class Heartbeat(UpdateScenario):

    def setUp(self):
        super().setUp()
        self.beats_log = os.path.join(self.dir, "beats.txt")
        self.env.update(FAKEJAVA_MODE="run", FAKEJAVA_BEATS=winpath(self.beats_log),
                        FAKEJAVA_MAX_SECONDS="120")
        self.install_old()

    def install_old(self):
        self.write("VERSION", "41")
        self.write(JAR, JAR_OLD)
        os.makedirs(self.path("lib"))
        self.write("lib/old.jar", b"old")

    def old_tree(self):
        return {"VERSION": b"41", JAR: JAR_OLD, **LIB_OLD}

    def beats(self):
        """(pid, seconds since 1970) of every whole heartbeat so far."""
        if not os.path.exists(self.beats_log):
            return []
        with open(self.beats_log) as f:
            lines = f.read().split("\n")[:-1]
        return [(pid, int(ms) / 1000) for pid, ms in (line.split(" ") for line in lines)]

    def beats_of(self, pid):
        return [t for p, t in self.beats() if p == pid]


class StoppedOnlyForTheSwap(Heartbeat):
    """The launcher with the release program's own intervals: its first
    launch comes 15 s after its start, and the old order (stop, then fetch)
    relaunched the application only at the supervisor's next 10-second
    poll after the run."""

    def test_the_application_runs_while_the_release_arrives(self):
        # The jar is held back until the application beats, then takes 3 s
        # to arrive; the folder comes after it, held back until the
        # application has beaten once more after the jar's last byte. A
        # heartbeat is a sample every 50 ms, so without that gate the last
        # one can fall just before the jar's end although the application
        # ran on past it.
        arrived, beat_after_jar = threading.Event(), threading.Event()
        jar = Paced(JAR_NEW, 3, gate=arrived)
        lib_zip = zip_bytes(LIB_ARCHIVE)
        self.server.paced["/files/jar"] = jar
        self.server.paced["/files/lib"] = Paced(lib_zip, 0, gate=beat_after_jar, chunks=1)
        self.publish(42, [self.item("update", JAR, JAR_NEW, path="/files/jar"),
                          self.item("update", "lib", lib_zip, folder=True, path="/files/lib")])
        launcher = self.start(exe=REALTIME_EXE)
        self.assertTrue(wait_for(self.beats, timeout=60), "no heartbeat within 60 s")
        arrived.set()
        self.assertTrue(wait_for(lambda: jar.ended is not None, timeout=60),
                        "the jar's last byte was not sent within 60 s")
        self.assertTrue(wait_for(lambda: self.beats()[-1][1] > jar.ended, timeout=30),
                        "the application did not beat after the jar had arrived")
        beat_after_jar.set()
        launcher.wait_for_message(SUCCESS, timeout=90)
        self.assertTrue(wait_for(lambda: len(self.java_starts()) == 2, timeout=60),
                        "the application was not launched again within 60 s")
        first, second = [pid for pid, _ in self.java_starts()]
        self.assertTrue(wait_for(lambda: len(self.beats_of(second)) >= 3),
                        "the new application does not beat")
        run = launcher.stop()

        # One application beat from before the jar's first byte until after
        # its last: it ran all through the transfer, and stopped only once
        # every item had arrived.
        old, new = self.beats_of(first), self.beats_of(second)
        self.assertLess(old[0], jar.began)
        self.assertGreater(old[-1], jar.ended)
        pause = new[0] - old[-1]
        print("\n  longest pause of the application: %.2f s (the jar's transfer %.2f s)"
              % (pause, jar.ended - jar.began), file=sys.stderr)
        # Back at once: not after the supervisor's 10-second pause, which
        # the old order always took after the run (this launcher waits real
        # seconds).
        self.assertLess(pause, 10)
        self.assertEqual([m for m in run.log_messages() if m != UP_TO_DATE],
                         [LAUNCHED + first, "<nil>", SUCCESS, LAUNCHED + second])
        tree = {"VERSION": b"42", JAR: JAR_NEW, **LIB_NEW}
        self.assertEqual(self.tree(), {**tree, "lib.updater_rec":
                                       folder_record(lib_zip, tree, "lib")})


class FailedFetch(Heartbeat):
    """A release whose item can never be verified: the run fails while
    fetching, writes its report, and the application runs on untouched,
    with what was staged before the failure gone."""

    def test_a_release_that_cannot_be_fetched_never_stops_the_application(self):
        cases = [
            # what, the failing lib item, what it leaves beside lib (a
            # download that failed goes)
            ("a wrong hash",
             lambda: self.item("update", "lib", zip_bytes(LIB_ARCHIVE), folder=True,
                               hash=sha256(b"other")),
             {}),
            ("an error page instead of the archive",
             lambda: self.item("update", "lib", b"", folder=True, path="/status/404"),
             {}),
            ("an archive that does not extract",
             lambda: self.item("update", "lib", b"not a zip", folder=True),
             {"lib.updater_tmp": b"not a zip"}),
            ("a name the launcher refuses",
             lambda: self.item("update", "../lib", b"x"), {}),
        ]
        for what, bad_item, leftover in cases:
            with self.subTest(what):
                self.reset()
                launcher = self.start()
                self.assertTrue(wait_for(self.beats, timeout=60), "no heartbeat within 60 s")
                # The jar, first, is fetched and staged before lib fails.
                self.publish(42, [self.item("update", JAR, JAR_NEW), bad_item()])
                report = self.wait_for_report()
                written = os.path.getmtime(self.path("FAILURES_UPDATER.json"))
                # The next check (7.2 s on) finds nothing newer: on a busy
                # machine it can come before the launcher is stopped, and a
                # second run would write its own report.
                self.publish(41)
                # The application beats on after the run has ended.
                self.assertTrue(wait_for(lambda: self.beats()[-1][1] > written + 0.2),
                                "no heartbeat after the report")
                run = launcher.stop()
                self.assertEqual(len(self.java_starts()), 1)
                self.assertEqual({pid for pid, _ in self.beats()}, {self.java_starts()[0][0]})
                messages = run.log_messages()
                self.assertNotIn("<nil>", messages)
                self.assertNotIn(SUCCESS, messages)
                self.assertEqual(self.tree(), {**self.old_tree(), **leftover,
                                               "FAILURES_UPDATER.json": report.encode()})

    def reset(self):
        """The old installation again, no heartbeats yet, and no manifest:
        the launcher checks as it starts, and would otherwise find the
        release of the case before, not the one this case publishes."""
        kill_processes_under(self.dir)
        self.server.files.pop("/version.json", None)
        shutil.rmtree(self.home)
        os.makedirs(self.home)
        for log in (self.beats_log, self.java_log):
            if os.path.exists(log):
                os.remove(log)
        self.server.requests.clear()
        self.install_old()


if __name__ == "__main__":
    unittest.main()
