"""What a strange machine does to a whole run: one table of faults, each run
through the real program under Xvfb (the button pressed, the final message
box read), on the fake vendor installation, with the outcome checked: which
message box, which archive members, which log lines, nothing lost.

python3 test_faults.py [--slow]   the slow rows (a file beyond 4 GiB) only with --slow;
PELMO_FAULT_ROWS=key,key runs only those rows, PELMO_FAULT_EXCEPT=key,key all
but those. A row that cannot run on this machine is skipped with its reason;
when every row that ran passed and some were skipped, each skipped row is
named on a line "SKIPPED: <row>: <reason>" and the exit code is 77, which
ctest shows as a skipped test.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time
import unittest
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "harness"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import pelmo  # noqa: E402
import vendor  # noqa: E402
from test_gui import gui, unescape  # noqa: E402
from vendor import MLV  # noqa: E402

SLOW = "--slow" in sys.argv
if SLOW:
    sys.argv.remove("--slow")
TOOL = pelmo.BUILD / "tests" / "FixtureTool.exe"
USER_NAME = pelmo.user_name()
DESKTOP = "C:\\users\\%s\\Desktop\\" % USER_NAME
TEMP = "C:\\users\\%s\\Temp\\" % USER_NAME
SAVED = "The report file: Pelmo_Debug_Info.zip has been saved to:\r" + DESKTOP + "Pelmo_Debug_Info.zip"
RESCUED = "Please zip the following folder and send the zipped file to us.\r"
LOG_BOX = "Please send the following log file to us.\r"
HKCU_RUN = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
WINLOGON = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\Winlogon"
BHO = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Explorer\Browser Helper Objects"
CLSID = r"HKLM\Software\Classes\CLSID"
ODD_ID = "{F0000000-0000-0000-0000-00000000000F}"
ADMIN_ENTRY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\PelmoAdminOnly"
FULL_MOUNT = pathlib.Path("/tmp/pelmo-full-drive-%d" % os.getpid())


def tool(*args, check=True):
    proc = pelmo.run_wine([TOOL] + [str(a) for a in args], check=False)
    if check and proc.returncode != 0:
        what = "FixtureTool %r failed (%d)\nstdout: %s\nstderr: %s" % (
            args, proc.returncode, proc.stdout.decode(errors="replace").strip() or "(empty)",
            proc.stderr.decode(errors="replace").strip() or "(empty)")
        kept = pelmo.keep_evidence("fixturetool-%s-%d" % (os.environ.get("PELMO_TEST_NAME", "test"), os.getpid()),
                                   what)
        raise AssertionError("%s\n(evidence: %s)" % (what, kept))
    return proc


def reg(*args):
    pelmo.run_tool(["reg"] + [str(a) for a in args], check=True)


class Context:
    """One row's run: its program folder, the background helpers it
    started, and what it must undo."""

    def __init__(self, key):
        self.key = key
        self.app_win = "C:\\pelmo-faults\\" + key
        self.app = pelmo.to_unix(self.app_win)
        self.env = {}
        self.program = "PelmoHelper.exe"
        self.background = []   # helpers that end once the row is undone
        self.finishing = []    # helpers that must end by themselves during the run
        self.undo = []
        self.temp = None  # the program's own TMP and TEMP, when set
        self.cwd = None   # the program's current folder (Linux path), when set
        self.undo_errors = []
        self.keys_before = {}  # the keys of the prefix's state when the row began

    def start_tool(self, *args, finishing=False):
        proc = subprocess.Popen([pelmo.WINE_RUN, pelmo.to_win_any(TOOL)] + [str(a) for a in args],
                                env=pelmo.wine_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        (self.finishing if finishing else self.background).append(proc)
        return proc

    def restore_keys(self, *keys):
        """These keys (64-bit view) come back as they are now when the row
        ends: one that did not exist is deleted, one that was empty is
        emptied. A key with values or subkeys is the row's own to restore."""
        before = {k: self.keys_before[k] for k in keys} if set(keys) <= set(self.keys_before) else read_keys(keys)
        for key in keys:
            if len(before[key]) > 1:
                raise AssertionError("%s holds values or subkeys: the row restores them itself" % key)

        def restore():
            now = read_keys(keys)
            for key in keys:
                if now[key] != before[key]:
                    pelmo.reg_delete(key, view=64)
                    if not before[key][0].endswith("] missing"):
                        # Not "reg add KEY": Wine's reg then also sets the default value.
                        pelmo.reg_import("Windows Registry Editor Version 5.00\n\n[%s]\n" % pelmo.long_key(key))
        self.undo.append(restore)

    def hold(self, path, mode):
        ready = TEMP + "hold-%s-%d.ready" % (self.key, len(self.undo))
        signals = [pelmo.to_unix(ready), pelmo.to_unix(ready + ".release")]

        def release():
            # The holder ends once it sees the release file; then neither
            # signal file stays behind.
            pelmo.put_file(ready + ".release", b"")
            try:
                holder.wait(timeout=60)
            finally:
                for f in signals:
                    f.unlink(missing_ok=True)

        if mode == "range":
            holder = self.start_tool("lockrange", path, ready)
        else:
            holder = self.start_tool("hold", path, mode, ready)
        self.undo.append(release)
        end = time.time() + 60
        while not signals[0].exists():
            if time.time() > end:
                raise AssertionError("the file was not held")
            time.sleep(0.1)


# Preparations: each builds its fault on top of the vendor installation.

def writer_holds_log(ctx):
    ctx.hold(MLV + "MolvaneUpdate.log", "writer")


def locked_file(ctx):
    ctx.hold(MLV + "AutoUpdate.log", "locked")


def vanishing_file(ctx):
    # Gone once the main report (with the manifest that listed it) is saved,
    # before any row that copies the logs: the run waits at the start of the
    # row after the report's save while a process of the prefix deletes it.
    def vanish():
        tool("vanish", MLV + "Display_log.txt", TEMP + "GetInfoDir\\Pelmo_Debug_Info.txt")
    at_race_place(ctx, "row:" + AFTER_MAIN_REPORT, vanish)


def zero_byte_file(ctx):
    pelmo.put_file(MLV + "MLVServiceLog\\zero.log", b"")


BDLOG = vendor.COMMON + "BDLogging\\"
LONG_DIR = BDLOG + "\\".join(["deep folder %02d" % i for i in range(1, 21)]) + "\\"


def long_paths(ctx):
    assert len(LONG_DIR) > 260
    pelmo.put_file(LONG_DIR + "far.log", b"far away\r\n")
    pelmo.put_file(MLV + "MLVServiceLog\\\u00e9t\u00e9 \u03a9\u0416.log", b"names outside the OEM code page\r\n")


def corrupt_ini(ctx):
    pelmo.put_file(MLV + "Update\\Update.ini", bytes(range(256)) * 40 + b"[Beta\x00\xff]\r\nValue=\x00\x01")


def odd_registry_values(ctx):
    ctx.restore_keys(BHO, CLSID + "\\" + ODD_ID)
    text = ["Windows Registry Editor Version 5.00", "",
            "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]",
            '"Binary"=hex:01,02,03', '"Dword"=dword:0000002a', '"Expand"=hex(2):25,00,54,00,00,00',
            '"Multi"=hex(7):61,00,00,00,62,00,00,00,00,00', '"None"=hex(0):ff', '"Qword"=hex(b):01,00,00,00,00,00,00,00',
            '"Text"="C:\\\\ok.exe"', "",
            "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon]",
            '"Userinit"=dword:00000001', "",
            "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\%s]"
            % ODD_ID, "",
            "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\%s]" % ODD_ID, "@=hex:50,00", "",
            "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\%s\\InprocServer32]" % ODD_ID,
            "@=hex(7):78,00,00,00,00,00", "",
            "[%sMolvane 8_is1]" % vendor.UNINSTALL, '"InstallLocation"=dword:00000008', "",
            "[%sMolvane Ultimate_is1]" % vendor.UNINSTALL, '"InstallLocation"=hex:43,00,3a,00', "",
            "[%sMolvane Ultimate]" % vendor.PRODUCT_KEYS, '"mlvuv9uninstallpath"=hex(7):41,00,00,00,00,00', ""]
    pelmo.reg_import("\n".join(text) + "\n")
    ctx.undo.append(lambda: pelmo.run_tool(["reg", "delete", WINLOGON, "/v", "Userinit", "/f", "/reg:64"]))


def admin_only_key(ctx):
    ctx.restore_keys(ADMIN_ENTRY)
    reg("add", ADMIN_ENTRY, "/v", "DisplayName", "/d", "Admin only", "/f", "/reg:64")
    tool("adminonly", ADMIN_ENTRY.split("\\", 1)[1])


