"""Names every reader can read. Under a Russian and a Japanese locale (Wine
takes the OEM code page from LANG: 866 and 932), the report's archive writer
(ZipTool) stores a name that fits the OEM code page in that code page, as old
Explorer zip folders read it, and adds Info-ZIP's Unicode Path field (0x7075)
to both headers, so unzip and 7-Zip list the true names. The Shift-JIS form of
the Japanese name holds 0x5C ('\\') as second bytes (0x955C, 0x835C).

Each locale needs a wineserver of its own (the code page is fixed for a
wineserver's session), so the test makes a prefix of its own and restarts its
wineserver between the locales; the shared prefix of the run is not touched."""
import os
import pathlib
import shutil
import subprocess
import sys
import unittest
import zipfile
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "harness"))
import pelmo  # noqa: E402

CYRILLIC = "журнал.log"
JAPANESE = "表示ソフト.log"
PLAIN = "plain.txt"
# locale -> (OEM code page, the names stored in it, the names stored as UTF-8)
LOCALES = {
    "ru_RU.UTF-8": ("cp866", [CYRILLIC], [JAPANESE]),
    "ja_JP.UTF-8": ("cp932", [JAPANESE, CYRILLIC], []),
}
# Beside the build's tests folder, never inside it: the library host takes
# the folder it runs from (build/<arch>/tests) for the product's, and a
# gathering beside this test walks it; a prefix in there holds
# dosdevices/com1, the serial port, whose version read never ends.
WORK = pelmo.BUILD / "names-work"
PREFIX = WORK / "prefix"
WINESERVER = "/usr/lib/wine/wineserver"


def env_for(locale):
    env = dict(os.environ)
    env.update({"WINEPREFIX": str(PREFIX), "PELMO_WINEPREFIX": str(PREFIX), "WINEDEBUG": "-all",
                "WINEDLLOVERRIDES": "winemenubuilder.exe=d;mscoree=d;mshtml=d", "LANG": locale, "LC_ALL": locale})
    env.pop("DISPLAY", None)
    return env


def extra_fields(extra):
    out = {}
    at = 0
    while at + 4 <= len(extra):
        tag, size = int.from_bytes(extra[at:at + 2], "little"), int.from_bytes(extra[at + 2:at + 4], "little")
        out[tag] = extra[at + 4:at + 4 + size]
        at += 4 + size
    return out


def local_extra(archive_bytes, info):
    at = info.header_offset
    name_len = int.from_bytes(archive_bytes[at + 26:at + 28], "little")
    extra_len = int.from_bytes(archive_bytes[at + 28:at + 30], "little")
    return archive_bytes[at + 30 + name_len:at + 30 + name_len + extra_len]


def installed_locales():
    return subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()


class NamesUnderOemCodePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [l for l in LOCALES if l.replace("UTF-8", "utf8") not in installed_locales()]
        if missing:
            raise AssertionError("locales missing (scripts/setup generates them): %s" % missing)
        cls.tearDownClass()
        source = WORK / "in"
        source.mkdir(parents=True)
        for name in (CYRILLIC, JAPANESE, PLAIN):
            (source / name).write_bytes(("bytes of %s\r\n" % name).encode())
        first = next(iter(LOCALES))
        subprocess.run(["/usr/lib/wine/wine64", "wineboot", "-i"], env=env_for(first), capture_output=True,
                       timeout=300, check=True)
        subprocess.run([WINESERVER, "-w"], env=env_for(first), timeout=300)
        cls.archives = {}
        for locale in LOCALES:
            # A new wineserver session takes the code page of this LANG.
            subprocess.run([WINESERVER, "-k"], env=env_for(locale), capture_output=True, timeout=60)
            subprocess.run([WINESERVER, "-w"], env=env_for(locale), capture_output=True, timeout=60)
            out = WORK / ("%s.zip" % locale.split("_")[0])
            proc = subprocess.run([pelmo.WINE_RUN, pelmo.BUILD / "tests" / "ZipTool.exe", pelmo.to_win_any(source),
                                   pelmo.to_win_any(out)], env=env_for(locale), capture_output=True, timeout=300)
            assert proc.returncode == 0, (locale, proc.stdout, proc.stderr)
            assert proc.stdout.decode().strip() == "3", proc.stdout
            cls.archives[locale] = out

    @classmethod
    def tearDownClass(cls):
        if PREFIX.exists():
            subprocess.run([WINESERVER, "-k"], env=env_for("C.UTF-8"), capture_output=True, timeout=60)
        if WORK.exists():
            shutil.rmtree(WORK)

    def test_stored_names_stay_oem_bytes_and_carry_the_unicode_path(self):
        for locale, (codepage, oem_names, utf8_names) in LOCALES.items():
            archive = self.archives[locale]
            raw = archive.read_bytes()
            pelmo.check_archive(archive, self)
            with zipfile.ZipFile(archive) as z:
                infos = z.infolist()
                seen = set()
                for info in infos:
                    utf8 = bool(info.flag_bits & 0x800)
                    # zipfile reads a name without the UTF-8 flag as code page 437.
                    stored = info.filename.encode("utf-8") if utf8 else info.orig_filename.encode("cp437")
                    for name in oem_names:
                        if stored == name.encode(codepage):
                            seen.add(name)
                            self.assertFalse(utf8, (locale, name))
                            for extra in (info.extra, local_extra(raw, info)):
                                field = extra_fields(extra).get(0x7075)
                                self.assertIsNotNone(field, (locale, name))
                                self.assertEqual(field[0], 1)
                                self.assertEqual(int.from_bytes(field[1:5], "little"), zlib.crc32(stored))
                                self.assertEqual(field[5:].decode("utf-8"), name)
                            self.assertEqual(z.read(info), ("bytes of %s\r\n" % name).encode())
                    for name in utf8_names + [PLAIN]:
                        if info.filename == name:
                            seen.add(name)
                            self.assertEqual(utf8, name != PLAIN, (locale, name))
                            self.assertNotIn(0x7075, extra_fields(info.extra), (locale, name))
                            self.assertNotIn(0x7075, extra_fields(local_extra(raw, info)), (locale, name))
                self.assertEqual(seen, set(oem_names + utf8_names + [PLAIN]), locale)
        # The Japanese name's Shift-JIS bytes hold backslashes.
        self.assertIn(b"\\", JAPANESE.encode("cp932"))

    def test_unzip_and_7zip_list_the_true_names(self):
        listing_env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        for locale, (codepage, oem_names, utf8_names) in LOCALES.items():
            archive = self.archives[locale]
            for cmd in (["unzip", "-l", str(archive)], ["7z", "l", "-ba", str(archive)]):
                out = subprocess.run(cmd, capture_output=True, env=listing_env).stdout.decode("utf-8", "replace")
                for name in oem_names + utf8_names + [PLAIN]:
                    self.assertIn(name, out, (locale, cmd[0], out))
                self.assertNotIn("\\", out, (locale, cmd[0], out))


if __name__ == "__main__":
    unittest.main(verbosity=2)
