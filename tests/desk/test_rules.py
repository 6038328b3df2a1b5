"""Each starter rule, on one archive that triggers it and one that does not.
Both are the real report made under Wine, edited in the member the rule reads."""
import json
import pathlib
import tempfile
import unittest

from archives import PG, Report, desk, new_pg_db

SERVICES_END = "Winedevice2                    10  4  0 3 C:\\windows\\system32\\winedevice.exe Ver:"


def no_change(r):
    pass


def molvane_service_running(r):
    r.insert_after("Pelmo_Debug_Info.txt", SERVICES_END, [
        "Molvane Service 9              10  4  0 2 C:\\Program Files (x86)\\Pelmo\\Molvane\\MLVService.exe Ver:9.0.0.1"])


def molvane_service_stopped(r):
    r.insert_after("Pelmo_Debug_Info.txt", SERVICES_END, [
        "Molvane Service 9              10  1  0 2 C:\\Program Files (x86)\\Pelmo\\Molvane\\MLVService.exe Ver:9.0.0.1"])


def definitions_dated(date_time):
    def edit(r):
        for name in r.names():
            if "Antivirus/versions." in name:
                r.set_time(name, date_time)
    return edit


def antivirus(n):
    def edit(r):
        lines = []
        for i in range(n):
            lines += ["", "Name:Scanner %d" % i, "Enabled=True(00061100)", "UptoDate=True"]
        r.insert_after("Pelmo_Debug_Info.txt", "[AntiVirusProduct]", lines)
    return edit


def firewall_home_on(r):
    r.replace("Pelmo_Debug_Info.txt", "HomeNetFwEnabled=False", "HomeNetFwEnabled=True")


def dumps_dated(date_time):
    def edit(r):
        for name in r.names():
            if name.endswith(".dmp"):
                r.set_time(name, date_time)
    return edit


def autorun_signature(path, status):
    def edit(r):
        r.set_lines("Signatures.txt", r.lines("Signatures.txt") + [
            "", "===== Autoruns: Run =====",
            "%s\t%s\t1024\t%s\t\t\t" % (path, "ab" * 32, status)])
    return edit


def product_files_vendor_signed(r):
    lines = []
    block = ""
    for line in r.lines("Signatures.txt"):
        if line.startswith("===== "):
            block = line
        f = line.split("\t")
        if block.startswith("===== Product files") and len(f) == 7 and f[0].lower().endswith((".exe", ".dll", ".sys")):
            f[3:7] = ["signed, trusted", "Pelmo Software Ltd", "Pelmo Code Signing CA", "2026-11-01 10:00:00"]
            line = "\t".join(f)
        lines.append(line)
    r.set_lines("Signatures.txt", lines)


def one_version(r):
    r.replace("FilesInfo.txt", "PelmoHelper.dll, 9.0.0.1,", "PelmoHelper.dll, 10.2.65535.1,")


MOLVANE_HELPER = "C:\\Program Files (x86)\\Pelmo\\Molvane\\PelmoHelper.dll, 9.0.0.1, 2827753, 87f065093f25e168f64fb527fc49f666"


def product_file_version(version):
    """A second program file of the main product, at the version given."""
    def edit(r):
        r.insert_after("FilesInfo.txt", MOLVANE_HELPER, [
            "C:\\Program Files (x86)\\Pelmo\\Molvane\\Molvane.exe, %s, 1024, d41d8cd98f00b204e9800998ecf8427e" % version])
    edit.__name__ = "product_file_version_" + version
    return edit


def firewall_product_enabled(r):
    r.insert_after("Pelmo_Debug_Info.txt", "[FirewallProduct]", ["", "Name:Other Firewall", "Enabled=True(00061100)"])


def firewall_product_disabled(r):
    r.insert_after("Pelmo_Debug_Info.txt", "[FirewallProduct]", ["", "Name:Other Firewall", "Enabled=False(00060100)"])


def step_failed(r):
    r.replace("RunInfo.txt", "EnumTasks  Succ  ", "EnumTasks  Except  ")


def bound_reached(r):
    r.insert_after("RunInfo.txt", "[Files left out]", ["C:\\ProgramData\\Pelmo\\Log\\c1.log  locked"])


def not_elevated(r):
    r.replace("RunInfo.txt", "Elevated: yes", "Elevated: no")


def windows_10(r):
    r.replace("RunInfo.txt", "Windows: 6.1 build 7601, Service Pack 1", "Windows: 10.0 build 19045")


def low_disk(r):
    r.replace("Pelmo_Debug_Info.txt", "Free Space:\t73.06 GB", "Free Space:\t1.50 GB")


