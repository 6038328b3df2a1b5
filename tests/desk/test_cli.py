"""The command line as scripts use it: exit codes, --json, --csv, --help, the
choice of database, refusal of databases it must not misread, and diff."""
import csv
import io
import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from archives import DESK, PG, Report, admin_sql, desk, new_db, new_pg_db, pg_database_name


def report_of(machine, start):
    """The real report as made on another machine at another time."""
    r = Report()
    r.replace("Pelmo_Debug_Info.txt", "ComputerName:\tVM", "ComputerName:\t" + machine)
    r.replace("RunInfo.txt", "Start: 2026-12-13 02:15:00 local", "Start: %s local" % start)
    return r


def _not_utf8(b):
    try:
        b.decode("utf-8")
        return False
    except UnicodeDecodeError:
        return True


class Cli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="desk-cli-"))
        cls.archive = Report().write(cls.tmp / "a.zip")

    def fresh(self, name):
        d = self.tmp / name
        d.mkdir()
        return d

    def test_help_of_every_command(self):
        for args in ([], ["ingest"], ["list"], ["check"], ["diff"], ["sql"], ["reparse"]):
            with self.subTest(args=args):
                proc = desk(*(args + ["--help"]))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertIn("Usage:", proc.stdout)
                if args:
                    self.assertIn("Examples:", proc.stdout)
                    self.assertIn("pelmo-desk " + args[0], proc.stdout)

    def test_usage_errors_exit_2(self):
        d = self.fresh("usage")
        db = new_db(d, "u")
        cases = [[], ["frobnicate"], ["ingest", "--db", db], ["ingest", "--db", db, d / "missing.zip"],
                 ["ingest", "--db", db, "--jobs", "0", self.archive], ["check", "--db", db, "not-an-id"],
                 ["check", "--db", db, "12345"], ["diff", self.archive], ["sql", "--db", db, "--json", "--csv", "SELECT 1"],
                 ["sql", "--db", d / "none.db", "SELECT 1"]]
        if PG:  # a server database that is not there
            cases.append(["sql", "--db", str(db).rsplit("/", 1)[0] + "/no_such_database", "SELECT 1"])
        for args in cases:
            with self.subTest(args=args):
                proc = desk(*args)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertNotEqual(proc.stderr.strip(), "")

    def test_ingest_twice_is_a_no_op_and_folders_are_searched(self):
        d = self.fresh("folders")
        (d / "in" / "sub").mkdir(parents=True)
        r = Report()
        r.write(d / "in" / "one.zip")
        r.replace("RunInfo.txt", "Elevated: yes", "Elevated: no")
        r.write(d / "in" / "sub" / "two.ZIP")
        (d / "in" / "notes.txt").write_text("not an archive")
        f = new_db(d, "f")
        first = desk("ingest", "--db", f, d / "in")
        self.assertEqual((first.returncode, first.stdout), (0, "2 ingested, 0 already known, 0 refused\n"))
        again = desk("ingest", "--db", f, d / "in", d / "in" / "one.zip")
        self.assertEqual((again.returncode, again.stdout), (0, "0 ingested, 3 already known, 0 refused\n"))
        rows = json.loads(desk("sql", "--db", f, "--json", "SELECT COUNT(*) AS n FROM archives").stdout)
        self.assertEqual(rows, [{"n": 2}])

    def test_database_from_option_environment_or_current_folder(self):
        d = self.fresh("choice")
        desk("ingest", "--db", d / "opt.db", self.archive, check=True)
        desk("ingest", self.archive, env={"PELMO_DESK_DB": str(d / "env.db")}, check=True)
        proc = __import__("subprocess").run([__import__("archives").DESK, "ingest", str(self.archive)], cwd=d,
                                            capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue((d / "opt.db").exists() and (d / "env.db").exists() and (d / "pelmo-desk.db").exists())
        if PG:  # a URI in the environment names a server database
            uri = new_pg_db("env")
            desk("ingest", self.archive, env={"PELMO_DESK_DB": uri}, check=True)
            self.assertEqual(json.loads(desk("sql", "--db", uri, "--json", "SELECT COUNT(*) AS n FROM archives").stdout),
                             [{"n": 1}])

    def test_databases_it_must_not_misread_are_refused(self):
        d = self.fresh("refuse")
        (d / "text.db").write_text("this is not a database, just some text that is long enough " * 10)
        con = sqlite3.connect(d / "other.db")
        con.execute("CREATE TABLE invoices (id INTEGER)")
        con.commit()
        con.close()
        desk("ingest", "--db", d / "newer.db", self.archive, check=True)
        con = sqlite3.connect(d / "newer.db")
        con.execute("UPDATE desk_schema SET version = 99")
        con.commit()
        con.close()
        for name, message in (("text.db", "database"), ("other.db", "not made by pelmo-desk"), ("newer.db", "newer")):
            for args in (["ingest", "--db", d / name, self.archive], ["sql", "--db", d / name, "SELECT 1"]):
                with self.subTest(db=name, command=args[0]):
                    proc = desk(*args)
                    self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                    self.assertIn(message, proc.stderr)
        con = sqlite3.connect(d / "other.db")
        self.assertEqual(con.execute("SELECT name FROM sqlite_master").fetchall(), [("invoices",)])
        if not PG:
            return
        # The same refusals from a server database.
        other, newer = new_pg_db("other"), new_pg_db("newer")
        admin_sql("CREATE TABLE invoices (id integer)", pg_database_name(other))
        desk("ingest", "--db", newer, self.archive, check=True)
        admin_sql("UPDATE desk_schema SET version = 99", pg_database_name(newer))
        for db, message in ((other, "not made by pelmo-desk"), (newer, "newer")):
            for args in (["ingest", "--db", db, self.archive], ["sql", "--db", db, "SELECT 1"]):
                with self.subTest(db=db, command=args[0]):
                    proc = desk(*args)
                    self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                    self.assertIn(message, proc.stderr)
        self.assertEqual(admin_sql("SELECT tablename FROM pg_tables WHERE schemaname = 'public'",
                                   pg_database_name(other)).split(), ["invoices"])

    def test_sql_is_read_only_and_prints_table_json_and_csv(self):
        d = self.fresh("sql")
        db = new_db(d, "s")
        desk("ingest", "--db", db, self.archive, check=True)
        q = "SELECT machine, windows, elevated FROM archives"
        self.assertEqual(json.loads(desk("sql", "--db", db, "--json", q).stdout),
                         [{"machine": "VM", "windows": "6.1.7601", "elevated": 1}])
        self.assertEqual(list(csv.reader(io.StringIO(desk("sql", "--db", db, "--csv", q).stdout))),
                         [["machine", "windows", "elevated"], ["VM", "6.1.7601", "1"]])
        table = desk("sql", "--db", db, q).stdout.splitlines()
        self.assertEqual(table[0].split(), ["machine", "windows", "elevated"])
        self.assertEqual(table[2].split(), ["VM", "6.1.7601", "1"])
        for write in ("DELETE FROM archives", "DROP TABLE members", "INSERT INTO findings (archive_id) VALUES (1)"):
            with self.subTest(write):
                proc = desk("sql", "--db", db, write)
                self.assertEqual(proc.returncode, 2)
        self.assertEqual(json.loads(desk("sql", "--db", db, "--json", "SELECT COUNT(*) AS n FROM archives").stdout),
                         [{"n": 1}])

    @unittest.skipIf(PG, "version 1 exists only as an SQLite file")
    def test_a_version_1_database_is_migrated_on_its_first_write_all_or_nothing(self):
        # data/desk-v1.db: two archives ingested and checked by the first release,
        # one with a parse warning whose example was cut inside a character.
        d = self.fresh("migrate")
        v1 = pathlib.Path(__file__).resolve().parent / "data" / "desk-v1.db"
        tables = ["archives", "members", "facts", "services", "signatures", "parse_warnings", "findings", "ingest_errors"]

        def counts(db):
            con = sqlite3.connect(db)
            got = {t: con.execute("SELECT COUNT(*) FROM " + t).fetchone()[0] for t in tables}
            con.close()
            return got
        # A value of the wrong type in a version-1 column stops the migration
        # half-way: nothing of it stays, the database is as it was.
        broken = d / "broken.db"
        shutil.copy(v1, broken)
        con = sqlite3.connect(broken)
        con.execute("UPDATE members SET size = 'large' WHERE rowid = 1")
        con.commit()
        con.close()
        before = counts(broken)
        proc = desk("ingest", "--db", broken, self.archive)
        self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
        con = sqlite3.connect(broken)
        self.assertEqual(con.execute("SELECT version FROM desk_schema").fetchall(), [(1,)])
        self.assertEqual(con.execute("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_v1'").fetchone(), (0,))
        self.assertEqual([r[1] for r in con.execute("PRAGMA table_info(archives)")].count("user"), 1)
        con.close()
        self.assertEqual(counts(broken), before)

        db = d / "v1.db"
        shutil.copy(v1, db)
        before = counts(db)
        con = sqlite3.connect(db)
        con.text_factory = bytes
        users = con.execute("SELECT id, user FROM archives ORDER BY id").fetchall()
        examples = con.execute("SELECT example FROM parse_warnings").fetchall()
        con.close()
        self.assertTrue(any(_not_utf8(e) for (e,) in examples))  # the data holds the fault
        # Read-only commands leave it alone and say how to migrate it.
        proc = desk("sql", "--db", db, "SELECT 1")
        self.assertEqual(proc.returncode, 2)
        self.assertIn("open it once for writing", proc.stderr)
        proc = desk("check", "--db", db, "--json", "1", "2")
        self.assertIn(proc.returncode, (0, 1), proc.stderr)
        self.assertEqual({f["archive_id"] for f in json.loads(proc.stdout)}, {1, 2})
        after = counts(db)
        self.assertEqual({t: n for t, n in after.items() if t != "findings"},
                         {t: n for t, n in before.items() if t != "findings"})
        con = sqlite3.connect(db)
        con.text_factory = bytes
        self.assertEqual(con.execute("SELECT version FROM desk_schema").fetchall(), [(2,)])
        self.assertEqual(con.execute("SELECT id, user_name FROM archives ORDER BY id").fetchall(), users)
        for (example,) in con.execute("SELECT example FROM parse_warnings"):
            self.assertFalse(_not_utf8(example), example)
        # The old findings stay, under the empty rule set, beside the new set's.
        self.assertEqual(con.execute("SELECT COUNT(*) FROM findings WHERE rule_set = ''").fetchone()[0],
                         before["findings"])
        self.assertEqual(con.execute("PRAGMA foreign_key_check").fetchall(), [])
        self.assertEqual(con.execute("PRAGMA integrity_check").fetchall(), [(b"ok",)])
        self.assertIn(b"STRICT", con.execute("SELECT sql FROM sqlite_master WHERE name = 'members'").fetchone()[0])

        # A version-1 database that the first version's later releases gave
        # more columns keeps their values.
        later = d / "v1-later.db"
        shutil.copy(v1, later)
        con = sqlite3.connect(later)
        con.executescript("ALTER TABLE archives ADD COLUMN build TEXT; ALTER TABLE archives ADD COLUMN parser_version INTEGER;"
                          "ALTER TABLE ingest_errors ADD COLUMN parser_version INTEGER;"
                          "UPDATE archives SET build = 'i686', parser_version = 1")
        con.close()
        desk("ingest", "--db", later, report_of("PC-L", "2026-12-11 09:00:00").write(d / "later.zip"), check=True)
        rows = json.loads(desk("sql", "--db", later, "--json",
                               "SELECT id, build, parser_version FROM archives ORDER BY id").stdout)
        self.assertEqual([(r["build"], r["parser_version"]) for r in rows[:2]], [("i686", 1), ("i686", 1)])
        self.assertGreater(rows[2]["parser_version"], 1)
        # Their files are not kept with the data: reparse picks the two and names them.
        self.assertIn("0 parsed again, 2 left as they were", desk("reparse", "--db", later).stdout)
        con.close()
        # Type checks of version 2: a size past 2^31 is kept, text where a number belongs is refused.
        con = sqlite3.connect(db)
        con.execute("PRAGMA foreign_keys = ON")
        con.execute("INSERT INTO members (archive_id, name, size, crc32) VALUES (1, 'big', 5000000000, 4294967295)")
        with self.assertRaises(sqlite3.IntegrityError):
            con.execute("INSERT INTO members (archive_id, name, size) VALUES (1, 'bad', 'large')")
        con.close()

    def test_check_by_id_with_extra_rules_and_a_broken_rule(self):
        d = self.fresh("check")
        db = new_db(d, "c")
        rules = d / "rules"
        rules.mkdir()
        (rules / "team-machine.sql").write_text(
            "-- id: team-machine\n-- severity: info\n-- title: Machine named VM\n-- advice: Nothing to do.\n"
            "SELECT id AS archive_id, 'machine ' || machine AS detail FROM archives WHERE machine = 'VM'\n")
        (rules / "broken.sql").write_text(
            "-- id: broken\n-- severity: warning\n-- title: Broken\n-- advice: None.\nSELECT nope FROM nowhere\n")
        (rules / "headless.sql").write_text("SELECT id AS archive_id, 'x' AS detail FROM archives\n")
        desk("ingest", "--db", db, self.archive, check=True)
        proc = desk("check", "--db", db, "--rules", rules, "--json", "1")
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("rule broken failed", proc.stderr)
        self.assertIn("rule headless failed", proc.stderr)
        findings = json.loads(proc.stdout)
        self.assertIn({"archive_id": 1, "machine": "VM", "report_date": "2026-12-13 02:15:00", "rule": "team-machine",
                       "severity": "info", "title": "Machine named VM", "detail": "machine VM",
                       "advice": "Nothing to do."}, findings)
        ranks = [("critical", "warning", "info").index(f["severity"]) for f in findings]
        self.assertEqual(ranks, sorted(ranks))
        self.assertIn("firewall-off", {f["rule"] for f in findings})
        # The findings are kept in the database.
        stored = json.loads(desk("sql", "--db", db, "--json", "SELECT COUNT(*) AS n FROM findings").stdout)
        self.assertEqual(stored, [{"n": len(findings)}])

    def test_diff_shows_exactly_what_changed(self):
        d = self.fresh("diff")
        before = Report().write(d / "before.zip")
        r = Report()
        r.insert_after("Pelmo_Debug_Info.txt", "===== Autoruns =====", ["", "---------- Run ----------",
                                                                        "Updater=C:\\Tools\\upd.exe /quiet"])
        r.replace("Pelmo_Debug_Info.txt", "Print Spooler                  110  1  1077 3",
                  "Print Spooler                  110  1  1077 4")
        r.replace("FilesInfo.txt", "Engine.dll, 10.2.65535.1, 79102, 0b654900cfa9077bfd78aaf12737b2de",
                  "Engine.dll, 10.3.0.0, 80000, 11111111111111111111111111111111")
        after = r.write(d / "after.zip")
        db = new_db(d, "d")
        proc = desk("diff", "--db", db, "--json", before, after)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        changes = json.loads(proc.stdout)
        got = {(c["section"], c["change"], c["key"]) for c in changes}
        self.assertEqual(got, {
            ("autoruns", "added", "Run: Updater"),
            ("services", "changed", "Print Spooler"),
            ("product files", "changed", "Molvane: C:\\Program Files (x86)\\Pelmo\\Molvane\\Engine.dll"),
            ("Pelmo products", "changed", "Molvane"),
        })
        spooler = [c for c in changes if c["key"] == "Print Spooler"][0]
        self.assertIn("start 3", spooler["before"])
        self.assertIn("start 4", spooler["after"])
        # By ids, once both are known, and as text.
        text = desk("diff", "--db", db, "1", "2")
        self.assertEqual(text.returncode, 0)
        self.assertIn("+ Run: Updater: C:\\Tools\\upd.exe /quiet", text.stdout)

    def test_version(self):
        proc = desk("--version")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stdout, r"^pelmo-desk \d+\.\d+\.\d+ \(parsers version \d+, schema version \d+\)")

    def fleet(self, name):
        """A database of four archives: PC-A twice, PC-B, and PC-A again in ticket folder 4711."""
        d = self.fresh(name)
        (d / "4711").mkdir()
        paths = [report_of("PC-A", "2026-12-01 09:00:00").write(d / "a1.zip"),
                 report_of("PC-B", "2026-12-05 09:00:00").write(d / "b1.zip"),
                 report_of("PC-A", "2026-12-10 09:00:00").write(d / "4711" / "a2.zip")]
        db = new_db(d, "f")
        desk("ingest", "--db", db, *paths, check=True)
        return d, db

    def test_list_newest_first_with_filters(self):
        d, db = self.fleet("list")
        desk("check", "--db", db, "--all")
        rows = json.loads(desk("list", "--db", db, "--json", check=True).stdout)
        self.assertEqual([(r["machine"], r["report_date"]) for r in rows],
                         [("PC-A", "2026-12-10 09:00:00"), ("PC-B", "2026-12-05 09:00:00"), ("PC-A", "2026-12-01 09:00:00")])
        self.assertEqual(list(rows[0]), ["id", "machine", "report_date", "tool_version", "build", "complete", "critical",
                                         "warning", "info", "file"])
        self.assertEqual(rows[0]["tool_version"], "9.0.0.1")
        self.assertEqual(rows[0]["build"], "i686")
        self.assertGreater(rows[0]["warning"], 0)
        for args, machines in ((["--machine", "pc-a"], ["PC-A", "PC-A"]), (["--since", "2026-12-05"], ["PC-A", "PC-B"]),
                               (["--case", "4711"], ["PC-A"]), (["--machine", "PC-B", "--since", "2026-12-06"], [])):
            with self.subTest(args):
                got = json.loads(desk("list", "--db", db, "--json", *args, check=True).stdout)
                self.assertEqual([r["machine"] for r in got], machines)
        # The counts are those of the rules given: another set's are its own.
        extra = d / "extra-rules"
        extra.mkdir()
        (extra / "every-archive.sql").write_text(
            "-- id: every-archive\n-- severity: info\n-- title: Every archive\n-- advice: none\n"
            "SELECT id AS archive_id, 'here' AS detail FROM archives\n")
        plain = {r["id"]: r["info"] for r in rows}
        unchecked = json.loads(desk("list", "--db", db, "--json", "--rules", extra, check=True).stdout)
        self.assertEqual({r["id"]: (r["critical"], r["warning"], r["info"]) for r in unchecked},
                         {r["id"]: (0, 0, 0) for r in rows})
        desk("check", "--db", db, "--all", "--rules", extra)
        more = json.loads(desk("list", "--db", db, "--json", "--rules", extra, check=True).stdout)
        self.assertEqual({r["id"]: r["info"] for r in more}, {i: n + 1 for i, n in plain.items()})
        again = json.loads(desk("list", "--db", db, "--json", check=True).stdout)
        self.assertEqual({r["id"]: r["info"] for r in again}, plain)
        text = desk("list", "--db", db, check=True).stdout.splitlines()
        self.assertEqual(text[0].split()[:3], ["id", "machine", "report_date"])
        self.assertEqual(desk("list", "--db", db, "--since", "yesterday").returncode, 2)

    def test_check_over_many_archives_with_filters_and_fail_on(self):
        d, db = self.fleet("many")
        proc = desk("check", "--db", db, "--machine", "PC-A", "--json")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        findings = json.loads(proc.stdout)
        self.assertEqual({(f["machine"], f["report_date"]) for f in findings},
                         {("PC-A", "2026-12-01 09:00:00"), ("PC-A", "2026-12-10 09:00:00")})
        every = json.loads(desk("check", "--db", db, "--all", "--json").stdout)
        self.assertEqual({f["machine"] for f in every}, {"PC-A", "PC-B"})
        since = json.loads(desk("check", "--db", db, "--since", "2026-12-05", "--json").stdout)
        self.assertEqual({f["report_date"][:10] for f in since}, {"2026-12-05", "2026-12-10"})
        warnings = json.loads(desk("check", "--db", db, "--all", "--severity", "warning", "--json").stdout)
        self.assertTrue(warnings)
        self.assertEqual({f["severity"] for f in warnings} - {"critical", "warning"}, set())
        one = json.loads(desk("check", "--db", db, "--all", "--rule", "firewall-off", "--json").stdout)
        self.assertEqual(({f["rule"] for f in one}, len(one)), ({"firewall-off"}, 3))
        text = desk("check", "--db", db, "--machine", "PC-B", "--rule", "firewall-off").stdout
        self.assertIn("[firewall-off, archive 2, PC-B, 2026-12-05 09:00:00]", text)
        self.assertEqual(desk("check", "--db", db, "--all", "--fail-on", "warning").returncode, 3)
        self.assertEqual(desk("check", "--db", db, "--all", "--rule", "windows-old", "--fail-on", "warning").returncode, 0)
        self.assertEqual(desk("check", "--db", db, "--all", "--fail-on", "bad").returncode, 2)
        self.assertEqual(desk("check", "--db", db).returncode, 2)

    def test_diff_of_a_machine_and_of_two_machines(self):
        d, db = self.fleet("diffs")
        text = desk("diff", "--db", db, "PC-A")
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertTrue(text.stdout.startswith("From archive 1 to archive 3:"), text.stdout)
        other = desk("diff", "--db", db, "1", "2")
        self.assertEqual(other.returncode, 0, other.stderr)
        self.assertEqual(other.stdout.splitlines()[0],
                         "warning: two different machines: archive 1 is of PC-A, archive 2 of PC-B")
        self.assertEqual(desk("diff", "--db", db, "PC-B").returncode, 2)

    def test_the_file_is_stored_by_its_absolute_path(self):
        d = self.fresh("absolute")
        Report().write(d / "rel.zip")
        subprocess.run([DESK, "ingest", "--db", "x.db", "rel.zip"], cwd=d, check=True, capture_output=True,
                       env={k: v for k, v in os.environ.items() if k != "PELMO_DESK_DB"})
        rows = json.loads(desk("sql", "--db", d / "x.db", "--json", "SELECT file FROM archives").stdout)
        self.assertEqual(rows, [{"file": str(d / "rel.zip")}])

    def test_reparse_reads_again_what_an_older_parser_read(self):
        d = self.fresh("reparse")
        db = new_db(d, "r")
        path = Report().write(d / "r.zip")
        desk("ingest", "--db", db, path, check=True)
        # What an older parser left: a version number behind, rows it did not read.
        older = "UPDATE archives SET parser_version = 1, build = NULL; DELETE FROM processes"
        if PG:
            admin_sql(older, pg_database_name(db))
        else:
            con = sqlite3.connect(db)
            con.executescript(older)
            con.close()
        proc = desk("reparse", "--db", db)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("1 parsed again, 0 left as they were", proc.stdout)
        rows = json.loads(desk("sql", "--db", db, "--json", "SELECT a.id, a.parser_version, a.build, "
                               "(SELECT COUNT(*) FROM processes p WHERE p.archive_id = a.id) AS n FROM archives a").stdout)
        self.assertEqual(rows[0]["id"], 1)
        self.assertEqual(rows[0]["build"], "i686")
        self.assertGreater(rows[0]["parser_version"], 1)
        self.assertGreater(rows[0]["n"], 5)
        self.assertIn("0 parsed again", desk("reparse", "--db", db).stdout)
        path.rename(d / "moved.zip")
        gone = desk("reparse", "--db", db, "--all")
        self.assertEqual(gone.returncode, 1)
        self.assertIn("archive 1 (%s): not parsed again" % path, gone.stdout)

    def test_member_times_do_not_depend_on_the_readers_time_zone(self):
        # As the Helper writes them: the DOS fields in the machine's local time,
        # and the NTFS field (0x000A) with the exact UTC time.
        import struct
        import zipfile
        d = self.fresh("zones")
        path = d / "ntfs.zip"
        utc = 134100000000000000  # 2025-12-13 (FILETIME)
        ntfs = struct.pack("<HHIHHQQQ", 0x000A, 32, 0, 1, 24, utc, utc, utc)
        # One member written in the hour a European clock skips in spring: a
        # time that does not exist in the reader's zone is still the one written.
        spring = (2026, 3, 29, 2, 30, 0)
        with zipfile.ZipFile(self.archive) as src, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as dst:
            for n, info in enumerate(src.infolist()):
                if n == 0:
                    info.date_time = spring
                fresh = zipfile.ZipInfo(info.filename, info.date_time)
                fresh.compress_type = zipfile.ZIP_DEFLATED
                fresh.extra = ntfs
                dst.writestr(fresh, src.read(info))
            written = {i.filename: "%04d-%02d-%02d %02d:%02d:%02d" % i.date_time for i in src.infolist()}
        for zone in ("UTC", "Europe/Berlin", "America/New_York"):
            with self.subTest(zone):
                db = d / ("%s.db" % zone.replace("/", "-"))
                desk("ingest", "--db", db, path, env={"TZ": zone}, check=True)
                rows = json.loads(desk("sql", "--db", db, "--json", "SELECT name, modified FROM members").stdout)
                self.assertEqual({r["name"]: r["modified"] for r in rows}, written)

    def test_json_keeps_the_querys_column_order_and_duplicate_names(self):
        d = self.fresh("jsonorder")
        db = d / "j.db"
        desk("ingest", "--db", db, self.archive, check=True)
        out = desk("sql", "--db", db, "--json", "SELECT 1 AS zeta, 2 AS alpha, 3 AS alpha FROM archives").stdout
        pairs = json.loads(out, object_pairs_hook=lambda p: p)
        self.assertEqual(pairs, [[("zeta", 1), ("alpha", 2), ("alpha_2", 3)]])

    def test_check_of_a_file_uses_the_database_of_the_environment(self):
        d = self.fresh("envdb")
        proc = desk("check", self.archive, env={"PELMO_DESK_DB": str(d / "env.db")})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        rows = json.loads(desk("sql", "--db", d / "env.db", "--json", "SELECT COUNT(*) AS n FROM archives").stdout)
        self.assertEqual(rows, [{"n": 1}])
        here = subprocess.run([DESK, "check", str(self.archive)], cwd=d, capture_output=True, text=True,
                              env={k: v for k, v in os.environ.items() if k != "PELMO_DESK_DB"})
        self.assertEqual(here.returncode, 0, here.stderr)
        self.assertFalse((d / "pelmo-desk.db").exists())

    def test_text_output_never_carries_control_characters(self):
        d = self.fresh("escapes")
        db = d / "e.db"
        before = Report().write(d / "before.zip")
        r = Report()
        evil = "\x1b]0;owned\x07\x1b[2J\u202eexe.txt\x9b"
        r.insert_after("Pelmo_Debug_Info.txt", "===== Autoruns =====", ["", "---------- Run ----------",
                                                                        "Evil=" + evil])
        after = r.write(d / "after.zip")
        outputs = [desk("diff", "--db", db, before, after).stdout,
                   desk("sql", "--db", db, "SELECT command FROM autoruns WHERE name = 'Evil'").stdout]
        for out in outputs:
            self.assertNotIn("\x1b", out)
            self.assertNotIn("\x07", out)
            self.assertNotIn("\u202e", out)
            self.assertNotIn("\x9b", out)
            self.assertIn("^[]0;owned^G^[[2J<U+202E>exe.txt<U+009B>", out)
        # JSON and CSV keep the exact value.
        exact = json.loads(desk("sql", "--db", db, "--json", "SELECT command FROM autoruns WHERE name = 'Evil'").stdout)
        self.assertEqual(exact, [{"command": evil}])
        rows = list(csv.reader(io.StringIO(desk("sql", "--db", db, "--csv",
                                                "SELECT command FROM autoruns WHERE name = 'Evil'").stdout)))
        self.assertEqual(rows, [["command"], [evil]])

    def test_csv_tells_null_from_empty_and_guards_formulas(self):
        d = self.fresh("csv")
        db = d / "c.db"
        desk("ingest", "--db", db, self.archive, check=True)
        q = ("SELECT NULL AS a, '' AS b, '=1+2' AS c, '+x' AS d, '-y' AS e, '@z' AS f, -5 AS g, 'plain' AS h "
             "FROM archives")
        out = desk("sql", "--db", db, "--csv", q).stdout
        self.assertEqual(out.splitlines()[1], ',"","\'=1+2","\'+x","\'-y","\'@z",-5,plain')
        raw = desk("sql", "--db", db, "--csv", "--no-formula-guard", q).stdout
        self.assertEqual(raw.splitlines()[1], ',"",=1+2,+x,-y,@z,-5,plain')

    def test_sql_streams_its_rows(self):
        d = self.fresh("stream")
        db = d / "s.db"
        desk("ingest", "--db", db, self.archive, check=True)
        q = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
             "SELECT i, 'row number ' || i AS text FROM n")
        env = {k: v for k, v in os.environ.items() if k != "PELMO_DESK_DB"}
        proc = subprocess.Popen([DESK, "sql", "--db", str(db), "--csv", q], stdout=subprocess.PIPE, env=env)
        lines = 0
        for _ in proc.stdout:
            lines += 1
        proc.stdout.close()
        _, status, usage = os.wait4(proc.pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertEqual(lines, 1000001)
        self.assertLess(usage.ru_maxrss / 1024, 48, "peak %.0f MiB" % (usage.ru_maxrss / 1024))


if __name__ == "__main__":
    unittest.main()
