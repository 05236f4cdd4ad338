"""The desktop installation steps of the README, as far as Wine carries
them: the machine-wide QUENVALIRA_HOME through the registry, the logon task
from install/pelmoradin-task.xml, the log file as the sign that the launcher
runs, and the removal of each. (Wine's setx.exe is a stub, so the README's
equivalent reg command is what is checked here; Wine's schtasks takes only
the /XML form, which the README therefore uses.)"""
import os
import subprocess
import unittest

from harness import PREFIX, WINE, Scenario, wine_env, winpath

ENVIRONMENT_KEY = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
TASK_XML = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "install",
                        "pelmoradin-task.xml")
TASKS = os.path.join(PREFIX, "drive_c", "windows", "system32", "tasks")


def wine(*args):
    return subprocess.run([WINE, *args], env=wine_env({}), stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=120).returncode


class Install(Scenario):

    def test_machine_wide_home_directory_set_and_removed(self):
        self.assertEqual(wine("reg", "add", ENVIRONMENT_KEY, "/v", "QUENVALIRA_HOME", "/t",
                              "REG_SZ", "/d", winpath(self.home), "/f"), 0)
        self.addCleanup(wine, "reg", "delete", ENVIRONMENT_KEY, "/v", "QUENVALIRA_HOME", "/f")
        # Started with no QUENVALIRA_HOME of its own, as at logon.
        del self.env["QUENVALIRA_HOME"]
        run = self.launch()
        self.assertEqual(run.status, 1)
        jar = winpath(self.home) + "/quenvalira.services.jar"
        self.assertTrue(self.java_starts()[0][1].endswith(" -jar " + jar))
        with open(self.path("pelmoradin.log"), encoding="utf-8") as f:
            self.assertEqual(len(f.read().splitlines()), 62)

        self.assertEqual(wine("reg", "delete", ENVIRONMENT_KEY, "/v", "QUENVALIRA_HOME", "/f"), 0)
        self.assertNotEqual(wine("reg", "query", ENVIRONMENT_KEY, "/v", "QUENVALIRA_HOME"), 0)

    def test_logon_task_created_and_removed(self):
        task = os.path.join(TASKS, "pelmoradin")
        self.addCleanup(wine, "schtasks", "/Delete", "/TN", "pelmoradin", "/F")
        self.assertEqual(wine("schtasks", "/Create", "/TN", "pelmoradin", "/XML",
                              winpath(TASK_XML), "/F"), 0)
        with open(task, "rb") as f:
            raw = f.read()
        stored = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode()
        # Wine 8 keeps the settings but drops the logon trigger and the
        # program to run, so only the settings are checked here.
        self.assertIn("pelmoradin: keeps the Java application running", stored)
        self.assertIn("<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>", stored)
        self.assertIn("<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>", stored)
        self.assertEqual(wine("schtasks", "/Delete", "/TN", "pelmoradin", "/F"), 0)
        self.assertFalse(os.path.exists(task))

    def test_malformed_task_is_refused(self):
        # So the check above can fail: Wine does read the definition.
        bad = os.path.join(self.dir, "bad.xml")
        with open(bad, "w") as f:
            f.write("<Task><Bogus/></Task>")
        self.assertNotEqual(wine("schtasks", "/Create", "/TN", "pelmoradin-bad", "/XML",
                                 winpath(bad), "/F"), 0)
        self.assertFalse(os.path.exists(os.path.join(TASKS, "pelmoradin-bad")))


if __name__ == "__main__":
    unittest.main()
