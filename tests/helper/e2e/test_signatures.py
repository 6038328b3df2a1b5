"""The signature list of a real run on the fake installation, with files
signed on the host side (osslsigncode, a self-signed code-signing
certificate and a local time-stamp authority) and Run entries that name
them in each form a command line takes: quoted, unquoted with blanks,
through environment variables, through rundll32, a bare name, and a file
that is not there. Each line is checked against the host's own tools:
sha256sum for the digest, openssl for the signer and the time stamp."""
import os
import pathlib
import shutil
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "harness"))
import pelmo  # noqa: E402
import vendor  # noqa: E402
from vendor import MLV  # noqa: E402

FIXTURE = pathlib.Path(os.environ.get("PELMO_SIGNING_FIXTURE", "/nonexistent"))
SIGNED = "C:\\Pelmo Signed\\"
RUN = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
POLICIES_RUN = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"
MACHINE_RUN = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
# A vendor's folder with blanks, under both program folders, and the
# program a 32-bit installer's unquoted service path lets run instead.
VENDOR = "C:\\Program Files\\Pelmo Vendor App\\"
VENDOR_X86 = "C:\\Program Files (x86)\\Pelmo Vendor App\\"
PLANTED = "C:\\Program.exe"
UNQUOTED_SERVICE = "PelmoUnquotedSvc"
BLANK_DRIVER = "PelmoBlankDrv"
SHARED_SERVICE = "PelmoSharedSvc"
COMMON = "C:\\Program Files\\Common Files\\Pelmo Vendor App\\"
COMMON_X86 = "C:\\Program Files (x86)\\Common Files\\Pelmo Vendor App\\"
# Wine's trust provider does not check the root: the self-signed fixture is
# "signed, trusted" there ("signed, untrusted root" on Windows).
SELF_SIGNED = "signed, trusted"
FIELDS = ["path", "sha256", "size", "status", "signer", "issuer", "time"]


def sha256sum(unix_path):
    out = subprocess.run(["sha256sum", str(unix_path)], capture_output=True, check=True, text=True).stdout
    return out.split()[0]


def stamp_local(win_path):
    """The time stamp of the fixture file a path is a copy of; the prefix runs
    on the host's time zone."""
    copies = {"Signed Hook.dll": "signed.dll", "tray.exe": "with blanks\\signed app.exe", "guard.sys": "signed.dll",
              "svc.dll": "signed.dll"}
    name = copies.get(win_path.rsplit("\\", 1)[-1], win_path[len(SIGNED):])
    stamps = dict(line.split("\t") for line in (FIXTURE / "stamps.txt").read_text().splitlines())
    utc = stamps[name.replace("\\", "/")]
    out = subprocess.run(["date", "-d", utc + " UTC", "+%Y-%m-%d %H:%M:%S"], capture_output=True, text=True,
                         check=True)
    return out.stdout.strip()


