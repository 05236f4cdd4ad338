"""Archives made by real tools, extracted by the launcher's own Unzip."""
import os
import shutil
import stat
import subprocess
import unittest
import zipfile

from harness import TOOLS, WINE, Workspace, run, wine_env, winpath


def make_tree(root):
    """A small tree with nested folders, an empty folder and various modes."""
    files = {
        "readme.txt": b"hello\n",
        "bin/run.sh": b"#!/bin/sh\necho run\n",
        "lib/deep/er/data.bin": bytes(range(256)) * 300,
        "lib/read-only.txt": b"do not touch\n",
        "n\u00e3o-ascii.txt": "ação\n".encode(),
    }
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "empty"))
    os.chmod(os.path.join(root, "bin/run.sh"), 0o755)
    os.chmod(os.path.join(root, "lib/read-only.txt"), 0o444)
    return files


def snapshot(root):
    """{relative path: bytes, or None for a folder} of a tree."""
    found = {}
    for folder, dirs, names in os.walk(root):
        for d in dirs:
            found[os.path.relpath(os.path.join(folder, d), root)] = None
        for n in names:
            with open(os.path.join(folder, n), "rb") as f:
                found[os.path.relpath(os.path.join(folder, n), root)] = f.read()
    return found


class Archives(Workspace):

    def setUp(self):
        super().setUp()
        self.src = os.path.join(self.dir, "src")
        os.makedirs(self.src)
        self.files = make_tree(self.src)
        self.out = os.path.join(self.dir, "out")
        os.makedirs(self.out)

    def tearDown(self):
        # Read-only files would stop the next run's clean-up.
        for folder, _, names in os.walk(self.dir):
            for n in names:
                os.chmod(os.path.join(folder, n), 0o644)

    def unzip(self, archive):
        proc = run([WINE, os.path.join(TOOLS, "unzip_tool.exe"), winpath(archive),
                    winpath(self.out)], env=wine_env({}), capture_output=True, timeout=120)
        return proc.returncode, proc.stdout.decode()

    def python_zip(self, name, compression, force_zip64=False):
        archive = os.path.join(self.dir, name)
        with zipfile.ZipFile(archive, "w", compression=compression) as z:
            z.write(os.path.join(self.src, "empty"), "empty/")
            for rel in self.files:
                with open(os.path.join(self.src, rel), "rb") as f, \
                        z.open(rel, "w", force_zip64=force_zip64) as entry:
                    entry.write(f.read())
        return archive

    def assert_tree_extracted(self):
        expected = snapshot(self.src)
        self.assertEqual(snapshot(self.out), expected)

    def test_python_zipfile_stored_deflated_and_zip64(self):
        for name, compression, zip64 in [("stored.zip", zipfile.ZIP_STORED, False),
                                         ("deflated.zip", zipfile.ZIP_DEFLATED, False),
                                         ("zip64.zip", zipfile.ZIP_DEFLATED, True)]:
            shutil.rmtree(self.out)
            os.makedirs(self.out)
            status, output = self.unzip(self.python_zip(name, compression, zip64))
            self.assertEqual(status, 0, output)
            self.assert_tree_extracted()

    def test_info_zip_keeps_unix_permissions(self):
        archive = os.path.join(self.dir, "infozip.zip")
        subprocess.run(["zip", "-qr", archive, "."], cwd=self.src, check=True, timeout=120)
        status, output = self.unzip(archive)
        self.assertEqual(status, 0, output)
        self.assert_tree_extracted()
        mode = os.stat(os.path.join(self.out, "lib/read-only.txt")).st_mode
        self.assertFalse(mode & stat.S_IWUSR, "read-only entry must stay read-only")
        mode = os.stat(os.path.join(self.out, "readme.txt")).st_mode
        self.assertTrue(mode & stat.S_IWUSR)
        # Every path handled is reported, in the archive's order.
        # Names are raw bytes taken as UTF-8 (zipfile shows unflagged ones as
        # code page 437).
        with zipfile.ZipFile(archive) as z:
            raw = [i.filename if i.flag_bits & 0x800 else
                   i.filename.encode("cp437").decode("utf-8") for i in z.infolist()]
        names = [winpath(self.out) + "\\" + n.rstrip("/").replace("/", "\\") for n in raw]
        self.assertEqual(output.splitlines(), names)

    @unittest.skipUnless(shutil.which("jar"), "the JDK's jar tool is not installed")
    def test_jar_made_by_the_jdk(self):
        archive = os.path.join(self.dir, "app.jar")
        subprocess.run(["jar", "cf", archive, "-C", self.src, "."], check=True, timeout=120)
        status, output = self.unzip(archive)
        self.assertEqual(status, 0, output)
        extracted = snapshot(self.out)
        self.assertIn("META-INF/MANIFEST.MF", extracted)
        del extracted["META-INF/MANIFEST.MF"]
        del extracted["META-INF"]
        self.assertEqual(extracted, snapshot(self.src))

    def test_escaping_entry_stops_extraction(self):
        archive = os.path.join(self.dir, "evil.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("first.txt", "first")
            z.writestr("../escaped.txt", "evil")
            z.writestr("last.txt", "last")
        status, output = self.unzip(archive)
        self.assertEqual(status, 1)
        self.assertEqual(output.splitlines(), [
            winpath(self.out) + "\\first.txt",
            "error: %s\\escaped.txt is an illegal filepath" % winpath(self.dir)])
        self.assertEqual(snapshot(self.out), {"first.txt": b"first"})
        self.assertFalse(os.path.exists(os.path.join(self.dir, "escaped.txt")))

    def test_entries_windows_would_rename_are_refused(self):
        # One entry per class: both separators climbing out, a trailing dot or
        # blank (Windows would drop it), a device name (Windows would open
        # the device, not a file).
        for bad in ("sub\\x/../../../escaped.txt", "sub/x.", "sub/x ", "sub/NUL.txt", "CON"):
            with self.subTest(entry=bad):
                shutil.rmtree(self.out, ignore_errors=True)
                os.makedirs(self.out)
                archive = os.path.join(self.dir, "odd.zip")
                with zipfile.ZipFile(archive, "w") as z:
                    z.writestr("first.txt", "first")
                    z.writestr(bad, "odd")
                status, output = self.unzip(archive)
                self.assertEqual(status, 1)
                lines = output.splitlines()
                self.assertEqual(lines[0], winpath(self.out) + "\\first.txt")
                self.assertRegex(lines[1], r"^error: .* is an illegal filepath$")
                self.assertEqual(snapshot(self.out), {"first.txt": b"first"})
                self.assertFalse(os.path.exists(os.path.join(self.dir, "escaped.txt")))


if __name__ == "__main__":
    unittest.main()
