"""A changed file item built from the blocks of the installed one: a
reproducible jar in which one class changed, published by pelmoradin-release
with a block index beside it (written by blockindex_tool.exe, the core's
own encoder), served by Debian's nginx, and updated by the real launcher
under Wine. Only the blocks the installed jar lacks cross the wire; every
doubt (a server without ranges, an index that was tampered with, whose
hash is not the manifest's, that is malformed or lies) ends in the whole
download, and the installed jar is always the release's."""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import unittest
from urllib.parse import urlsplit

from harness import (TOOLS, WINE, Scenario, kill_processes_under, run, test_certs, wine_env,
                     winpath)
from messages import RETRY, SUCCESS
from nginx import Nginx
from updates import UPDATE_SERVER, reproducible_jar

TOOL = os.environ["PELMORADIN_RELEASE_TOOL"]
PORT = urlsplit(UPDATE_SERVER).port
JAR = "quenvalira.services.jar"
HEADER = 36      # "pelmoradin-blocks 1\n", u64 size, u32 block size, u32 count
ENTRY = 20       # u32 weak, 16 bytes of strong hash


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# Ways the index a desktop is served may be spoiled: (name, what the
# manifest's hash is taken of, given the true index, and the index served).
# Each must end in the whole download, never in other bytes installed.
def tampered(index):
    spoiled = bytearray(index)
    spoiled[HEADER + 5] ^= 0xFF  # a strong hash, changed after the manifest was made
    return index, bytes(spoiled)


def another_hash(index):
    return index + b"\0", index


def lies(index):
    # Block 1 claims the checksums of block 0, which the installed jar has
    # too (its first bytes did not change): the copy is the wrong bytes,
    # and only the whole file's hash can tell. The manifest vouches for
    # this index.
    spoiled = index[:HEADER + ENTRY] + index[HEADER:HEADER + ENTRY] + index[HEADER + 2 * ENTRY:]
    return spoiled, spoiled


def malformed(index):
    spoiled = index + b"\0"  # a byte after the last block
    return spoiled, spoiled


def another_size(index):
    size, = struct.unpack_from("<Q", index, 20)
    spoiled = bytearray(index)
    struct.pack_into("<Q", spoiled, 20, size - 1)  # the same blocks, the last one a byte shorter
    return bytes(spoiled), bytes(spoiled)


def past_the_bound(index):
    spoiled = index + b"\0" * (8 * 1024 * 1024)
    return spoiled, spoiled