@unittest.skipUnless((FIXTURE / "sha256sums.txt").exists(), "no signing fixture (PELMO_SIGNING_FIXTURE)")
class SignatureList(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        vendor.install()
        files = FIXTURE / "files"
        for rel in ("signed.dll", "with blanks/signed app.exe", "tampered.exe", "unsigned.exe"):
            pelmo.put_file(SIGNED + rel.replace("/", "\\"), (files / rel).read_bytes())
        # A signed library in the product's own folder: the product block.
        pelmo.put_file(MLV + "Signed Hook.dll", (files / "signed.dll").read_bytes())
        for name, built in (("PelmoTestHost.exe", pelmo.BUILD / "tests" / "PelmoTestHost.exe"),
                            ("PelmoHelper.dll", pelmo.BUILD / "PelmoHelper.dll")):
            shutil.copyfile(built, pelmo.to_unix(MLV + name))
        runs = {
            "SigQuoted": (RUN, "REG_SZ", '"C:\\Pelmo Signed\\with blanks\\signed app.exe" /tray'),
            "SigTampered": (RUN, "REG_EXPAND_SZ", "%SystemDrive%\\Pelmo Signed\\tampered.exe -q"),
            "SigRundll": (RUN, "REG_SZ", 'rundll32.exe "C:\\Pelmo Signed\\signed.dll",Start'),
            "SigUnsigned": (RUN, "REG_EXPAND_SZ", '"%SystemDrive%\\Pelmo Signed\\unsigned.exe"'),
            "SigMissing": (RUN, "REG_SZ", '"C:\\Pelmo Signed\\missing.exe" /x'),
            "SigBare": (RUN, "REG_SZ", "notepad.exe"),
            "SigUnquoted": (POLICIES_RUN, "REG_SZ", "C:\\Pelmo Signed\\with blanks\\signed app.exe /tray"),
            "SigRundllBlank": (POLICIES_RUN, "REG_SZ", "rundll32 C:\\Pelmo Signed\\signed.dll,Start 1"),
        }
        for name, (key, kind, data) in runs.items():
            pelmo.reg_add(key, name, kind, data, view=64)
        # The same text in both registry views: Explorer, a 64-bit process,
        # expands the 64-bit view's %ProgramFiles% to C:\Program Files; the
        # 32-bit view's is read as this 32-bit tool reads it.
        pelmo.put_file(VENDOR + "tray.exe", (files / "with blanks/signed app.exe").read_bytes())
        pelmo.put_file(VENDOR_X86 + "tray.exe", (files / "unsigned.exe").read_bytes())
        pelmo.reg_add(MACHINE_RUN, "SigNative", "REG_EXPAND_SZ", "\"%ProgramFiles%\\Pelmo Vendor App\\tray.exe\" /min",
                      view=64)
        pelmo.reg_add(MACHINE_RUN, "SigWow", "REG_EXPAND_SZ", "\"%ProgramFiles%\\Pelmo Vendor App\\tray.exe\" /min",
                      view=32)
        # A Win32 service whose image path has blanks and no quotes, with a
        # program planted at its first reading: the service manager runs
        # C:\Program.exe. A driver's path with blanks is one file.
        pelmo.put_file(VENDOR + "svc.exe", (files / "with blanks/signed app.exe").read_bytes())
        pelmo.put_file(VENDOR + "guard.sys", (files / "signed.dll").read_bytes())
        pelmo.put_file(PLANTED, (files / "unsigned.exe").read_bytes())
        for name, image, kind in ((UNQUOTED_SERVICE, VENDOR + "svc.exe", "own"),
                                  (BLANK_DRIVER, VENDOR + "guard.sys", "kernel")):
            proc = pelmo.run_tool(["sc", "create", name, "binPath=", image, "type=", kind, "start=", "demand"])
            if proc.returncode != 0:
                raise AssertionError("sc create %s failed: %r %r" % (name, proc.stdout, proc.stderr))
        # A svchost service's library, named through %CommonProgramFiles%:
        # svchost, a 64-bit process, loads it from C:\Program Files.
        pelmo.put_file(COMMON + "svc.dll", (files / "signed.dll").read_bytes())
        pelmo.put_file(COMMON_X86 + "svc.dll", (files / "unsigned.exe").read_bytes())
        proc = pelmo.run_tool(["sc", "create", SHARED_SERVICE, "binPath=",
                               "C:\\windows\\system32\\svchost.exe -k pelmo", "type=", "share", "start=", "demand"])
        if proc.returncode != 0:
            raise AssertionError("sc create %s failed: %r %r" % (SHARED_SERVICE, proc.stdout, proc.stderr))
        pelmo.reg_add("HKLM\\SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters" % SHARED_SERVICE, "ServiceDll",
                      "REG_EXPAND_SZ", "%CommonProgramFiles%\\Pelmo Vendor App\\svc.dll", view=64)
        cls.run_ = pelmo.run_gathering([], host=pelmo.to_unix(MLV + "PelmoTestHost.exe"),
                                       dll=pelmo.to_unix(MLV + "PelmoHelper.dll"))
        with zipfile.ZipFile(cls.run_.archive_unix) as z:
            cls.names = z.namelist()
            cls.lines = pelmo.read_utf16_lines_from(z.read("Signatures.txt"), "Signatures.txt")

    @classmethod
    def tearDownClass(cls):
        for name in ("SigQuoted", "SigTampered", "SigRundll", "SigUnsigned", "SigMissing", "SigBare"):
            pelmo.run_tool(["reg", "delete", RUN, "/v", name, "/f"])
        pelmo.run_tool(["reg", "delete", POLICIES_RUN, "/f"])
        for name, view in (("SigNative", 64), ("SigWow", 32)):
            pelmo.run_tool(["reg", "delete", MACHINE_RUN, "/v", name, "/f", "/reg:%d" % view])
        for name in (UNQUOTED_SERVICE, BLANK_DRIVER, SHARED_SERVICE):
            pelmo.run_tool(["sc", "delete", name])
        for folder in (VENDOR, VENDOR_X86, COMMON, COMMON_X86):
            pelmo.clean_dir(pelmo.to_unix(folder))
        pelmo.to_unix(PLANTED).unlink(missing_ok=True)
        pelmo.clean_dir(pelmo.to_unix(SIGNED))
        vendor.remove()

    def block(self, heading):
        """The rows of one block, each as a dict of its fields."""
        start = self.lines.index("===== %s =====" % heading)
        rows = []
        for line in self.lines[start + 1:]:
            if line == "" or line.startswith("====="):
                break
            fields = line.split("\t")
            rows.append(dict(zip(FIELDS, fields)))
        return rows

    def row(self, heading, path):
        found = [r for r in self.block(heading) if r["path"].lower() == path.lower()]
        self.assertEqual(len(found), 1, "%s in %s: %r" % (path, heading, self.block(heading)))
        return found[0]

    def assert_file(self, row, win_path, status, signed):
        unix = pelmo.to_unix(win_path)
        self.assertEqual(row["sha256"], sha256sum(unix), win_path)
        self.assertEqual(row["size"], str(unix.stat().st_size), win_path)
        self.assertEqual(row["status"], status, win_path)
        if signed:
            self.assertEqual(row["signer"], "Pelmo Test Signer")
            self.assertEqual(row["issuer"], "Pelmo Test Signer")
            self.assertEqual(row["time"], stamp_local(win_path))
        else:
            self.assertEqual((row["signer"], row["issuer"], row["time"]), ("", "", ""))

    def test_member_place_and_shape(self):
        self.assertEqual(self.names[-4:], ["Signatures.txt", "Processes.txt", "index.html", "RunInfo.txt"])
        self.assertTrue(self.lines[0].startswith("Signatures of the files"))
        headings = [l for l in self.lines if l.startswith("=====")]
        self.assertIn("===== Autoruns: Run =====", headings)
        self.assertIn("===== Autoruns: policies Run =====", headings)
        self.assertEqual(headings[-4:], ["===== Services and drivers =====", "===== Browser helper objects =====",
                                         "===== Running processes =====",
                                         "===== Product files: %s =====" % MLV.rstrip("\\")])

    def test_run_entries_resolve_to_their_files_with_status_signer_digest_and_time(self):
        run = "Autoruns: Run"
        self.assert_file(self.row(run, SIGNED + "with blanks\\signed app.exe"),
                         SIGNED + "with blanks\\signed app.exe", SELF_SIGNED, True)
        self.assert_file(self.row(run, SIGNED + "tampered.exe"), SIGNED + "tampered.exe", "signed, bad digest", True)
        self.assert_file(self.row(run, SIGNED + "signed.dll"), SIGNED + "signed.dll", SELF_SIGNED, True)
        self.assert_file(self.row(run, SIGNED + "unsigned.exe"), SIGNED + "unsigned.exe", "unsigned", False)
        missing = self.row(run, SIGNED + "missing.exe")
        self.assertEqual(missing, {"path": SIGNED + "missing.exe", "sha256": "", "size": "", "status": "no file found"})
        # A bare name along the system path, read as the 64-bit system has it.
        notepad = self.row(run, "C:\\windows\\system32\\notepad.exe")
        self.assert_file(notepad, "C:\\windows\\system32\\notepad.exe", "unsigned", False)
        self.assertNotEqual(notepad["sha256"], sha256sum(pelmo.to_unix("C:\\windows\\syswow64\\notepad.exe")))
        # Unquoted with blanks, and rundll32 with an unquoted library path.
        policies = "Autoruns: policies Run"
        self.assert_file(self.row(policies, SIGNED + "with blanks\\signed app.exe"),
                         SIGNED + "with blanks\\signed app.exe", SELF_SIGNED, True)
        self.assert_file(self.row(policies, SIGNED + "signed.dll"), SIGNED + "signed.dll", SELF_SIGNED, True)

    def test_a_64bit_view_run_value_is_found_in_the_64bit_program_folder(self):
        run = "Autoruns: Run"
        self.assert_file(self.row(run, VENDOR + "tray.exe"), VENDOR + "tray.exe", SELF_SIGNED, True)
        if pelmo.BUILD.name == "i686":
            # The 32-bit view's value, read as this 32-bit process reads it.
            self.assert_file(self.row(run, VENDOR_X86 + "tray.exe"), VENDOR_X86 + "tray.exe", "unsigned", False)
        else:
            # The 64-bit build expands it as a 64-bit process: the same file,
            # listed once in its block.
            self.assertEqual([r for r in self.block(run) if r["path"] == VENDOR_X86 + "tray.exe"], [])

    def test_an_unquoted_service_path_shows_the_planted_program(self):
        services = "Services and drivers"
        self.assert_file(self.row(services, PLANTED), PLANTED, "unsigned", False)
        paths = [r["path"].lower() for r in self.block(services)]
        # The vendor's signed program is not what the service runs.
        self.assertNotIn((VENDOR + "svc.exe").lower(), paths)
        # The driver's path with blanks is the driver itself.
        self.assert_file(self.row(services, VENDOR + "guard.sys"), VENDOR + "guard.sys", SELF_SIGNED, True)

    def test_a_svchost_services_library_is_found_as_svchost_expands_it(self):
        services = "Services and drivers"
        self.assert_file(self.row(services, COMMON + "svc.dll"), COMMON + "svc.dll", SELF_SIGNED, True)
        paths = [r["path"].lower() for r in self.block(services)]
        self.assertNotIn((COMMON_X86 + "svc.dll").lower(), paths)

    def test_product_files_and_running_processes(self):
        product = "Product files: " + MLV.rstrip("\\")
        rows = self.block(product)
        self.assertEqual({r["path"] for r in rows},
                         {p for p in list(vendor.FILES) + [MLV + "Signed Hook.dll", MLV + "PelmoTestHost.exe",
                                                           MLV + "PelmoHelper.dll"]
                          if p.startswith(MLV) and ".svn" not in p})
        for r in rows:
            self.assertEqual(r["sha256"], sha256sum(pelmo.to_unix(r["path"])), r["path"])
        self.assert_file(self.row(product, MLV + "Signed Hook.dll"), MLV + "Signed Hook.dll", SELF_SIGNED, True)
        self.assertEqual(self.row(product, MLV + "PelmoHelper.dll")["status"], "unsigned")
        host = self.row("Running processes", MLV + "PelmoTestHost.exe")
        self.assert_file(host, MLV + "PelmoTestHost.exe", "unsigned", False)


if __name__ == "__main__":
    pelmo.main(verbosity=2)