RUN_VALUES = 10000


def many_run_values(ctx):
    lines = ["Windows Registry Editor Version 5.00", "",
             "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]"]
    lines += ['"v%05d"="C:\\\\run\\\\%05d.exe"' % (i, i) for i in range(RUN_VALUES)]
    pelmo.reg_import("\n".join(lines) + "\n")


def temp_on_missing_drive(ctx):
    ctx.temp = "Q:\\nowhere\\temp"


def temp_on_missing_drive_with_fallback(ctx):
    # A folder planted at the fallback's name, with a file in it: the run
    # makes its own folder there anew and packs none of it.
    temp_on_missing_drive(ctx)
    pelmo.put_file(ctx.app_win + "\\GetInfoDir\\old.txt", b"planted beside the program")


LINKED_TEMP = "C:\\pelmo-linked-temp"
LINKED_TEMP_TARGET = "C:\\pelmo-linked-temp-target\\"


def temp_that_is_a_link(ctx):
    # TEMP is a folder link (a Unix link, which Wine shows as a reparse
    # point): refused, the gather folder goes beside the program.
    target = pelmo.to_unix(LINKED_TEMP_TARGET)
    pelmo.clean_dir(target)
    target.mkdir(parents=True)
    link = pelmo.to_unix(LINKED_TEMP)
    if link.is_symlink():
        link.unlink()
    link.symlink_to(target)
    ctx.undo.append(lambda: [link.unlink() if link.is_symlink() else None, pelmo.clean_dir(target)])
    ctx.temp = LINKED_TEMP


def nearly_full_drive(ctx):
    FULL_MOUNT.mkdir(parents=True, exist_ok=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(FULL_MOUNT)]).returncode != 0:
        raise unittest.SkipTest("no small drive can be mounted here")
    ctx.undo.append(lambda: subprocess.run(["umount", "-l", str(FULL_MOUNT)]))
    drive = pelmo.PREFIX / "dosdevices" / "t:"
    if drive.is_symlink():
        drive.unlink()
    drive.symlink_to(FULL_MOUNT)
    ctx.undo.append(drive.unlink)
    (FULL_MOUNT / "temp").mkdir()
    # Two copies of a 2 MiB log that does not compress fit; their archive
    # does not fit after them.
    pelmo.put_file(MLV + "MLVService_Log.txt", os.urandom(2 << 20))
    free = os.statvfs(FULL_MOUNT).f_bavail * os.statvfs(FULL_MOUNT).f_frsize
    (FULL_MOUNT / "filler.bin").write_bytes(b"\0" * (free - (6 << 20)))
    ctx.temp = "T:\\temp"


def hanging_commands(ctx):
    ctx.program = "tests/PelmoHelperTestHooks.exe"
    ctx.env.update(PELMO_FAKE_SCENARIO="hang-all", PELMO_TEST_COMMAND_BOUND_MS="3000")


VICTIM = "C:\\pelmo-victim\\"
VICTIM_FILES = {"keep.txt": b"must survive\r\n", "sub\\deep.txt": b"must survive too\r\n"}


def make_victim(ctx):
    """A folder outside the gather folder that links lead to."""
    pelmo.clean_dir(pelmo.to_unix(VICTIM))
    for name, data in VICTIM_FILES.items():
        pelmo.put_file(VICTIM + name, data)
    ctx.undo.append(lambda: pelmo.clean_dir(pelmo.to_unix(VICTIM)))


def check_victim(test):
    root = pelmo.to_unix(VICTIM)
    found = {str(p.relative_to(root)).replace("/", "\\"): p.read_bytes() for p in root.rglob("*") if p.is_file()}
    test.assertEqual(found, VICTIM_FILES)


def link_loop(ctx):
    # Unix links to folders, which Wine shows as reparse points (links to
    # files it shows as plain files): a loop and a link out.
    make_victim(ctx)
    loop = pelmo.to_unix(BDLOG + "loop")
    loop.parent.mkdir(parents=True, exist_ok=True)
    loop.symlink_to(".")
    (loop.parent / "outside").symlink_to(pelmo.to_unix(VICTIM))


def planted_gather_link(ctx):
    make_victim(ctx)
    gather = pelmo.to_unix(TEMP + "GetInfoDir")
    pelmo.clean_dir(gather)
    gather.symlink_to(pelmo.to_unix(VICTIM))
    ctx.undo.append(lambda: gather.unlink() if gather.is_symlink() else None)


def planted_links_inside(ctx):
    make_victim(ctx)
    gather = pelmo.to_unix(TEMP + "GetInfoDir")
    pelmo.put_file(TEMP + "GetInfoDir\\old.txt", b"from an earlier run")
    (gather / "planted").symlink_to(pelmo.to_unix(VICTIM))
    (gather / "uninstall.txt").symlink_to(pelmo.to_unix(VICTIM + "keep.txt"))
    ctx.undo.append(lambda: [pelmo.clean_dir(p) for p in gather.parent.glob("GetInfoDir-*")])


def hard_link_in_product_folder(ctx):
    # A second name, in a collected product folder, for a file elsewhere
    # (made from the Linux side; Wine reports the link count).
    make_victim(ctx)
    pelmo.put_file(MLV + "placeholder.tmp", b"")
    os.link(pelmo.to_unix(VICTIM + "keep.txt"), pelmo.to_unix(MLV + "secret-link.log"))
    pelmo.to_unix(MLV + "placeholder.tmp").unlink()
    ctx.undo.append(lambda: pelmo.to_unix(MLV + "secret-link.log").unlink(missing_ok=True))


def check_hard_link(test, z, ctx):
    test.assertEqual([n for n in z.namelist() if "secret-link" in n], [])
    lines = run_info_lines(z.read("RunInfo.txt"))
    test.assertIn("a hard link (2 names)", left_out(lines, MLV + "secret-link.log"))
    check_victim(test)


def swap_gather_folder(ctx):
    # A user's process tries to rename the gather folder away (to put a link
    # in its place) once the run has written into it: the run waits at the
    # start of the row after the main report's save while the process tries.
    make_victim(ctx)

    def swap():
        ctx.swap_code = tool("swap", TEMP + "GetInfoDir", TEMP + "GetInfoDir\\Pelmo_Debug_Info.txt",
                             check=False).returncode
    at_race_place(ctx, "row:" + AFTER_MAIN_REPORT, swap)


def check_swap_gather(test, z, ctx):
    # The helper ended with 0: the rename was refused while the run held the
    # folder.
    check_acted(test, ctx)
    test.assertEqual(ctx.swap_code, 0, "0 refused, 1 moved, 2 another error, 3 no report in the folder")
    check_victim(test)
    test.assertFalse(pelmo.to_unix(TEMP + "GetInfoDir-swapped").exists())
    test.assertIn("Pelmo_Debug_Info.txt", z.namelist())


# The row of the run that follows the save of the main report (and its
# manifest), before any row copies a product file.
AFTER_MAIN_REPORT = "DoClllectEx"


def at_race_place(ctx, pause, act, log=None, go=None):
    """Holds the run (the test build) at the race place pause ("place:subject")
    and, once the run's log says it waits there, calls act() (the outside
    change); then lets the run go on. The change happens at that one point
    of the run, every time: ctx.acted is True once act() returned, or the
    error it raised (check_acted). log (a Linux path) and go (the Windows
    path of the file that lets the run go on) default to the program's
    folder; a row whose program folder the change itself moves names others."""
    ctx.program = "tests/PelmoHelperTestHooks.exe"
    go = go or ctx.app_win + "\\go"
    ctx.env.update(PELMO_TEST_PAUSE=pause, PELMO_TEST_PAUSE_GO=go)
    log = log or ctx.app / "Pelmo_Debug_Trevio.log"
    line = "test: paused at %s: %s" % tuple(pause.split(":", 1))
    ctx.acted = None
    stop = threading.Event()

    def watch():
        # The run goes on whatever happens here; a change not made fails the row.
        try:
            end = time.time() + 300
            while not stop.is_set() and time.time() < end:
                if log.exists() and line in pelmo.log_texts(log):
                    try:
                        act()
                        ctx.acted = True
                    except Exception as e:  # noqa: BLE001 - the row's check names it
                        ctx.acted = e
                    break
                time.sleep(0.05)
        finally:
            pelmo.to_unix(go).write_bytes(b"")

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()

    def finish():
        stop.set()
        thread.join(timeout=60)
        pelmo.to_unix(go).unlink(missing_ok=True)
    ctx.undo.append(finish)
    return finish


