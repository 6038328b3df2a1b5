"""Makes COUNT varied report archives from one real archive (SEED, made by the
Windows program under Wine): other machine names, processes, services, product
versions and files, signatures and a product log of realistic size. Copies are
made in memory with zipfile, on all cores.

    python3 bench/desk/make_archives.py SEED OUT_DIR COUNT
"""
import hashlib
import io
import multiprocessing
import pathlib
import random
import sys
import zipfile

UTF16 = {"Pelmo_Debug_Info.txt", "RunInfo.txt", "Signatures.txt", "Processes.txt", "FilesInfo.txt"}
IMAGES = ["svchost.exe", "chrome.exe", "explorer.exe", "OUTLOOK.EXE", "Teams.exe", "MsMpEng.exe", "winword.exe",
          "notepad.exe", "Molvane.exe", "MLVService.exe", "GdxTray.exe", "spoolsv.exe", "lsass.exe", "dwm.exe"]
VERSIONS = ["9.0.0.1", "9.0.2.17", "9.1.0.4", "10.2.65535.1", "10.3.0.8"]


def load(seed):
    with zipfile.ZipFile(seed) as z:
        return [(i, z.read(i)) for i in z.infolist()]


def lines_of(name, data):
    if name in UTF16:
        return data[2:].decode("utf-16-le").split("\r\n")[:-1]
    return None


def utf16(lines):
    return b"\xff\xfe" + "".join(l + "\r\n" for l in lines).encode("utf-16-le")


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def vary(members, i):
    rnd = random.Random(i)
    machine = "PC-%05d" % i
    nproc = rnd.randint(60, 150)
    procs = [(4 * (k + 10), rnd.choice(IMAGES)) for k in range(nproc)]
    out = []
    for info, data in members:
        name = info.filename
        lines = lines_of(name, data)
        if name == "Pelmo_Debug_Info.txt":
            new = []
            mode = ""
            for l in lines:
                if l.startswith("ComputerName:"):
                    l = "ComputerName:\t" + machine
                elif l.startswith("Free Space:"):
                    l = "Free Space:\t%.2f GB" % rnd.uniform(0.5, 200)
                if l.startswith("pid, "):
                    mode = "proc"
                    new.append(l)
                    for pid, image in procs:
                        new.append("%03x %-17s 1 0 0 %-4d,%2d| -1| %3dM,%3dM| normal,%d.%02d s C:\\Windows\\System32"
                                   % (pid, image, rnd.randint(50, 900), rnd.randint(1, 40), rnd.randint(1, 400),
                                      rnd.randint(1, 90), rnd.randint(1, 59), rnd.randint(0, 99)))
                    continue
                if mode == "proc":
                    if l == "":
                        mode = ""
                    else:
                        continue
                if l.startswith("Winedevice2 "):
                    new.append(l)
                    for k in range(rnd.randint(150, 250)):
                        new.append("%-30s 10  %d  0 %d C:\\Windows\\System32\\svc%d.exe Ver:10.0.19041.%d"
                                   % ("Service %d" % k, rnd.choice([1, 4, 4]), rnd.choice([2, 3, 4]), k, rnd.randint(1, 4000)))
                    continue
                if l.startswith("Engine.dll "):
                    l = l.replace("10.2.65535.1", rnd.choice(VERSIONS))
                new.append(l)
            data = utf16(new)
        elif name == "Processes.txt":
            new = ["pid %d, parent 4, session 1, %s, user %s\\user, integrity Medium, 64-bit, started 2026-12-13 "
                   "08:%02d:00, image C:\\Windows\\System32\\%s, command line \"C:\\Windows\\System32\\%s\" /k %d"
                   % (pid, image, machine, pid % 60, image, image, pid % 7) for pid, image in procs]
            data = utf16(new + ["", "Process tree:"])
        elif name == "Signatures.txt":
            extra = ["", "===== Running processes ====="]
            extra += ["C:\\Windows\\System32\\%s\t%s\t%d\tsigned, trusted\tMicrosoft Windows\tMicrosoft Windows "
                      "Production PCA 2011\t2026-11-0%d" % (image, sha(image), 100000 + pid, pid % 9 + 1)
                      for pid, image in procs]
            extra += ["", "===== Services and drivers ====="]
            extra += ["C:\\Windows\\System32\\svc%d.exe\t%s\t%d\tsigned, trusted\tMicrosoft Windows\tPCA\t2026-10-01"
                      % (k, sha("svc%d-%d" % (k, rnd.randint(0, 3))), 20000 + k) for k in range(rnd.randint(150, 250))]
            if i % 100 == 0:
                extra += ["", "===== Autoruns: Run =====",
                          "C:\\Users\\user\\AppData\\Roaming\\upd\\upd.exe\t%s\t4096\tunsigned\t\t\t" % sha("rare")]
            data = utf16(lines_of(name, data) + extra)
        elif name == "FilesInfo.txt":
            extra = ["", "===== Molvane =====", ""]
            extra += ["C:\\Program Files (x86)\\Pelmo\\Molvane\\lib\\m%03d.dll, %s, %d, %s"
                      % (k, rnd.choice(VERSIONS[:2]), 50000 + k, hashlib.md5(b"%d-%d" % (k, i % 5)).hexdigest())
                      for k in range(rnd.randint(100, 200))]
            data = utf16(lines_of(name, data) + extra)
        elif name == "RunInfo.txt":
            data = utf16([l.replace("Elevated: yes", "Elevated: no") if i % 3 == 0 else l for l in lines_of(name, data)])
        elif name == "AppPath/MolvaneUpdate.log":
            data = log_text(i % 64, machine)
        out.append((info, data))
    return out


_logs = {}


def log_text(variant, machine):
    """A product log of 2,000 to 4,000 lines; 64 variants, made once per process
    (making each afresh would cost more than the rest of an archive)."""
    if variant not in _logs:
        rnd = random.Random(variant)
        _logs[variant] = "".join("2026-12-%02d %02d:%02d:%02d [%s] update check %d: server answered %d, %d bytes\r\n"
                           % (rnd.randint(1, 12), rnd.randint(0, 23), rnd.randint(0, 59), rnd.randint(0, 59), "%s",
                              k, rnd.choice([200, 200, 304, 503]), rnd.randint(0, 10 ** 6))
                           for k in range(rnd.randint(2000, 4000)))
    return _logs[variant].replace("%s", machine).encode()


def make(args):
    members, out_dir, i = args
    path = pathlib.Path(out_dir) / ("%02d" % (i % 100)) / ("r%05d.zip" % i)
    if path.exists():  # a run cut short goes on where it stopped
        return path.stat().st_size
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for info, data in vary(members, i):
            fresh = zipfile.ZipInfo(info.filename, info.date_time)
            fresh.compress_type = zipfile.ZIP_DEFLATED
            fresh.flag_bits |= info.flag_bits & 0x800
            z.writestr(fresh, data)
    tmp = path.with_suffix(".part")
    tmp.write_bytes(buf.getvalue())
    tmp.rename(path)
    return len(buf.getvalue())


def main():
    seed, out_dir, count = sys.argv[1], pathlib.Path(sys.argv[2]), int(sys.argv[3])
    for k in range(100):
        (out_dir / ("%02d" % k)).mkdir(parents=True, exist_ok=True)
    members = load(seed)
    with multiprocessing.Pool() as pool:
        sizes = pool.map(make, [(members, str(out_dir), i) for i in range(count)], chunksize=50)
    print("%d archives, %.1f MB, %.0f KB each on average" % (count, sum(sizes) / 1e6, sum(sizes) / count / 1e3))


if __name__ == "__main__":
    main()
