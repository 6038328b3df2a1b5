"""Lists the tests of the last ctest run that were skipped, each with its
reasons (the "SKIPPED: <what>: <reason>" lines a skipping test prints).

python3 skipped.py <build folder>
"""
import pathlib
import sys


def skipped(log_text):
    """(test, reason) for every SKIPPED line of ctest's LastTest.log."""
    found, test = [], None
    for line in log_text.splitlines():
        if " Testing: " in line and line.split(" ", 1)[0].count("/") == 1:
            test = line.split(" Testing: ", 1)[1].strip()
        elif line.startswith("SKIPPED: ") and test:
            found.append((test, line[len("SKIPPED: "):]))
    return found


def main():
    log = pathlib.Path(sys.argv[1]) / "Testing" / "Temporary" / "LastTest.log"
    if not log.exists():
        return
    rows = skipped(log.read_text(errors="replace"))
    if rows:
        print("Skipped here, with their reasons:")
        for test, reason in rows:
            print("  %s: %s" % (test, reason))


if __name__ == "__main__":
    main()
