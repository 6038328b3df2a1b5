"""Pelmo Desk on archives the real program made under Wine with the fake vendor
installation: what it parses is checked against the installation itself
(versions, md5sum, sha256sum, the planted service and Run value); diff of two
runs of one prefix shows exactly the changes made in between; a run with a
locked file (a row of the fault table) and an archive stripped to the members
of older versions ingest too."""
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "harness"))
import pelmo  # noqa: E402
import vendor  # noqa: E402
from vendor import GDX, MLV, UNINSTALL  # noqa: E402

DESK = str(pelmo.SOURCE / "build" / "desk" / "pelmo-desk")
SERVICE_TOOL = pelmo.BUILD / "tests" / "FakeService.exe"
FIXTURE_TOOL = pelmo.BUILD / "tests" / "FixtureTool.exe"
SERVICE = "PelmoDeskProbe"
HKCU_RUN = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
RUN_NAME = "PelmoDeskRun"
RUN_BEFORE = r"C:\pelmo-desk\agent.exe /first"
RUN_AFTER = r"C:\pelmo-desk\agent.exe /second"
MOVED_SERVICE = r"C:\pelmo-desk-service\FakeService.exe"
CHANGED_FILE = "readme.txt"
# The members a report held before the tool added its own.
ADDED_MEMBERS = {"RunInfo.txt", "Signatures.txt", "Processes.txt", "index.html"}
TEMP = "C:\\users\\%s\\Temp\\" % pelmo.user_name()
# The anti-malware product's section of FilesInfo.txt ("path, version, size,
# md5, DT:time") is written when its uninstall entry names its folder.
GARDEX_ENTRY = UNINSTALL + "Pelmo Gardex_is1"
INTERNATIONAL = "HKCU\\Control Panel\\International"
# A British user's regional settings: day first, a 24-hour clock.
UK = {"sShortDate": "dd/MM/yyyy", "sTimeFormat": "HH:mm:ss", "iDate": "1"}


def desk(*args):
    env = dict(os.environ)
    env.pop("PELMO_DESK_DB", None)
    return subprocess.run([DESK] + [str(a) for a in args], capture_output=True, text=True, env=env, timeout=600)


def sql(db, query):
    proc = desk("sql", "--db", db, "--json", query)
    if proc.returncode != 0:
        raise AssertionError(proc.stderr)
    return json.loads(proc.stdout)


def file_digest(win_path, algorithm):
    tool = {"md5": "md5sum", "sha256": "sha256sum"}[algorithm]
    out = subprocess.run([tool, str(pelmo.to_unix(win_path))], capture_output=True, check=True).stdout
    return out.split()[0].decode()


def gather(target):
    run = pelmo.run_gathering([], host=pelmo.to_unix(MLV + "PelmoTestHost.exe"),
                              dll=pelmo.to_unix(MLV + "PelmoHelper.dll"))
    shutil.copyfile(run.archive_unix, target)
    return target


