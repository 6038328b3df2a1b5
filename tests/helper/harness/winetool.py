"""The one way the harness calls a Wine tool (reg, regedit, attrib, cmd,
wineboot) in a test prefix.

A call that fails is made once more with WINEDEBUG=err+all, only to learn
why: its messages go to the prefix's Wine log (PREFIX/.wine.log), and the
error shows the command, the exit code, stdout, stderr and the tail of that
log. The call stays failed whatever the second run gives.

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
import subprocess
import sys
import tempfile
import time

WINE64 = "/usr/lib/wine/wine64"
LOG_TAIL_LINES = 40


class WineToolError(AssertionError):
    """A Wine tool failed; the message says how, with the Wine log's tail."""


def log_path(prefix):
    return pathlib.Path(prefix) / ".wine.log"


def tally(kind, prefix, args, detail=""):
    """Writes one line to the run's tally of tool failures and retries."""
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


def call(prefix, env, args, check=True, timeout=120):
    """Runs WINE64 ARGS in PREFIX with ENV. With check, a failure raises
    WineToolError (after the diagnostic run); without, the caller reads the
    exit code itself (a 'reg query' of a missing value fails by design)."""
    args = [str(a) for a in args]
    proc = _run(args, env, timeout)
    if proc.returncode == 0 or not check:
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
    print("Wine tools: %d retries, %d failures (tally %s)" % (len(retries), len(failures), path))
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
