"""Test archives for pelmo-desk: variations of a real report the Windows
program made under Wine (data/wine-report.zip), and hostile archives made
byte by byte, the way a damaged or forged file really arrives."""
import io
import json
import os
import pathlib
import secrets
import struct
import subprocess
import zipfile
import zlib

HERE = pathlib.Path(__file__).resolve().parent
REAL = HERE / "data" / "wine-report.zip"
DESK = os.environ.get("PELMO_DESK", str(HERE.parent.parent / "build" / "desk" / "pelmo-desk"))

UTF16 = {"Pelmo_Debug_Info.txt", "RunInfo.txt", "Signatures.txt", "Processes.txt", "FilesInfo.txt", "uninstall.txt",
         "dnsGetinfo.txt", "SystemInfo.txt"}


class Report:
    """The members of a report, editable as text lines, written back as a zip."""

    def __init__(self, path=REAL):
        self.members = []  # [ZipInfo, bytes]
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                self.members.append([info, z.read(info)])

    def names(self):
        return [i.filename for i, _ in self.members]

    def _find(self, name):
        for m in self.members:
            if m[0].filename == name:
                return m
        raise KeyError(name)

    def lines(self, name):
        data = self._find(name)[1]
        if name in UTF16:
            assert data[:2] == b"\xff\xfe"
            text = data[2:].decode("utf-16-le")
        else:
            text = data.decode("cp1252")
        return text.split("\r\n")[:-1]

    def set_lines(self, name, lines):
        text = "".join(line + "\r\n" for line in lines)
        data = b"\xff\xfe" + text.encode("utf-16-le") if name in UTF16 else text.encode("cp1252")
        self._find(name)[1] = data

    def replace(self, name, old, new, count=1):
        lines = self.lines(name)
        joined = "\n".join(lines)
        assert old in joined, "%r not in %s" % (old, name)
        self.set_lines(name, joined.replace(old, new, count).split("\n"))

    def insert_after(self, name, anchor, new_lines):
        lines = self.lines(name)
        i = lines.index(anchor)
        self.set_lines(name, lines[:i + 1] + list(new_lines) + lines[i + 1:])

    def set_time(self, name, date_time):
        info = self._find(name)[0]
        info.date_time = date_time

    def add(self, name, data, date_time=(2026, 12, 12, 10, 0, 0)):
        self.members.append([zipfile.ZipInfo(name, date_time), data])

    def remove(self, name):
        self.members = [m for m in self.members if m[0].filename != name]

    def write(self, path):
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for info, data in self.members:
                fresh = zipfile.ZipInfo(info.filename, info.date_time)
                fresh.compress_type = zipfile.ZIP_DEFLATED
                fresh.flag_bits |= info.flag_bits & 0x800
                z.writestr(fresh, data)
        return path


# The private PostgreSQL cluster's folder (tests/desk/pg_cluster.py) when the
# tests run against PostgreSQL; unset, they run against SQLite files.
PG = os.environ.get("PELMO_DESK_TEST_PG")


def cluster():
    return json.loads((pathlib.Path(PG) / "cluster.json").read_text())