def check_acted(test, ctx):
    """The run waited at its race place, the outside change was made there,
    and the run went on."""
    test.assertIsNotNone(ctx.acted, "the run never reached the race place: %r" % ctx.texts[-30:])
    test.assertIs(ctx.acted, True, "the change at the race place failed: %s" % ctx.acted)
    test.assertIn("test: resumed", ctx.texts)
    test.assertNotIn("test: the pause ran out", ctx.texts)


def race(ctx, pause, parent, name, put_back=False):
    """Holds the run (the test build) at the race place pause ("place:subject")
    and, once the run's log says it waits there, swaps parent()/name for a Unix
    link to the victim folder on the host side, where the run's holds do not
    reach; then lets the run go on. With put_back, the folder swapped away
    goes back in its place once the row ends (a folder of the installation)."""
    make_victim(ctx)
    moved = pelmo.to_unix(TEMP + "swapped-away")
    ctx.swapped = None

    def swap():
        where = parent()
        os.rename(where / name, moved)
        ctx.moved_from = where / name
        (where / name).symlink_to(pelmo.to_unix(VICTIM))
        ctx.swapped = where / name

    finish = at_race_place(ctx, pause, swap)

    def undo():
        finish()  # the swap is made or given up before it is undone
        if ctx.swapped is not None and ctx.swapped.is_symlink():
            ctx.swapped.unlink()
        # Moved away even when the link could not be made.
        back = getattr(ctx, "moved_from", None)
        if put_back and back is not None and moved.exists() and not os.path.lexists(back):
            os.rename(moved, back)
        pelmo.clean_dir(moved)
    ctx.undo.append(undo)


def check_race(test, z, ctx):
    # The run waited at the place, the swap was made there, and the run went
    # on without going through the link: nothing outside changed.
    check_acted(test, ctx)
    test.assertIsNotNone(ctx.swapped)
    check_victim(test)


def check_rescue_race(test, z, ctx):
    # The file the run was about to write went into the folder it held,
    # now moved away; the next file into that place met the link and was
    # refused.
    check_race(test, z, ctx)
    test.assertTrue((pelmo.to_unix(TEMP + "swapped-away") / "AutoUpdate.log").is_file())
    refused = "Not copied, its place is reached through a link: " + DESKTOP + "Pelmo_Debug_Info\\AppPath\\"
    test.assertTrue([t for t in ctx.texts if t.startswith(refused)], ctx.texts[-30:])


def swap_during_tree_delete(ctx):
    """A user's process plants a gather folder of its own in TEMP, and swaps a
    sub-folder of it for a link to a folder outside after the run, which
    renames the old folder aside and deletes it, has listed that sub-folder
    and before it opens it."""
    pelmo.put_file(TEMP + "GetInfoDir\\AppPath\\old.txt", b"from an earlier run")
    gather = pelmo.to_unix(TEMP + "GetInfoDir")
    ctx.undo.append(lambda: [pelmo.clean_dir(p) for p in gather.parent.glob("GetInfoDir*")])
    race(ctx, "tree-delete:AppPath",
         lambda: [p for p in gather.parent.glob("GetInfoDir*") if (p / "AppPath").is_dir()][0], "AppPath")


SWAPPED_LOG = MLV + "MLVServiceLog\\keep.txt"


def swap_during_product_copy(ctx):
    """A user's process swaps a folder of the installation for a link to a
    folder outside once the run has listed a file in it and before it opens
    that file: the link leads to a file of the same name."""
    pelmo.put_file(SWAPPED_LOG, b"the product's own keep.txt\r\n")
    ctx.undo.append(lambda: pelmo.to_unix(SWAPPED_LOG).unlink(missing_ok=True))
    race(ctx, "source-copy:" + SWAPPED_LOG, lambda: pelmo.to_unix(MLV), "MLVServiceLog", put_back=True)


def check_product_race(test, z, ctx):
    # The file the link led to is in no entry; the one listed is left out
    # as reached through a link.
    check_race(test, z, ctx)
    for name in z.namelist():
        test.assertNotEqual(z.read(name), VICTIM_FILES["keep.txt"], name)
    test.assertNotIn("AppPath/MLVServiceLog/keep.txt", z.namelist())
    lines = run_info_lines(z.read("RunInfo.txt"))
    test.assertIn("a link (a folder on its way is a link)", left_out(lines, SWAPPED_LOG))


GDX_USER = vendor.USER + "Pelmo\\Pelmo Gardex"


def user_product_folder_is_a_link(ctx):
    """A user's process, before the run, makes the product's folder in its
    own AppData a link to a folder outside, which the whole tree of that
    folder is copied from."""
    make_victim(ctx)
    folder = pelmo.to_unix(GDX_USER)
    aside = folder.with_name("Pelmo Gardex-aside")
    os.rename(folder, aside)
    folder.symlink_to(pelmo.to_unix(VICTIM))

    def undo():
        if folder.is_symlink():
            folder.unlink()
        os.rename(aside, folder)
    ctx.undo.append(undo)


def check_user_product_link(test, z, ctx):
    # Listed through the link, copied through nothing: each file is left
    # out with the reason, and no entry holds the outside folder's bytes.
    outside = set(VICTIM_FILES.values())
    test.assertEqual([n for n in z.namelist() if z.read(n) in outside], [])
    lines = run_info_lines(z.read("RunInfo.txt"))
    why = "a link (the folder it was listed in is itself a link: %s)" % GDX_USER
    for name in VICTIM_FILES:
        test.assertIn(why, left_out(lines, GDX_USER + "\\" + name), name)
    test.assertIn("Not copied out of it: the folder it was listed in is itself a link: " + GDX_USER, ctx.texts)
    check_victim(test)


def swap_user_product_folder_before_its_copy(ctx):
    """A user's process swaps the product's folder in its own AppData for a
    link to a folder outside once the run has listed the folder's files and
    before it opens the folder to copy them: the link leads to a file of the
    same name."""
    pelmo.put_file(GDX_USER + "\\keep.txt", b"the product's own keep.txt\r\n")
    ctx.undo.append(lambda: pelmo.to_unix(GDX_USER + "\\keep.txt").unlink(missing_ok=True))
    race(ctx, "listed-folder:" + GDX_USER, lambda: pelmo.to_unix(GDX_USER).parent, "Pelmo Gardex", put_back=True)


def check_user_product_race(test, z, ctx):
    # The folder is opened from its volume's root after the swap, and is a
    # link now: nothing is read through it.
    check_race(test, z, ctx)
    outside = set(VICTIM_FILES.values())
    test.assertEqual([n for n in z.namelist() if z.read(n) in outside], [])
    lines = run_info_lines(z.read("RunInfo.txt"))
    why = "a link (the folder it was listed in is itself a link: %s)" % GDX_USER
    test.assertIn(why, left_out(lines, GDX_USER + "\\keep.txt"))
    test.assertIn("Not copied out of it: the folder it was listed in is itself a link: " + GDX_USER, ctx.texts)


def volume_without_access_lists(ctx):
    # Every volume answers as FAT32 and exFAT do: no FS_PERSISTENT_ACLS.
    ctx.program = "tests/PelmoHelperTestHooks.exe"
    ctx.env.update(PELMO_TEST_VOLUME_FLAGS="00000006")


def check_no_access_lists(test, z, ctx):
    # The gather folder is still made in TEMP, without its descriptor, and
    # the run says so; the archive is whole.
    note = "the volume of %s keeps no access lists: the gather folder has no protected descriptor" % TEMP
    test.assertEqual(gather_notes(z), ["Note: " + note])
    test.assertIn(note, ctx.texts)
    test.assertTrue([t for t in ctx.texts if t.startswith("test: the volume ") and "0x00000006" in t], ctx.texts[-30:])
    test.assertIn("FilesInfo.txt", z.namelist())


def swap_during_rescue_copy(ctx):
    """The archive cannot be made, so the run copies its folder to the
    desktop; a user's process swaps a sub-folder of the rescue folder for a
    link to a folder outside once the run has made and opened it, before
    the first file goes in. The file goes into the folder the run holds
    open, the next one finds the link and is refused: the copy is
    incomplete, and the gather folder, whole, is offered instead."""
    packing = pelmo.to_unix(TEMP + "Pelmo_Debug_Info.zip")
    packing.mkdir(parents=True)  # a folder where the archive would go
    ctx.undo.append(lambda: pelmo.clean_dir(packing))
    race(ctx, "user-copy:AppPath\\AutoUpdate.log", lambda: pelmo.to_unix(DESKTOP + "Pelmo_Debug_Info"), "AppPath")


def repoint(ctx, pause, log, link, target):
    """Holds the run (the test build) at the race place pause ("place:subject")
    and, once the run's log (Linux path) says it waits there, re-points the
    Unix link link at target on the host side, as a user's process re-points
    a junction it made; then lets the run go on. ctx.repointed tells whether
    the run got there."""
    ctx.repointed = False

    def act():
        link.unlink()
        link.symlink_to(target)
        ctx.repointed = True
    at_race_place(ctx, pause, act, log=log, go=TEMP + "go-" + ctx.key)