class DeskOnRealArchives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="desk-e2e-"))
        cls.db = cls.tmp / "desk.db"
        vendor.install()
        cls.addClassCleanup(vendor.remove)
        for name, built in (("PelmoTestHost.exe", pelmo.BUILD / "tests" / "PelmoTestHost.exe"),
                            ("PelmoHelper.dll", pelmo.BUILD / "PelmoHelper.dll")):
            shutil.copyfile(built, pelmo.to_unix(MLV + name))
        # Planted: a service and a Run value.
        assert pelmo.run_wine([SERVICE_TOOL, "install", SERVICE], check=False).returncode == 0
        cls.addClassCleanup(lambda: pelmo.run_wine([SERVICE_TOOL, "remove", SERVICE], check=False))
        reg = lambda *a: pelmo.run_tool(["reg"] + list(a))  # noqa: E731
        assert reg("add", HKCU_RUN, "/v", RUN_NAME, "/t", "REG_SZ", "/d", RUN_BEFORE, "/f").returncode == 0
        cls.addClassCleanup(lambda: reg("delete", HKCU_RUN, "/v", RUN_NAME, "/f"))
        pelmo.reg_add(GARDEX_ENTRY, "InstallLocation", "REG_SZ", GDX, view=64)
        cls.addClassCleanup(lambda: reg("delete", GARDEX_ENTRY, "/v", "InstallLocation", "/f"))
        cls.first = gather(cls.tmp / "first.zip")
        # Between the runs: the Run value, the service's program (installed again from
        # another folder) and a product file change.
        assert reg("add", HKCU_RUN, "/v", RUN_NAME, "/t", "REG_SZ", "/d", RUN_AFTER, "/f").returncode == 0
        assert pelmo.run_wine([SERVICE_TOOL, "remove", SERVICE], check=False).returncode == 0
        moved = pelmo.to_unix(MOVED_SERVICE)
        moved.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(SERVICE_TOOL, moved)
        cls.addClassCleanup(lambda: shutil.rmtree(moved.parent, ignore_errors=True))
        assert pelmo.run_wine([moved, "install", SERVICE], check=False).returncode == 0
        pelmo.put_file(MLV + CHANGED_FILE, b"changed between the two runs\r\n")
        cls.second = gather(cls.tmp / "second.zip")
        # A row of the fault table: a product log held locked for the whole run.
        ready = TEMP + "desk-hold-%d.ready" % os.getpid()
        for stale in (ready, ready + ".release"):
            pelmo.to_unix(stale).unlink(missing_ok=True)
        holder = subprocess.Popen([pelmo.WINE_RUN, pelmo.to_win_any(FIXTURE_TOOL), "hold", MLV + "AutoUpdate.log",
                                   "locked", ready], env=pelmo.wine_env(), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            end = time.time() + 60
            while not pelmo.to_unix(ready).exists():
                assert time.time() < end, "the file was not held"
                time.sleep(0.1)
            cls.locked = gather(cls.tmp / "locked.zip")
        finally:
            pelmo.put_file(ready + ".release", b"")
            holder.wait(timeout=60)
            for stale in (ready, ready + ".release"):
                pelmo.to_unix(stale).unlink(missing_ok=True)
        # A run under a British user's regional settings.
        before = {}
        for name in UK:
            out = reg("query", INTERNATIONAL, "/v", name)
            m = re.search(r"%s\s+REG_SZ\s+(.*)" % name, out.stdout.decode(errors="replace") if isinstance(
                out.stdout, bytes) else out.stdout)
            before[name] = m.group(1).strip() if m else None
        try:
            for name, value in UK.items():
                pelmo.reg_add(INTERNATIONAL, name, "REG_SZ", value, view=64)
            cls.uk = gather(cls.tmp / "uk.zip")
        finally:
            for name, value in before.items():
                if value is None:
                    reg("delete", INTERNATIONAL, "/v", name, "/f")
                else:
                    pelmo.reg_add(INTERNATIONAL, name, "REG_SZ", value, view=64)
        # An archive as older versions made it: only the members the report always had.
        cls.stripped = cls.tmp / "stripped.zip"
        with zipfile.ZipFile(cls.first) as src, zipfile.ZipFile(cls.stripped, "w", zipfile.ZIP_DEFLATED) as dst:
            for info in src.infolist():
                if info.filename not in ADDED_MEMBERS:
                    dst.writestr(info, src.read(info))
        proc = desk("ingest", "--db", cls.db, cls.first, cls.second, cls.locked, cls.stripped, cls.uk)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        cls.ingest_output = proc.stdout
        cls.ids = {name: sql(cls.db, "SELECT id FROM archives WHERE file = '%s'" % path)[0]["id"]
                   for name, path in (("first", cls.first), ("second", cls.second), ("locked", cls.locked),
                                      ("stripped", cls.stripped), ("uk", cls.uk))}

    def rows(self, which, query):
        return sql(self.db, query.replace("{id}", str(self.ids[which])))

    def test_ingest_summary_and_archive_facts(self):
        self.assertEqual(self.ingest_output, "5 ingested, 0 already known, 0 refused\n")
        for which in ("first", "second", "locked", "uk"):
            a = self.rows(which, "SELECT * FROM archives WHERE id = {id}")[0]
            self.assertEqual(a["complete"], 1)
            self.assertEqual(a["tool_version"], "9.0.0.1")
            self.assertEqual(a["sha256"], hashlib.sha256(pathlib.Path(a["file"]).read_bytes()).hexdigest())
            self.assertRegex(a["report_date"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
            self.assertTrue(a["machine"])
            self.assertIn(a["elevated"], (0, 1))
            members = self.rows(which, "SELECT COUNT(*) AS n FROM members WHERE archive_id = {id}")[0]["n"]
            with zipfile.ZipFile(a["file"]) as z:
                self.assertEqual(members, len(z.infolist()))
            self.assertEqual(self.rows(which, "SELECT member, count, example FROM parse_warnings WHERE archive_id = {id}"),
                             [])
            self.assertEqual(a["build"], "i686")
            self.assertEqual(a["bits"], 64)
            self.assertEqual(a["file"], str(pathlib.Path(a["file"]).resolve()))

    def test_regional_dates_of_a_british_machine(self):
        a = self.rows("uk", "SELECT report_date FROM archives WHERE id = {id}")[0]
        start = [f["value"] for f in self.rows("uk", "SELECT name, value FROM facts WHERE archive_id = {id} "
                                                    "AND source = 'RunInfo.txt [Time]'") if f["name"] == "Start"]
        self.assertEqual(a["report_date"], start[0][:19])
        dates = {f["source"]: f["value"] for f in self.rows(
            "uk", "SELECT source, value FROM facts WHERE archive_id = {id} AND name = 'Date'")}
        day = a["report_date"][8:10] + "/" + a["report_date"][5:7] + "/" + a["report_date"][:4]
        self.assertTrue(dates["Pelmo_Debug_Info.txt"].startswith(day), dates)
        self.assertTrue(dates["SystemInfo.txt"].startswith(day), dates)
        gardex = self.rows("uk", "SELECT modified FROM product_files WHERE archive_id = {id} AND product = 'Pelmo Gardex'")
        self.assertTrue(gardex)
        self.assertTrue(all(re.match(r"^\d\d/\d\d/\d{4}", g["modified"]) for g in gardex), gardex)

    def test_the_anti_malware_products_files_with_their_times(self):
        files = self.rows("first", "SELECT path, size, md5, modified FROM product_files WHERE archive_id = {id} "
                                   "AND product = 'Pelmo Gardex'")
        on_disk = sorted(p for p in vendor.FILES if p.startswith(GDX))
        self.assertEqual(sorted(f["path"] for f in files), on_disk)
        for f in files:
            with self.subTest(path=f["path"]):
                self.assertEqual(f["md5"], file_digest(f["path"], "md5"))
                self.assertEqual(f["size"], pelmo.to_unix(f["path"]).stat().st_size)
                self.assertTrue(f["modified"])

    def test_product_versions_and_every_md5_match_the_installation(self):
        files = self.rows("second", "SELECT source, product, path, version, size, md5 FROM product_files "
                                    "WHERE archive_id = {id}")
        self.assertGreater(len(files), 20)
        by_name = {}
        for f in files:
            full = f["path"] if f["source"] == "FilesInfo.txt" else MLV + f["path"]
            with self.subTest(path=full):
                self.assertEqual(f["md5"], file_digest(full, "md5"))
                if f["size"] is not None:
                    self.assertEqual(f["size"], pelmo.to_unix(full).stat().st_size)
            by_name.setdefault(full.rsplit("\\", 1)[-1], set()).add(f["version"])
        self.assertEqual(by_name["Engine.dll"], {"10.2.65535.1"})
        self.assertEqual(by_name["PelmoHelper.dll"], {"9.0.0.1"})
        self.assertEqual(by_name["Suite.dll"], {"1.2.3.4"})
        self.assertEqual(by_name[CHANGED_FILE], {None})

    def test_every_sha256_matches_the_file(self):
        sigs = self.rows("second", "SELECT path, sha256, size FROM signatures WHERE archive_id = {id} "
                                   "AND sha256 IS NOT NULL")
        self.assertGreater(len(sigs), 20)
        for s in sigs:
            with self.subTest(path=s["path"]):
                self.assertEqual(s["sha256"], file_digest(s["path"], "sha256"))
                self.assertEqual(s["size"], pelmo.to_unix(s["path"]).stat().st_size)

    def test_the_planted_service_and_run_value(self):
        for which, folder, command in (("first", pelmo.to_win_any(SERVICE_TOOL.parent), RUN_BEFORE),
                                       ("second", MOVED_SERVICE.rsplit("\\", 1)[0], RUN_AFTER)):
            svc = self.rows(which, "SELECT start_type, image_path FROM services WHERE archive_id = {id} "
                                   "AND name = '%s'" % SERVICE)
            self.assertEqual(len(svc), 1, which)
            self.assertEqual(svc[0]["start_type"], 3)
            self.assertEqual(svc[0]["image_path"], '"%s\\FakeService.exe" run %s' % (folder, SERVICE))
            run = self.rows(which, "SELECT location, command FROM autoruns WHERE archive_id = {id} "
                                   "AND name = '%s'" % RUN_NAME)
            self.assertEqual(run, [{"location": "Run", "command": command}])

    def test_diff_of_two_runs_shows_exactly_the_changes_made(self):
        proc = desk("diff", "--db", self.db, "--json", self.ids["first"], self.ids["second"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        changes = json.loads(proc.stdout)
        # Processes and the signatures of running processes differ between any two runs.
        stable = {"services", "autoruns", "product files", "Pelmo products", "browser helper objects",
                  "installed programs", "crash dumps"}
        got = sorted((c["section"], c["change"], c["key"]) for c in changes if c["section"] in stable)
        self.assertEqual(got, sorted([
            ("autoruns", "changed", "Run: " + RUN_NAME),
            ("product files", "changed", "Molvane: " + MLV + CHANGED_FILE),
            ("product files", "changed", "main product: " + CHANGED_FILE),
            ("services", "changed", SERVICE),
        ]))
        sig = [c for c in changes if c["section"] == "signatures" and c["key"].endswith("\\" + CHANGED_FILE)]
        self.assertEqual(len(sig), 1)
        self.assertEqual(sig[0]["key"], "Product files: " + MLV.rstrip("\\") + ": " + MLV + CHANGED_FILE)

    def test_check_of_a_run_with_a_locked_file_and_a_plain_run(self):
        proc = desk("check", "--db", self.db, "--json", self.ids["locked"], self.ids["first"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        findings = json.loads(proc.stdout)
        locked = [f for f in findings if f["rule"] == "run-incomplete"]
        # The log is taken twice (two log sets), so it is left out twice.
        self.assertTrue(locked)
        self.assertEqual({(f["archive_id"], f["detail"]) for f in locked},
                         {(self.ids["locked"], "left out as locked: " + MLV + "AutoUpdate.log")})
        # Grounded in what this prefix is: Windows 7 under Wine, firewall off, the planted dumps.
        for which in ("locked", "first"):
            rules = {f["rule"] for f in findings if f["archive_id"] == self.ids[which]}
            self.assertTrue({"windows-old", "firewall-off", "crash-dump-recent", "service-not-running"} <= rules)

    def test_an_archive_of_an_older_version_ingests_with_what_it_holds(self):
        a = self.rows("stripped", "SELECT complete, machine, tool_version FROM archives WHERE id = {id}")[0]
        self.assertEqual(a["complete"], 1)
        self.assertTrue(a["machine"])
        for table, present in (("services", True), ("product_files", True), ("installed_programs", True),
                               ("steps", False), ("signatures", False)):
            n = self.rows("stripped", "SELECT COUNT(*) AS n FROM %s WHERE archive_id = {id}" % table)[0]["n"]
            self.assertEqual(n > 0, present, table)


if __name__ == "__main__":
    unittest.main()