class Blocks(Scenario):

    trusts_test_ca = True
    jars = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        work = os.path.join(os.environ["PELMORADIN_WORK"], cls.__name__)
        os.makedirs(work, exist_ok=True)
        cls.jars = (reproducible_jar(os.path.join(work, "1.jar"), 240),
                    reproducible_jar(os.path.join(work, "2.jar"), 240, changed=True))

    def setUp(self):
        super().setUp()
        self.env["FAKEJAVA_MODE"] = "run"
        self.old, self.new = self.jars

    def fresh_home(self, old=True):
        """The home directory as a desktop on release 1 has it, the old jar
        installed (`old`), and nothing of an earlier case running."""
        kill_processes_under(self.java_home)
        shutil.rmtree(self.home)
        os.makedirs(self.home)
        self.write("VERSION", "1")
        if old:
            self.write(JAR, self.old)

    def publish(self, spoil=None, work="case", name=JAR):
        """Release 2 with the new jar, built by the tool under `work`; its
        block index (as `spoil` leaves it) served beside the item and named
        by the manifest. The tree, and the URL paths of the item and the
        index."""
        release = os.path.join(self.dir, work, "r2")
        os.makedirs(os.path.dirname(os.path.join(release, *name.split("/"))), exist_ok=True)
        with open(os.path.join(release, *name.split("/")), "wb") as f:
            f.write(self.new)
        tree = os.path.join(self.dir, work, "tree2")
        build = subprocess.run([TOOL, "build", "--version", "2", "--base-url", UPDATE_SERVER,
                                release, tree], capture_output=True, text=True, timeout=120,
                               stdin=subprocess.DEVNULL)
        self.assertEqual(build.returncode, 0, build.stderr)
        manifest_path = os.path.join(tree, "version.json")
        with open(manifest_path) as f:
            manifest = json.load(f)
        [item] = [i for i in manifest["files"] if i["name"] == name]
        item_url = item["download"]["amd64"]["url"]
        item_file = os.path.join(tree, urlsplit(item_url).path[1:])
        index_file = item_file + ".index"
        made = run([WINE, os.path.join(TOOLS, "blockindex_tool.exe"), winpath(item_file),
                    winpath(index_file)], env=wine_env({}), capture_output=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(index_file, "rb") as f:
            index = f.read()
        vouched, served = spoil(index) if spoil else (index, index)
        with open(index_file, "wb") as f:
            f.write(served)
        item["index"] = {"size": len(self.new), "url": item_url + ".index", "hash": sha256(vouched)}
        with open(manifest_path, "w") as f:
            json.dump(manifest, f)
        return tree, urlsplit(item_url).path, urlsplit(item_url).path + ".index"

    def update(self, tree, ranges=True, work="case", name=JAR):
        """The launcher updates from nginx serving `tree`: the installed
        jar afterwards, the launcher's log and nginx's (request, status,
        Range, body bytes sent) of every request."""
        server = Nginx(os.path.join(self.dir, work, "nginx"), tree, test_certs()["localhost.pem"], PORT,
                       ranges=ranges)
        self.addCleanup(server.close)
        launcher = self.start()
        launcher.wait_for_message(SUCCESS, timeout=180)
        messages = launcher.stop().log_messages()
        self.assertEqual(self.read("VERSION"), b"2")
        self.assertFalse(os.path.exists(self.path(name + ".updater_tmp")))
        server.close()
        requests = [(line.split()[1], status, asked, sent) for (line, status, asked, _), (_, sent)
                    in zip(server.access_entries(), server.access_bytes())]
        return self.read(name), messages, requests

    def test_one_changed_class_costs_a_small_fraction_of_the_jar(self):
        self.fresh_home()
        tree, item, index = self.publish()
        installed, messages, requests = self.update(tree)
        self.assertEqual(installed, self.new)
        self.assertNotIn(RETRY, messages)
        # The index once, then only ranges of the item, every one a 206.
        self.assertEqual([r[:2] for r in requests if r[0] == index], [(index, 200)])
        ranges = [r for r in requests if r[0] == item]
        self.assertTrue(ranges)
        for _, status, asked, _ in ranges:
            self.assertEqual(status, 206)
            self.assertRegex(asked, r"^bytes=\d+-\d+$")
        on_the_wire = sum(r[3] for r in requests if r[0] in (item, index))
        self.assertLess(on_the_wire, len(self.new) * 0.05,
                        "%d bytes for a jar of %d" % (on_the_wire, len(self.new)))

    def test_a_server_without_ranges_gets_the_whole_jar(self):
        self.fresh_home()
        tree, item, index = self.publish()
        installed, messages, requests = self.update(tree, ranges=False)
        self.assertEqual(installed, self.new)
        jar = [r[1:3] for r in requests if r[0] == item]
        # The first range was answered whole (200) and refused; then the
        # whole download, without a range.
        self.assertEqual(jar[0][0], 200)
        self.assertNotEqual(jar[0][1], "-")
        self.assertEqual(jar[1:], [(200, "-")])

    def test_an_index_that_cannot_be_trusted_ends_in_the_whole_download(self):
        cases = [("tampered with on the server", tampered, False),
                 ("of another hash than the manifest's", another_hash, False),
                 ("malformed", malformed, False),
                 ("of another size than the item", another_size, False),
                 ("past the bound", past_the_bound, False),
                 # Taken, so ranges go out; the whole file's hash refuses it.
                 ("that lies about a block", lies, True)]
        for n, (name, spoil, ranges_asked) in enumerate(cases):
            with self.subTest(name):
                self.fresh_home()
                tree, item, index = self.publish(spoil, work="case%d" % n)
                installed, messages, requests = self.update(tree, work="case%d" % n)
                self.assertEqual(installed, self.new)
                # No retry line: the whole download's first transfer is right.
                self.assertNotIn(RETRY, messages)
                jar = [r[1:3] for r in requests if r[0] == item]
                self.assertEqual(jar[-1], (200, "-"), requests)
                self.assertEqual([r for r in jar[:-1] if r[0] != 206], [], requests)
                self.assertEqual(bool(jar[:-1]), ranges_asked, requests)

    def test_without_an_installed_file_the_index_is_not_fetched(self):
        self.fresh_home(old=False)
        tree, item, index = self.publish()
        installed, _, requests = self.update(tree)
        self.assertEqual(installed, self.new)
        self.assertEqual([r[0] for r in requests if r[0] == index], [])
        self.assertEqual([r[1:3] for r in requests if r[0] == item], [(200, "-")])

    def test_a_jar_reached_through_a_link_is_no_source(self):
        # The installed jar lies outside the home directory, in a folder
        # that a junction below it leads to: nothing is built from it (the
        # index is not even asked for), the whole jar is fetched.
        self.fresh_home(old=False)
        outside = os.path.join(self.dir, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, JAR), "wb") as f:
            f.write(self.old)
        made = run([WINE, "cmd", "/c", "mklink", "/J", winpath(self.path("app")), winpath(outside)],
                   env=wine_env({}), capture_output=True, timeout=60)
        if not os.path.lexists(self.path("app")):
            self.skipTest("this Wine makes no junction: mklink /J made nothing (%r)"
                          % (made.stdout + made.stderr).strip())
        name = "app/" + JAR
        tree, item, index = self.publish(name=name)
        installed, _, requests = self.update(tree, name=name)
        self.assertEqual(installed, self.new)
        self.assertNotIn(index, [r[0] for r in requests])
        self.assertEqual([r[1:3] for r in requests if r[0] == item], [(200, "-")])


if __name__ == "__main__":
    unittest.main()
