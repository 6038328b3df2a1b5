"""SQLite and PostgreSQL side by side: every rule on the same archives gives
the same findings, row for row, and a read-only query or rule can change
nothing on either."""
import json
import pathlib
import tempfile
import unittest

import test_rules
from archives import PG, Report, admin_sql, cluster, desk, new_pg_db


def backends(tmp):
    return {"sqlite": tmp / "side.db", "postgres": new_pg_db("side")}


@unittest.skipUnless(PG, "needs the private PostgreSQL cluster (PELMO_DESK_TEST_PG)")
class Backends(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="desk-backends-"))
        # Every edit of the rules' own cases: each rule fires on some and not on others.
        folder = cls.tmp / "in"
        folder.mkdir()
        n = 0
        for rule, cases in sorted(test_rules.CASES.items()):
            for edit, _ in cases:
                r = Report()
                edit(r)
                r.write(folder / ("%03d-%s-%s.zip" % (n, rule, edit.__name__)))
                n += 1
        # Text the rules' LOWER() and LIKE see differently where a backend is careless.
        r = Report()
        r.replace("Pelmo_Debug_Info.txt", "ComputerName:\tVM", "ComputerName:\tÄRGER-ÉTÉ-VM")
        r.write(folder / ("%03d-non-ascii.zip" % n))
        cls.count = n + 1
        cls.dbs = backends(cls.tmp)
        for name, db in cls.dbs.items():
            proc = desk("ingest", "--db", db, "--jobs", "2", folder)
            assert proc.returncode in (0, 1), proc.stderr

    def archives(self, db):
        q = "SELECT id, sha256 FROM archives ORDER BY id"
        return json.loads(desk("sql", "--db", db, "--json", q, check=True).stdout)

    def findings(self, db, *extra):
        ids = [str(a["id"]) for a in self.archives(db)]
        proc = desk("check", "--db", db, *extra, "--json", *ids)
        self.assertIn(proc.returncode, (0, 1), proc.stderr)
        self.assertNotIn("failed", proc.stderr)
        return json.loads(proc.stdout)

    def test_every_rule_gives_the_same_findings_on_both(self):
        # The same archives under the same ids, so findings compare as they are.
        self.assertEqual(self.archives(self.dbs["sqlite"]), self.archives(self.dbs["postgres"]))
        got = {name: self.findings(db) for name, db in self.dbs.items()}
        self.assertGreater(len(got["sqlite"]), len(self.archives(self.dbs["sqlite"])))
        self.assertEqual({f["rule"] for f in got["sqlite"]}, set(test_rules.CASES))
        self.assertEqual(len(got["sqlite"]), len(got["postgres"]))
        for a, b in zip(got["sqlite"], got["postgres"]):
            self.assertEqual(a, b)

    def test_lower_and_like_agree_beyond_ascii(self):
        q = ("SELECT machine, LOWER(machine) AS low, UPPER(machine) AS up, "
             "CASE WHEN machine LIKE 'Ä%' THEN 1 ELSE 0 END AS exact, "
             "CASE WHEN machine LIKE 'ä%' THEN 1 ELSE 0 END AS other_case "
             "FROM archives WHERE machine LIKE '%VM' ORDER BY machine")
        got = {name: json.loads(desk("sql", "--db", db, "--json", q, check=True).stdout) for name, db in self.dbs.items()}
        self.assertEqual(got["sqlite"], got["postgres"])
        self.assertIn({"machine": "ÄRGER-ÉTÉ-VM", "low": "ärger-été-vm", "up": "ÄRGER-ÉTÉ-VM", "exact": 1, "other_case": 0},
                      got["sqlite"])

    def test_another_rule_set_keeps_the_findings_of_the_first(self):
        rules = self.tmp / "team"
        rules.mkdir(exist_ok=True)
        (rules / "team-machine.sql").write_text(
            "-- id: team-machine\n-- severity: info\n-- title: A machine\n-- advice: None.\n"
            "SELECT id AS archive_id, 'machine ' || machine AS detail FROM archives\n")
        for name, db in self.dbs.items():
            with self.subTest(backend=name):
                self.findings(db)
                q = "SELECT rule_set, COUNT(*) AS n FROM findings GROUP BY rule_set ORDER BY rule_set"
                before = json.loads(desk("sql", "--db", db, "--json", q, check=True).stdout)
                self.findings(db, "--rules", rules)
                after = json.loads(desk("sql", "--db", db, "--json", q, check=True).stdout)
                self.assertEqual(len(after), len(before) + 1)
                for row in before:
                    self.assertIn(row, after)

    def test_read_only_refuses_every_change_on_both(self):
        marker = self.tmp / "copied-by-the-server"
        attached = self.tmp / "attached.db"
        library = next(pathlib.Path("/usr/lib").rglob("libsqlite3.so*"))
        # What is refused, and the reason each backend gives.
        cases = [
            ("INSERT", "INSERT INTO findings (archive_id, rule, severity) VALUES (1, 'x', 'info')",
             "not authorized", "cannot execute INSERT in a read-only transaction"),
            ("DROP", "DROP TABLE members", "not authorized", "cannot execute DROP TABLE in a read-only transaction"),
            ("COPY TO PROGRAM", "COPY archives TO PROGRAM 'touch %s'" % marker,
             "syntax error", "pg_execute_server_program"),
            ("ATTACH", "ATTACH DATABASE '%s' AS evil" % attached, "not authorized", "syntax error"),
            ("load_extension", "SELECT load_extension('%s')" % library,
             "not authorized", "function load_extension(unknown) does not exist"),
            ("set_config", "SELECT set_config('transaction_read_only', 'off', true)",
             "no such function: set_config", "transaction read-write mode must be set before any query"),
            # Taking back the owner's role inside the query comes too late: its
            # rights were checked, as the reader, before it ran.
            ("set_config role", "SELECT set_config('role', 'desk', true), (SELECT COUNT(*) FROM pg_authid)",
             "no such", "permission denied for table pg_authid"),
            ("two statements", "SELECT 1; DELETE FROM archives",
             "only one statement", "cannot insert multiple commands into a prepared statement"),
        ]
        count = "SELECT COUNT(*) AS n FROM members"
        for name, db in self.dbs.items():
            members = json.loads(desk("sql", "--db", db, "--json", count, check=True).stdout)
            for what, statement, sqlite_reason, postgres_reason in cases:
                with self.subTest(backend=name, refused=what, by="sql"):
                    proc = desk("sql", "--db", db, statement)
                    self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                    self.assertIn(sqlite_reason if name == "sqlite" else postgres_reason, proc.stderr)
                with self.subTest(backend=name, refused=what, by="rule"):
                    rules = self.tmp / ("rules-%s-%s" % (name, what.replace(" ", "-")))
                    rules.mkdir(exist_ok=True)
                    (rules / "evil.sql").write_text("-- id: evil\n-- severity: info\n-- title: Evil\n-- advice: None.\n"
                                                    + statement + "\n")
                    proc = desk("check", "--db", db, "--rules", rules, "--json", "1")
                    self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                    # (A rule is the inner query of a SELECT, so most of these fail
                    # to parse there before the read-only transaction is needed.)
                    self.assertIn("rule evil failed", proc.stderr)
            self.assertFalse(marker.exists())
            self.assertFalse(attached.exists())
            self.assertEqual(json.loads(desk("sql", "--db", db, "--json", count, check=True).stdout), members)

    def test_a_rule_that_would_change_something_through_a_select_is_refused(self):
        library = next(pathlib.Path("/usr/lib").rglob("libsqlite3.so*"))
        cases = {
            "sqlite": ("SELECT id AS archive_id, load_extension('%s') AS detail FROM archives" % library, "not authorized"),
            "postgres": ("SELECT id AS archive_id, CAST(nextval('archives_id_seq') AS text) AS detail FROM archives",
                         "permission denied for sequence archives_id_seq"),  # the reader role
        }
        for name, db in self.dbs.items():
            with self.subTest(backend=name):
                statement, reason = cases[name]
                rules = self.tmp / ("select-rules-" + name)
                rules.mkdir(exist_ok=True)
                (rules / "sly.sql").write_text("-- id: sly\n-- severity: info\n-- title: Sly\n-- advice: None.\n"
                                               + statement + "\n")
                proc = desk("check", "--db", db, "--rules", rules, "--json", "1")
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                self.assertIn("rule sly failed", proc.stderr)
                self.assertIn(reason, proc.stderr)

    def test_a_role_that_may_not_make_roles_reads_in_a_read_only_transaction(self):
        # A team's role without CREATEROLE: the schema is made without the
        # reader role, and a READ ONLY transaction alone refuses the changes.
        admin_sql("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'plain') THEN "
                  "CREATE ROLE plain LOGIN PASSWORD 'plain-pw'; END IF; END $$")
        database = "plain_" + pathlib.Path(self.tmp).name[-8:].lower().replace("_", "")
        admin_sql("CREATE DATABASE %s OWNER plain TEMPLATE template0" % database)
        uri = "postgresql://plain:plain-pw@127.0.0.1:%d/%s" % (cluster()["port"], database)
        desk("ingest", "--db", uri, Report().write(self.tmp / "plain.zip"), check=True)
        self.assertEqual(admin_sql("SELECT COUNT(*) FROM pg_roles WHERE rolname = '%s_reader'" % database).strip(), "0")
        who = json.loads(desk("sql", "--db", uri, "--json", "SELECT current_user AS u", check=True).stdout)
        self.assertEqual(who, [{"u": "plain"}])
        for statement, reason in (("DELETE FROM archives", "cannot execute DELETE in a read-only transaction"),
                                  ("DROP TABLE members", "cannot execute DROP TABLE in a read-only transaction")):
            with self.subTest(statement=statement):
                proc = desk("sql", "--db", uri, statement)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(reason, proc.stderr)
        proc = desk("check", "--db", uri, "--json", "1")
        self.assertIn(proc.returncode, (0, 1), proc.stderr)
        self.assertTrue(json.loads(proc.stdout))
        self.assertEqual(json.loads(desk("sql", "--db", uri, "--json", "SELECT COUNT(*) AS n FROM archives",
                                         check=True).stdout), [{"n": 1}])


if __name__ == "__main__":
    unittest.main()
