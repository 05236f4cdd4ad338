"""A local update server for end-to-end scenarios: the manifest at
/version.json and item bodies under /files/, served over HTTPS on the port
the test programs were built to ask, with the test CA trusted in the prefix."""
import hashlib
import io
import json
import os
import random
import zipfile
from urllib.parse import urlsplit

from harness import Scenario, test_certs, wait_for
from servers import HttpsServer

UPDATE_SERVER = os.environ["PELMORADIN_UPDATE_SERVER"]


def class_bytes(seed, size):
    """A compiled class's stand-in: bytecode-like bytes that deflate to
    about 60 % of their size."""
    rng = random.Random(seed)
    ops = [rng.randbytes(rng.randint(2, 6)) for _ in range(64)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(ops) if rng.random() < 0.55 else rng.randbytes(3)
    return bytes(out[:size])


def reproducible_jar(path, classes, changed=False):
    """A jar of `classes` classes as a reproducible build makes it: fixed
    timestamps and order, deflated entries; its bytes. `changed`: the middle
    class is another class, 6,000 bytes shorter, so every entry after it
    moves."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as jar:
        for i in range(classes):
            info = zipfile.ZipInfo("com/quenvalira/services/C%03d.class" % i, (1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            middle = changed and i == classes // 2
            jar.writestr(info, class_bytes(10_000 + i, 22_000) if middle else class_bytes(i, 28_000))
    with open(path, "rb") as f:
        return f.read()


def zip_bytes(files):
    """A zip archive of {name: bytes}; a name ending in / is a folder. The
    same files give the same bytes, whenever they are zipped (every entry
    dated 2020-01-01), so one archive may be built twice in a test."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            # The attributes writestr gives a name: a folder, or a file 0600.
            info.external_attr = (0o40775 << 16 | 0x10) if name.endswith("/") else 0o600 << 16
            z.writestr(info, data if data is not None else b"")
    return buffer.getvalue()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def folder_record(archive, tree, folder):
    """The record the launcher keeps beside `folder` once it has installed
    it from the zip `archive`: `tree` is the home directory's expected
    tree ({path: bytes, or None for a folder}), of which the entries under
    `folder` count. Written out here from the format's rules, not read back
    from the launcher."""
    lines = ["pelmoradin-folder-record 1", "archive " + sha256(archive)]
    below = {name[len(folder) + 1:]: data for name, data in tree.items()
             if name.startswith(folder + "/")}
    for name in sorted(below, key=lambda n: n.encode()):
        data = below[name]
        lines.append("dir " + name if data is None
                     else "file %d %s %s" % (len(data), sha256(data), name))
    return ("\n".join(lines) + "\nend\n").encode()


def manifest_item(server, action, name, content=b"", folder=False, hash=None, path=None,
                  size=None):
    """A manifest item whose body `server` holds at /files/<name> (or
    `path`); the hash is the content's unless one is given; with `size`,
    the item's "index" gives that size."""
    path = path or "/files/" + name.strip("/").replace("\\", "_")
    server.files[path.split("?")[0]] = content
    entry = {"url": UPDATE_SERVER + path, "hash": hash or sha256(content)}
    item = {"action": action, "name": name, "download": {"amd64": entry}}
    if folder:
        item["folder"] = True
    if size is not None:
        item["index"] = {"size": size}
    return item


def publish(server, version, items=()):
    """Makes `server` publish a manifest."""
    server.files["/version.json"] = json.dumps({"version": version, "files": list(items)}).encode()


class UpdateScenario(Scenario):
    """A Scenario with the update server running for its whole length."""

    trusts_test_ca = True

    def setUp(self):
        super().setUp()
        self.server = HttpsServer(test_certs()["localhost.pem"], urlsplit(UPDATE_SERVER).port)
        self.addCleanup(self.server.close)

    def url(self, path):
        return UPDATE_SERVER + path

    def item(self, action, name, content=b"", folder=False, hash=None, path=None, size=None):
        return manifest_item(self.server, action, name, content, folder, hash, path, size)

    def publish(self, version, items=()):
        publish(self.server, version, items)

    def wait_for_report(self, timeout=90):
        """The failure report once it is written whole: the launcher creates
        the file before it writes it, and a report ends in its bracket. The
        bound covers a launcher's start and first check on a machine whose
        cores are busy with other work (it took over 30 s there)."""
        def whole():
            path = self.path("FAILURES_UPDATER.json")
            return os.path.exists(path) and self.read("FAILURES_UPDATER.json").endswith(b"]")
        if not wait_for(whole, timeout):
            raise AssertionError("no whole FAILURES_UPDATER.json within %d s" % timeout)
        return self.read("FAILURES_UPDATER.json").decode()

    def item_requests(self):
        return [r for r in self.server.requests if r.startswith("/files/")]

    def manifest_requests(self):
        return [r for r in self.server.requests if r.startswith("/version.json")]