def fallback_under_a_link(ctx):
    """TEMP is on a missing drive, and the program's folder lies under a
    folder link the user made (a Unix link, which Wine shows as a reparse
    point), as a Downloads junction would. Once the run holds its gather
    folder beside the program, the user's process re-points the link at a
    folder outside with a GetInfoDir of its own: nothing the run writes by
    path may land there."""
    temp_on_missing_drive(ctx)
    make_victim(ctx)
    pelmo.to_unix(VICTIM + "GetInfoDir").mkdir()
    home, home_win = ctx.app, ctx.app_win
    real = home / "real"
    link = home / "linked"
    (real / "app").mkdir(parents=True)
    link.symlink_to(real)
    ctx.app_win = home_win + "\\linked\\app"
    ctx.app = link / "app"

    def undo():
        if link.is_symlink():
            link.unlink()
        pelmo.clean_dir(real)
        ctx.app, ctx.app_win = home, home_win
    ctx.undo.append(undo)
    repoint(ctx, "gather-folder:" + ctx.app_win + "\\GetInfoDir", real / "app" / "Pelmo_Debug_Trevio.log", link,
            pelmo.to_unix(VICTIM))


def check_fallback_under_a_link(test, z, ctx):
    # The program's folder is refused under TEMP's link rule: no gather
    # folder is made, the run never reached the place after it, and the
    # folder outside holds nothing of the run.
    check_victim(test)
    test.assertEqual(list(pelmo.to_unix(VICTIM + "GetInfoDir").iterdir()), [])
    test.assertFalse(ctx.repointed, "the run made its gather folder under the link")
    refusal = ("No gather folder: the program's folder lies under a link the user could have made: %s\\linked; "
               "no gather folder is made there" % ctx.app_win.rsplit("\\", 2)[0])
    test.assertIn(refusal, ctx.texts)


def log_is_a_second_name(ctx):
    """A user's process makes the program's log, before the run, a second
    name of a file outside (a hard link made from the Linux side: Wine shows
    a Unix link to a file as a plain file, but counts a file's names). The
    run must neither append to, trim nor replace that file: its log goes to
    the next name."""
    make_victim(ctx)
    os.link(pelmo.to_unix(VICTIM + "keep.txt"), ctx.app / "Pelmo_Debug_Trevio.log")
    ctx.log_name = "Pelmo_Debug_Trevio_1.log"


def check_log_second_name(test, z, ctx):
    check_victim(test)
    test.assertIn("DoGatherInfo strart", ctx.texts)


def huge_file(ctx):
    target = pelmo.to_unix(MLV + "DumpFile\\huge.dmp")
    with open(target, "wb") as f:
        f.truncate((4 << 30) + 4096)
        f.seek(1 << 20)
        f.write(b"a mark past the first MiB")


MARKERS = "C:\\pelmo-markers"
PLANTED_PROGRAMS = ["cmd.exe", "sc.exe", "schtasks.exe", "systeminfo.exe", "explorer.exe"]
PLANTED_LIBRARIES = ["version.dll", "wtsapi32.dll"]


def planted_stand_ins(ctx):
    # Stand-ins beside the program, which is also its current folder, and
    # Wine told to take a native library wherever the search finds one.
    markers = pelmo.to_unix(MARKERS)
    pelmo.clean_dir(markers)
    markers.mkdir(parents=True)
    ctx.undo.append(lambda: pelmo.clean_dir(markers))
    for name in PLANTED_PROGRAMS:
        shutil.copy(pelmo.BUILD / "tests" / "Planted.exe", ctx.app / name)
    for name in PLANTED_LIBRARIES:
        shutil.copy(pelmo.BUILD / "tests" / "PlantedLibrary.dll", ctx.app / name)
    ctx.cwd = ctx.app
    ctx.env.update(PELMO_MARKER_DIR=MARKERS,
                   WINEDLLOVERRIDES=pelmo.wine_env()["WINEDLLOVERRIDES"] + ";version,wtsapi32=n,b")


def check_planted(test, z, ctx):
    found = sorted(p.name for p in pelmo.to_unix(MARKERS).iterdir())
    # Wine's own user32 imports version.dll and resolves it through the
    # program's folder (Windows binds a known DLL's imports to the system
    # folder), so only that library's markers can appear, and they are not
    # this program's doing: its own version queries reached the real one.
    test.assertEqual([f for f in found if not f.startswith("version.dll.")], [])
    test.assertEqual(report_lines(z)[0], "Version:9.0.0.1")
    test.assertTrue(z.read("task.txt"), "the system folder's schtasks ran")
    test.assertIn("===== System =====", z.read("SystemInfo.txt")[2:].decode("utf-16-le"))


OLD_REPORT = b"PK\x05\x06" + b"\0" * 18  # an empty archive of an earlier run


def held_old_archive(ctx):
    pelmo.put_file(TEMP + "Pelmo_Debug_Info.zip", OLD_REPORT)
    ctx.undo.append(lambda: [p.unlink() for p in pelmo.to_unix(TEMP).glob("Pelmo_Debug_Info*.zip")])
    ctx.hold(TEMP + "Pelmo_Debug_Info.zip", "locked")


def check_held_old_archive(test, z, ctx):
    test.assertIn("Pelmo_Debug_Info.txt", z.namelist())
    test.assertEqual(pelmo.to_unix(TEMP + "Pelmo_Debug_Info.zip").read_bytes(), OLD_REPORT)
    test.assertTrue([t for t in ctx.texts if t.startswith("Cannot delete %sPelmo_Debug_Info.zip: " % TEMP)])
    new = pelmo.to_unix(TEMP + "Pelmo_Debug_Info (2).zip")
    test.assertEqual(new.read_bytes(), pelmo.to_unix(DESKTOP + "Pelmo_Debug_Info.zip").read_bytes())


def undeletable_desktop_report(ctx):
    pelmo.put_file(DESKTOP + "Pelmo_Debug_Info.zip", OLD_REPORT)
    ctx.hold(DESKTOP + "Pelmo_Debug_Info.zip", "locked")


def check_undeletable(test, z, ctx):
    test.assertEqual(pelmo.to_unix(DESKTOP + "Pelmo_Debug_Info.zip").read_bytes(), OLD_REPORT)
    test.assertIn("Pelmo_Debug_Info.txt", z.namelist())


def fails_before_archive(ctx):
    ctx.program = "tests/PelmoHelperTestHooks.exe"
    ctx.env.update(PELMO_TEST_FAIL="before-archive")
    pelmo.put_file(TEMP + "Pelmo_Debug_Info.zip", OLD_REPORT)
    ctx.undo.append(lambda: [p.unlink() for p in pelmo.to_unix(TEMP).glob("Pelmo_Debug_Info*.zip")])
    # What an earlier failed run left on the desktop stays as it was.
    pelmo.put_file(DESKTOP + "Pelmo_Debug_Info\\old.txt", b"an earlier rescue")
    ctx.undo.append(lambda: pelmo.clean_dir(pelmo.to_unix(DESKTOP + "Pelmo_Debug_Info (2)")))


def check_fails_before_archive(test, z, ctx):
    old = pelmo.to_unix(DESKTOP + "Pelmo_Debug_Info")
    test.assertEqual(sorted(p.name for p in old.iterdir()), ["old.txt"])
    rescued = pelmo.to_unix(DESKTOP + "Pelmo_Debug_Info (2)")
    names = sorted(p.name for p in rescued.iterdir())
    test.assertIn("SystemInfo.txt", names)
    test.assertNotIn("old.txt", names)
    test.assertNotIn("Pelmo_Debug_Info.txt", names)  # the run ended before the report was written
    check_rescued_record(test, rescued, ctx)


PROBE = pelmo.PREFIX / "drive_c" / "windows" / "system32" / "pelmo-redirection-probe.txt"
CONSOLE_KEY = r"HKCU\Console\%SystemRoot%_system32_cmd.exe"


def code_page_value():
    proc = pelmo.run_tool(["reg", "query", CONSOLE_KEY, "/v", "CodePage"])
    return proc.stdout.decode(errors="replace").strip() if proc.returncode == 0 else None


def fault_with_everything_held(ctx):
    ctx.program = "tests/PelmoHelperTestHooks.exe"
    ctx.env.update(PELMO_TEST_CRASH="held")
    PROBE.write_bytes(b"only in the 64-bit system folder")
    ctx.undo.append(lambda: PROBE.unlink())
    reg("add", CONSOLE_KEY, "/v", "CodePage", "/t", "REG_DWORD", "/d", "850", "/f")
    ctx.undo.append(lambda: pelmo.run_tool(["reg", "delete", CONSOLE_KEY, "/v", "CodePage", "/f"]))
    ctx.code_page_before = code_page_value()


