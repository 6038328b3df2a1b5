"""Runs one gathering on the fake vendor installation with each of two builds
in one prefix, one after the other, and compares their archives member by
member: the same names, and the same bytes but for what changes from one run
to the next by itself (dates and times, and the process sample's figures).

  compare_runs.py OTHER_BUILD     (PELMO_* variables as the tests have them)

Exit code 0 when the archives agree; each difference is printed."""
import pathlib
import re
import shutil
import sys
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import pelmo  # noqa: E402
import vendor  # noqa: E402

# Lines that differ between two runs of the same build, by member: their
# variable parts are masked before the comparison.
DATE = re.compile(r"\d{1,4}[./-]\d{1,2}[./-]\d{1,4}( \d{1,2}:\d{2}(:\d{2})?)?")
TIME = re.compile(r"\d{1,2}:\d{2}:\d{2}")


def masked_report(lines):
    """The main report with its run-dependent parts masked: the date, the
    process sample (which processes run, their ids, CPU, memory and run
    times) and the free memory and disk figures. Every other line stays."""
    out = []
    in_processes = False
    for line in lines:
        if in_processes:
            in_processes = line != ""
            continue
        if line.startswith("pid, name"):
            in_processes = True
            out.append("<process sample>")
            continue
        if line.startswith("Date:"):
            line = "Date:<date>"
        if any(name in line for name in OWN_FILES):
            line = re.sub(r"MD5:[0-9a-f]{32}", "MD5:<the program's own>", line)
        if "MB" in line or "GB" in line:
            line = re.sub(r"\d+(?:[.,]\d+)?", "#", line)
        out.append(TIME.sub("<time>", DATE.sub("<date>", line)))
    return out


def masked_signatures(lines):
    """Signatures.txt with the running processes' block as a process sample
    and the two programs compared as their own: every other block stays."""
    out = []
    in_processes = False
    for line in lines:
        if line.startswith("===== "):
            in_processes = line == "===== Running processes ====="
            out.append(line)
            if in_processes:
                out.append("<process sample>")
            continue
        if in_processes and line:
            continue
        if any(name in line for name in OWN_FILES):
            line = line.split("\t")[0] + "\t<the program's own>"
        out.append(line)
    return out


def masked_processes(lines):
    """Processes.txt is a process sample through and through: which
    processes ran, their ids and times. Only its shape is compared."""
    return [l for l in lines if l and not l.startswith("pid ") and "(" not in l]


# Run record lines whose values change from one run to the next by
# themselves: times, durations, the machine's uptime, and the archive's sizes
# (the programs compared differ, and the archive holds their digests).
RECORD_VARIABLE = re.compile(r"^(Start|End|Elapsed|Uptime|Bytes in|Bytes out):")
STEP_TIME = re.compile(r"\s+\d+ ms$")


def masked_record(lines):
    return [(l.split(":")[0] + ": <varies>") if RECORD_VARIABLE.match(l) else STEP_TIME.sub(" <ms>", l)
            for l in lines]


# The overview page's run-dependent cells: the report's date, the process
# tables' rows, and the sizes of members whose bytes vary.
PAGE_PROCESS_ROW = re.compile(r'^<tr><td>[^<]*</td><td class="n">\d+</td><td class="n">[^<]*</td></tr>$')
PAGE_SIZE = re.compile(r'<td class="n">[\d.,]+ (bytes|KiB|MiB|GiB)</td>')


def masked_page(lines):
    out = []
    for line in lines:
        if PAGE_PROCESS_ROW.match(line):
            continue
        if line.startswith("<tr><th>Report date</th>"):
            line = "<tr><th>Report date</th><td><date></td></tr>"
        out.append(PAGE_SIZE.sub('<td class="n"><size></td>', line))
    return out


def member_text(name, data):
    if data[:2] == b"\xff\xfe":
        lines = data[2:].decode("utf-16-le").split("\r\n")
        if name == "Pelmo_Debug_Info.txt":
            return masked_report(lines)
    elif name in ("Signatures.txt", "Processes.txt", "RunInfo.txt", "index.html"):
        lines = data.decode("utf-8", "replace").replace("\r\n", "\n").split("\n")
    else:
        return None
    if name == "Signatures.txt":
        return masked_signatures(lines)
    if name == "Processes.txt":
        return masked_processes(lines)
    if name == "RunInfo.txt":
        return masked_record(lines)
    if name == "index.html":
        return masked_page(lines)
    return [TIME.sub("<time>", DATE.sub("<date>", l)) for l in lines]


# Both builds run from this one folder, so their reports see the same host.
HOST_FOLDER = "C:\\compare-host"
# The two programs compared differ, and so do their digests in the reports.
OWN_FILES = ("PelmoHelper.dll", "PelmoTestHost.exe")


def gather(build, label):
    folder = pelmo.to_unix(HOST_FOLDER)
    pelmo.clean_dir(folder)
    folder.mkdir(parents=True)
    for name, source in zip(OWN_FILES, ("PelmoHelper.dll", "tests/PelmoTestHost.exe")):
        shutil.copyfile(pathlib.Path(build) / source, folder / name)
    run = pelmo.run_gathering(host=folder / "PelmoTestHost.exe", dll=folder / "PelmoHelper.dll")
    kept = pelmo.BUILD / ("compare-%s.zip" % label)
    shutil.copyfile(run.archive_unix, kept)
    return kept


def main():
    other = sys.argv[1]
    vendor.install()
    try:
        a = gather(other, "before")
        b = gather(pelmo.BUILD, "after")
    finally:
        vendor.remove()
        pelmo.clean_dir(pelmo.to_unix(HOST_FOLDER))
    za, zb = zipfile.ZipFile(a), zipfile.ZipFile(b)
    names_a, names_b = za.namelist(), zb.namelist()
    problems = []
    if names_a != names_b:
        problems.append("members differ:\n  only before: %s\n  only after: %s" % (
            sorted(set(names_a) - set(names_b)), sorted(set(names_b) - set(names_a))))
    same = 0
    masked = []
    for name in names_a:
        if name not in names_b:
            continue
        da, db = za.read(name), zb.read(name)
        if da == db:
            same += 1
            continue
        ta, tb = member_text(name, da), member_text(name, db)
        if ta is not None and ta == tb:
            masked.append(name)
            continue
        detail = ""
        if ta is not None and tb is not None:
            for i, (x, y) in enumerate(zip(ta, tb)):
                if x != y:
                    detail = " (line %d: %r / %r)" % (i + 1, x, y)
                    break
            else:
                detail = " (%d / %d lines)" % (len(ta), len(tb))
        problems.append("%s differs%s" % (name, detail))
    print("%d members: %d byte for byte the same, %d the same but for dates, times, the process sample and "
          "the compared programs' own digests and sizes (%s)"
          % (len(names_a), same, len(masked), ", ".join(masked)))
    for p in problems:
        print("DIFFERENT: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
