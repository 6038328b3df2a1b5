"""Helpers for tests that drive the cross-built programs in the test's Wine prefix.

The prefix, the Wine loader wrapper and the build folder come from the
environment (PELMO_WINEPREFIX, PELMO_WINE_RUN, PELMO_BUILD): ctest starts each
test through `prefix.sh run`, which gives it a prefix of its own, copied from
the run's template, and points PELMO_WINEPREFIX at it.
"""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import winetool

PREFIX = pathlib.Path(os.environ.get("PELMO_WINEPREFIX", ""))
WINE_RUN = os.environ.get("PELMO_WINE_RUN", "")
BUILD = pathlib.Path(os.environ.get("PELMO_BUILD", "."))
SOURCE = pathlib.Path(os.environ.get("PELMO_SOURCE", "."))
WINE64 = "/usr/lib/wine/wine64"


def wine_env(extra=None):
    env = dict(os.environ)
    env["WINEPREFIX"] = str(PREFIX)
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "winemenubuilder.exe=d;mscoree=d;mshtml=d"
    display = PREFIX / ".display"
    if display.exists():
        env["DISPLAY"] = display.read_text().strip()
    if extra:
        env.update(extra)
    return env


class RanPastBound(subprocess.TimeoutExpired):
    """A program that ran past its bound, with where its evidence was kept."""

    def __init__(self, cmd, timeout, evidence):
        super().__init__(cmd, timeout)
        self.evidence = evidence

    def __str__(self):
        return "%s ran past its %d s; what the prefix was doing is in %s" % (self.cmd[1], self.timeout, self.evidence)


