"""The supervisor end to end: launches, relaunches and the launch limit."""
import unittest

from harness import Scenario, winpath


class Supervisor(Scenario):

    def test_child_ending_at_once_is_launched_31_times_then_exit_1(self):
        run = self.launch()
        self.assertEqual(run.status, 1)
        starts = self.java_starts()
        self.assertEqual(len(starts), 31)
        self.assertEqual(run.log_messages(),
                         ["Aplicação Java inicializada. PID:  %s" % pid for pid, _ in starts])
        self.assertEqual(run.stdout, "A aplicação Java finalizou: <nil>\n" * 31)

    def test_child_command_line_quotes_a_runtime_under_a_blank(self):
        self.env["FAKEJAVA_MODE"] = "exit:0"
        self.launch()
        java = winpath(self.java_home) + "/bin/java.exe"
        jar = winpath(self.home) + "/quenvalira.services.jar"
        self.assertIn(" ", java)
        for _, line in self.java_starts():
            self.assertEqual(line, '"%s" -jar %s' % (java, jar))

    def test_failing_child_reports_its_exit_status(self):
        self.env["FAKEJAVA_MODE"] = "exit:2"
        run = self.launch()
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stdout, "A aplicação Java finalizou: exit status 2\n" * 31)

    def test_missing_java_exe_at_an_absolute_path_is_logged_quoted(self):
        self.env["JAVA_HOME"] = "C:\\no\\such\\jdk"
        run = self.launch()
        self.assertEqual(run.status, 1)
        expected = ('Erro ao iniciar aplicação Java: exec: '
                    '"C:\\\\no\\\\such\\\\jdk/bin/java.exe": file does not exist')
        self.assertEqual(run.log_messages(), [expected] * 31)
        self.assertEqual(run.stdout, "")

    def test_unset_home_uses_the_working_folder(self):
        del self.env["QUENVALIRA_HOME"]
        self.launch()
        java = winpath(self.java_home) + "/bin/java.exe"
        self.assertEqual(self.java_starts()[0][1], '"%s" -jar quenvalira.services.jar' % java)

    def test_paths_longer_than_max_path(self):
        deep = self.home
        while len(winpath(deep)) < 300:
            deep += "/a-rather-long-folder-name"
        self.env["QUENVALIRA_HOME"] = winpath(deep)
        run = self.launch()
        self.assertEqual(run.status, 1)
        self.assertEqual(len(self.java_starts()), 31)
        self.assertTrue(self.java_starts()[0][1].endswith(winpath(deep) + "/quenvalira.services.jar"))


if __name__ == "__main__":
    unittest.main()
