"""The one way the harness calls a Wine tool (reg, regedit, attrib, cmd,
sc, wineboot) in a test prefix.

Each tool is started by its full path in the prefix (C:\\windows\\system32\\
reg.exe, not "reg"): the loader maps a program named with a path itself,
while a bare name makes it start start.exe /exec NAME, which looks the name
up with ShellExecuteEx and creates the tool as a second process. That second
creation is where "Application could not be started, or no application
associated with the specified file. ShellExecuteEx failed: Internal error."
came from: the tool's process ended before its start was done (Wine then
reports STATUS_INTERNAL_ERROR), and start.exe printed its own words for
that, not the tool's. One process per tool, and the failure, if any, is the
tool's own.

A call that fails is made once more with WINEDEBUG=err+all, only to learn
why: its messages go to the prefix's Wine log (PREFIX/.wine.log), and the
error shows the command, the exit code, stdout, stderr and the tail of that
log. The call stays failed whatever the second run gives.

One failure is accepted, and only after its effect is read back: a tool
that ends with code 127 and "Inconsistency detected by ld.so: dl-fini.c: ...
_dl_fini: Assertion ... failed!" as its whole stderr, after its output said
it succeeded. glibc's loader checks at exit that it can count every library
of the process; when it cannot it gives up with code 127, after the tool's
work is done (README, "How the tests run"). The call is accepted when the
key, value or file it made or removed is read back as it should be, and
counted in the tally as "exit-crash". Nothing of this applies to the
product's programs (pelmo.run_wine): their exit-time crash fails the test.

No failure is retried: a tool that fails silently was explained by the
prefix's wineserver ending and being started again between two tools (each
test now has a persistent wineserver of its own), not by anything a retry
should hide. Every failure is counted in the run's tally (PELMO_TOOL_TALLY),
which scripts/test prints after ctest; a retry, if one is ever added for a
cause Wine's behaviour explains, must be written there too ("retry" lines).

Command line (for shell scripts): winetool.py [--may-fail] TOOL ARGS...
with WINEPREFIX set; exits with the tool's code. winetool.py --tally FILE
prints the run's tally.
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

WINE64 = "/usr/lib/wine/wine64"
LOG_TAIL_LINES = 40

# The tools by their paths in the prefix (wineboot makes the prefix, so it is
# started by its name, before those files exist).
TOOL_PATHS = {
    "reg": r"C:\windows\system32\reg.exe",
    "regedit": r"C:\windows\regedit.exe",
    "attrib": r"C:\windows\system32\attrib.exe",
    "cmd": r"C:\windows\system32\cmd.exe",
    "sc": r"C:\windows\system32\sc.exe",
}

# glibc's loader, giving up at exit (elf/dl-fini.c), with its exit code.
EXIT_CRASH = re.compile(r"^Inconsistency detected by ld\.so: dl-fini\.c: \d+: _dl_fini: Assertion .* failed!$")
EXIT_CRASH_CODE = 127


class WineToolError(AssertionError):
    """A Wine tool failed; the message says how, with the Wine log's tail."""


def log_path(prefix):
    return pathlib.Path(prefix) / ".wine.log"


def tally(kind, prefix, args, detail=""):
    """Writes one line to the run's tally: a "failure", a "retry", or an
    "exit-crash" accepted after its effect was read back."""
    path = os.environ.get("PELMO_TOOL_TALLY")
    if not path:
        return
    test = os.environ.get("PELMO_TEST_NAME", pathlib.Path(prefix).name)
    with open(path, "a", encoding="utf-8") as f:
        f.write("%s\t%s\t%s\t%s\n" % (kind, test, " ".join(args), detail))


def _text(data):
    return data.decode(errors="replace").rstrip()


def _log_tail(prefix):
    try:
        lines = log_path(prefix).read_text(errors="replace").splitlines()
    except OSError:
        return "(no Wine log)"
    return "\n".join(lines[-LOG_TAIL_LINES:]) or "(the Wine log is empty)"


def describe(prefix, args, proc, debug_proc):
    parts = ["Wine tool failed in %s" % prefix,
             "  command: %s %s" % (WINE64, " ".join(args)),
             "  exit code: %d" % proc.returncode,
             "  stdout: %s" % (_text(proc.stdout) or "(empty)"),
             "  stderr: %s" % (_text(proc.stderr) or "(empty)")]
    if debug_proc is not None:
        parts.append("  the same call with WINEDEBUG=err+all: exit code %d" % debug_proc.returncode)
    parts.append("  tail of %s:" % log_path(prefix))
    parts += ["    " + l for l in _log_tail(prefix).splitlines()]
    return "\n".join(parts)