def check_fault_held(test, z, ctx):
    test.assertEqual(code_page_value(), ctx.code_page_before)
    texts = ctx.texts
    at = texts.index("GetOSInfoEx Except")
    test.assertEqual(texts[at + 1], "GetOSInfoEx Succ")
    wow = pelmo.BUILD.name == "i686"
    test.assertIn("test: redirection on" if wow else "test: redirection n/a", texts[at:])
    test.assertIn("ZipFile Succ", texts[at:])  # the log kept growing: its lock was given back


USER_ENVIRONMENT = r"HKCU\Environment"
BREAKOUT = "C:\\pelmo-breakout\\breakout.exe"


def task_name_from_user_environment(ctx):
    # A task the user named "%PELMO_X%", and PELMO_X in the user's own
    # environment (which Wine, like Windows, gives the elevated program) set
    # to leave the quotes and start a program. Windows' cmd.exe expands it
    # before it splits the line; Wine's cmd.exe expands it after, so here
    # an expansion shows only as the expanded name reaching schtasks.
    markers = pelmo.to_unix(MARKERS)
    pelmo.clean_dir(markers)
    markers.mkdir(parents=True)
    ctx.undo.append(lambda: pelmo.clean_dir(markers))
    program = pelmo.to_unix(BREAKOUT)
    pelmo.clean_dir(program.parent)
    program.parent.mkdir(parents=True)
    shutil.copy(pelmo.BUILD / "tests" / "Planted.exe", program)
    ctx.undo.append(lambda: pelmo.clean_dir(program.parent))
    reg("add", USER_ENVIRONMENT, "/v", "PELMO_X", "/d", '" & %s & "' % BREAKOUT, "/f")
    ctx.undo.append(lambda: pelmo.run_tool(["reg", "delete", USER_ENVIRONMENT, "/v", "PELMO_X", "/f"]))
    ctx.calls = pelmo.to_unix(MARKERS + "-calls.log")
    if ctx.calls.exists():
        ctx.calls.unlink()
    ctx.undo.append(lambda: ctx.calls.unlink() if ctx.calls.exists() else None)
    ctx.env.update(PELMO_FAKE_SCENARIO="hostile-task", PELMO_MARKER_DIR=MARKERS,
                   PELMO_FAKE_LOG=MARKERS + "-calls.log")


def check_task_name_from_user_environment(test, z, ctx):
    test.assertEqual(list(pelmo.to_unix(MARKERS).iterdir()), [])
    tasks = z.read("task.txt").decode("cp1252").split("\r\n")
    test.assertIn("TaskName:                             \\%PELMO_X%", tasks)
    test.assertIn("TaskName:                             \\PelmoUpdate", tasks)
    test.assertFalse([l for l in tasks if "breakout" in l], tasks)
    # That name went to schtasks.exe itself, by its full path, never
    # through cmd.exe; the plain name still went through cmd.exe.
    calls = [l.rsplit(" codepage=", 1)[0] for l in ctx.calls.read_bytes().decode("cp1252").split("\r\n") if l]
    test.assertIn('"C:\\windows\\system32\\schtasks.exe" /query /V /TN "%PELMO_X%" /FO list', calls)
    test.assertIn('C:\\windows\\system32\\schtasks.exe /query /V /TN "PelmoUpdate" /FO list', calls)


def fault_on_thread(kind):
    """A hardware fault on the first helper thread of one kind, through the
    test build: the step that owns the thread fails, nothing else."""
    def prepare(ctx):
        ctx.program = "tests/PelmoHelperTestHooks.exe"
        ctx.env.update(PELMO_TEST_FAULT_ON=kind)
    return prepare


def failed_steps(texts):
    return [t[:-len(" Except")] for t in texts if t.endswith((" Except", " except"))]


def check_fault_on_thread(*steps, side=False):
    def check(test, z, ctx):
        kind = ctx.env["PELMO_TEST_FAULT_ON"]
        test.assertIn("test: fault on a %s thread" % kind, ctx.texts)
        test.assertEqual(failed_steps(ctx.texts), list(steps))
        lines = run_info_lines(z.read("RunInfo.txt"))
        side_lines = [l for l in lines if l.startswith("Side task:")]
        test.assertEqual(len(side_lines), 1, side_lines)
        test.assertEqual("0xC0000005" in side_lines[0], side, side_lines[0])
        test.assertEqual("SystemInfo.txt" in z.namelist(), not side)
    return check


def range_locked_file(ctx):
    ctx.hold(MLV + "MolvaneUpdate.log", "range")


# What a row may change and must give back once it ends, pass or fail.
# (Keys of the 64-bit view; Wow6432Node is the 32-bit one.)
STATE_KEYS = [
    HKCU_RUN, r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run", WINLOGON,
    r"HKLM\Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\Winlogon", BHO, CLSID + "\\" + ODD_ID, ADMIN_ENTRY,
    CONSOLE_KEY, pelmo.short_key(vendor.UNINSTALL.rstrip("\\")), pelmo.short_key(vendor.PRODUCT_KEYS.rstrip("\\")),
]
# Wine's own folder changes as Wine runs; of it, only the folders rows plant
# into are compared (the system folders only at their top).
PLANTED_IN_WINDOWS = ("windows/system32", "windows/syswow64", "windows/Minidump")


def prefix_state():
    """The prefix's files outside Wine's own folder (with the folders rows
    plant into), its drive letters, the registry keys rows touch, and the
    mount of the nearly-full drive."""
    drive_c = pelmo.PREFIX / "drive_c"
    files = set()
    for root, dirs, names in os.walk(drive_c):
        rel = os.path.relpath(root, drive_c)
        if rel == "windows":
            dirs[:] = [d for d in dirs if "windows/" + d in PLANTED_IN_WINDOWS]
            names = []
        for name in dirs + names:
            path = os.path.join(root, name)
            kind = "link" if os.path.islink(path) else "dir" if os.path.isdir(path) else "file"
            files.add((os.path.relpath(path, drive_c), kind))
        if rel in PLANTED_IN_WINDOWS[:2]:
            dirs[:] = []
    drives = sorted(p.name for p in (pelmo.PREFIX / "dosdevices").iterdir())
    return {"files": files, "drives": drives, "keys": read_keys(STATE_KEYS), "mounted": os.path.ismount(FULL_MOUNT)}


def read_keys(keys):
    """Each key (64-bit view) as lines: its name, values and subkeys, or its
    name marked missing. One process reads them all (a reg query a key would
    cost a Wine start each)."""
    found = {}
    current = None
    for line in tool("keys", 64, *keys).stdout.decode("utf-8", errors="replace").splitlines():
        if line.startswith("["):
            top = [k for k in keys if line[1:].startswith((k + "]", k + "\\"))]
            current = found.setdefault(top[0] if top else line, [])
        current.append(line)
    return found


def remove_run_outputs(app):
    """What a run of the program makes: its archive or rescue folder on the
    desktop, its gather folder (and any moved aside) and archive in TEMP, and
    the row's program folder."""
    for folder, pattern in ((DESKTOP, "Pelmo_Debug_Info*"), (TEMP, "GetInfoDir*"), (TEMP, "Pelmo_Debug_Info*.zip")):
        for p in pelmo.to_unix(folder).glob(pattern):
            if p.is_dir() and not p.is_symlink():
                pelmo.clean_dir(p)
            else:
                p.unlink()
    pelmo.clean_dir(app)
    if app.parent.exists() and not any(app.parent.iterdir()):
        app.parent.rmdir()


def state_changes(before, after):
    changes = ["file left behind: %s (%s)" % f for f in sorted(after["files"] - before["files"])]
    changes += ["file gone: %s (%s)" % f for f in sorted(before["files"] - after["files"])]
    if before["drives"] != after["drives"]:
        changes.append("drive letters %s, were %s" % (after["drives"], before["drives"]))
    for key in sorted(set(before["keys"]) | set(after["keys"])):
        was, now = before["keys"].get(key, []), after["keys"].get(key, [])
        if was != now:
            changes.append("registry key changed: %s\n    was: %s\n    now: %s"
                           % (key, "\n         ".join(was[:20]), "\n         ".join(now[:20])))
    if after["mounted"] != before["mounted"]:
        changes.append("%s still mounted" % FULL_MOUNT)
    return changes


