"""What Windows reads from pelmoradin.exe's resources: the version block
(through the version API, as Explorer's properties do), the build record
and the application manifest, read back by resinfo_tool.exe under Wine; and
that every launcher leaves the build stripped, its debug information in the
file beside it that it names."""
import os
import struct
import unittest
import xml.etree.ElementTree as ET
import zlib

from harness import TOOLS, WINE, run, start_wine_server, wine_env, winpath
from test_signed import key_id

VERSION = os.environ["PELMORADIN_VERSION"]
PROGRAMS = [os.environ["PELMORADIN_RELEASE_EXE"], os.environ["PELMORADIN_EXE"],
            os.environ["PELMORADIN_PACED_EXE"], os.environ["PELMORADIN_SIGNED_EXE"]]
# Every launcher the build makes, the demo's too: each is stripped alike.
LAUNCHERS = PROGRAMS + [os.environ["PELMORADIN_DEMO_EXE"]]
ASM1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}


def pe_sections(path):
    """A PE image's COFF symbol count and its sections by name, each its
    bytes in the file (none for a section without contents). Names longer
    than eight bytes are written "/<offset>" into the COFF string table,
    which follows the symbol table."""
    with open(path, "rb") as f:
        data = f.read()
    pe, = struct.unpack_from("<I", data, 0x3c)                      # e_lfanew
    if data[pe:pe + 4] != b"PE\0\0":
        raise AssertionError("%s: no PE signature" % path)
    count, = struct.unpack_from("<H", data, pe + 4 + 2)             # NumberOfSections
    symbols_at, = struct.unpack_from("<I", data, pe + 4 + 8)        # PointerToSymbolTable
    symbols, = struct.unpack_from("<I", data, pe + 4 + 12)          # NumberOfSymbols
    optional, = struct.unpack_from("<H", data, pe + 4 + 16)         # SizeOfOptionalHeader
    table = pe + 4 + 20 + optional
    sections = {}
    for i in range(count):
        # Name, VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData
        name, size, _, raw_size, raw_at = struct.unpack_from("<8sIIII", data, table + 40 * i)
        name = name.rstrip(b"\0")
        if name.startswith(b"/"):
            at = symbols_at + 18 * symbols + int(name[1:])
            name = data[at:data.index(b"\0", at)]
        size = min(size, raw_size) if size else raw_size
        sections[name.decode("ascii")] = data[raw_at:raw_at + size] if raw_at else b""
    return symbols, sections


def read_resources(program):
    out = run([WINE, os.path.join(TOOLS, "resinfo_tool.exe"), winpath(program)],
              env=wine_env({}), capture_output=True, check=True,
              timeout=120).stdout.decode("utf-8")
    head, rest = out.split("record\n", 1)
    record, manifest = rest.split("manifest\n", 1)
    fixed = None
    strings = {}
    for line in head.splitlines():
        kind, rest = line.split(" ", 1)
        if kind == "fixed":
            fixed = rest.split(" ")
        else:
            name, value = rest.split("=", 1)
            strings[name] = value
    return fixed, strings, ET.fromstring(manifest), record


class Resources(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        start_wine_server()

    def test_version_block(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                fixed, strings, _, _ = read_resources(program)
                self.assertEqual(fixed, [VERSION, VERSION])
                self.assertEqual(strings, {
                    "CompanyName": "pelmoradin",
                    "FileDescription":
                        "pelmoradin: keeps the Java application running and up to date",
                    "FileVersion": VERSION, "InternalName": "pelmoradin",
                    "OriginalFilename": "pelmoradin.exe", "ProductName": "pelmoradin",
                    "ProductVersion": VERSION})

    def test_manifest(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                _, _, root, _ = read_resources(program)
                self.assertEqual(root.tag, ASM1 + "assembly")
                identity = root.find(ASM1 + "assemblyIdentity")
                self.assertEqual(identity.get("version"), VERSION)
                self.assertEqual(identity.get("processorArchitecture"), "amd64")
                level = root.find(".//%srequestedExecutionLevel" % ASM3)
                self.assertEqual((level.get("level"), level.get("uiAccess")),
                                 ("asInvoker", "false"))
                ids = [e.get("Id") for e in root.iter(COMPAT + "supportedOS")]
                self.assertEqual(sorted(ids), sorted(SUPPORTED_OS))
                self.assertEqual(root.find(".//%slongPathAware" % SETTINGS).text, "true")

    def test_build_record(self):
        # What each program was built for, as pelmoradin-release reads it
        # back (test_signed checks the tool's side against these programs).
        server = os.environ["PELMORADIN_UPDATE_SERVER"]
        record = "pelmoradin-build 1\nupdate-server %s\n" % server
        keys = "".join("release-key %s\n" % key_id(k) for k in ("first", "second"))
        expected = [None, record, record, record + keys]
        for program, text in zip(PROGRAMS, expected):
            with self.subTest(program=program):
                found = read_resources(program)[3]
                if text is None:
                    # The release program: its own server, no keys by default.
                    self.assertRegex(found, r"^pelmoradin-build 1\nupdate-server https://[^\n]+\n"
                                            r"(release-key [0-9a-f]{64}\n)*$")
                else:
                    self.assertEqual(found, text)

    def test_stripped_with_its_debug_file_beside_it(self):
        # What ships holds no DWARF and no symbols; .gnu_debuglink names the
        # file that does (its name, NULs up to a multiple of four bytes,
        # then the CRC-32 of the file), which a debugger checks before use.
        for program in LAUNCHERS:
            with self.subTest(program=program):
                symbols, sections = pe_sections(program)
                self.assertEqual([n for n in sections if n.startswith(".debug")], [])
                self.assertEqual(symbols, 0)
                link = sections[".gnu_debuglink"]
                name = link[:link.index(b"\0")].decode("utf-8")
                crc, = struct.unpack_from("<I", link, (len(name) + 4) // 4 * 4)
                self.assertEqual(name, "pelmoradin.exe.debug")
                debug_file = os.path.join(os.path.dirname(program), name)
                with open(debug_file, "rb") as f:
                    self.assertEqual(zlib.crc32(f.read()), crc)
                # It holds the symbols and our own code's line tables.
                debug_symbols, debug_sections = pe_sections(debug_file)
                self.assertGreater(debug_symbols, 0)
                self.assertIn(b"src/program/main/main.cpp", debug_sections[".debug_line_str"])


if __name__ == "__main__":
    unittest.main()
