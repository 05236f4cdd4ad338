"""The launcher replacing its own executable, end to end: the installed
launcher hands over to "pelmoradin_updater_tmp.exe", which overwrites the
installed file and later writes the next launcher over it directly.

The launchers under test are copies of the short-interval build; a published
"new launcher" is that build with bytes appended (Windows ignores data after
the image), so every file's version shows in its bytes."""
import hashlib
import json
import os
import subprocess
import unittest

from harness import (EXE, TOOLS, WINE, end, is_running, kill_processes_under, wait_for, wine_env,
                     winpath)
from updates import UpdateScenario
from messages import (ALREADY_RUNNING, HAND_OVER_COPY_REFUSED, HAND_OVER_RESUMED, LAUNCHED,
                      SUCCESS, UP_TO_DATE, UPDATED, VERSION_UNREADABLE)

CHECK_SECONDS = 7200 / int(os.environ["PELMORADIN_TIME_DIVISOR"])


RECORD = "pelmoradin_updater_tmp.exe.sha256"


def record(version, content):
    """The hand-over record the launcher writes for `content` at `version`."""
    return b"%d %s\n" % (version, hashlib.sha256(content).hexdigest().encode())


def without_launches(messages):
    return [m for m in messages if not m.startswith(LAUNCHED)]


class LauncherScenario(UpdateScenario):
    """A running application, the built launcher as version 1 and two later
    launchers made from it (data after the image is ignored)."""

    def setUp(self):
        super().setUp()
        self.env["FAKEJAVA_MODE"] = "run"
        with open(EXE, "rb") as f:
            self.v1 = f.read()
        self.v2 = self.v1 + b"\0launcher 2"
        self.v3 = self.v1 + b"\0launcher 3"
        self.installed = winpath(self.path("pelmoradin.exe"))
        self.handover = winpath(self.path("pelmoradin_updater_tmp.exe"))


