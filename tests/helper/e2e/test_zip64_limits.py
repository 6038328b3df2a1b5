"""Archives beyond what the classic ZIP records can address (slow tests).

python3 test_zip64_limits.py BeyondFourGiBOfData   entries that start past 4 GiB
python3 test_zip64_limits.py MoreThan65535Entries  70,000 small files

Both pack a folder the way the archive row does (ZipTool --record: the
report's writer, its read-back check, the run record last) and then read the
archive on the Linux side: the ZIP64 end record and locator and the offsets in
the ZIP64 extra fields by hand, and the whole archive with Python's zipfile,
unzip -t, 7z t and bsdtar. The writer's check is then shown to read the same
records: a copy with one of them damaged fails it.
"""
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import time
import unittest
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "harness"))
import pelmo  # noqa: E402

ZIPTOOL = pelmo.BUILD / "tests" / "ZipTool.exe"
MIB = 1 << 20
GIB = 1 << 30
MAX32 = 0xFFFFFFFF


def u16(b, at):
    return int.from_bytes(b[at:at + 2], "little")


def u32(b, at):
    return int.from_bytes(b[at:at + 4], "little")


def u64(b, at):
    return int.from_bytes(b[at:at + 8], "little")


def random_file(path, size, key):
    """size bytes that no compressor can shrink: an AES-CTR key stream."""
    left = size
    with open("/dev/zero", "rb") as zero, open(path, "wb") as out:
        gen = subprocess.Popen(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-pass", "pass:" + key],
                               stdin=zero, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            while left:
                chunk = gen.stdout.read(min(left, 8 * MIB))
                if not chunk:
                    break
                out.write(chunk)
                left -= len(chunk)
        finally:
            gen.kill()
            gen.wait()
            gen.stdout.close()
    assert left == 0, "openssl gave too few bytes"


def md5_of(path):
    return subprocess.run(["md5sum", str(path)], capture_output=True, check=True).stdout.split()[0].decode()


class Layout:
    """The archive's records as read by hand from its end: the classic end
    record, the ZIP64 locator and end record, and every central record with
    its offset (from the ZIP64 extra field where the classic field is full)."""

    def __init__(self, path):
        size = path.stat().st_size
        with open(path, "rb") as f:
            f.seek(size - 22)
            self.end = f.read(22)
            f.seek(size - 22 - 20)
            self.locator = f.read(20)
            self.end64_at = u64(self.locator, 8)
            f.seek(self.end64_at)
            self.end64 = f.read(56)
            self.cd_size = u64(self.end64, 40)
            self.cd_at = u64(self.end64, 48)
            f.seek(self.cd_at)
            cd = f.read(self.cd_size)
            self.entries = []
            pos = 0
            while pos < len(cd):
                assert u32(cd, pos) == 0x02014B50, "central record %d" % len(self.entries)
                name_len, extra_len, comment_len = u16(cd, pos + 28), u16(cd, pos + 30), u16(cd, pos + 32)
                name = cd[pos + 46:pos + 46 + name_len].decode("cp437")
                extra = cd[pos + 46 + name_len:pos + 46 + name_len + extra_len]
                self.entries.append({
                    "fields": extra_fields(extra),
                    "name": name, "needs": u16(cd, pos + 6), "compressed32": u32(cd, pos + 20),
                    "size32": u32(cd, pos + 24), "offset32": u32(cd, pos + 42), "extra": extra,
                    "record_at": self.cd_at + pos, "extra_at": self.cd_at + pos + 46 + name_len,
                })
                pos += 46 + name_len + extra_len + comment_len
            for e in self.entries:
                e["offset"] = e["offset32"]
                if e["offset32"] == MAX32:
                    # The ZIP64 field holds the saturated values in order:
                    # size, compressed size, offset.
                    skip = 8 * ((e["size32"] == MAX32) + (e["compressed32"] == MAX32))
                    assert 1 in e["fields"], e["name"]
                    at, data = e["fields"][1]
                    e["offset"] = u64(data, skip)
                    e["offset_field_at"] = e["extra_at"] + at + 4 + skip
                f.seek(e["offset"])
                e["local"] = f.read(30 + 512)

    def check_end_records(self, test, count):
        # The classic end record gives way to the ZIP64 one in every field.
        test.assertEqual(u32(self.end, 0), 0x06054B50)
        test.assertEqual((u16(self.end, 8), u16(self.end, 10)), (0xFFFF, 0xFFFF))
        test.assertEqual((u32(self.end, 12), u32(self.end, 16)), (MAX32, MAX32))
        # The locator: disk 0, the ZIP64 end record's offset, one disk.
        test.assertEqual(u32(self.locator, 0), 0x07064B50)
        test.assertEqual(u32(self.locator, 4), 0)
        test.assertEqual(u32(self.locator, 16), 1)
        # The ZIP64 end record: its own size, version 4.5, both counts, the
        # directory's size and offset, and the directory right before it.
        test.assertEqual(u32(self.end64, 0), 0x06064B50)
        test.assertEqual(u64(self.end64, 4), 44)
        test.assertEqual((u16(self.end64, 12), u16(self.end64, 14)), (45, 45))
        test.assertEqual((u64(self.end64, 24), u64(self.end64, 32)), (count, count))
        test.assertEqual(self.cd_at + self.cd_size, self.end64_at)
        test.assertEqual(len(self.entries), count)
        for e in self.entries:
            test.assertEqual(u32(e["local"], 0), 0x04034B50, e["name"])
            name_len = u16(e["local"], 26)
            test.assertEqual(e["local"][30:30 + name_len].decode("cp437"), e["name"])


def extra_fields(extra):
    """The fields of an extra block: id -> (position in the block, data)."""
    fields = {}
    pos = 0
    while pos + 4 <= len(extra):
        fid, size = u16(extra, pos), u16(extra, pos + 2)
        fields[fid] = (pos, extra[pos + 4:pos + 4 + size])
        pos += 4 + size
    return fields


def readers_accept(test, archive, names):
    """zipfile, unzip -t and 7z t (every entry's data and CRC), and bsdtar's listing."""
    pelmo.check_archive(archive, test)
    listing = subprocess.run(["bsdtar", "-tf", str(archive)], capture_output=True)
    test.assertEqual(listing.returncode, 0, listing.stderr)
    test.assertEqual(listing.stdout.decode().splitlines(), names)


def run_record_lines(z):
    return pelmo.read_utf16_lines_from(z.read("RunInfo.txt"))


def check_damaged(test, archive, layout, patches, expected):
    """A copy of a small archive with bytes changed fails the writer's check
    with the expected answer."""
    damaged = archive.with_name(archive.stem + "-damaged.zip")
    shutil.copyfile(archive, damaged)
    try:
        with open(damaged, "r+b") as f:
            for at, data in patches:
                f.seek(at)
                f.write(data)
        proc = pelmo.run_wine([ZIPTOOL, "--check", pelmo.to_win(str(damaged))], check=False, timeout=900)
        test.assertEqual(proc.returncode, 1, proc.stdout)
        test.assertEqual(proc.stdout.decode().strip(), expected)
    finally:
        damaged.unlink()


class Work:
    """A folder to pack and the archive beside it, both removed at the end
    whatever happens (they are large)."""

    def __init__(self, test, key):
        self.root_win = "C:\\users\\%s\\Temp\\%s-%d" % (pelmo.user_name(), key, os.getpid())
        self.root = pelmo.to_unix(self.root_win)
        self.archive = pelmo.temp_folder() / ("%s-%d.zip" % (key, os.getpid()))
        test.addCleanup(self.remove)
        self.remove()
        self.root.mkdir(parents=True)

    def remove(self):
        pelmo.clean_dir(self.root)
        for p in (self.archive, self.archive.with_name(self.archive.name + ".part")):
            if p.exists():
                p.unlink()

    def pack(self, test):
        proc = pelmo.run_wine([ZIPTOOL, "--record", self.root_win, pelmo.to_win(str(self.archive))], timeout=1800)
        return int(proc.stdout.decode().strip())


class BeyondFourGiBOfData(unittest.TestCase):
    """Over 4 GiB of incompressible data: the later entries start past 4 GiB,
    so their offsets are in ZIP64 extra fields, and so is the directory's."""

    COPY = 260 * MIB  # sixteen of these: past 4 GiB
    COPIES = ["b-copy-%02d.bin" % i for i in range(1, 16)]

    def test_offsets_past_four_gib(self):
        work = Work(self, "zip64-offsets")
        root = work.root
        random_file(root / "a-random.bin", self.COPY, "first")
        # Fifteen copies of the same bytes (copies, not hard links: a file
        # with a second name is never packed): the writer deflates the first
        # and gives the others its stored stream, read back from the archive
        # and copied up to nearly 4 GiB.
        for name in self.COPIES:
            shutil.copyfile(root / "a-random.bin", root / name)
        # Deflated anew past 4 GiB: its local header is patched up there.
        random_file(root / "e-random.bin", 40 * MIB, "second")
        (root / "f-after.txt").write_bytes(b"after sixteen copies of the random file\r\n")
        (root / "g-last.txt").write_bytes(b"the last file of the folder\r\n")
        (root / "sub").mkdir()
        (root / "sub" / "h.txt").write_bytes(b"in a folder\r\n")
        random_md5 = md5_of(root / "e-random.bin")

        started = time.monotonic()
        self.assertEqual(work.pack(self), 20)
        # For the reader of the log only: how long the packing took.
        print("packed in %.0f s" % (time.monotonic() - started), file=sys.stderr)
        archive = work.archive
        names = ["a-random.bin"] + self.COPIES + ["e-random.bin", "f-after.txt", "g-last.txt", "sub/h.txt",
                                                   "RunInfo.txt"]
        self.assertGreater(archive.stat().st_size, 4 * GIB + 40 * MIB)

        layout = Layout(archive)
        layout.check_end_records(self, len(names))
        self.assertEqual([e["name"] for e in layout.entries], names)
        self.assertGreater(layout.cd_at, 4 * GIB)
        offsets = [e["offset"] for e in layout.entries]
        self.assertEqual(offsets, sorted(offsets))
        for e in layout.entries:
            past = e["offset"] >= MAX32
            # Below 4 GiB the classic field holds the offset and no extra
            # field is needed; past it the extra field holds the offset alone.
            self.assertEqual(e["offset32"] == MAX32, past, e["name"])
            self.assertEqual(e["fields"].get(1, (0, b""))[1], e["offset"].to_bytes(8, "little") if past else b"",
                             e["name"])
            self.assertEqual(e["needs"], 45 if past else 20, e["name"])
            self.assertLess(e["size32"], MAX32)
        self.assertEqual([e["name"] for e in layout.entries if e["offset"] >= 4 * GIB],
                         ["e-random.bin", "f-after.txt", "g-last.txt", "sub/h.txt", "RunInfo.txt"])

        readers_accept(self, archive, names)
        with zipfile.ZipFile(archive) as z:
            after = layout.entries[names.index("f-after.txt")]
            self.assertEqual(z.getinfo("f-after.txt").header_offset, after["offset"])
            # Every entry's CRC was tested above; these are compared whole.
            self.assertEqual(hashlib.md5(z.read("e-random.bin")).hexdigest(), random_md5)
            self.assertEqual(z.read("sub/h.txt"), b"in a folder\r\n")
            record = run_record_lines(z)
        self.assertIn("Entries: 21, this record the last", record)
        self.assertIn("ZIP64: yes", record)
        shown = subprocess.run(["bsdtar", "-xOf", str(archive), "g-last.txt"], capture_output=True)
        self.assertEqual(shown.stdout, b"the last file of the folder\r\n")

        # The check reads the locator: pointed one byte off, no ZIP64 end
        # record is found (the archive is changed in place; it is removed
        # at the end anyway).
        with open(archive, "r+b") as f:
            f.seek(archive.stat().st_size - 22 - 20 + 8)
            f.write((layout.end64_at + 1).to_bytes(8, "little"))
        proc = pelmo.run_wine([ZIPTOOL, "--check", pelmo.to_win(str(archive))], check=False)
        self.assertEqual((proc.returncode, proc.stdout.decode().strip()),
                         (1, "failed at : damaged ZIP64 end records"))


class MoreThan65535Entries(unittest.TestCase):
    """70,000 small files: the count only fits the ZIP64 end record."""

    FOLDERS, PER_FOLDER = 70, 1000

    def test_seventy_thousand_files(self):
        work = Work(self, "zip64-entries")
        names = []
        for d in range(self.FOLDERS):
            folder = work.root / ("d%02d" % d)
            folder.mkdir()
            for i in range(self.PER_FOLDER):
                n = d * self.PER_FOLDER + i
                (folder / ("f%05d.txt" % n)).write_bytes(b"entry %05d\r\n" % n)
                names.append("d%02d/f%05d.txt" % (d, n))
        names.append("RunInfo.txt")
        count = len(names)

        started = time.monotonic()
        self.assertEqual(work.pack(self), count - 1)
        # For the reader of the log only: how long the packing took.
        print("packed in %.0f s" % (time.monotonic() - started), file=sys.stderr)
        archive = work.archive
        layout = Layout(archive)
        layout.check_end_records(self, count)
        self.assertEqual([e["name"] for e in layout.entries], names)
        # Every offset fits the classic fields: only the count needs ZIP64.
        self.assertFalse([e["name"] for e in layout.entries if 1 in e["fields"]])

        readers_accept(self, archive, names)
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.namelist(), names)
            self.assertEqual(z.read("d42/f42123.txt"), b"entry 42123\r\n")
            self.assertEqual(z.read("d69/f69999.txt"), b"entry 69999\r\n")
            record = run_record_lines(z)
        self.assertIn("Entries: %d, this record the last" % count, record)
        self.assertIn("ZIP64: yes", record)

        # The writer's check on its own reads the same count, and fails on a
        # copy whose ZIP64 records are damaged.
        proc = pelmo.run_wine([ZIPTOOL, "--check", pelmo.to_win(str(archive))], timeout=900)
        self.assertEqual(proc.stdout.decode().strip(), "ok %d" % count)
        size = archive.stat().st_size
        check_damaged(self, archive, layout, [(size - 42, b"PK\x06\x08")], "failed at : damaged ZIP64 end records")
        one_less = (count - 1).to_bytes(8, "little")
        check_damaged(self, archive, layout, [(layout.end64_at + 24, one_less), (layout.end64_at + 32, one_less)],
                      "failed at : central directory holds more than its entries")


if __name__ == "__main__":
    pelmo.main(verbosity=2)