def admin_sql(sql, database="postgres"):
    """Runs SQL as the private cluster's superuser, in one of its databases."""
    c = cluster()
    url = c["admin"].rsplit("/", 1)[0] + "/" + database
    out = subprocess.run([c["bin"] + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", url, "-c", sql],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError("psql failed: %s" % out.stderr)
    return out.stdout


def new_pg_db(name):
    """A new, empty PostgreSQL database of the private cluster, as the URI the desk connects with."""
    database = "%s_%s" % ("".join(ch for ch in name.lower() if ch.isalnum())[:30], secrets.token_hex(4))
    admin_sql("CREATE DATABASE %s OWNER desk TEMPLATE template0" % database)
    return cluster()["desk"] + database


def new_db(folder, name):
    """A new database for one test: an SQLite file in folder, or a new
    database of the private PostgreSQL cluster when the tests run against it."""
    return new_pg_db(name) if PG else pathlib.Path(folder) / (name + ".db")


def pg_database_name(uri):
    return str(uri).rsplit("/", 1)[1]


def desk(*args, db=None, env=None, check=False):
    cmd = [DESK] + [str(a) for a in args]
    e = dict(os.environ)
    e.pop("PELMO_DESK_DB", None)
    if env:
        e.update(env)
    proc = subprocess.run(cmd, capture_output=True, text=True, env=e, timeout=600)
    if check and proc.returncode != 0:
        raise AssertionError("%s failed (%d): %s %s" % (cmd, proc.returncode, proc.stdout, proc.stderr))
    return proc


# --- hostile archives -------------------------------------------------------

def _local_and_central(name, data, method=0, flags=0, crc=None, size=None, csize=None):
    """One entry's local header plus data, and its central directory record."""
    raw_name = name if isinstance(name, bytes) else name.encode()
    if method == 8:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = c.compress(data) + c.flush()
    else:
        packed = data
    crc = zlib.crc32(data) if crc is None else crc
    size = len(data) if size is None else size
    csize = len(packed) if csize is None else csize
    local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, flags, method, 0, 0x5921, crc, csize, size, len(raw_name), 0)
    local += raw_name + packed
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, flags, method, 0, 0x5921, crc, csize, size,
                          len(raw_name), 0, 0, 0, 0, 0, 0)
    return local, central + raw_name


def raw_zip(entries):
    """entries: dicts for _local_and_central. Returns the archive's bytes."""
    out = b""
    centrals = []
    for e in entries:
        local, central = _local_and_central(**e)
        centrals.append(central[:42] + struct.pack("<I", len(out)) + central[46:])
        out += local
    cd = b"".join(centrals)
    eocd = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(cd), len(out), 0)
    return out + cd + eocd


def report_text(lines):
    return b"\xff\xfe" + "".join(l + "\r\n" for l in lines).encode("utf-16-le")


MINIMAL = report_text(["Version:9.0.0.1", "Date:12/13/2026 2:15:01 AM", "*" * 81, "OS Name:\tWindows 7",
                       "OS Version:\t6.1.7601", "ComputerName:\tHOSTILE", ""])


