"""Hostile archives: each is refused or ingested in part with its reason in
the output and in ingest_errors; the database and earlier archives stay intact
and nothing is written by the names inside an archive."""
import json
import os
import pathlib
import tempfile
import unittest

from archives import PG, Report, desk, hostile_cases, new_db


class Hostile(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="desk-hostile-"))
        self.db = new_db(self.tmp, "desk")
        self.good = Report().write(self.tmp / "good.zip")
        proc = desk("ingest", "--db", self.db, self.good)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

    def sql(self, query):
        proc = desk("sql", "--db", self.db, "--json", query, check=True)
        return json.loads(proc.stdout)

    def test_each_hostile_archive_is_refused_or_taken_in_part_with_its_reason(self):
        work = self.tmp / "work"
        work.mkdir()
        for path, outcome, reason in hostile_cases(self.tmp / "work"):
            with self.subTest(path.name):
                before = sorted(os.listdir(work))
                proc = desk("ingest", "--db", self.db, path)
                self.assertEqual(sorted(os.listdir(work)), before, "a file was written")
                if outcome == "warnings":
                    self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                    self.assertIn("1 ingested, 0 already known, 0 refused", proc.stdout)
                    rows = self.sql("SELECT w.count FROM parse_warnings w JOIN archives a ON a.id = w.archive_id "
                                    "WHERE a.file = '%s'" % path)
                    self.assertEqual(len(rows), 1)
                    self.assertGreater(rows[0]["count"], 0)
                    continue
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                line = [l for l in proc.stdout.splitlines() if l.startswith(str(path) + ":")]
                self.assertEqual(len(line), 1, proc.stdout)
                self.assertIn(reason, line[0])
                errors = self.sql("SELECT member, error FROM ingest_errors WHERE file = '%s'" % path)
                self.assertTrue(any(reason in e["error"] for e in errors), errors)
                stored = self.sql("SELECT complete FROM archives WHERE file = '%s'" % path)
                if outcome == "refused":
                    self.assertIn("0 ingested, 0 already known, 1 refused", proc.stdout)
                    self.assertEqual(stored, [])
                    self.assertEqual([e["member"] for e in errors], [None])
                else:
                    self.assertIn("ingested in part", line[0])
                    self.assertEqual(stored, [{"complete": 0}])
        # The archive ingested before is whole, and the database is sound.
        if not PG:
            self.assertEqual(self.sql("PRAGMA integrity_check"), [{"integrity_check": "ok"}])
        good = self.sql("SELECT a.machine, COUNT(m.name) AS members FROM archives a JOIN members m "
                        "ON m.archive_id = a.id WHERE a.file = '%s' GROUP BY a.id" % self.good)
        self.assertEqual(good, [{"machine": "VM", "members": len(Report().names())}])

    def test_a_member_name_with_a_nul_is_not_taken_for_the_report(self):
        path = [p for p, _, _ in hostile_cases(self.tmp) if p.name == "nul-name.zip"][0]
        desk("ingest", "--db", self.db, path)
        rows = self.sql("SELECT m.problem FROM members m JOIN archives a ON a.id = m.archive_id "
                        "WHERE a.file = '%s' AND m.name LIKE 'Pelmo_Debug_Info.txt%%'" % path)
        self.assertEqual(rows, [{"problem": "a member name with a NUL"}])
        self.assertEqual(self.sql("SELECT machine FROM archives WHERE file = '%s'" % path), [{"machine": None}])

    def test_extra_fields_of_other_writers_and_masked_secrets_are_read(self):
        import struct
        import zipfile
        import zlib
        r = Report()
        r.replace("RunInfo.txt", "User: root", "User: [redacted]")
        path = self.tmp / "extras.zip"
        unicode_name = "AppPath/\u65e5\u5fd7-extra.log"
        oem_name = b"AppPath/??-extra.log"
        ntfs = struct.pack("<HHIHHQQQ", 0x000A, 32, 0, 1, 24, 133000000000000000, 133000000000000000,
                           133000000000000000)
        upath = unicode_name.encode()
        unicode_field = struct.pack("<HHBI", 0x7075, 5 + len(upath), 1, zlib.crc32(oem_name)) + upath
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for info, data in r.members:
                fresh = zipfile.ZipInfo(info.filename, info.date_time)
                fresh.compress_type = zipfile.ZIP_DEFLATED
                fresh.extra = ntfs
                z.writestr(fresh, data)
            odd = zipfile.ZipInfo(oem_name.decode("ascii"), (2026, 12, 12, 10, 0, 0))
            odd.extra = ntfs + unicode_field
            z.writestr(odd, b"log line\r\n")
        proc = desk("ingest", "--db", self.db, path)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(self.sql("SELECT user_name, complete FROM archives WHERE file = '%s'" % path),
                         [{"user_name": "[redacted]", "complete": 1}])
        names = {row["name"] for row in self.sql("SELECT m.name FROM members m JOIN archives a ON a.id = m.archive_id "
                                                 "WHERE a.file = '%s'" % path)}
        self.assertIn(unicode_name, names)
        self.assertIn("Pelmo_Debug_Info.txt", names)


if __name__ == "__main__":
    unittest.main()