class Row:
    def __init__(self, key, prepare, box, present=(), absent=(), equal=(), log=(), check=None, slow=False,
                 skip=None):
        self.key, self.prepare, self.box = key, prepare, box
        self.present, self.absent, self.equal, self.log = present, absent, equal, log
        self.check, self.slow, self.skip = check, slow, skip


SECTIONS = ["[Tool]", "[Time]", "[Machine]", "[Rights]", "[Steps]", "[Files left out]", "[Archive]"]


def run_info_lines(data):
    """The lines of a run record: UTF-16 LE with a byte-order mark, CR LF after every line."""
    return pelmo.read_utf16_lines_from(data)


def check_run_info(test, lines, log_texts, archived):
    # In an archive the record is packed while the archive row runs: its log
    # lines come after, and the record has the row up to itself.
    """The record's sections in order, and its step lines as the log has them."""
    test.assertEqual(lines[0], "Pelmo Helper run record")
    test.assertEqual([l for l in lines if l in SECTIONS], SECTIONS)
    steps = lines[lines.index("[Steps]") + 1:lines.index("[Files left out]")]
    named = [l.split("  ") for l in steps if l and not l.startswith(("(", "Side task:", "Bound reached:", "ZipFile (up"))]
    logged = [t for t in log_texts if t.endswith((" Succ", " Succs", " Except", " except")) and
              not t.startswith(("CreateThread", "LoadWOW64Funcs", "DoGatherInfo")) and
              not (archived and t.startswith("ZipFile"))]
    # One step line a row; the log has a row's Except line before its Succ line.
    expected = []
    for t in logged:
        name, result = t.rsplit(" ", 1)
        if result in ("Except", "except"):
            expected.append([name, "Except"])
        elif expected and expected[-1] == [name, "Except"]:
            continue
        else:
            expected.append([name, "Succ"])
    test.assertEqual([[p[0], p[1]] for p in named], expected)
    for p in named:
        test.assertRegex(p[2], r"^\d+ ms$")
    archive = lines[lines.index("[Archive]") + 1:]
    if archived:
        test.assertRegex(archive[0], r"^Entries: \d+, this record the last$")
    else:
        test.assertTrue(archive[0].startswith("No archive: "), archive)


def left_out(lines, path):
    """The reasons the record gives for a file it left out."""
    part = lines[lines.index("[Files left out]") + 1:lines.index("[Archive]")]
    return [l[len(path) + 2:] for l in part if l.startswith(path + "  ")]


def report_lines(z):
    return z.read("Pelmo_Debug_Info.txt")[2:].decode("utf-16-le").split("\r\n")


def manifest_line(z, name):
    return [l for l in report_lines(z) if l.startswith(name + "   Ver:")]


def check_vanished(test, z, ctx):
    check_acted(test, ctx)
    line = manifest_line(z, "Display_log.txt")
    test.assertEqual(len(line), 1)
    # Gone before any copy looked for it: no copy was tried, none failed.
    lines = run_info_lines(z.read("RunInfo.txt"))
    test.assertEqual(left_out(lines, MLV + "Display_log.txt"), [])
    test.assertRegex(line[0], r"MD5:[0-9a-f]{32}   DT:")  # it was there when the manifest walked


def check_locked(test, z, ctx):
    test.assertRegex(manifest_line(z, "AutoUpdate.log")[0], r"^AutoUpdate\.log   Ver:   MD5:   DT:")
    lines = run_info_lines(z.read("RunInfo.txt"))
    # Each copy that met it says so: the pattern copy and both file sets.
    reasons = left_out(lines, MLV + "AutoUpdate.log")
    test.assertGreaterEqual(len(reasons), 2)
    test.assertEqual(set(reasons), {"locked (error 32)"})
    test.assertIn("locked: %d" % len(reasons), lines)


def check_zero(test, z, ctx):
    test.assertEqual(z.getinfo("AppPath/MLVServiceLog/zero.log").file_size, 0)
    test.assertIn("MLVServiceLog\\zero.log   Ver:   MD5:d41d8cd98f00b204e9800998ecf8427e   DT:",
                  " ".join(report_lines(z)))


def check_long(test, z, ctx):
    names = z.namelist()
    deep = [n for n in names if n.endswith("/far.log")]
    test.assertEqual(deep, ["OtherInfo/BDLogging/" + LONG_DIR[len(BDLOG):].replace("\\", "/") + "far.log"])
    test.assertEqual(z.read(deep[0]), b"far away\r\n")
    test.assertEqual(z.read("AppPath/MLVServiceLog/\u00e9t\u00e9 \u03a9\u0416.log"),
                     b"names outside the OEM code page\r\n")


def check_odd_values(test, z, ctx):
    lines = report_lines(z)
    start = lines.index("---------- Run ----------")
    test.assertEqual(lines[start + 1:start + 8], [
        "Binary=hex:01,02,03", "Dword=dword:0000002A", "Expand=%T", "Multi=hex:61,00,00,00,62,00,00,00,00,00",
        "None=hex:FF", "Qword=hex:01,00,00,00,00,00,00,00", "Text=C:\\ok.exe"])
    test.assertIn("Userinit=dword:00000001", lines)
    test.assertIn("=hex:50,00, =hex:78,00,00,00,00,00", lines)


def check_admin_only(test, z, ctx):
    text = z.read("uninstall.txt")[2:].decode("utf-16-le")
    test.assertIn("[%s]\r\n\"DisplayName\"=\"Admin only\"" % ADMIN_ENTRY.replace("HKLM", "HKEY_LOCAL_MACHINE"), text)


def check_many_values(test, z, ctx):
    lines = report_lines(z)
    start = lines.index("---------- Run ----------") + 1
    test.assertEqual(lines[start:start + RUN_VALUES],
                     ["v%05d=C:\\run\\%05d.exe" % (i, i) for i in range(RUN_VALUES)])


def gather_notes(z):
    lines = run_info_lines(z.read("RunInfo.txt"))
    if "[Gather folder]" not in lines:
        return []
    notes = lines[lines.index("[Gather folder]") + 1:]
    return notes[:notes.index("")]


def check_fallback(test, z, ctx):
    test.assertIn("FilesInfo.txt", z.namelist())
    test.assertEqual([n for n in z.namelist() if n.endswith("old.txt")], [])
    note = gather_notes(z)
    test.assertEqual(len(note), 1, note)
    test.assertTrue(note[0].startswith("Note: the gather folder Q:\\nowhere\\temp\\GetInfoDir cannot be made and held: "),
                    note)
    test.assertTrue(note[0].endswith("; the gather folder is made beside the program, in %s\\" % ctx.app_win), note)
    test.assertIn(note[0][len("Note: "):], ctx.texts)
    # The planted folder went aside and was deleted; the run's own folder stays beside the program.
    test.assertEqual([p.name for p in ctx.app.glob("GetInfoDir*")], ["GetInfoDir"])
    test.assertFalse((ctx.app / "GetInfoDir" / "old.txt").exists())


def check_linked_temp(test, z, ctx):
    note = gather_notes(z)
    test.assertEqual(note, ["Note: the temporary folder is itself a link: %s; the gather folder is made beside the "
                            "program, in %s\\" % (LINKED_TEMP, ctx.app_win)])
    test.assertEqual(list(pelmo.to_unix(LINKED_TEMP_TARGET).iterdir()), [])
    test.assertTrue((ctx.app / "GetInfoDir" / "Pelmo_Debug_Info.txt").exists())


def check_rescued_record(test, folder, ctx):
    lines = pelmo.read_utf16_lines(folder / "RunInfo.txt")
    check_run_info(test, lines, ctx.texts, archived=False)


def check_full_drive(test, z, ctx):
    for p in (FULL_MOUNT / "temp" / "Pelmo_Debug_Info.zip", FULL_MOUNT / "temp" / "Pelmo_Debug_Info.zip.part"):
        test.assertFalse(p.exists(), p)
    rescued = pelmo.to_unix(DESKTOP + "Pelmo_Debug_Info")
    test.assertEqual((rescued / "AppPath" / "MLVService_Log.txt").read_bytes(),
                     vendor.source_bytes(MLV + "MLVService_Log.txt"))
    check_rescued_record(test, rescued, ctx)


def check_hang(test, z, ctx):
    test.assertEqual(z.read("task.txt"), b"")
    lines = run_info_lines(z.read("RunInfo.txt"))
    bounds = [l for l in lines if l.startswith("Bound reached: ")]
    test.assertIn("Bound reached: systeminfo after 3.000 s", bounds)
    test.assertTrue([b for b in bounds if "schtasks.exe /query /FO csv" in b], bounds)


