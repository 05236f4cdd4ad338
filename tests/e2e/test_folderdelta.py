"""A changed folder item built from what is installed: pelmoradin-release
builds the release, folderindex_tool.exe (the core's encoder) publishes the
archive's folder index beside it, Debian's nginx serves both, and the real
launcher under Wine, holding the folder of the release before with its
record, copies every file it already has and fetches only the changed
entry by a range of the archive. Whatever is short of proof (no range
from the server, an index that is not the manifest's or that lies, no
record, an installed file changed since its record) sends the whole
archive as before, and the folder ends right either way."""
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import unittest
from urllib.parse import urlsplit

from harness import TOOLS, WINE, Scenario, run, test_certs, wait_for, wine_env, winpath, write_tree
from messages import SUCCESS
from nginx import Nginx
from updates import UPDATE_SERVER

TOOL = os.environ["PELMORADIN_RELEASE_TOOL"]
PORT = urlsplit(UPDATE_SERVER).port
CHANGED = "f101.bin"
CHANGED_SIZE = 50_000


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def digests(tree):
    """{path: SHA-256 of the bytes, or None for a folder}."""
    return {path: None if data is None else sha256(data) for path, data in tree.items()}


def record_text(archive_hash, tree):
    """The record the launcher keeps beside a folder: `tree` is {path
    below it: bytes, or None for a folder}."""
    lines = ["pelmoradin-folder-record 1", "archive " + archive_hash]
    for path in sorted(tree, key=lambda p: p.encode()):
        data = tree[path]
        lines.append("dir " + path if data is None else
                     "file %d %s %s" % (len(data), sha256(data), path))
    return "\n".join(lines + ["end"]) + "\n"


