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

from harness import EXE, TOOLS, WINE, end, is_running, wait_for, wine_env, winpath
from updates import UpdateScenario
from messages import LAUNCHED, SUCCESS, UPDATED

CHECK_SECONDS = 7200 / int(os.environ["PELMORADIN_TIME_DIVISOR"])


def without_launches(messages):
    return [m for m in messages if not m.startswith(LAUNCHED)]


class SelfUpdate(UpdateScenario):

    def setUp(self):
        super().setUp()
        self.env["FAKEJAVA_MODE"] = "run"
        with open(EXE, "rb") as f:
            self.v1 = f.read()
        self.v2 = self.v1 + b"\0launcher 2"
        self.v3 = self.v1 + b"\0launcher 3"
        self.write("pelmoradin.exe", self.v1)
        self.write("quenvalira.services.jar", "jar\n")
        self.installed = winpath(self.path("pelmoradin.exe"))
        self.handover = winpath(self.path("pelmoradin_updater_tmp.exe"))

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
        self.assertEqual(sorted(self.tree()), ["VERSION", "pelmoradin.exe",
                                               "pelmoradin_updater_tmp.exe",
                                               "quenvalira.services.jar"])
        end(holder, "holdfile.exe")

        handover_end = self.watch(self.handover, CHECK_SECONDS + 60)
        self.publish_launcher(3, self.v3)
        self.assertEqual(handover_end()[2:], ["exit", "0"])
        self.assertEqual(self.read("pelmoradin.exe"), self.v3)
        self.assertTrue(wait_for(lambda: is_running(self.installed)))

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


if __name__ == "__main__":
    unittest.main()