def check_loop(test, z, ctx):
    lines = run_info_lines(z.read("RunInfo.txt"))
    part = lines[lines.index("[Files left out]") + 1:lines.index("[Archive]")]
    test.assertTrue([l for l in part if l.endswith("  a link (a link is never followed)")], part)
    names = z.namelist()
    test.assertIn("OtherInfo/BDLogging/a.log", names)
    test.assertEqual([n for n in names if "loop" in n or "outside" in n], [])
    check_victim(test)


def check_planted_gather(test, z, ctx):
    # The link is neither followed, nor moved, nor reused: the run makes its
    # own folder beside the program instead.
    check_victim(test)
    test.assertTrue(pelmo.to_unix(TEMP + "GetInfoDir").is_symlink())
    test.assertEqual(gather_notes(z), ["Note: a link is at the gather folder's name: %sGetInfoDir; the gather folder "
                                       "is made beside the program, in %s\\" % (TEMP, ctx.app_win)])
    test.assertTrue((ctx.app / "GetInfoDir" / "Pelmo_Debug_Info.txt").exists())


def check_planted_inside(test, z, ctx):
    check_victim(test)
    names = z.namelist()
    test.assertNotIn("old.txt", names)
    test.assertFalse([n for n in names if n.startswith("planted")])
    test.assertEqual(z.read("uninstall.txt")[:2], b"\xff\xfe")  # a report of this run, not the linked file
    aside = list(pelmo.to_unix(TEMP).glob("GetInfoDir-*"))
    test.assertEqual(len(aside), 1)
    test.assertEqual(sorted(p.name for p in aside[0].iterdir()), ["old.txt", "planted", "uninstall.txt"])


def check_huge(test, z, ctx):
    info = z.getinfo("AppPath/DumpFile/huge.dmp")
    test.assertEqual(info.file_size, (4 << 30) + 4096)


ROWS = [
    Row("writer-holds-log", writer_holds_log, "saved",
        equal=[("AppPath/MolvaneUpdate.log", MLV + "MolvaneUpdate.log")]),
    Row("locked-file", locked_file, "saved", absent=["AppPath/AutoUpdate.log", "MLV9AppPath/AutoUpdate.log"],
        equal=[("AppPath/MolvaneUpdate.log", MLV + "MolvaneUpdate.log")], check=check_locked),
    Row("vanishing-file", vanishing_file, "saved",
        absent=["AppPath/Display_log.txt", "MLV9AppPath/Display_log.txt"],
        equal=[("AppPath/checkinfo.txt", MLV + "checkinfo.txt")], check=check_vanished),
    Row("zero-byte-file", zero_byte_file, "saved", check=check_zero),
    Row("long-paths-and-names", long_paths, "saved", check=check_long),
    Row("corrupt-ini", corrupt_ini, "saved", equal=[("AppPath/Update/Update.ini", MLV + "Update\\Update.ini")],
        log=["MakeFilesInfo Succ", "LoadLog Succs"]),
    Row("odd-registry-values", odd_registry_values, "saved",
        log=["GetBHOItemListEx Succ", "GetAutorunListx Succ", "GetAppFileInfo Succ", "MakeFilesInfo Succ",
             "GenMLVLogFiles Succ"], check=check_odd_values),
    Row("admin-only-key", admin_only_key, "saved", log=["DoClllectEx Succ"], check=check_admin_only),
    Row("ten-thousand-run-values", many_run_values, "saved", log=["GetAutorunListx Succ"],
        check=check_many_values),
    # TEMP on a missing drive: the gather folder is made anew beside the program.
    Row("temp-on-a-missing-drive", temp_on_missing_drive, "saved", check=check_fallback),
    Row("temp-on-a-missing-drive-fallback", temp_on_missing_drive_with_fallback, "saved", check=check_fallback),
    Row("temp-that-is-a-link", temp_that_is_a_link, "saved", check=check_linked_temp),
    Row("fallback-under-a-link-re-pointed", fallback_under_a_link, "log", check=check_fallback_under_a_link),
    Row("log-is-a-second-name", log_is_a_second_name, "saved", check=check_log_second_name),
    Row("nearly-full-drive", nearly_full_drive, "rescued", log=["ZipFile except"], check=check_full_drive),
    Row("hanging-commands", hanging_commands, "saved",
        log=["RunCommand timeout: \"C:\\windows\\system32\\cmd.exe\" /D /c C:\\windows\\system32\\schtasks.exe /query /FO csv",
             "systeminfo timeout", "EnumTasks Succ"],
        check=check_hang),
    Row("link-loop-in-product-data", link_loop, "saved", check=check_loop),
    Row("planted-link-as-gather-folder", planted_gather_link, "saved", check=check_planted_gather),
    Row("planted-links-inside-gather-folder", planted_links_inside, "saved", check=check_planted_inside),
    # Wine enforces the hold against a Windows process of the prefix; a rename
    # from the Linux side goes around Wine and cannot show what Windows does.
    Row("swap-gather-folder-while-held", swap_gather_folder, "saved", check=check_swap_gather),
    Row("swap-sub-folder-during-tree-delete", swap_during_tree_delete, "saved", check=check_race),
    Row("swap-rescue-sub-folder-during-copy", swap_during_rescue_copy, "rescued-in-temp",
        log=["ZipFile except", "CopyFolder incomplete, keeping:" + TEMP + "GetInfoDir\\"], check=check_rescue_race),
    Row("swap-product-folder-before-its-copy", swap_during_product_copy, "saved", check=check_product_race),
    Row("volume-without-access-lists", volume_without_access_lists, "saved", check=check_no_access_lists),
    Row("user-product-folder-is-a-link", user_product_folder_is_a_link, "saved", check=check_user_product_link),
    Row("swap-user-product-folder-before-its-copy", swap_user_product_folder_before_its_copy, "saved",
        check=check_user_product_race),
    Row("hard-link-in-product-folder", hard_link_in_product_folder, "saved", check=check_hard_link),
    Row("planted-programs-and-libraries", planted_stand_ins, "saved", check=check_planted),
    Row("task-name-from-the-user-environment", task_name_from_user_environment, "saved", log=["EnumTasks Succ"],
        check=check_task_name_from_user_environment),
    Row("held-old-archive-in-temp", held_old_archive, "saved", check=check_held_old_archive),
    Row("undeletable-desktop-report", undeletable_desktop_report, "saved-as", check=check_undeletable),
    Row("fails-before-the-archive-row", fails_before_archive, "rescued-as", log=["DoGatherInfo Except"],
        check=check_fails_before_archive),
    Row("fault-with-redirection-code-page-and-log-lock-held", fault_with_everything_held, "saved",
        check=check_fault_held),
    Row("fault-on-the-side-task", fault_on_thread("side"), "saved", check=check_fault_on_thread(side=True)),
    Row("fault-on-a-pipe-reader", fault_on_thread("pipe"), "saved", check=check_fault_on_thread("EnumTasks")),
    Row("fault-on-a-copy-helper", fault_on_thread("copy"), "saved", check=check_fault_on_thread("LoadLog")),
    Row("fault-on-a-digest-helper", fault_on_thread("digest"), "saved",
        check=check_fault_on_thread("GetAppFileInfo")),
    # Wine does not enforce byte-range locks on reads: the file is read and
    # packed whole (Windows fails the read, and the entry is left out).
    Row("range-locked-file", range_locked_file, "saved",
        equal=[("AppPath/MolvaneUpdate.log", MLV + "MolvaneUpdate.log")]),
    Row("file-beyond-4-GiB", huge_file, "saved", check=check_huge, slow=True),
]


