"""The failure report's time text under Windows zones that Wine takes from
TZ, including a zone outside the table and a translated Windows whose zone
names lead back to the English key through the registry."""
import datetime
import os
import re
import shutil
import subprocess
import unittest
import zoneinfo

from harness import PREFIX, TOOLS, WINE, WINE_RUN, WORK, run, start_wine_server, wine_env

TEXT = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(\.\d{0,8}[1-9])? ([+-]\d{4}) (\S+) "
                  r"m=\+(\d+)\.\d{9}$")
ZONES_KEY = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones"


def time_text(tz, prefix=PREFIX):
    """The tool's lines: text, standard name, daylight name, daylight, offset."""
    env = wine_env({"TZ": tz, "WINEPREFIX": prefix})
    proc = run([WINE, os.path.join(TOOLS, "timetext_tool.exe")], env=env, capture_output=True,
               timeout=120, check=True)
    return proc.stdout.decode("utf-8").split("\n")


def check_text(test, lines, tz, abbreviations):
    """The text against the time in `tz` now; returns whether daylight
    time was in effect."""
    match = TEXT.match(lines[0])
    test.assertIsNotNone(match, lines)
    now = datetime.datetime.now(zoneinfo.ZoneInfo(tz))
    daylight = bool(now.dst())
    minutes = int(now.utcoffset().total_seconds()) // 60
    sign = "-" if minutes < 0 else "+"
    offset = "%s%02d%02d" % (sign, abs(minutes) // 60, abs(minutes) % 60)
    test.assertEqual(match.group(3), offset, lines)
    test.assertEqual(match.group(4), abbreviations[daylight] or offset, lines)
    test.assertEqual(lines[3], "1" if daylight else "0")
    written = datetime.datetime.fromisoformat(match.group(1)).replace(tzinfo=now.tzinfo)
    test.assertLess(abs((written - now).total_seconds()), 60, lines)
    test.assertLess(int(match.group(5)), 10, lines)  # seconds since the tool started
    return daylight


class TimeText(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        start_wine_server()

    def test_zones_in_the_table(self):
        daylight_seen = False
        cases = [
            ("America/Chicago", "Central Standard Time", ("CST", "CDT")),
            ("Australia/Sydney", "AUS Eastern Standard Time", ("AEST", "AEDT")),
            ("UTC", "Greenwich Standard Time", ("GMT", "GMT")),
            ("Asia/Kathmandu", "Nepal Standard Time", ("+0545", "+0545")),
        ]
        for tz, windows_name, abbreviations in cases:
            with self.subTest(tz=tz):
                lines = time_text(tz)
                self.assertEqual(lines[1], windows_name)
                daylight_seen |= check_text(self, lines, tz, abbreviations)
        # Chicago's and Sydney's daylight periods overlap, so whatever the
        # date, one of them shows its daylight abbreviation.
        self.assertTrue(daylight_seen)

    def test_zone_outside_the_table_without_names_writes_the_offset(self):
        # A rule no Windows zone matches: Wine gives the zone no names, so
        # neither the table, the registry nor capital letters help.
        lines = time_text("XYZ+3:33")
        self.assertEqual(lines[1:3], ["", ""])
        match = TEXT.match(lines[0])
        self.assertIsNotNone(match, lines)
        self.assertEqual(match.group(3), "-0333")
        self.assertEqual(match.group(4), "-0333")


class TranslatedWindows(unittest.TestCase):
    """A prefix of its own whose Central zone has Portuguese names and no MUI
    values, as on a translated Windows."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = os.path.join(WORK, "prefix-translated")
        shutil.rmtree(cls.prefix, ignore_errors=True)
        subprocess.run([WINE_RUN, cls.prefix, "cmd", "/c", "exit", "0"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=300)
        key = ZONES_KEY + "\\Central Standard Time"
        env = wine_env({"WINEPREFIX": cls.prefix})
        for args in (["delete", key, "/v", "MUI_Std", "/f"],
                     ["delete", key, "/v", "MUI_Dlt", "/f"],
                     ["add", key, "/v", "Std", "/d", "Hora padrão central", "/f"],
                     ["add", key, "/v", "Dlt", "/d", "Hora de verão central", "/f"]):
            subprocess.run([WINE, "reg", *args], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                           timeout=120)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=wine_env({"WINEPREFIX": cls.prefix}),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_translated_names_lead_to_the_english_key(self):
        lines = time_text("America/Chicago", self.prefix)
        self.assertEqual(lines[1:3], ["Hora padrão central", "Hora de verão central"])
        check_text(self, lines, "America/Chicago", ("CST", "CDT"))


if __name__ == "__main__":
    unittest.main()
