"""Hostile archives: each is refused or ingested in part with its reason in
the output and in ingest_errors; the database and earlier archives stay intact
and nothing is written by the names inside an archive."""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest
import zipfile

from archives import DESK, HERE, PG, Report, desk, hostile_cases, new_db

# The most one archive's ingest may hold in memory, whatever the archive holds.
RSS_BUDGET_MIB = 192


def ingest_measured(db, path, *extra):
    """Runs one ingest and returns (exit code, output, peak resident MiB)."""
    env = dict(os.environ)
    env.pop("PELMO_DESK_DB", None)
    proc = subprocess.Popen([DESK, "ingest", "--db", str(db), *map(str, extra), str(path)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env)
    out = proc.stdout.read().decode()
    proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, out, usage.ru_maxrss / 1024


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

    def test_archives_that_inflate_to_much_cost_bounded_memory(self):
        # Made by another process, so that this one stays small: the peak a
        # child reports includes what it was forked from.
        work = self.tmp / "costly"
        work.mkdir()
        made = subprocess.run([sys.executable, "-c", "import json, sys; sys.path.insert(0, %r); "
                               "from archives import costly_cases; "
                               "print(json.dumps([(str(p), m) for p, m in costly_cases(%r)]))" % (str(HERE), str(work))],
                              capture_output=True, text=True, check=True)
        for path, partial in json.loads(made.stdout):
            with self.subTest(pathlib.Path(path).name):
                self.assertLess(os.path.getsize(path), 300 * 1024)
                code, out, rss = ingest_measured(self.db, path)
                self.assertEqual(code, 1, out)
                self.assertIn("ingested in part", out)
                self.assertLess(rss, RSS_BUDGET_MIB, "peak %.0f MiB" % rss)
                errors = self.sql("SELECT member, error FROM ingest_errors WHERE file = '%s'" % path)
                self.assertEqual(sorted(e["member"] for e in errors), sorted(partial), errors)
                self.assertTrue(all("taken in part" in e["error"] or "bound" in e["error"] for e in errors), errors)
                rows = self.sql("SELECT complete FROM archives WHERE file = '%s'" % path)
                self.assertEqual(rows, [{"complete": 0}])
        # The bounds keep the database small as well.
        if PG:
            size = self.sql("SELECT pg_database_size(current_database()) AS n")[0]["n"]
        else:
            size = os.path.getsize(self.db)
        self.assertLess(size, 160 << 20)

    def test_a_refused_archive_is_remembered_until_asked_again(self):
        path = self.tmp / "not-a-report.zip"
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("readme.txt", "hello")
        first = desk("ingest", "--db", self.db, path)
        self.assertEqual(first.returncode, 1, first.stdout + first.stderr)
        self.assertIn("0 ingested, 0 already known, 1 refused", first.stdout)
        for _ in range(2):
            again = desk("ingest", "--db", self.db, path)
            self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
            self.assertIn("%s: already refused: not a Pelmo report" % path, again.stdout)
            self.assertIn("0 ingested, 0 already known, 0 refused, 1 already refused", again.stdout)
        rows = self.sql("SELECT COUNT(*) AS n FROM ingest_errors WHERE file = '%s'" % path)
        self.assertEqual(rows, [{"n": 1}])
        retry = desk("ingest", "--db", self.db, "--retry-refused", path)
        self.assertEqual(retry.returncode, 1, retry.stdout + retry.stderr)
        self.assertIn("0 ingested, 0 already known, 1 refused", retry.stdout)

    def test_a_report_zipped_again_or_with_bytes_after_its_end_is_read(self):
        r = Report()
        folder = self.tmp / "rezipped.zip"
        with zipfile.ZipFile(folder, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(zipfile.ZipInfo("Pelmo_Debug_Info/"), b"")
            for info, data in r.members:
                z.writestr("Pelmo_Debug_Info/" + info.filename, data)
        trailing = self.tmp / "trailing.zip"
        trailing.write_bytes(Report().write(self.tmp / "plain.zip").read_bytes() + b"\0" * 100)
        for path in (folder, trailing):
            with self.subTest(path.name):
                proc = desk("ingest", "--db", self.db, path)
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                self.assertIn("1 ingested", proc.stdout)
                a = self.sql("SELECT a.machine, a.complete, (SELECT COUNT(*) FROM processes p WHERE p.archive_id = a.id) "
                             "AS processes FROM archives a WHERE a.file = '%s'" % path)
                self.assertEqual(len(a), 1)
                self.assertEqual(a[0]["machine"], "VM")
                self.assertEqual(a[0]["complete"], 1)
                self.assertGreater(a[0]["processes"], 5)
        notes = self.sql("SELECT w.example FROM parse_warnings w JOIN archives a ON a.id = w.archive_id "
                         "WHERE a.file = '%s'" % trailing)
        self.assertEqual(notes, [{"example": "100 bytes after the end of the archive, skipped"}])


if __name__ == "__main__":
    unittest.main()
