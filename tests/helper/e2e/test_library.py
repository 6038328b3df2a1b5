"""The library contract, through the test host that loads PelmoHelper.dll the
way another product does (tests/helper/host/TestHost.cpp), on the fake vendor
installation: the return length and the cut path buffer, the other-info
limit, a fault inside the exported function, a host that frees the library
and goes on (the library is pinned on purpose: its vectored handler must
never point into unmapped code), and the commands a host leaves behind when
it dies."""
import os
import pathlib
import signal
import subprocess
import sys
import time
import unittest
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "harness"))
import pelmo  # noqa: E402
import vendor  # noqa: E402

HOST = pelmo.BUILD / "tests" / "PelmoTestHost.exe"
PRODUCT_DLL = pelmo.BUILD / "PelmoHelper.dll"
HOOKED_DLL = pelmo.BUILD / "tests" / "hooked" / "PelmoHelper.dll"
BDLOG = vendor.COMMON + "BDLogging\\"
BIG_LOG = BDLOG + "big.log"


def host(env=None, dll=PRODUCT_DLL, timeout=600):
    """One host run; its output lines as a dict (progress lines left out)."""
    out = pelmo.temp_folder() / ("library-host-%d.txt" % os.getpid())
    if out.exists():
        out.unlink()
    extra = {"PELMO_HOST_OUT": pelmo.to_win(str(out)), "PELMO_DLL": pelmo.to_win_any(dll)}
    extra.update(env or {})
    proc = pelmo.run_wine([HOST], extra_env=extra, timeout=timeout, check=False)
    if proc.returncode != 0:
        raise AssertionError("the host ended with %d" % proc.returncode)
    lines = out.read_text(encoding="utf-8").splitlines()
    out.unlink()
    return dict(l.split("=", 1) for l in lines if "=" in l and not l.startswith("progress="))


def check_whole(test, win_path):
    path = pelmo.to_unix(win_path)
    pelmo.check_archive(path, test)
    with zipfile.ZipFile(path) as z:
        test.assertEqual(z.namelist()[-1], "RunInfo.txt")
        test.assertIn("Pelmo_Debug_Info.txt", z.namelist())
        return set(z.namelist())


class LibraryContract(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        vendor.install()
        # 2.5 MiB of engine log, which counts as 2 whole MiB: beyond a limit
        # of 1, within 2 and 3.
        pelmo.put_file(BIG_LOG, os.urandom(5 << 19))

    @classmethod
    def tearDownClass(cls):
        vendor.remove()

    def test_free_raise_and_gather_again(self):
        got = host({"PELMO_HOST_CYCLE": "1"})
        # Pinned on purpose: FreeLibrary leaves it mapped, with its handler.
        self.assertEqual(got["loaded_after_free"], "1")
        self.assertEqual(got["handled"], "1")
        self.assertEqual(int(got["returned2"]), len(got["archive2"]))
        names = check_whole(self, got["archive2"])
        self.assertIn("OtherInfo/BDLogging/big.log", names)

    def test_return_length_and_cut_path(self):
        full = host()["archive"]
        self.assertTrue(full.endswith("\\Pelmo_Debug_Info.zip"), full)
        # The buffer's size in characters: the path is cut to size - 1 and
        # ends with a NUL; the host checks that nothing is written past it.
        for size in (0, 1, 10, len(full), len(full) + 1):
            with self.subTest(size=size):
                got = host({"PELMO_HOST_BUFFER": str(size)})
                self.assertEqual(int(got["returned"]), len(full))
                expected = "#" if size == 0 else full[:size - 1]
                self.assertEqual(got["archive"], expected)

    def test_other_info_limit(self):
        for limit, packed in ((1, False), (2, True), (3, True)):
            with self.subTest(limit=limit):
                got = host({"PELMO_OTHERINFO_LIMIT": str(limit)})
                names = check_whole(self, got["archive"])
                self.assertEqual("OtherInfo/BDLogging/big.log" in names, packed, limit)
                self.assertEqual("OtherInfo/BDLogging/a.log" in names, packed, limit)

    def test_fault_inside_the_exported_function(self):
        # A hardware fault in the library's own code on the host's thread,
        # before the run: the call returns 0 and an empty path, the host goes
        # on, and a second call in the same host gathers.
        got = host({"PELMO_TEST_CRASH": "seh", "PELMO_HOST_CYCLE": "1"}, dll=HOOKED_DLL)
        self.assertEqual(got["returned"], "0")
        self.assertEqual(got["archive"], "")
        self.assertEqual(got["returned2"], "0")
        got = host({}, dll=HOOKED_DLL)
        check_whole(self, got["archive"])

    def test_no_command_outlives_its_host(self):
        # The host dies however it dies (here: killed) while systeminfo and
        # schtasks hang: the job they run in ends them with it.
        pidfile = pelmo.temp_folder() / ("library-fake-%d.pid" % os.getpid())
        if pidfile.exists():
            pidfile.unlink()
        env = pelmo.wine_env({"PELMO_FAKE_SCENARIO": "hang-all", "PELMO_FAKE_PIDFILE": pelmo.to_win(str(pidfile)),
                              "PELMO_DLL": pelmo.to_win_any(PRODUCT_DLL),
                              "PELMO_HOST_OUT": pelmo.to_win(str(pidfile) + ".out")})
        proc = subprocess.Popen(["/usr/lib/wine/wine", pelmo.to_win_any(HOST)], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            end = time.time() + 120
            while not pidfile.exists() and time.time() < end:
                time.sleep(0.2)
            self.assertTrue(pidfile.exists(), "no command started")
            fakes = self.fake_processes(str(pidfile))
            self.assertTrue(fakes, "the hanging command is not running")
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        end = time.time() + 60
        while self.fake_processes(str(pidfile)) and time.time() < end:
            time.sleep(0.5)
        self.assertEqual(self.fake_processes(str(pidfile)), [])
        pidfile.unlink()

    @staticmethod
    def fake_processes(marker):
        """Linux processes of the stand-in commands started with this marker
        in their environment."""
        found = []
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                environ = (entry / "environ").read_bytes()
                cmdline = (entry / "cmdline").read_bytes().lower()
            except OSError:
                continue
            if pelmo.to_win(marker).encode() in environ and (b"systeminfo" in cmdline or b"schtasks" in cmdline):
                found.append(int(entry.name))
        return found


if __name__ == "__main__":
    unittest.main()