class FolderByEntries(Scenario):

    trusts_test_ca = True

    def setUp(self):
        super().setUp()
        self.env["FAKEJAVA_MODE"] = "run"
        rng = random.Random(24)
        # Release 1's lib: 200 files of incompressible bytes, some in a
        # subfolder. Release 2 changes one of them and moves another.
        self.old = {"sub": None}
        for i in range(200):
            name = ("sub/f%03d.bin" if i % 10 == 0 else "f%03d.bin") % i
            self.old[name] = rng.randbytes(rng.randrange(8_000, 40_000))
        self.new = dict(self.old)
        self.new[CHANGED] = rng.randbytes(CHANGED_SIZE)
        self.new["moved/f050.bin"] = self.new.pop("sub/f050.bin")
        self.new["moved"] = None

    def install_release_1(self, record=True):
        write_tree(self.path("lib"), self.old)
        if record:
            self.write("lib.updater_rec", record_text("0" * 64, self.old))

    def build(self):
        """Release 2 built by the tool, with the folder index of its lib
        published beside the archive and named in the manifest."""
        release = write_tree(os.path.join(self.dir, "r2"),
                             {"lib/" + k: v for k, v in self.new.items()})
        tree = os.path.join(self.dir, "tree2")
        built = subprocess.run([TOOL, "build", "--version", "2", "--base-url", UPDATE_SERVER,
                                release, tree], capture_output=True, text=True, timeout=120,
                               stdin=subprocess.DEVNULL)
        self.assertEqual(built.returncode, 0, built.stderr)
        self.tree = tree
        with open(os.path.join(tree, "version.json")) as f:
            self.manifest = json.load(f)
        self.item = [i for i in self.manifest["files"] if i["name"] == "lib"][0]
        self.archive_path = urlsplit(self.item["download"]["amd64"]["url"]).path
        self.index_path = self.archive_path + ".index"
        with open(self.local(self.archive_path), "rb") as f:
            self.archive = f.read()
        made = run([WINE, os.path.join(TOOLS, "folderindex_tool.exe"),
                    winpath(self.local(self.archive_path)), winpath(self.local(self.index_path))],
                   env=wine_env({}), capture_output=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stdout)
        with open(self.local(self.index_path), "rb") as f:
            self.index = f.read()
        self.publish_index(self.index)

    def local(self, url_path):
        return os.path.join(self.tree, *url_path.split("/"))

    def publish_index(self, index, manifest_hash=None):
        """Serves `index` as the lib's folder index, the manifest naming it
        by `manifest_hash` (by default its own)."""
        with open(self.local(self.index_path), "wb") as f:
            f.write(index)
        self.item["index"] = {"size": len(self.archive), "url": UPDATE_SERVER + self.index_path,
                              "hash": manifest_hash or sha256(index)}
        with open(os.path.join(self.tree, "version.json"), "w") as f:
            json.dump(self.manifest, f)

    def index_lines(self):
        return self.index.decode().split("\n")

    def entry_line(self, name):
        """Where the entry of the file `name` (below lib) stands."""
        lines = self.index_lines()
        return [i for i, line in enumerate(lines)
                if line.startswith("entry ") and line.split(" ", 11)[11] == name][0]

    def lying_index(self, change):
        """The index with the changed file's entry line passed through
        `change` (its fields, split as the format lists them)."""
        lines = self.index_lines()
        at = self.entry_line(CHANGED)
        fields = lines[at].split(" ", 11)
        lines[at] = " ".join(change(fields, lines))
        return "\n".join(lines).encode()

    def update(self, ranges=True):
        """Serves release 2 and lets the launcher take it; returns the
        (status, Range, body bytes) of every request for the archive and
        the body bytes sent for the index."""
        server = Nginx(os.path.join(self.dir, "nginx"), self.tree, test_certs()["localhost.pem"],
                       PORT, ranges=ranges)
        self.addCleanup(server.close)
        launcher = self.start()
        launcher.wait_for_message(SUCCESS, timeout=60)
        launcher.stop()
        server.close()
        self.assertEqual(self.read("VERSION"), b"2")
        # The folder is release 2's, and so is its record.
        # By hash: a difference reads as the files that differ.
        self.assertEqual(self.tree_of("lib"), digests(self.new))
        self.assertEqual(self.read("lib.updater_rec").decode(),
                         record_text(self.item["download"]["amd64"]["hash"], self.new))
        self.assertFalse(os.path.exists(self.path("lib.updater_tmp")))
        self.assertFalse(os.path.exists(self.path("lib.updater_new")))
        ranges = server.access_entries()
        sent = server.access_bytes()
        self.assertEqual(len(ranges), len(sent))
        archive = [(status, asked, body) for (line, status, asked, _), (_, body) in
                   zip(ranges, sent) if line.startswith("GET %s " % self.archive_path)]
        index = sum(body for line, body in sent if line.startswith("GET %s " % self.index_path))
        return archive, index

    def tree_of(self, name):
        return self.tree_below(self.path(name))

    def tree_below(self, folder):
        """As digests() gives a tree."""
        found = {}
        for root, dirs, files in os.walk(folder):
            for name in dirs + files:
                path = os.path.join(root, name)
                rel = os.path.relpath(path, folder).replace(os.sep, "/")
                if os.path.isdir(path):
                    found[rel] = None
                else:
                    with open(path, "rb") as f:
                        found[rel] = sha256(f.read())
        return found

    def assert_whole_archive(self, archive):
        """The archive crossed once whole, after whatever ranges the
        launcher asked for before it gave the index up."""
        whole = [r for r in archive if r[1] == "-"]
        self.assertEqual(whole, [(200, "-", len(self.archive))], archive)

    def test_one_changed_file_crosses_alone(self):
        self.install_release_1()
        self.build()
        archive, index = self.update()
        # Only ranges, each answered as one, and about the changed file.
        self.assertTrue(archive, "the archive was never asked for")
        for status, asked, _ in archive:
            self.assertEqual(status, 206)
            self.assertRegex(asked, r"^bytes=\d+-\d+$")
        on_wire = sum(body for _, _, body in archive)
        bound = 1.25 * CHANGED_SIZE + 64 * 1024
        print("\nfolder of 200 files, one of %d bytes changed: archive %d bytes, %d on the wire "
              "for it in %d range(s), %d for the index (bound %d)"
              % (CHANGED_SIZE, len(self.archive), on_wire, len(archive), index, bound),
              file=sys.stderr)
        self.assertLessEqual(on_wire + index, bound)

    def test_a_server_without_ranges_sends_the_whole_archive(self):
        self.install_release_1()
        self.build()
        archive, _ = self.update(ranges=False)
        self.assert_whole_archive(archive)

    def test_an_index_that_is_not_the_manifests_sends_the_whole_archive(self):
        # Served with the changed file renamed, the manifest naming the
        # true index: taken, it would install the file under that name.
        self.install_release_1()
        self.build()
        tampered = self.index.replace(b" " + CHANGED.encode() + b"\n", b" renamed.bin\n")
        self.assertNotEqual(tampered, self.index)
        self.publish_index(tampered, manifest_hash=sha256(self.index))
        archive, index = self.update()
        self.assertEqual(archive, [(200, "-", len(self.archive))])
        self.assertEqual(index, len(tampered))

    def check_lie(self, lie):
        """An index named by the manifest by its true hash, whose entry of
        the changed file passes through `lie`: what it says of that file is
        not what the archive holds there."""
        self.install_release_1()
        self.build()
        self.publish_index(self.lying_index(lie))
        archive, _ = self.update()
        self.assert_whole_archive(archive)

    def test_an_index_with_a_content_hash_no_file_has(self):
        self.check_lie(lambda fields, _: fields[:10] + ["0" * 64] + fields[11:])

    def test_an_index_with_the_size_and_hash_of_the_installed_file(self):
        # The launcher holds a file of that size and hash: only the CRC-32
        # of the copy tells it from the archive's content.
        old = self.old[CHANGED]
        self.check_lie(lambda fields, _: fields[:5] + [str(len(old))] + fields[6:10]
                       + [sha256(old)] + fields[11:])

    def test_an_index_with_the_range_of_another_entry(self):
        def other_entry(fields, lines):
            # The range and the fields of another file's entry.
            other = lines[self.entry_line("f102.bin")].split(" ", 11)
            return ["entry"] + other[1:10] + fields[10:]
        self.check_lie(other_entry)

    def test_without_a_record_the_whole_archive(self):
        self.install_release_1(record=False)
        self.build()
        archive, index = self.update()
        self.assertEqual(archive, [(200, "-", len(self.archive))])
        self.assertEqual(index, 0)

    def test_a_file_changed_since_its_record_is_not_copied(self):
        self.install_release_1()
        changed = bytearray(self.old["f021.bin"])
        changed[100] ^= 1
        self.write("lib/f021.bin", bytes(changed))
        self.build()
        archive, _ = self.update()
        self.assert_whole_archive(archive)


if __name__ == "__main__":
    unittest.main()
