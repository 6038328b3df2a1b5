"""The command line as scripts use it: exit codes, --json, --csv, --help, the
choice of database, refusal of databases it must not misread, and diff."""
import csv
import io
import json
import pathlib
import shutil
import sqlite3
import tempfile
import unittest

from archives import PG, Report, admin_sql, desk, new_db, new_pg_db, pg_database_name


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
        for args in ([], ["ingest"], ["check"], ["diff"], ["sql"]):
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
        self.assertIn({"archive_id": 1, "rule": "team-machine", "severity": "info", "title": "Machine named VM",
                       "detail": "machine VM", "advice": "Nothing to do."}, findings)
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
            ("findings", "added", "product-mixed-versions: Molvane: 2 versions, from 10.3.0.0 to 9.0.0.1"),
            ("findings", "removed", "product-mixed-versions: Molvane: 2 versions, from 10.2.65535.1 to 9.0.0.1"),
        })
        spooler = [c for c in changes if c["key"] == "Print Spooler"][0]
        self.assertIn("start 3", spooler["before"])
        self.assertIn("start 4", spooler["after"])
        # By ids, once both are known, and as text.
        text = desk("diff", "--db", db, "1", "2")
        self.assertEqual(text.returncode, 0)
        self.assertIn("+ Run: Updater: C:\\Tools\\upd.exe /quiet", text.stdout)


if __name__ == "__main__":
    unittest.main()