def run_wine(args, extra_env=None, timeout=600, check=True, keep=True):
    """Runs a Windows program of this build through the loader wrapper. With
    keep, one that runs past its timeout leaves its evidence (keep_evidence:
    the prefix's processes, every thread's stack, the Wine log) and raises
    RanPastBound, a subprocess.TimeoutExpired that names it. A caller whose
    short looks may run out, and are made again, passes keep=False."""
    command = [WINE_RUN] + [str(a) for a in args]
    try:
        proc = subprocess.run(command, env=wine_env(extra_env), capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        if not keep:
            raise
        kept = keep_evidence("timeout-%s-%d" % (os.environ.get("PELMO_TEST_NAME", "test"), os.getpid()),
                             "%s ran past its %d s" % (" ".join(command[1:]), timeout))
        raise RanPastBound(command, timeout, kept) from None
    if check and proc.returncode != 0:
        raise AssertionError("%s failed (%d): %s %s%s" % (args[0], proc.returncode,
                                                         proc.stdout.decode(errors="replace"),
                                                         proc.stderr.decode(errors="replace"),
                                                         _crash_report_beside(args[0])))
    return proc


def _crash_report_beside(program):
    """The tail of the bug report the product's crash reporter writes beside
    a program of ours that it ended, if there is one: a process it ends
    says nothing on stdout or stderr and exits with 1."""
    try:
        report = pathlib.Path(program).parent / "bugreport.txt"
        if not report.is_file():
            return ""
        data = report.read_bytes()
        text = data[2:].decode("utf-16-le", errors="replace") if data[:2] == b"\xff\xfe" else data.decode(
            errors="replace")
        return "\n== %s, tail ==\n%s" % (report, text[-3000:])
    except (OSError, ValueError):
        return ""


def run_tool(args, timeout=120, check=False, verify=None):
    """Runs a Wine tool (reg, regedit, attrib, cmd, wineboot) with the 64-bit
    loader, through the harness's one helper (winetool.call). With check, a
    failure raises an error that shows the command, its output and the tail
    of the prefix's Wine log; without, the caller reads the exit code.
    VERIFY reads back the call's effect, for the one exit-time crash of
    Wine's tools that is accepted (winetool.py)."""
    return winetool.call(PREFIX, wine_env(), args, check=check, timeout=timeout, verify=verify)


def user_name():
    """The prefix's user, recorded once when the template was booted (tests
    make other user folders, such as another user's desktop)."""
    recorded = PREFIX / ".user"
    if recorded.exists():
        return recorded.read_text().strip()
    users = sorted(p.name for p in (PREFIX / "drive_c" / "users").iterdir() if p.name != "Public")
    return users[0]


def to_unix(win_path):
    """Maps a C:\\ path of the prefix to the Linux file system."""
    p = win_path.replace("\\", "/")
    if len(p) >= 2 and p[1] == ":":
        drive = p[0].lower()
        base = (PREFIX / "dosdevices" / (drive + ":")).resolve()
        return base / p[3:] if len(p) > 3 else base
    raise ValueError("not a drive path: " + win_path)


def to_win(unix_path):
    rel = pathlib.Path(unix_path).resolve().relative_to((PREFIX / "drive_c").resolve())
    return "C:\\" + str(rel).replace("/", "\\")


def temp_folder():
    return PREFIX / "drive_c" / "users" / user_name() / "Temp"


def desktop_folder():
    return PREFIX / "drive_c" / "users" / user_name() / "Desktop"


def held_process(test, args, ready_win):
    """Starts a program of the prefix that keeps what it holds until the file
    <ready_win>.release appears; the test's clean-up writes that file, waits
    for the program and removes both signal files."""
    proc = subprocess.Popen([WINE_RUN] + [str(a) for a in args], env=wine_env(), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def release():
        put_file(ready_win + ".release", b"")
        proc.wait(timeout=60)
        for p in (to_unix(ready_win), to_unix(ready_win + ".release")):
            if p.exists():
                p.unlink()
    test.addCleanup(release)
    return proc


def put_file(win_path, data, hidden=False, system=False, readonly=False, mtime=None):
    """Puts a file into the prefix, with attributes and a modification time."""
    target = to_unix(win_path)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(data if isinstance(data, bytes) else data.encode())
    if mtime is not None:
        os.utime(target, (mtime, mtime))
    flags = [f for f, on in (("+h", hidden), ("+s", system), ("+r", readonly)) if on]
    if flags:
        run_tool(["attrib"] + flags + [win_path], check=True)
    return target


def reg_add(key, name, kind, data, view=32):
    """Adds a registry value in the 32- or 64-bit view."""
    args = ["reg", "add", key, "/f", "/reg:%d" % view]
    if name is None:
        args += ["/ve"]
    else:
        args += ["/v", name]
    args += ["/t", kind, "/d", str(data)]
    run_tool(args, check=True)


def reg_delete(key, view=32):
    """Deletes a key if it is there. A key that stays after its deletion
    failed is an error (with the tool's diagnosis), not a silent leftover."""
    args = ["reg", "delete", key, "/f", "/reg:%d" % view]
    if run_tool(args).returncode != 0 and run_tool(["reg", "query", key, "/reg:%d" % view]).returncode == 0:
        run_tool(args, check=True)


ROOTS = {"HKEY_LOCAL_MACHINE": "HKLM", "HKEY_CURRENT_USER": "HKCU"}


def short_key(key):
    """HKEY_LOCAL_MACHINE\\X as HKLM\\X (the form reg and FixtureTool take)."""
    root, rest = key.split("\\", 1)
    return ROOTS.get(root, root) + "\\" + rest


def long_key(key):
    """HKLM\\X as HKEY_LOCAL_MACHINE\\X (the form .reg files take)."""
    root, rest = key.split("\\", 1)
    return {short: full for full, short in ROOTS.items()}.get(root, root) + "\\" + rest


def reg_delete_keys(keys):
    """Deletes keys (full names, 64-bit view) if they are there, all in one
    regedit run, and reads them back in one more process: a Wine start costs
    about as much as the work, and a fault-table row removes five keys. One
    still there is deleted again by reg, whose failure is an error with the
    tool's diagnosis, not a silent leftover."""
    reg_import("Windows Registry Editor Version 5.00\n\n" + "".join("[-%s]\n" % k for k in keys))
    short = [short_key(k) for k in keys]
    listing = run_wine([BUILD / "tests" / "FixtureTool.exe", "keys", "64"] + short, timeout=120).stdout.decode(
        "utf-8", errors="replace").splitlines()
    for key, name in zip(keys, short):
        if "[%s] missing" % name not in listing:
            reg_delete(key, view=64)


def reg_file_effect(text):
    """Whether the keys a .reg text makes are there and those it removes
    ([-KEY]) are gone (64-bit view), read in one FixtureTool run."""
    made, removed = [], []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[-") and line.endswith("]"):
            removed.append(short_key(line[2:-1]))
        elif line.startswith("[") and line.endswith("]"):
            made.append(short_key(line[1:-1]))
    keys = made + removed
    if not keys:
        return False
    listing = run_wine([BUILD / "tests" / "FixtureTool.exe", "keys", "64"] + keys, timeout=120, check=False)
    if listing.returncode != 0:
        return False
    lines = listing.stdout.decode("utf-8", errors="replace").splitlines()
    return (all("[%s] missing" % k not in lines for k in made) and
            all("[%s] missing" % k in lines for k in removed))


def reg_import(text):
    """Imports .reg text (UTF-16) with regedit."""
    with tempfile.NamedTemporaryFile(suffix=".reg", dir=temp_folder(), delete=False) as f:
        f.write(b"\xff\xfe" + text.replace("\n", "\r\n").encode("utf-16-le"))
        path = f.name
    try:
        run_tool(["regedit", "/S", to_win(path)], check=True, verify=lambda: reg_file_effect(text))
    finally:
        os.unlink(path)


class HostRun:
    def __init__(self, archive, progress, stdout, elapsed_ms=0, peak_bytes=0):
        self.archive = archive
        self.progress = progress
        self.stdout = stdout
        self.elapsed_ms = elapsed_ms
        self.peak_bytes = peak_bytes

    @property
    def archive_unix(self):
        return to_unix(self.archive)


def run_gathering(args=(), timeout=600, host=None, dll=None):
    """Runs one gathering through the test host that loads PelmoHelper.dll
    (by default the built ones; a product folder may hold copies)."""
    out = temp_folder() / ("host-%d.txt" % os.getpid())
    if out.exists():
        out.unlink()
    host = host or BUILD / "tests" / "PelmoTestHost.exe"
    dll = dll or BUILD / "PelmoHelper.dll"
    extra = {"PELMO_HOST_OUT": to_win(str(out)), "PELMO_DLL": to_win_any(dll)}
    proc = run_wine([host] + list(args), extra_env=extra, timeout=timeout)
    lines = out.read_text(encoding="utf-8").splitlines()
    out.unlink()
    archive = ""
    progress = []
    numbers = {"elapsed": 0, "peak": 0}
    for line in lines:
        key = line.split("=", 1)[0]
        if key in numbers:
            numbers[key] = int(line.split("=", 1)[1])
        if line.startswith("archive="):
            archive = line[len("archive="):]
        elif line.startswith("progress="):
            w, l = line[len("progress="):].split(",")
            progress.append((int(w), int(l)))
    return HostRun(archive, progress, proc.stdout, numbers["elapsed"], numbers["peak"])


def to_win_any(unix_path):
    """A Windows path for any Linux path (through Wine's Z: drive)."""
    p = pathlib.Path(unix_path).resolve()
    try:
        return to_win(p)
    except ValueError:
        return "Z:" + str(p).replace("/", "\\")


def read_utf16_lines(path):
    return read_utf16_lines_from(pathlib.Path(path).read_bytes(), path)


def read_utf16_lines_from(data, path="the data"):
    assert data[:2] == b"\xff\xfe", "no byte-order mark in %s" % path
    text = data[2:].decode("utf-16-le")
    assert text == "" or text.endswith("\r\n"), "last line of %s has no CR LF" % path
    return text.split("\r\n")[:-1] if text else []


def log_texts(path):
    """The texts between >>| and |<< of a diagnostic log, in order."""
    data = pathlib.Path(path).read_bytes()
    if data[:2] == b"\xff\xfe":
        data = data[2:]
    # A log read while the program writes it may end inside a record.
    text = data[:len(data) & ~1].decode("utf-16-le", errors="replace")
    out = []
    pos = 0
    while True:
        b = text.find(">>|", pos)
        e = text.find("|<<", b) if b >= 0 else -1
        if e < 0:
            return out
        out.append(text[b + 3:e])
        pos = e + 3


def check_archive(path, test_case, bound=1800):
    """Checks an archive with three independent readers: Python's zipfile,
    unzip -t and 7z t, each reading every entry's data and CRC. The two
    programs read while zipfile does (an archive of several GiB takes each
    of them most of a minute); their output goes through files, so neither
    can stall on a full pipe, and each is killed at the bound."""
    readers = []
    try:
        for cmd in (["unzip", "-tqq", str(path)], ["7z", "t", "-bd", str(path)]):
            readers.append([cmd, tempfile.TemporaryFile(), tempfile.TemporaryFile(), None])
            readers[-1][3] = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=readers[-1][1],
                                              stderr=readers[-1][2])
        with zipfile.ZipFile(path) as z:
            test_case.assertIsNone(z.testzip())
            empty = not z.namelist()
        end = time.time() + bound
        for cmd, out, err, proc in readers:
            try:
                code = proc.wait(timeout=max(1, end - time.time()))
            except subprocess.TimeoutExpired:
                test_case.fail("%s ran past %d s on %s" % (cmd[0], bound, path))
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
            if empty and cmd[0] == "unzip" and code == 1 and b"zipfile is empty" in stdout:
                continue  # unzip's warning code for an archive without entries
            test_case.assertEqual(code, 0, "%s: %s %s" % (cmd[0], stdout, stderr))
    finally:
        for cmd, out, err, proc in readers:
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
            out.close()
            err.close()


def clean_dir(path):
    path = pathlib.Path(path)
    if path.exists():
        subprocess.run(["chmod", "-R", "u+w", str(path)])
        shutil.rmtree(path)


# ctest shows a test that ends with this code as skipped (SKIP_RETURN_CODE).
SKIPPED_EXIT_CODE = 77


def _prefix_process_args():
    """(pid, arguments, state) of each process of this test's prefix (those
    whose environment names it), by pid."""
    mine = ("WINEPREFIX=%s" % PREFIX).encode()
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if mine not in (entry / "environ").read_bytes().split(b"\0"):
                continue
            args = [a.decode(errors="replace") for a in (entry / "cmdline").read_bytes().split(b"\0") if a]
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        found.append((int(entry.name), args, state))
    return sorted(found)


def prefix_processes():
    """The processes of this test's prefix, a line each: pid, state and
    command line."""
    return "\n".join("%d %s %s" % (pid, state, " ".join(args)) for pid, args, state in _prefix_process_args())


def close_shell_windows(bound=10):
    """Ends the shell windows (explorer.exe /select,...) that runs of the
    program opened in this test's prefix, and returns how many there were.
    Left open they pile up, one a saved report, and under load Wine's desktop
    process (explorer.exe /desktop) has been seen stuck for good in its COM
    teardown (RpcServerUnregisterIf waiting for calls to complete, on the
    thread that runs the desktop window) while one of them released its
    objects: from then on no later program's window appears, and every look
    for one hangs. Killed, a window releases nothing. Each is waited for
    (bound seconds at most) until it is gone."""
    found = [pid for pid, args, _ in _prefix_process_args()
             if args and args[0].lower().endswith("explorer.exe") and any(a.lower().startswith("/select,") for a in args)]
    for pid in found:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    end = time.time() + bound
    for pid in found:
        while time.time() < end:
            try:
                state = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[0]
            except OSError:
                break
            if state == "Z":
                break
            time.sleep(0.05)
    return len(found)


def thread_stacks():
    """Every thread's stack in every process of this test's prefix, as
    Wine's debugger shows them ("bt all"), bounded to half a minute. Its
    output goes through a file: a Wine helper process may inherit a pipe
    and hold it open."""
    with tempfile.TemporaryFile() as out:
        try:
            subprocess.run([WINE64, "winedbg", "--command", "bt all"], env=wine_env(), stdin=subprocess.DEVNULL,
                           stdout=out, stderr=subprocess.STDOUT, timeout=30)
            note = ""
        except (OSError, subprocess.TimeoutExpired) as e:
            note = "\n(winedbg did not finish: %s)" % e
        out.seek(0)
        return (out.read()[-200000:].decode(errors="replace") or "(winedbg printed nothing)") + note


def keep_evidence(name, what, folder=None):
    """Writes what a stalled step leaves to read (what it was, the prefix's
    processes, their threads' stacks and the tail of its Wine log) to the
    build's test artifacts (or folder) as NAME.txt, and returns the file's
    path."""
    folder = pathlib.Path(folder) if folder else BUILD / "tests" / "artifacts"
    folder.mkdir(parents=True, exist_ok=True)
    log = PREFIX / ".wine.log"
    processes = prefix_processes()
    tail = "(no Wine log)"
    if log.exists():
        with open(log, "rb") as f:  # a hung test's log can be large: only its end is read
            f.seek(max(0, f.seek(0, os.SEEK_END) - 20000))
            tail = f.read().decode(errors="replace")
    stacks = thread_stacks()
    target = folder / (name + ".txt")
    target.write_text("%s\n\n== processes of %s ==\n%s\n\n== Wine log, tail ==\n%s\n\n== threads' stacks ==\n%s\n"
                      % (what, PREFIX, processes, tail, stacks))
    return target


def main(**kwargs):
    """Runs the calling module's tests, as unittest.main does. When every test
    that ran passed but some were skipped (what this machine cannot show),
    each is named with its reason on a line "SKIPPED: <test>: <reason>" and
    the exit code is SKIPPED_EXIT_CODE, so that a skip never counts as a pass."""
    result = unittest.main(module="__main__", exit=False, **kwargs).result
    if not result.wasSuccessful():
        sys.exit(1)
    for test, reason in result.skipped:
        print("SKIPPED: %s: %s" % (test, " ".join(str(reason).split())))
    sys.stdout.flush()
    sys.exit(SKIPPED_EXIT_CODE if result.skipped else 0)


if __name__ == "__main__":
    # The clean-up of a prefix a test left running keeps the same evidence:
    # pelmo.py keep-evidence FOLDER NAME WHAT, for the prefix PELMO_WINEPREFIX.
    if len(sys.argv) != 5 or sys.argv[1] != "keep-evidence":
        sys.exit("usage: pelmo.py keep-evidence FOLDER NAME WHAT")
    print("kept the evidence of %s in %s" % (PREFIX.name, keep_evidence(sys.argv[3], sys.argv[4], sys.argv[2])))