class SelfUpdate(LauncherScenario):

    def setUp(self):
        super().setUp()
        self.write("pelmoradin.exe", self.v1)
        self.write("quenvalira.services.jar", "jar\n")

    def publish_launcher(self, version, content):
        self.publish(version, [self.item("updateLauncher", "ignored", content,
                                         path="/files/launcher-%d.exe" % version)])

    def watch(self, image, seconds):
        """waitexit.exe on `image`; returns a function giving its output."""
        out = os.path.join(self.dir, "waitexit-%d.txt" % len(os.listdir(self.dir)))
        with open(out, "wb") as f:
            proc = subprocess.Popen([WINE, os.path.join(TOOLS, "waitexit.exe"), image, str(seconds)],
                                    env=wine_env({}), stdin=subprocess.DEVNULL, stdout=f,
                                    stderr=subprocess.DEVNULL)
        self.addCleanup(end, proc, "waitexit.exe")
        # Only once it has found the process (or found none) may the test
        # make that process end: a busy machine starts waitexit.exe slowly,
        # and one that looks only after the end finds nothing.
        if not wait_for(lambda: os.path.getsize(out) > 0, timeout=60):
            raise AssertionError("waitexit.exe said nothing about %s within 60 s" % image)

        def result(timeout=CHECK_SECONDS + 60):
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                raise AssertionError("%s did not end within %d s" % (image, timeout)) from None
            with open(out) as f:
                return f.read().split()

        return result

    def check_first_hand_over(self, run):
        """The installed launcher's side of a hand-over: its log and status."""
        self.assertEqual(run.status, 0)
        messages = without_launches(run.log_messages())
        # A child launched before the check had to be terminated first.
        if messages[0] == "<nil>":
            self.assertNotEqual(run.log_messages()[0], "<nil>")
            messages = messages[1:]
        self.assertEqual(messages, [SUCCESS, UPDATED])

    def test_two_launcher_updates_in_a_row(self):
        self.publish_launcher(2, self.v2)
        run = self.start(exe=self.path("pelmoradin.exe")).wait(timeout=60)
        self.check_first_hand_over(run)
        starts = len(self.java_starts())

        # The hand-over copy overwrote the installed file with itself, runs,
        # and launches the application.
        self.assertTrue(wait_for(lambda: self.read("pelmoradin.exe") == self.v2))
        self.assertEqual(self.read("pelmoradin_updater_tmp.exe"), self.v2)
        self.assertEqual(self.read("VERSION"), b"2")
        self.assertTrue(wait_for(lambda: len(self.java_starts()) == starts + 1))
        self.assertTrue(is_running(self.handover))
        self.assertFalse(is_running(self.installed))

        # The next launcher update goes straight over the installed file,
        # which starts again without an argument.
        handover_end = self.watch(self.handover, CHECK_SECONDS + 60)
        self.publish_launcher(3, self.v3)
        self.assertEqual(handover_end(), ["pid", handover_end()[1], "exit", "0"])
        self.assertEqual(self.read("pelmoradin.exe"), self.v3)
        self.assertEqual(self.read("pelmoradin_updater_tmp.exe"), self.v2)
        self.assertEqual(self.read("VERSION"), b"3")
        self.assertTrue(wait_for(lambda: len(self.java_starts()) == starts + 2))
        self.assertTrue(is_running(self.installed))
        self.assertFalse(is_running(self.handover))
        self.assertEqual(self.item_requests(), ["/files/launcher-2.exe", "/files/launcher-3.exe"])
        self.assertEqual(sorted(self.tree()), ["VERSION", "pelmoradin.exe",
                                               "pelmoradin_updater_tmp.exe",
                                               "quenvalira.services.jar"])

    def test_transfer_line_and_hash_error_name_the_launcher_file(self):
        # The new launcher goes through "<file>.updater_tmp" on its way, but
        # what is being fetched is the launcher file itself, and that is the
        # name shown: here the hand-over copy, and in the hand-over copy's
        # own update the installed launcher.
        bad = self.item("updateLauncher", "ignored", self.v2, hash="0" * 64,
                        path="/files/launcher-2.exe")
        self.publish(2, [bad])
        # As the launcher joins them: the home directory, "/", the name.
        handover = winpath(self.home) + "/pelmoradin_updater_tmp.exe"
        installed = winpath(self.home) + "/pelmoradin.exe"
        launcher = self.start(exe=self.path("pelmoradin.exe"))
        report = json.loads(self.wait_for_report())
        run = launcher.stop()
        self.assertEqual(report[0], "A hash do arquivo (%s / %s) não é igual. Remoto: %s | "
                         "Local: %s" % (bad["download"]["amd64"]["url"], handover, "0" * 64,
                                        hashlib.sha256(self.v2).hexdigest()))
        line = ("\rTransferindo para %%s: 100%%%% de 100%%%% (total de %d MB)\n"
                % (len(self.v2) // 1000000))
        self.assertEqual(run.stdout.count(line % handover), 5, run.stdout)
        self.assertNotIn(".updater_tmp", run.stdout)
        os.remove(self.path("FAILURES_UPDATER.json"))

        # A whole hand-over; the hand-over copy has no standard streams, so
        # its transfer line is looked for in the log file.
        self.publish_launcher(3, self.v3)
        self.start(exe=self.path("pelmoradin.exe")).wait(timeout=60)
        self.assertTrue(wait_for(lambda: self.read("pelmoradin.exe") == self.v3))
        handover_end = self.watch(self.handover, CHECK_SECONDS + 60)
        self.publish_launcher(4, self.v1 + b"\0launcher 4")
        self.assertEqual(handover_end()[2:], ["exit", "0"])
        log = self.read("pelmoradin.log").decode()
        self.assertIn((line % installed)[1:], log)
        self.assertIn((line % handover)[1:], log)
        self.assertNotIn(".updater_tmp:", log)

    def test_locked_old_file_is_left_and_written_by_the_next_update(self):
        holder = self.hold("pelmoradin.exe")

        self.publish_launcher(2, self.v2)
        run = self.start(exe=self.path("pelmoradin.exe")).wait(timeout=60)
        self.check_first_hand_over(run)
        starts = len(self.java_starts())
        # The hand-over copy could not replace the held file and runs anyway.
        self.assertTrue(wait_for(lambda: len(self.java_starts()) == starts + 1))
        self.assertTrue(is_running(self.handover))
        self.assertEqual(self.read("pelmoradin.exe"), self.v1)
        # The record of the copy stays until pelmoradin.exe holds it.
        self.assertEqual(sorted(self.tree()), ["VERSION", "pelmoradin.exe",
                                               "pelmoradin_updater_tmp.exe",
                                               RECORD, "quenvalira.services.jar"])
        self.assertEqual(self.read(RECORD), record(2, self.v2))
        end(holder, "holdfile.exe")

        handover_end = self.watch(self.handover, CHECK_SECONDS + 60)
        self.publish_launcher(3, self.v3)
        self.assertEqual(handover_end()[2:], ["exit", "0"])
        self.assertEqual(self.read("pelmoradin.exe"), self.v3)
        self.assertTrue(wait_for(lambda: is_running(self.installed)))
        # Writing the installed file itself, the copy dropped the record of
        # the older launcher.
        self.assertFalse(os.path.exists(self.path(RECORD)))

    def test_hand_started_launcher_overwrites_its_first_argument(self):
        other = os.path.join(self.dir, "other", "some.exe")
        ignored = os.path.join(self.dir, "other", "second.exe")
        for path in (other, ignored):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"old bytes")
        # A read-only target is replaced too; a relative one is taken from
        # the working folder.
        os.chmod(other, 0o444)
        cases = [([winpath(other), winpath(ignored)], other, self.dir),
                 (["rel\\copy.exe"], os.path.join(self.dir, "rel", "copy.exe"), self.dir)]
        os.makedirs(os.path.join(self.dir, "rel"))
        for args, target, cwd in cases:
            with self.subTest(args=args):
                starts = len(self.java_starts())
                launcher = self.start(args=args, exe=self.path("pelmoradin.exe"), cwd=cwd)
                self.assertTrue(wait_for(lambda: len(self.java_starts()) == starts + 1))
                launcher.stop()
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), self.v1)
                self.assertFalse(os.path.exists(target + ".updater_tmp"))
        with open(ignored, "rb") as f:
            self.assertEqual(f.read(), b"old bytes")

    def test_launcher_under_a_folder_named_like_the_hand_over_copy_plays_its_role(self):
        folder = os.path.join(self.dir, "pelmoradin_updater_tmp.exe.d")
        os.makedirs(folder)
        exe = os.path.join(folder, "pelmoradin.exe")
        with open(exe, "wb") as f:
            f.write(self.v1)
        self.publish_launcher(2, self.v2)
        run = self.start(exe=exe).wait(timeout=60)
        self.check_first_hand_over(run)
        # As the hand-over copy it writes the installed file and starts it.
        self.assertEqual(self.read("pelmoradin.exe"), self.v2)
        self.assertFalse(os.path.exists(self.path("pelmoradin_updater_tmp.exe")))
        self.assertTrue(wait_for(lambda: is_running(self.installed)))