def hostile_cases(tmp):
    """(file name, bytes, expected outcome, expected reason fragment) of every hostile kind."""
    tmp = pathlib.Path(tmp)
    good = io.BytesIO()
    Report().write(good)
    good = good.getvalue()
    bomb = b"\0" * (40 << 20)
    cases = [
        ("not-a-zip.zip", b"This is a text file, not an archive.\n" * 20, "refused", "not a zip"),
        ("empty.zip", b"", "refused", "not a zip"),
        ("truncated.zip", good[: len(good) // 2], "refused", "zip"),
        ("truncated-directory.zip", good[:-30], "refused", "zip"),
        ("not-a-report.zip", raw_zip([dict(name="readme.txt", data=b"hello")]), "refused", "not a Pelmo report"),
        ("bad-crc.zip", raw_zip([dict(name="Pelmo_Debug_Info.txt", data=MINIMAL, crc=zlib.crc32(MINIMAL) ^ 1)]),
         "partial", "bad CRC"),
        ("encrypted.zip", raw_zip([dict(name="Pelmo_Debug_Info.txt", data=MINIMAL),
                                   dict(name="RunInfo.txt", data=b"x" * 40, flags=1)]), "partial", "encrypted"),
        ("larger-than-claimed.zip", raw_zip([dict(name="Pelmo_Debug_Info.txt", data=MINIMAL),
                                             dict(name="SystemInfo.txt", data=b"A" * 200000, method=8, size=100)]),
         "partial", "larger than it claims"),
        ("bomb.zip", raw_zip([dict(name="Pelmo_Debug_Info.txt", data=MINIMAL),
                              dict(name="uninstall.txt", data=bomb, method=8)]), "partial", "ratio"),
        ("dotdot.zip", raw_zip([dict(name="Pelmo_Debug_Info.txt", data=MINIMAL),
                                dict(name="../../etc/evil.txt", data=b"x")]), "partial", '".."'),
        ("absolute.zip", raw_zip([dict(name="Pelmo_Debug_Info.txt", data=MINIMAL),
                                  dict(name="/etc/evil.txt", data=b"x")]), "partial", "absolute"),
        ("drive.zip", raw_zip([dict(name="Pelmo_Debug_Info.txt", data=MINIMAL),
                               dict(name="C:\\Windows\\evil.txt", data=b"x")]), "partial", "drive"),
        ("nul-name.zip", raw_zip([dict(name="RunInfo.txt", data=report_text(["[Tool]", "Version: 9.0.0.1"])),
                                  dict(name=b"Pelmo_Debug_Info.txt\0/../../evil", data=MINIMAL)]),
         "partial", "NUL"),
        ("odd-utf16.zip", raw_zip([dict(name="Pelmo_Debug_Info.txt", data=MINIMAL + b"\x41")]), "warnings", None),
        ("unpaired-surrogate.zip", raw_zip([dict(name="Pelmo_Debug_Info.txt", data=MINIMAL[:-4] + b"\x00\xd8\x41\x00\r\x00\n\x00")]),
         "warnings", None),
        ("endless-line.zip", raw_zip([dict(name="Pelmo_Debug_Info.txt", data=MINIMAL + ("x" * 200000).encode("utf-16-le"),
                                           method=8)]), "warnings", None),
    ]
    out = []
    for name, data, outcome, reason in cases:
        p = tmp / name
        p.write_bytes(data)
        out.append((p, outcome, reason))
    return out


# --- archives that cost much to read, from little ----------------------------

def _utf16_lines(line, total_bytes):
    unit = (line + "\r\n").encode("utf-16-le")
    return b"\xff\xfe" + unit * (total_bytes // len(unit))


def costly_cases(tmp):
    """(path, members taken in part) of archives a few hundred KB at most whose
    members inflate to many lines, rows or bytes of text, each member within
    the bound of a parsed member and of the compression ratio."""
    tmp = pathlib.Path(tmp)
    just_under = (16 << 20) - 4096
    long_line = "C:\\" + "x" * 2000 + "\tab\t1\tunsigned\ts\ti\tt\r\n"
    cases = [
        # 16 MiB of "a: b": a fact per line.
        ("runinfo-lines.zip", [("Pelmo_Debug_Info.txt", MINIMAL), ("RunInfo.txt", _utf16_lines("a: b", just_under))],
         ["RunInfo.txt"]),
        # Line breaks only.
        ("line-breaks.zip", [("Pelmo_Debug_Info.txt", b"Version:9.0.0.1\r\n" + b"\n" * just_under)],
         ["Pelmo_Debug_Info.txt"]),
        ("crlf-utf16.zip", [("Pelmo_Debug_Info.txt", MINIMAL + "\r\n".encode("utf-16-le") * (just_under // 4))],
         ["Pelmo_Debug_Info.txt"]),
        # Long lines in three members: the archive's bound of text.
        ("wide-text.zip", [("Pelmo_Debug_Info.txt", MINIMAL)] +
         [(name, ("===== Autoruns: Run =====\r\n" + long_line * (just_under // len(long_line))).encode())
          for name in ("Signatures.txt", "FilesInfo.txt", "SystemInfo.txt")],
         ["SystemInfo.txt"]),
        # Four members each at the bound of rows: the archive's bound of rows.
        ("rows-everywhere.zip", [("Pelmo_Debug_Info.txt", MINIMAL),
                                 ("RunInfo.txt", _utf16_lines("a: b", just_under)),
                                 ("SystemInfo.txt", _utf16_lines("a: b", just_under)),
                                 ("Processes.txt", _utf16_lines("pid 1, parent 0, session 0, x: cannot be opened (error 5)",
                                                                just_under)),
                                 ("FilesInfo.txt", b"\xff\xfe" + "===== P =====\r\n".encode("utf-16-le") +
                                  _utf16_lines("C:\\a, 1.0, 1, d41d8cd98f00b204e9800998ecf8427e", just_under)[2:])],
         ["RunInfo.txt", "Processes.txt", "FilesInfo.txt", "SystemInfo.txt"]),
    ]
    out = []
    for name, members, partial in cases:
        p = tmp / name
        with zipfile.ZipFile(p, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
            for member, data in members:
                z.writestr(member, data)
        out.append((p, partial))
    return out
