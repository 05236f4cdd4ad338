"""pelmoradin-release as an operator runs it, natively (in the host build,
under the sanitizers): its command line, a refusal, and build then verify
against nginx on a free loopback port."""
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import certs  # noqa: E402
from nginx import Nginx  # noqa: E402

TOOL = os.environ["PELMORADIN_RELEASE_TOOL"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cli(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="release-cli-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])

    def tool(self, *args, env=None):
        return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL, env=env)

    def release(self, files):
        folder = os.path.join(self.dir, "release")
        for rel, data in files.items():
            path = os.path.join(folder, *rel.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        return folder

    def test_command_line_mistakes(self):
        cases = [
            ([], "a subcommand is needed"),
            (["publish"], "unknown subcommand publish"),
            (["build", "--base-url", "https://h", "r", "o"], "build needs --version N"),
            (["build", "--version", "2", "r", "o"], "build needs --base-url"),
            (["build", "--version", "2", "--base-url", "https://h"], "build needs RELEASE_DIR and OUT_DIR"),
            (["build", "--version", "2", "--base-url", "https://h", "r"],
             "build needs OUT_DIR after RELEASE_DIR r"),
            (["build", "--version", "2", "--base-url", "https://h", "r", "o", "x"],
             "build takes two folders, RELEASE_DIR and OUT_DIR; got 3: r o x"),
            # "--" ends the options: what follows is positional.
            (["build", "--version", "2", "--base-url", "https://h", "--", "r", "--o", "x"],
             "build takes two folders, RELEASE_DIR and OUT_DIR; got 3: r --o x"),
            (["build", "--version", "2", "--version", "3", "--base-url", "https://h", "r", "o"],
             "--version given twice"),
            (["build", "--verison", "2"], "unknown option --verison"),
            (["verify"], "verify needs the base URL"),
            (["verify", "https://h", "https://i"], "verify takes one base URL; got 2: https://h https://i"),
            (["--versions"], "unknown subcommand --versions"),
            (["verify", "--cacert"], "--cacert needs a value"),
        ]
        for args, message in cases:
            run = self.tool(*args)
            self.assertEqual(run.returncode, 2, args)
            self.assertIn(message, run.stderr, args)
            self.assertIn("usage: pelmoradin-release build", run.stderr)

    def test_help_and_version(self):
        for args, first in [(["--help"], "usage: pelmoradin-release build"),
                            (["help"], "usage: pelmoradin-release build"),
                            (["build", "--help"], "usage: pelmoradin-release build"),
                            (["build", "--version", "2", "-h"], "usage: pelmoradin-release build"),
                            (["verify", "--help"], "usage: pelmoradin-release verify")]:
            run = self.tool(*args)
            self.assertEqual((run.returncode, run.stderr), (0, ""), args)
            self.assertTrue(run.stdout.startswith(first), (args, run.stdout))
        run = self.tool("build", "--help")
        for option in ("--dry-run", "--allow-remove NAME", "--allow-removals", "--previous"):
            self.assertIn(option, run.stdout)
        self.assertNotIn("verify", run.stdout)
        run = self.tool("--version")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertRegex(run.stdout, r"^pelmoradin-release [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+\n$")

    def test_refusal_says_so_and_writes_nothing(self):
        release = self.release({"VERSION": b"3"})
        out = os.path.join(self.dir, "out")
        run = self.tool("build", "--version", "3", "--base-url", "https://h", release, out)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, "pelmoradin-release: %s/VERSION: the launcher keeps this "
                         "name for itself\nnothing was written to %s\n" % (release, out))
        self.assertEqual(sorted(os.listdir(self.dir)), ["release"])

    def test_tree_and_release_folder_must_lie_apart(self):
        release = self.release({"app.jar": b"app"})
        os.symlink(release, os.path.join(self.dir, "alias"))
        inside = os.path.join(self.dir, "alias", "tree")
        nest = os.path.join(self.dir, "nest")
        os.makedirs(os.path.join(nest, "release"))
        cases = [
            (release, inside, "OUT_DIR %s is inside RELEASE_DIR %s: the tree must be built "
             "outside the release folder" % (inside, release)),
            (os.path.join(nest, "release"), nest, "RELEASE_DIR %s is inside OUT_DIR %s: the "
             "release folder must lie outside the tree" % (os.path.join(nest, "release"), nest)),
        ]
        for source, out, message in cases:
            run = self.tool("build", "--version", "3", "--base-url", "https://h", source, out)
            self.assertEqual(run.returncode, 1, run.stdout)
            self.assertEqual(run.stderr, "pelmoradin-release: %s\nnothing was written to %s\n"
                             % (message, out))
        self.assertEqual(os.listdir(release), ["app.jar"])
        self.assertEqual(os.listdir(nest), ["release"])

    def test_plan_dry_run_and_removal_permissions(self):
        first = self.release({"quenvalira.services.jar": b"jar", "old.jar": b"old", "lib/a.jar": b"a"})
        tree1 = os.path.join(self.dir, "tree1")
        self.assertEqual(self.tool("build", "--version", "1", "--base-url", "https://h", first,
                                   tree1).returncode, 0)
        os.remove(os.path.join(first, "old.jar"))
        tree2 = os.path.join(self.dir, "tree2")
        build = ["build", "--version", "2", "--base-url", "https://h", "--previous", tree1]
        # Refused: the plan on stdout, why on stderr, nothing written.
        run = self.tool(*build, first, tree2)
        self.assertEqual(run.returncode, 1)
        self.assertIn("plan: version 2 against version 1\n", run.stdout)
        self.assertIn("  removed   old.jar\n", run.stdout)
        self.assertEqual(run.stderr, "pelmoradin-release: the release removes what was not allowed "
                         "(see the plan above):\n  old.jar: allow it with --allow-remove old.jar (or "
                         "every removal with --allow-removals)\nnothing was written to %s\n" % tree2)
        self.assertEqual(sorted(os.listdir(self.dir)), ["release", "tree1"])
        # A dry run prints the plan and writes nothing.
        run = self.tool(*build, "--dry-run", "--allow-removals", first, tree2)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("  unchanged lib (folder): ", run.stdout)
        self.assertTrue(run.stdout.endswith("dry run: nothing was written to %s\n" % tree2), run.stdout)
        self.assertEqual(sorted(os.listdir(self.dir)), ["release", "tree1"])
        # Built, each removal named (the option repeats).
        os.remove(os.path.join(first, "quenvalira.services.jar"))
        run = self.tool(*build, "--allow-removals", first, tree2)
        self.assertEqual(run.returncode, 1)
        self.assertIn("quenvalira.services.jar: the application's jar, only --allow-remove "
                      "quenvalira.services.jar allows it\n", run.stderr)
        run = self.tool(*build, "--allow-remove", "old.jar", "--allow-remove=quenvalira.services.jar",
                        first, tree2)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stdout.endswith("wrote %s/version.json (version 2)\n" % tree2))
        self.assertEqual(self.tool(*build, "--dry-run=yes", first, tree2).returncode, 2)

    def test_refused_versions_base_urls_and_release_folders(self):
        release = self.release({"app.jar": b"app"})
        tree = os.path.join(self.dir, "tree")
        self.assertEqual(self.tool("build", "--version", "1", "--base-url", "https://h", release,
                                   tree).returncode, 0)
        out = os.path.join(self.dir, "out")
        cases = [
            (["--version", v, "--base-url", "https://h", release],
             "--version %s: not a positive whole number" % v)
            for v in ["0", "-1", "+5", "01", " 5", "5x", "9223372036854775808"]
        ] + [
            (["--version", "2", "--base-url", u, release], "--base-url %s: %s" % (u, why))
            for u, why in [("https://h/app", "must be an origin"),
                           ("https://H", "must be written in lower case"),
                           ("https://u:pw@h", "must not carry credentials")]
        ] + [
            (["--version", "2", "--base-url", "https://h", tree],
             "RELEASE_DIR %s holds version.json and items/: it is a built tree" % tree),
        ]
        for args, message in cases:
            run = self.tool("build", *args, out)
            self.assertEqual(run.returncode, 1, args)
            self.assertTrue(run.stderr.startswith("pelmoradin-release: " + message), run.stderr)
            self.assertEqual(sorted(os.listdir(self.dir)), ["release", "tree"])

    def test_tree_world_readable_under_umask_077(self):
        release = self.release({"app.jar": b"app", "lib/a.jar": b"a"})
        tree = os.path.join(self.dir, "tree")
        run = subprocess.run([TOOL, "build", "--version", "1", "--base-url", "https://h", release, tree],
                             capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                             preexec_fn=lambda: os.umask(0o077))
        self.assertEqual(run.returncode, 0, run.stderr)
        modes = {}
        for folder, dirs, files in os.walk(tree):
            for name in dirs + files + ([""] if folder == tree else []):
                path = os.path.join(folder, name) if name else folder
                modes[os.path.relpath(path, tree)] = os.stat(path).st_mode & 0o7777
        self.assertEqual(len(modes), 7, modes)  # ., items, 2 hash folders, 2 items, version.json
        for rel, mode in modes.items():
            folder = os.path.isdir(os.path.join(tree, rel))
            self.assertEqual(mode, 0o755 if folder else 0o644, rel)

    def test_build_then_verify_against_nginx(self):
        ca = certs.make(os.path.join(self.dir, "certs"))
        port = free_port()
        base = "https://localhost:%d" % port
        release = self.release({"app.jar": b"app" * 1000, "lib/a.jar": b"a", "lib/b/c.txt": b"c"})
        tree = os.path.join(self.dir, "tree")
        run = self.tool("build", "--version=7", "--base-url", base, release, tree)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stdout.endswith("wrote %s/version.json (version 7)\n" % tree))
        server = Nginx(os.path.join(self.dir, "nginx"), tree, ca["localhost.pem"], port)
        self.addCleanup(server.close)
        env = {k: v for k, v in os.environ.items() if k != "CURL_CA_BUNDLE"}
        run = self.tool("verify", "--cacert", ca["ca.pem"], base, env=env)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout.splitlines()[0], "version.json: version 7, 2 items")
        self.assertTrue(run.stdout.endswith(" 0 faults\n"), run.stdout)
        # The same through CURL_CA_BUNDLE; and nothing trusted without either.
        self.assertEqual(self.tool("verify", base, env=dict(env, CURL_CA_BUNDLE=ca["ca.pem"]))
                         .returncode, 0)
        run = self.tool("verify", base, env=env)
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stdout.startswith("FAULT version.json: GET %s/version.json: " % base))
        # A server that is not there.
        server.close()
        run = self.tool("verify", "--cacert", ca["ca.pem"], base, env=env)
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stdout.startswith("FAULT version.json: GET "), run.stdout)


if __name__ == "__main__":
    unittest.main()