def low_memory(r):
    r.replace("Pelmo_Debug_Info.txt", "Free Size:\t19683 MB", "Free Size:\t900 MB")


def broken_service_line(r):
    r.insert_after("Pelmo_Debug_Info.txt", SERVICES_END, ["this is not a service line"])


def refused_member(r):
    r.add("../outside.txt", b"x")


# rule id -> (edit that triggers it, edit that does not)
CASES = {
    "service-not-running": [(molvane_service_stopped, True), (no_change, True), (molvane_service_running, False)],
    "av-definitions-old": [(definitions_dated((2026, 12, 1, 10, 0, 0)), True), (no_change, False)],
    "av-several-active": [(antivirus(2), True), (antivirus(1), False)],
    "firewall-off": [(no_change, True), (firewall_product_disabled, True), (firewall_home_on, False),
                     (firewall_product_enabled, False)],
    "crash-dump-recent": [(no_change, True), (dumps_dated((2026, 10, 1, 10, 0, 0)), False)],
    "unsigned-in-user-folder": [
        (autorun_signature("C:\\users\\root\\AppData\\Roaming\\upd\\upd.exe", "unsigned"), True),
        (autorun_signature("C:\\users\\root\\AppData\\Roaming\\upd\\upd.exe", "no file found"), True),
        (autorun_signature("C:\\users\\root\\AppData\\Roaming\\upd\\upd.exe", "signed, untrusted root"), True),
        (autorun_signature("C:\\Program Files\\Tool\\tool.exe", "unsigned"), False),
        (autorun_signature("C:\\users\\root\\AppData\\Roaming\\upd\\upd.exe", "signed, trusted"), False)],
    "product-not-vendor-signed": [(no_change, True), (product_files_vendor_signed, False)],
    # The engine keeps a version of its own: the fake installation's Engine.dll
    # 10.2.65535.1 beside PelmoHelper.dll 9.0.0.1 is no half-done update.
    "product-mixed-versions": [(product_file_version("9.0.0.10"), True), (product_file_version("8.9.0.1"), True),
                               (no_change, False), (one_version, False), (product_file_version("9.0.0.1"), False)],
    "run-incomplete": [(step_failed, True), (bound_reached, True), (no_change, False)],
    "not-elevated": [(not_elevated, True), (no_change, False)],
    "windows-old": [(no_change, True), (windows_10, False)],
    "low-resources": [(low_disk, True), (low_memory, True), (no_change, False)],
    "parse-warnings": [(broken_service_line, True), (no_change, False)],
    "members-not-read": [(refused_member, True), (no_change, False)],
}


class Rules(unittest.TestCase):
    def test_every_rule_has_cases(self):
        shipped = {p.stem for p in (pathlib.Path(__file__).resolve().parents[2] / "desk" / "rules").glob("*.sql")}
        self.assertEqual(shipped, set(CASES))

    def test_each_rule_fires_exactly_on_its_archives(self):
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="desk-rules-"))
        # SQLite: each archive in a throw-away database in memory; PostgreSQL:
        # all of them in one server database, each checked by itself.
        db = ["--db", new_pg_db("rules")] if PG else []
        for rule, cases in CASES.items():
            for edit, fires in cases:
                with self.subTest(rule=rule, edit=edit.__name__, fires=fires):
                    r = Report()
                    edit(r)
                    path = r.write(tmp / ("%s-%s-%s.zip" % (rule, edit.__name__, fires)))
                    proc = desk("check", *db, "--json", path)
                    findings = json.loads(proc.stdout)
                    mine = [f for f in findings if f["rule"] == rule]
                    self.assertEqual(bool(mine), fires, findings)
                    for f in mine:
                        self.assertEqual(set(f), {"archive_id", "machine", "report_date", "rule", "severity", "title", "detail", "advice"})
                        self.assertIn(f["severity"], ("critical", "warning", "info"))

    def test_versions_compare_as_numbers(self):
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="desk-rules-"))
        r = Report()
        product_file_version("9.0.0.10")(r)
        r.replace("FilesInfo.txt", "PelmoHelper.dll, 9.0.0.1,", "PelmoHelper.dll, 9.0.0.9,")
        findings = json.loads(desk("check", "--json", r.write(tmp / "numbers.zip")).stdout)
        mixed = [f["detail"] for f in findings if f["rule"] == "product-mixed-versions"]
        self.assertEqual(mixed, ["Molvane: 2 versions, from 9.0.0.9 to 9.0.0.10"])


if __name__ == "__main__":
    unittest.main()
