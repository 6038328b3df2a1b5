"""The timed full gathering of bench/helper/run (the environment comes from it)."""
import datetime
import os
import re
import pathlib
import random
import subprocess
import sys
import time
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "helper" / "harness"))
import pelmo  # noqa: E402
import vendor  # noqa: E402

rng = random.Random(20261210)
WORDS = ("CopyFile GetFiles succ except Molvane Antivirus update engine scan quarantine service "
         "registry value key path version driver thread process module loaded unloaded").split()


def log_text(size):
    lines, total, t = [], 0, rng.randrange(10 ** 6)
    while total < size:
        t += rng.randrange(1, 5000)
        line = "2026-12-%02d %02d:%02d:%02d.%03d  >>|%s %d|<<\r\n" % (
            1 + t // 86400000 % 28, t // 3600000 % 24, t // 60000 % 60, t // 1000 % 60, t % 1000,
            " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 14))), rng.randrange(10 ** 6))
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()[:size]


def dump(size):
    blocks = [rng.randbytes(rng.randrange(64, 4096)) for _ in range(64)]
    out = bytearray(b"MDMP")
    while len(out) < size:
        out += rng.choice(blocks) if rng.random() < 0.6 else bytes(rng.randrange(16, 8192))
    return bytes(out[:size])


def enlarge():
    """~4,980 logs (~240 MB) in the folders the report collects, 20 dumps (~260 MB)."""
    files = 0
    folders = [vendor.USER + "Pelmo\\Molvane\\Log\\", vendor.COMMON + "Pelmo\\Molvane\\Log\\",
               vendor.MLV + "MLVServiceLog\\", vendor.MLV + "Boottimelog\\", vendor.COMMON + "BDLogging\\big\\"]
    sample = [log_text(rng.randrange(20000, 100000)) for _ in range(50)]
    for folder in folders:
        base = pelmo.to_unix(folder)
        base.mkdir(parents=True, exist_ok=True)
        for i in range(996):
            (base / ("log%04d.log" % i)).write_bytes(sample[(i * 7 + files) % len(sample)])
            files += 1
    dumps = pelmo.to_unix(vendor.MLV + "DumpFile")
    dumps.mkdir(parents=True, exist_ok=True)
    for i in range(20):
        (dumps / ("crash%02d.dmp" % i)).write_bytes(dump(13 << 20))
        files += 1
    return files


def log_times(path):
    """(time, text) of each line of the diagnostic log."""
    data = pathlib.Path(path).read_bytes()
    text = data[2:].decode("utf-16-le") if data[:2] == b"\xff\xfe" else data.decode("utf-16-le")
    out = []
    for line in text.split("\r\n"):
        b, e = line.find(">>|"), line.find("|<<")
        if b < 0 or e < 0:
            continue
        stamp = line[:b].strip()
        try:
            when = datetime.datetime.strptime(stamp[:23], "%Y-%m-%d %H:%M:%S.%f")
        except ValueError:
            continue
        out.append((when, line[b + 3:e]))
    return out


def seconds_between(times, first, last):
    a = next(t for t, s in times if s.startswith(first))
    b = next(t for t, s in reversed(times) if s.startswith(last))
    return (b - a).total_seconds()


def main():
    vendor.install()
    files = 0 if os.environ.get("PELMO_BENCH_SMALL") else enlarge()
    size_mb = sum(p.stat().st_size for p in pelmo.to_unix("C:\\").rglob("*")
                  if p.is_file() and ("Pelmo" in str(p) or "BDLogging" in str(p))) / 1e6
    # Warm the file cache, so the run does not pay for the first read.
    subprocess.run(["sh", "-c", "find \"$0\" -type f -path '*Pelmo*' -print0 | xargs -0 cat > /dev/null",
                    str(pelmo.to_unix("C:\\"))], check=False)
    # The stand-in systeminfo's own time, less the Wine start, is the side task's.
    t0 = time.time()
    pelmo.run_wine(["cmd.exe", "/c", "ver"])
    t1 = time.time()
    pelmo.run_wine(["cmd.exe", "/c", "systeminfo > nul"])
    t2 = time.time()
    side = max(0.0, (t2 - t1) - (t1 - t0))

    host_dir = vendor.MLV  # the product runs the gathering from its own folder
    host = pelmo.to_unix(host_dir + "PelmoTestHost.exe")
    dll = pelmo.to_unix(host_dir + "PelmoHelper.dll")

    def gather(build):
        log = pelmo.to_unix(host_dir + "PelmoHelper.log")
        if log.exists():
            log.unlink()  # each run's own log, for its stretches
        host.write_bytes((build / "tests" / "PelmoTestHost.exe").read_bytes())
        dll.write_bytes((build / "PelmoHelper.dll").read_bytes())
        w0 = time.time()
        r = pelmo.run_gathering(["/LOG"], host=host, dll=dll, timeout=3600)
        return r, time.time() - w0

    reference = os.environ.get("PELMO_BENCH_REFERENCE")
    if reference:
        # The reference build and this one in turn, twice each, on the same
        # installation and cache; the faster run of each counts.
        refs, ours = [], []
        for _ in range(2):
            refs.append(gather(pathlib.Path(reference))[0].elapsed_ms / 1000.0)
            ours.append(gather(pelmo.BUILD)[0].elapsed_ms / 1000.0)
        print("reference build: %s s; this build: %s s; best %.1f s against %.1f s = %+.0f %% (signatures: "
              "target <= +15 %%)" % (" ".join("%.1f" % t for t in refs), " ".join("%.1f" % t for t in ours),
                                    min(ours), min(refs), 100.0 * (min(ours) / min(refs) - 1)))
    run, whole = gather(pelmo.BUILD)
    times = log_times(pelmo.to_unix(host_dir + "PelmoHelper.log"))
    # Packing (and reading the archive back) follows the wait for the side task.
    pack = seconds_between(times, "WaitGetSystemInfo Succ", "ZipFile Succ")
    sample = 1.0
    floor = sample + max(side, pack)
    elapsed = run.elapsed_ms / 1000.0
    archive = run.archive_unix
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        members = len(z.namelist())
        packed = sum(i.file_size for i in z.infolist())
    print("installation: %d added files, %.0f MB of product files" % (files, size_mb))
    print("archive: %d members, %.0f MB packed into %.0f MB" % (members, packed / 1e6, archive.stat().st_size / 1e6))
    # Info-ZIP packing what the run gathered: the library run removes its
    # gather folder, so the folder is made again from the archive, which holds
    # exactly its files.
    gathered = pelmo.BUILD / "bench-gathered"
    pelmo.clean_dir(gathered)
    subprocess.run(["unzip", "-q", str(archive), "-d", str(gathered)], check=True)
    subprocess.run(["sh", "-c", "find \"$0\" -type f -print0 | xargs -0 cat > /dev/null", str(gathered)], check=False)
    z0 = time.time()
    subprocess.run(["zip", "-9", "-r", "-q", str(pelmo.BUILD / "bench-gathered.zip"), "."], cwd=gathered, check=True)
    infozip = time.time() - z0
    (pelmo.BUILD / "bench-gathered.zip").unlink()
    pelmo.clean_dir(gathered)
    print("run: %.1f s in-process (%.1f s with Wine's start); floor %.1f s (process sample %.1f s + the slower of "
          "side task %.1f s and packing %.1f s)" % (elapsed, whole, floor, sample, side, pack))
    print("run / zip -9 -r of the gathered folder (%.1f s): %.2fx in-process, %.2fx whole process (target <= 1.0x)"
          % (infozip, elapsed / infozip, whole / infozip))
    print("run / floor: %.2fx (target <= 1.5x, on the way to 1.3x)" % (elapsed / floor))
    print("peak working set: %.1f MiB (target <= 64 MiB)" % (run.peak_bytes / 1048576))
    # The signature list alone, on the same machine and product folder, in a
    # process of its own: its digests are not shared with a manifest there,
    # so this is the most it can add to a run.
    s0 = time.time()
    sig = pelmo.run_wine([pelmo.BUILD / "tests" / "ZipTool.exe", "--signatures", host_dir], timeout=1200)
    sig_whole = time.time() - s0
    sig_own = int(re.search(rb"in-process (\d+) ms", sig.stderr).group(1)) / 1000.0
    print("Signatures.txt alone (%s lines): %.1f s in-process (%.1f s with Wine's start) = %.0f %% of the run; "
          "in the run its digests are the manifest's and it runs beside the copies (its cost there: --against)"
          % (sig.stdout.decode().strip(), sig_own, sig_whole, 100.0 * sig_own / elapsed))
    by_step = []
    for (t_a, s_a), (t_b, _) in zip(times, times[1:]):
        by_step.append(((t_b - t_a).total_seconds(), s_a))
    print("slowest stretches (time until the next log line):")
    for secs, text in sorted(by_step, reverse=True)[:6]:
        print("  %6.1f s  after %s" % (secs, text[:90]))


if __name__ == "__main__":
    main()
