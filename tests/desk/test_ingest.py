"""Ingest under stress: a kill -9 in the middle leaves a consistent database
that the next run completes, and two ingests at once into one database lose
nothing."""
import json
import pathlib
import signal
import subprocess
import tempfile
import unittest

from archives import DESK, PG, Report, desk, new_db

COUNT = 60


def make_archives(folder, count, start=0):
    folder.mkdir(parents=True, exist_ok=True)
    base = Report()
    lines = base.lines("Pelmo_Debug_Info.txt")
    paths = []
    for i in range(start, start + count):
        edited = [("ComputerName:\tPC-%04d" % i) if l.startswith("ComputerName:") else l for l in lines]
        base.set_lines("Pelmo_Debug_Info.txt", edited)
        paths.append(base.write(folder / ("r%04d.zip" % i)))
    return paths


def sql(db, query):
    return json.loads(desk("sql", "--db", db, "--json", query, check=True).stdout)


class Ingest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="desk-ingest-"))
        self.members = len(Report().names())

    def assert_consistent(self, db):
        if not PG:
            self.assertEqual(sql(db, "PRAGMA integrity_check"), [{"integrity_check": "ok"}])
        # Every stored archive is whole: all its members and its machine.
        partial = sql(db, "SELECT a.id, COUNT(m.name) AS n FROM archives a LEFT JOIN members m ON m.archive_id = a.id "
                          "GROUP BY a.id HAVING COUNT(m.name) <> %d OR MIN(a.machine) IS NULL" % self.members)
        self.assertEqual(partial, [])

    def test_kill_during_ingest_leaves_a_consistent_database_the_next_run_completes(self):
        make_archives(self.tmp / "in", COUNT)
        db = new_db(self.tmp, "k")
        proc = subprocess.Popen([DESK, "ingest", "--db", str(db), "--jobs", "2", str(self.tmp / "in")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Wait until the first archive is committed, then kill without warning.
        while proc.poll() is None:
            probe = desk("sql", "--db", db, "--json", "SELECT id FROM archives LIMIT 1")
            if probe.returncode == 0 and json.loads(probe.stdout):
                break
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        self.assert_consistent(db)
        stored = sql(db, "SELECT COUNT(*) AS n FROM archives")[0]["n"]
        again = desk("ingest", "--db", db, self.tmp / "in")
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertEqual(again.stdout, "%d ingested, %d already known, 0 refused\n" % (COUNT - stored, stored))
        self.assert_consistent(db)
        self.assertEqual(sql(db, "SELECT COUNT(DISTINCT machine) AS n FROM archives"), [{"n": COUNT}])

    def test_three_ingests_started_together_on_a_new_database_all_succeed(self):
        # SQLite: a file that does not exist yet; PostgreSQL: an empty database.
        # Each makes the schema or waits for the one making it, then stores
        # its archives; the archives they share are stored once. The start is
        # where they meet, so it is tried on several new databases.
        shared = make_archives(self.tmp / "shared", 2)
        folders = []
        for k in range(3):
            own = make_archives(self.tmp / ("own%d" % k), 2, start=100 + 10 * k)
            folders.append([str(p) for p in own + shared])
        for attempt in range(6):
            with self.subTest(attempt=attempt):
                db = new_db(self.tmp, "new%d" % attempt)
                # Each waits on its standard input, so all three start at one moment.
                procs = [subprocess.Popen(["sh", "-c", 'read go; exec "$0" "$@"', DESK, "ingest", "--db", str(db),
                                           "--jobs", "1"] + f, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True) for f in folders]
                for p in procs:
                    p.stdin.write("go\n")
                for p in procs:
                    p.stdin.flush()
                outs = [p.communicate(timeout=600) for p in procs]
                for p, (out, err) in zip(procs, outs):
                    self.assertEqual(p.returncode, 0, out + err)
                self.assert_consistent(db)
                self.assertEqual(sql(db, "SELECT COUNT(*) AS n, COUNT(DISTINCT sha256) AS d FROM archives"),
                                 [{"n": 8, "d": 8}])
                self.assertEqual(sum(int(out.split()[0]) for out, _ in outs), 8)

    def test_two_ingests_at_once_lose_nothing(self):
        first = make_archives(self.tmp / "a", COUNT // 2)
        second = make_archives(self.tmp / "b", COUNT // 2, start=COUNT // 4)  # a quarter overlaps
        db = new_db(self.tmp, "c")
        desk("ingest", "--db", db, first[0], check=True)  # the schema exists before the race
        procs = [subprocess.Popen([DESK, "ingest", "--db", str(db), "--jobs", "2", str(self.tmp / d)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for d in ("a", "b")]
        outs = [p.communicate(timeout=600) for p in procs]
        for p, (out, err) in zip(procs, outs):
            self.assertEqual(p.returncode, 0, out + err)
        unique = len({p.name for p in first} | {p.name for p in second})
        self.assert_consistent(db)
        self.assertEqual(sql(db, "SELECT COUNT(*) AS n, COUNT(DISTINCT sha256) AS d FROM archives"),
                         [{"n": unique, "d": unique}])
        ingested = sum(int(out.split()[0]) for out, _ in outs)
        self.assertEqual(ingested, unique - 1)


if __name__ == "__main__":
    unittest.main()