def _run(args, env, timeout):
    """Runs the tool with its output in files, not pipes: Wine's helper
    processes (services, the desktop) that a tool starts inherit its output
    handles and outlive it under a persistent wineserver, and must not keep
    a pipe open."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run([WINE64] + args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                              timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())


def tool_args(args):
    """ARGS with the tool named by its path in the prefix."""
    args = [str(a) for a in args]
    if args and args[0].lower() in TOOL_PATHS:
        args[0] = TOOL_PATHS[args[0].lower()]
    return args


def is_exit_crash(proc):
    """True when the tool ended with the loader's exit-time assertion as its
    whole stderr."""
    lines = [l for l in _text(proc.stderr).splitlines() if l.strip()]
    return proc.returncode == EXIT_CRASH_CODE and bool(lines) and all(EXIT_CRASH.match(l) for l in lines)


def _key_and_view(args):
    view = [a for a in args if a.lower().startswith("/reg:")]
    return args[2], view


def reg_effect(prefix, env, args, timeout):
    """Whether the effect of a reg add or reg delete is there, read back with
    reg query; None for a call whose effect this cannot read."""
    verb = args[1].lower() if len(args) > 1 else ""
    if verb not in ("add", "delete") or len(args) < 3:
        return None
    key, view = _key_and_view(args)
    lower = [a.lower() for a in args]
    query = [TOOL_PATHS["reg"], "query", key] + view
    if "/v" in lower:
        query += ["/v", args[lower.index("/v") + 1]]
    elif "/ve" in lower:
        query += ["/ve"]
    found = _run(query, env, timeout)
    if verb == "delete":
        return found.returncode != 0
    if found.returncode != 0:
        return False
    if "/d" in lower:
        data = args[lower.index("/d") + 1]
        kind = args[lower.index("/t") + 1].upper() if "/t" in lower else "REG_SZ"
        if kind in ("REG_DWORD", "REG_QWORD"):
            # reg query prints numbers in hexadecimal.
            data = "0x%x" % int(data, 0)
        return data.lower() in _text(found.stdout).lower()
    return True


def _said_success(args, proc):
    """The tool's own output says it succeeded (regedit /S says nothing)."""
    out = _text(proc.stdout)
    name = pathlib.PureWindowsPath(args[0]).name.lower()
    if name == "reg.exe":
        return "completed successfully" in out
    return name == "regedit.exe" and out == ""


def accept_exit_crash(prefix, env, args, proc, verify, timeout):
    """True when a call that hit the exit-time assertion did its work: its
    output said so and its effect is read back. Counted as "exit-crash"."""
    if not is_exit_crash(proc) or not _said_success(args, proc):
        return False
    effect = verify() if verify else reg_effect(prefix, env, args, timeout)
    if not effect:
        return False
    tally("exit-crash", prefix, args, "effect read back")
    return True


def call(prefix, env, args, check=True, timeout=120, verify=None):
    """Runs WINE64 ARGS in PREFIX with ENV. With check, a failure raises
    WineToolError (after the diagnostic run); without, the caller reads the
    exit code itself (a 'reg query' of a missing value fails by design).
    VERIFY, when given, reads back the call's effect (True when it is
    there) for the exit-time crash; reg add and reg delete are read back
    without one."""
    args = tool_args(args)
    proc = _run(args, env, timeout)
    if proc.returncode == 0:
        return proc
    if is_exit_crash(proc) and accept_exit_crash(prefix, env, args, proc, verify, timeout):
        return subprocess.CompletedProcess(proc.args, 0, proc.stdout, proc.stderr)
    if not check:
        return proc
    debug_env = dict(env, WINEDEBUG="err+all")
    debug_proc = None
    try:
        with open(log_path(prefix), "ab") as log:
            log.write(("---- %s: %s (exit code %d); again with WINEDEBUG=err+all:\n"
                       % (time.strftime("%H:%M:%S"), " ".join(args), proc.returncode)).encode())
            log.flush()
            debug_proc = subprocess.run([WINE64] + args, env=debug_env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=log, timeout=timeout)
            log.write(("---- exit code %d\n" % debug_proc.returncode).encode())
    except (OSError, subprocess.TimeoutExpired):
        pass
    tally("failure", prefix, args, "exit code %d" % proc.returncode)
    raise WineToolError(describe(prefix, args, proc, debug_proc))


def print_tally(path):
    """Prints how many Wine tool calls failed and how many were retried."""
    try:
        lines = [l.split("\t") for l in pathlib.Path(path).read_text(encoding="utf-8").splitlines() if l]
    except FileNotFoundError:
        lines = []
    failures = [l for l in lines if l[0] == "failure"]
    retries = [l for l in lines if l[0] == "retry"]
    crashes = [l for l in lines if l[0] == "exit-crash"]
    print("Wine tools: %d retries, %d failures, %d exit-time crashes accepted after reading back their effect "
          "(tally %s)" % (len(retries), len(failures), len(crashes), path))
    for l in lines:
        print("  %s" % "  ".join(l))
    return 0


def main(argv):
    if argv[:1] == ["--tally"]:
        return print_tally(argv[1])
    check = True
    if argv and argv[0] == "--may-fail":
        check = False
        argv = argv[1:]
    prefix = os.environ["WINEPREFIX"]
    try:
        proc = call(prefix, dict(os.environ), argv, check=check)
    except WineToolError as e:
        print(e, file=sys.stderr)
        return 1
    sys.stdout.buffer.write(proc.stdout)
    sys.stderr.buffer.write(proc.stderr)
    return proc.returncode if check else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
