"""Pelmo Desk on a report of a Japanese machine: the Helper runs in a prefix
whose wineserver session took the code page from LANG=ja_JP.UTF-8 (ANSI and
OEM 932), so task.txt is written in Shift-JIS and the main report's dates
put the year first. The desk reads task.txt in the code page the run record
states, and the whole report with no parse warning."""
import os
import pathlib
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "harness"))
import pelmo  # noqa: E402
import vendor  # noqa: E402
from test_desk import desk, gather, sql  # noqa: E402
from vendor import MLV  # noqa: E402


class DeskOnAJapaneseMachine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("LC_ALL", os.environ.get("LANG", "")).startswith("ja_JP"):
            raise AssertionError("run under LANG=ja_JP.UTF-8 (the e2e.desk_ja entry sets it)")
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="desk-ja-"))
        cls.db = cls.tmp / "desk.db"
        vendor.install()
        cls.addClassCleanup(vendor.remove)
        for name, built in (("PelmoTestHost.exe", pelmo.BUILD / "tests" / "PelmoTestHost.exe"),
                            ("PelmoHelper.dll", pelmo.BUILD / "PelmoHelper.dll")):
            shutil.copyfile(built, pelmo.to_unix(MLV + name))
        cls.archive = gather(cls.tmp / "ja.zip")
        proc = desk("ingest", "--db", cls.db, cls.archive)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        cls.id = sql(cls.db, "SELECT id FROM archives")[0]["id"]

    def test_the_report_reads_with_no_parse_warning(self):
        facts = {f["name"]: f["value"] for f in sql(self.db, "SELECT name, value FROM facts "
                                                             "WHERE source = 'RunInfo.txt [Machine]'")}
        self.assertTrue(facts["Code pages"].startswith("ANSI 932,"), facts)
        self.assertEqual(sql(self.db, "SELECT member, count, example FROM parse_warnings"), [])
        a = sql(self.db, "SELECT report_date, complete FROM archives")[0]
        self.assertEqual(a["complete"], 1)
        self.assertRegex(a["report_date"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")

    def test_tasks_are_read_in_the_machines_code_page(self):
        names = [t["name"] for t in sql(self.db, "SELECT name FROM scheduled_tasks")]
        self.assertIn("\\PelmoUpdate", names)
        self.assertFalse(any("\ufffd" in n for n in names), names)
        # Each name as the machine's code page reads task.txt's bytes.
        with __import__("zipfile").ZipFile(self.archive) as z:
            raw = z.read("task.txt")
        expected = [l.split(":", 1)[1].strip() for l in raw.decode("cp932").split("\r\n") if l.startswith("TaskName:")]
        self.assertEqual(names, expected)


if __name__ == "__main__":
    unittest.main()
