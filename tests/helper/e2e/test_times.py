"""Local times under the rule in force on each date. A run made in winter
under a time zone with daylight saving (Europe/Berlin: Wine takes its time
zone from the TZ of the process that starts it) packs a product file written
in July: the archive entry's DOS time and the manifest line show the July
hour (UTC+2), not the winter offset (UTC+1) that FileTimeToLocalFileTime
would apply to every date; the entry's NTFS extra field holds the exact UTC
times, which Python's zipfile and 7-Zip read. A DLL of the signing fixture
time-stamped on a July day (by an authority whose clock says July) shows that
day's local hour in Signatures.txt."""
import calendar
import datetime
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import unittest
import zipfile

os.environ["TZ"] = "Europe/Berlin"  # before the harness copies the environment
time.tzset()

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "harness"))
import pelmo  # noqa: E402
import vendor  # noqa: E402
from vendor import MLV  # noqa: E402

# The product file's date lies in the other season than the run's: July for
# a run in winter (12:00 in Berlin, summer time), January for a run in summer
# (11:00, standard time), so the rule of the day of the run would show the
# wrong hour either way.
if time.localtime().tm_isdst == 0:
    JULY_UTC, FILE_LOCAL = calendar.timegm((2026, 7, 15, 10, 0, 0)), (2026, 7, 15, 12, 0, 0)
else:
    JULY_UTC, FILE_LOCAL = calendar.timegm((2026, 1, 15, 10, 0, 0)), (2026, 1, 15, 11, 0, 0)
JULY_NAME = "July written.log"
JULY_SIGNED = "July signed.dll"
FIXTURE = pathlib.Path(os.environ.get("PELMO_SIGNING_FIXTURE", "/nonexistent"))


def ntfs_times(extra):
    """The NTFS field's (mtime, atime, ctime) in 100 ns since 1601, or None."""
    at = 0
    while at + 4 <= len(extra):
        tag, size = int.from_bytes(extra[at:at + 2], "little"), int.from_bytes(extra[at + 2:at + 4], "little")
        if tag == 0x000A and size >= 32 and extra[at + 8:at + 12] == b"\x01\x00\x18\x00":
            body = extra[at + 12:at + 36]
            return tuple(int.from_bytes(body[i:i + 8], "little") for i in (0, 8, 16))
        at += 4 + size
    return None


class JulyFileInWinter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        vendor.install()
        pelmo.put_file(MLV + JULY_NAME, b"written in July\r\n", mtime=JULY_UTC)
        pelmo.put_file(MLV + JULY_SIGNED, (FIXTURE / "files" / "july.dll").read_bytes(), mtime=JULY_UTC)
        for name, built in (("PelmoTestHost.exe", pelmo.BUILD / "tests" / "PelmoTestHost.exe"),
                            ("PelmoHelper.dll", pelmo.BUILD / "PelmoHelper.dll")):
            shutil.copyfile(built, pelmo.to_unix(MLV + name))
        cls.run_ = pelmo.run_gathering([], host=pelmo.to_unix(MLV + "PelmoTestHost.exe"),
                                       dll=pelmo.to_unix(MLV + "PelmoHelper.dll"))
        cls.archive = cls.run_.archive_unix

    @classmethod
    def tearDownClass(cls):
        vendor.remove()
        if cls.archive.exists():
            cls.archive.unlink()

    def test_archive_entry_shows_the_july_hour_and_the_exact_utc_times(self):
        pelmo.check_archive(self.archive, self)
        with zipfile.ZipFile(self.archive) as z:
            entries = [i for i in z.infolist() if i.filename.endswith("/" + JULY_NAME)]
            self.assertTrue(entries, z.namelist())
            for info in entries:
                self.assertEqual(info.date_time, FILE_LOCAL, info.filename)
                times = ntfs_times(info.extra)
                self.assertIsNotNone(times, info.filename)
                self.assertEqual(times[0], (JULY_UTC + 11644473600) * 10**7, info.filename)
        # 7-Zip shows the exact time from the NTFS field (in UTC with -slt
        # under TZ=UTC).
        out = subprocess.run(["7z", "l", "-slt", str(self.archive)], capture_output=True, text=True,
                             env=dict(os.environ, TZ="UTC")).stdout
        blocks = [b for b in out.split("\n\n") if re.search(r"^Path = .*/" + re.escape(JULY_NAME) + "$", b, re.M)]
        self.assertTrue(blocks, out)
        for block in blocks:
            modified = re.search(r"^Modified = (.*)$", block, re.M).group(1)
            self.assertTrue(modified.startswith(time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(JULY_UTC))), block)

    def test_manifest_line_shows_the_july_hour(self):
        with zipfile.ZipFile(self.archive) as z:
            report = pelmo.read_utf16_lines_from(z.read("Pelmo_Debug_Info.txt"), "Pelmo_Debug_Info.txt")
        line = [l for l in report if l.startswith(JULY_NAME + "   Ver:")]
        self.assertEqual(len(line), 1, report)
        when = line[0].split("   DT:")[1]
        self.assertIn("2026", when)
        # The user's long time, 24-hour or 12-hour: the same digits either way.
        self.assertRegex(when, r"(^|\D)%d:00:00(\D|$)" % FILE_LOCAL[3], line[0])


    def test_signature_line_shows_the_july_hour_of_its_time_stamp(self):
        stamps = dict(line.split("\t") for line in (FIXTURE / "stamps.txt").read_text().splitlines())
        utc = datetime.datetime.strptime(stamps["july.dll"], "%Y-%m-%d %H:%M:%S").replace(tzinfo=datetime.timezone.utc)
        self.assertEqual(utc.month, 7)
        local = utc + datetime.timedelta(hours=2)  # Berlin's summer time
        with zipfile.ZipFile(self.archive) as z:
            lines = pelmo.read_utf16_lines_from(z.read("Signatures.txt"), "Signatures.txt")
        rows = [l.split("\t") for l in lines if l.split("\t")[0].lower() == (MLV + JULY_SIGNED).lower()]
        self.assertTrue(rows, lines)
        for row in rows:
            self.assertEqual(row[6], local.strftime("%Y-%m-%d %H:%M:%S"), row)


if __name__ == "__main__":
    unittest.main(verbosity=2)