class InterruptedHandOver(LauncherScenario):
    """What a hand-over cut short leaves: VERSION at the new number,
    pelmoradin.exe the old launcher, the new one as the hand-over copy and,
    from a launcher that records it, the copy's hash. A start of
    pelmoradin.exe hands over to the copy only when the record proves it is
    the launcher that the installed version's manifest named."""

    def setUp(self):
        super().setUp()
        # Version 2 is installed and published: no run disturbs the start.
        self.publish(2, [])

    def leave(self, record_text, copy):
        """The home as a cut-short hand-over to version 2 leaves it."""
        kill_processes_under(self.dir)
        for name in os.listdir(self.home):
            os.remove(self.path(name))
        self.write("VERSION", "2")
        self.write("quenvalira.services.jar", "jar\n")
        self.write("pelmoradin.exe", self.v1)
        if copy is not None:
            self.write("pelmoradin_updater_tmp.exe", copy)
        if record_text is not None:
            self.write(RECORD, record_text)

    def assert_next_start_hands_over(self):
        """The next start of pelmoradin.exe hands over to the copy, which
        writes itself over it and runs the application."""
        starts = len(self.java_starts())
        run = self.start(exe=self.path("pelmoradin.exe")).wait(timeout=60)
        self.assertEqual((run.status, run.log_messages()), (0, [HAND_OVER_RESUMED]))
        self.assertTrue(wait_for(lambda: self.read("pelmoradin.exe") == self.v2))
        self.assertTrue(wait_for(lambda: not os.path.exists(self.path(RECORD))))
        self.assertTrue(wait_for(lambda: len(self.java_starts()) > starts))
        self.assertTrue(is_running(self.handover))

    def test_only_a_proven_copy_is_handed_over_to(self):
        proof = record(2, self.v2)
        cases = [
            # name, record, copy, handed over, refusal logged
            ("proven copy", proof, self.v2, True, False),
            ("no record (a launcher that did not write one)", None, self.v2, False, False),
            ("copy cut short", proof, self.v2[:len(self.v2) // 2], False, True),
            ("copy of another hash", proof, self.v3, False, True),
            ("record without a copy", proof, None, False, False),
            # A run that never recorded its version wrote it: the next
            # check repeats that run.
            ("record of a later version", record(3, self.v2), self.v2, False, False),
            # A release recorded after it, by a launcher that did not carry
            # the record on: the copy is still the launcher to become.
            ("record of an earlier version", record(1, self.v2), self.v2, True, False),
            ("record cut short", proof[:-1], self.v2, False, False),
        ]
        for name, record_text, copy, handed_over, refused in cases:
            with self.subTest(case=name):
                self.leave(record_text, copy)
                starts = len(self.java_starts())
                launcher = self.start(exe=self.path("pelmoradin.exe"))
                if handed_over:
                    run = launcher.wait(timeout=60)
                    self.assertEqual((run.status, run.log_messages()), (0, [HAND_OVER_RESUMED]))
                    self.assertTrue(wait_for(lambda: self.read("pelmoradin.exe") == self.v2))
                    self.assertTrue(wait_for(lambda: not os.path.exists(self.path(RECORD))))
                    self.assertTrue(wait_for(lambda: len(self.java_starts()) > starts))
                    self.assertTrue(is_running(self.handover))
                    continue
                # The old launcher runs as it is; the record is gone, the
                # copy stays unused, and no later start tries it again.
                launcher.wait_for_message(UP_TO_DATE, timeout=CHECK_SECONDS + 60)
                self.assertTrue(wait_for(lambda: len(self.java_starts()) > starts))
                messages = launcher.stop().log_messages()
                self.assertEqual(HAND_OVER_COPY_REFUSED in messages, refused, messages)
                self.assertNotIn(HAND_OVER_RESUMED, messages)
                self.assertEqual(self.read("pelmoradin.exe"), self.v1)
                self.assertFalse(os.path.exists(self.path(RECORD)))
                if copy is not None:
                    self.assertEqual(self.read("pelmoradin_updater_tmp.exe"), copy)

    def test_held_launcher_file_is_replaced_at_the_next_start(self):
        # An antivirus holds pelmoradin.exe all the while the hand-over copy
        # retries its rename: the copy runs the application, the installed
        # file stays old, and the record stays for the next start.
        self.leave(record(2, self.v2), self.v2)
        holder = self.hold("pelmoradin.exe")
        copy = self.start(args=[self.installed], exe=self.path("pelmoradin_updater_tmp.exe"))
        self.assertTrue(wait_for(lambda: len(self.java_starts()) == 1))
        self.assertEqual(self.read("pelmoradin.exe"), self.v1)
        self.assertEqual(self.read(RECORD), record(2, self.v2))

        # pelmoradin.exe started while the copy runs is a second launcher:
        # it leaves without touching the record or handing over.
        second = self.start(exe=self.path("pelmoradin.exe")).wait(timeout=60)
        self.assertEqual(second.status, 0)
        self.assertEqual(second.log_messages(), [ALREADY_RUNNING + winpath(self.home)])
        self.assertEqual(self.read(RECORD), record(2, self.v2))
        self.assertTrue(is_running(self.handover))

        # The power goes; once the file is free, the next start of the old
        # launcher hands over again, and the copy writes itself over it.
        copy.kill()
        kill_processes_under(self.dir)
        end(holder, "holdfile.exe")
        self.assert_next_start_hands_over()
        self.assertEqual(sorted(self.tree()), ["VERSION", "pelmoradin.exe",
                                               "pelmoradin_updater_tmp.exe",
                                               "quenvalira.services.jar"])


    def test_a_release_applied_meanwhile_carries_the_record_on(self):
        # The hand-over copy runs on while an antivirus holds pelmoradin.exe,
        # and applies release 3, which brings no launcher: the record moves
        # on to 3 with the copy's hash, so a later start of pelmoradin.exe
        # still hands over.
        self.leave(record(2, self.v2), self.v2)
        holder = self.hold("pelmoradin.exe")
        copy = self.start(args=[self.installed], exe=self.path("pelmoradin_updater_tmp.exe"))
        self.assertTrue(wait_for(lambda: len(self.java_starts()) == 1))
        self.publish(3, [self.item("update", "quenvalira.services.jar", b"jar 3\n")])
        self.assertTrue(wait_for(lambda: self.read("VERSION") == b"3",
                                 timeout=CHECK_SECONDS + 60), "VERSION never became 3")
        self.assertEqual(self.read(RECORD), record(3, self.v2))
        self.assertEqual(self.read("pelmoradin.exe"), self.v1)

        # The power goes; the next start of the old launcher hands over.
        copy.kill()
        kill_processes_under(self.dir)
        end(holder, "holdfile.exe")
        self.assert_next_start_hands_over()
        self.assertEqual(self.read("quenvalira.services.jar"), b"jar 3\n")

    def test_a_version_file_held_at_start_leaves_the_record_for_the_next_start(self):
        # Another program holds VERSION, sharing nothing, as pelmoradin.exe
        # starts: the record cannot be judged, and waits; the old launcher
        # runs for now.
        self.leave(record(2, self.v2), self.v2)
        holder = self.hold("VERSION", exclusive=True)
        launcher = self.start(exe=self.path("pelmoradin.exe"))
        self.assertTrue(wait_for(lambda: len(self.java_starts()) == 1))
        self.assertTrue(wait_for(lambda: any(m.startswith(VERSION_UNREADABLE)
                                             for m in launcher.messages())), launcher.messages())
        launcher.stop()
        self.assertEqual(self.read(RECORD), record(2, self.v2))
        self.assertEqual(self.read("pelmoradin.exe"), self.v1)

        # Once VERSION can be read, the next start hands over.
        kill_processes_under(self.dir)
        end(holder, "holdfile.exe")
        self.assert_next_start_hands_over()

    def test_two_starts_racing_leave_one_launcher(self):
        # Two starts of the old launcher at once (a logon task and a hand):
        # one holds the home directory and hands over; the other either
        # leaves as a second launcher or, taking the home before the copy
        # does, hands over too, and the copy that comes second leaves. The
        # second start keeps pelmoradin.exe busy while it waits, so the copy
        # may fail to rename itself over it: then the record stays and the
        # next start finishes the hand-over. Either way one launcher runs.
        # Wine lets a file be renamed over a running program, which Windows
        # refuses, so under Wine the copy's rename does not meet that
        # refusal here; the kill suite makes it meet a held file instead.
        self.leave(record(2, self.v2), self.v2)
        first = self.start(exe=self.path("pelmoradin.exe"))
        second = self.start(exe=self.path("pelmoradin.exe"))
        runs = [first.wait(timeout=60), second.wait(timeout=60)]
        allowed = ([HAND_OVER_RESUMED], [ALREADY_RUNNING + winpath(self.home)])
        for run in runs:
            self.assertEqual(run.status, 0)
            self.assertIn(run.log_messages(), allowed)
        self.assertIn([HAND_OVER_RESUMED], [run.log_messages() for run in runs])
        self.assertTrue(wait_for(lambda: len(self.java_starts()) == 1))
        self.assertTrue(is_running(self.handover))
        self.assertFalse(is_running(self.installed))
        if self.read("pelmoradin.exe") != self.v2:
            self.assertEqual(self.read(RECORD), record(2, self.v2))
            kill_processes_under(self.dir)
            run = self.start(exe=self.path("pelmoradin.exe")).wait(timeout=60)
            self.assertEqual((run.status, run.log_messages()), (0, [HAND_OVER_RESUMED]))
            self.assertTrue(wait_for(lambda: self.read("pelmoradin.exe") == self.v2))
        self.assertTrue(wait_for(lambda: not os.path.exists(self.path(RECORD))))
        self.assertTrue(wait_for(lambda: is_running(self.handover)))
        self.assertEqual(self.read("pelmoradin_updater_tmp.exe"), self.v2)


if __name__ == "__main__":
    unittest.main()