class FaultTable(unittest.TestCase):
    maxDiff = None
    shell_windows = 0  # closed at the ends of rows

    def program_evidence(self, row, ctx, proc, name, what):
        """What is known when the program did not go as a row expects:
        whether it still runs (and its exit code if not), the program's own
        log, and the prefix's processes, Wine log and threads' stacks, kept
        in the build's artifacts as <name>-<row>-<pid>.txt."""
        state = "is still running" if proc.poll() is None else "ended with %s" % proc.returncode
        log = ctx.app / "Pelmo_Debug_Trevio.log"
        own = "\n".join(pelmo.log_texts(log)[-30:]) if log.exists() else "(no log of its own)"
        what = "%s (row %s): the program %s\n== its log ==\n%s" % (what, row.key, state, own)
        kept = pelmo.keep_evidence("%s-%s-%d" % (name, row.key, os.getpid()), what)
        return "%s\n(evidence: %s)" % (what, kept)

    def window_missing(self, row, ctx, proc, looks):
        """The evidence when the program's window never appeared, with each
        look for the window."""
        return self.program_evidence(row, ctx, proc, "window-missing", "the window did not appear in 90 s; looks: %s"
                                     % (", ".join(looks) or "none"))

    def program_ended(self, row, ctx, proc):
        """The program's exit code once its last box is closed; a program
        still running after 60 s, or ending with another code than 0, fails
        the row with the evidence."""
        try:
            code = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail(self.program_evidence(row, ctx, proc, "program-running", "the program did not end in 60 s"))
        if code != 0:
            self.fail(self.program_evidence(row, ctx, proc, "program-exit", "the program ended with %d" % code))
        return code

    def run_row(self, row, ctx):
        ctx.app.mkdir(parents=True)
        # Any run of the program may make the console key its code-page guard
        # works in, or a Run key's value; both come back as they were.
        ctx.restore_keys(HKCU_RUN, CONSOLE_KEY)
        vendor.install()
        row.prepare(ctx)
        shutil.copy(pelmo.BUILD / ctx.program, ctx.app / "PelmoHelper.exe")
        command = [ctx.app_win + "\\PelmoHelper.exe", "/LOG"]
        if ctx.temp:
            # Wine sets TMP and TEMP from the registry: the program gets its
            # own through cmd.exe.
            command = ["cmd.exe", "/c", "set TMP=%s&& set TEMP=%s&& %s /LOG" % (ctx.temp, ctx.temp, command[0])]
        proc = subprocess.Popen([pelmo.WINE_RUN] + command, env=pelmo.wine_env(ctx.env), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, cwd=ctx.cwd)
        try:
            hwnd = None
            end = time.time() + 90
            looks = []  # each look's outcome, for the evidence
            while not hwnd and time.time() < end:
                try:
                    found = pelmo.run_wine([pelmo.BUILD / "tests" / "GuiDriver.exe", "find", "TForm_PelmoInfo",
                                            "Pelmo Helper V9", 2000], timeout=15, check=False, keep=False)
                except subprocess.TimeoutExpired:
                    looks.append("ran past 15 s")
                    continue
                looks.append("exit %d" % found.returncode)
                if found.returncode == 0:
                    hwnd = found.stdout.decode().strip()
            if not hwnd:
                self.fail(self.window_missing(row, ctx, proc, looks))
            gui("click", hwnd, "Save report")
            fields = dict(l.split(" ", 1) for l in gui("box", 600000, "-", "keep", timeout=660).splitlines()
                          if " " in l)
            text = unescape(fields.get("text", ""))
            log = ctx.app / getattr(ctx, "log_name", "Pelmo_Debug_Trevio.log")
            texts = pelmo.log_texts(log) if log.exists() else []
            gui("box", 10000)
            self.program_ended(row, ctx, proc)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return text, texts

    # Set when a row's clean-up could not give the prefix back, even at a
    # second go: the rows after it do not run on a prefix they cannot trust,
    # and each says so.
    unrestored = None

    def check_row(self, row):
        """Runs one row; whatever its outcome, the row gives back what it
        changed, and anything it left behind fails it. The row's own
        failure is the one reported; a clean-up that failed after it is
        printed beside it. A prefix left changed is cleaned once more (the
        vendor installation and the run's outputs removed); when it still
        differs from the state the row began in, the later rows do not run
        and each fails naming this row."""
        if FaultTable.unrestored:
            self.fail("not run: the prefix could not be restored after %s" % FaultTable.unrestored)
        before = prefix_state()
        ctx = Context(row.key)
        ctx.keys_before = before["keys"]
        failed = True
        try:
            self.run_and_check_row(row, ctx)
            failed = False
        finally:
            changes = ctx.undo_errors + state_changes(before, prefix_state())
            if changes:
                message = "row %s left the prefix changed:\n  %s" % (row.key, "\n  ".join(changes))
                left = self.restore_prefix(before, ctx)
                if left:
                    FaultTable.unrestored = "row %s; still changed:\n  %s" % (row.key, "\n  ".join(left))
                    message += "\nand a second clean-up left it changed:\n  %s" % "\n  ".join(left)
                else:
                    message += "\n(a second clean-up gave the prefix back; the next rows start from it)"
                if failed:
                    print(message, file=sys.stderr)
                else:
                    self.fail(message)

    def restore_prefix(self, before, ctx):
        """The second clean-up of a row whose prefix was left changed; the
        changes left after it."""
        errors = []
        for step in (vendor.remove, lambda: remove_run_outputs(ctx.app)):
            try:
                step()
            except Exception as e:  # noqa: BLE001 - each step runs, each error is named
                errors.append("the second clean-up failed: %s" % (str(e).splitlines() or [repr(e)])[0])
        return errors + state_changes(before, prefix_state())

    def run_and_check_row(self, row, ctx):
        try:
            text, texts = self.run_row(row, ctx)
            archive = None
            ctx.texts = texts
            if row.box == "saved":
                self.assertEqual(text, SAVED)
                archive = pelmo.to_unix(DESKTOP + "Pelmo_Debug_Info.zip")
                pelmo.check_archive(archive, self)
            elif row.box == "saved-as":
                self.assertEqual(text, "The report file: Pelmo_Debug_Info.zip has been saved to:\r" + DESKTOP +
                                 "Pelmo_Debug_Info (2).zip")
                archive = pelmo.to_unix(DESKTOP + "Pelmo_Debug_Info (2).zip")
                pelmo.check_archive(archive, self)
            elif row.box == "rescued-as":
                self.assertEqual(text, RESCUED + DESKTOP + "Pelmo_Debug_Info (2)\\")
                self.assertFalse(pelmo.to_unix(DESKTOP + "Pelmo_Debug_Info.zip").exists())
            elif row.box == "rescued-in-temp":
                # The copy to the desktop is incomplete: the gather folder itself is offered.
                self.assertEqual(text, RESCUED + TEMP + "GetInfoDir\\")
                self.assertFalse(pelmo.to_unix(DESKTOP + "Pelmo_Debug_Info.zip").exists())
            elif row.box == "rescued":
                self.assertEqual(text, RESCUED + DESKTOP + "Pelmo_Debug_Info\\")
                self.assertFalse(pelmo.to_unix(DESKTOP + "Pelmo_Debug_Info.zip").exists())
            else:
                self.assertEqual(text, LOG_BOX + ctx.app_win + "\\Pelmo_Debug_Trevio.log")
                self.assertFalse(pelmo.to_unix(DESKTOP + "Pelmo_Debug_Info.zip").exists())
            for line in row.log:
                self.assertIn(line, texts)
            for proc in ctx.finishing:
                self.assertEqual(proc.wait(timeout=60), 0)
            if archive is None:
                if row.check:
                    row.check(self, None, ctx)
                return
            with zipfile.ZipFile(archive) as z:
                # Every archive ends with the run record of its run.
                self.assertEqual(z.namelist()[-1], "RunInfo.txt")
                check_run_info(self, run_info_lines(z.read("RunInfo.txt")), texts, archived=True)
                names = set(z.namelist())
                for name in row.present:
                    self.assertIn(name, names)
                for name in row.absent:
                    self.assertNotIn(name, names)
                for name, source in row.equal:
                    self.assertEqual(z.read(name), vendor.source_bytes(source), name)
                if row.check:
                    row.check(self, z, ctx)
        finally:
            for undo in reversed(ctx.undo):
                try:
                    undo()
                except Exception as e:  # the other undos still run
                    ctx.undo_errors.append("an undo failed: %r" % e)
            for proc in ctx.background + ctx.finishing:
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    ctx.undo_errors.append("a helper of the row did not end and was killed: %s" % proc.args)
            # The shell window a saved report opens is closed with its row.
            # A clean-up step that fails is recorded, never raised here: it
            # would take the place of the row's own failure.
            for step in (lambda: pelmo.close_shell_windows(), vendor.remove, lambda: remove_run_outputs(ctx.app)):
                try:
                    closed = step()
                    if isinstance(closed, int):
                        FaultTable.shell_windows += closed
                except Exception as e:  # noqa: BLE001 - the next steps still run
                    ctx.undo_errors.append("a clean-up step failed: %s" % e)

    def test_fault_table(self):
        ran = 0
        only = [k for k in os.environ.get("PELMO_FAULT_ROWS", "").split(",") if k]
        left = [k for k in os.environ.get("PELMO_FAULT_EXCEPT", "").split(",") if k]
        unknown = sorted(set(only + left) - {row.key for row in ROWS})
        self.assertEqual(unknown, [], "no such rows in the table")
        for row in ROWS:
            if row.slow != SLOW or (only and row.key not in only) or row.key in left:
                continue
            with self.subTest(row.key):
                if row.skip:
                    self.skipTest(row.skip)
                self.check_row(row)
                ran += 1
        print("fault table: %d rows run, %d shell windows they opened closed" % (ran, FaultTable.shell_windows),
              file=sys.stderr)


if __name__ == "__main__":
    pelmo.main()
