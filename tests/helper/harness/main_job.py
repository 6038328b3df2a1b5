"""The main job, as a user does it: start PelmoHelper.exe, press "Save report",
read the message box, press OK; then print where the archive landed and list it."""
import pathlib
import re
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import pelmo  # noqa: E402

GUI = pelmo.BUILD / "tests" / "GuiDriver.exe"


def gui(*args, timeout=60, keep=True):
    return pelmo.run_wine([GUI] + [str(a) for a in args], timeout=timeout, check=False, keep=keep)


program = subprocess.Popen([pelmo.WINE_RUN, str(pelmo.BUILD / "PelmoHelper.exe")], env=pelmo.wine_env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
hwnd = None
end = time.time() + 90
while time.time() < end and hwnd is None:
    try:
        proc = gui("find", "TForm_PelmoInfo", "Pelmo Helper V9", 2000, timeout=15, keep=False)
        if proc.returncode == 0:
            hwnd = proc.stdout.decode().strip()
    except subprocess.TimeoutExpired:
        pass
if hwnd is None:
    program.kill()
    sys.exit("the window of PelmoHelper.exe did not appear")
print("window up; pressing \"Save report\"")
gui("click", hwnd, "Save report")
box = gui("box", 600000, timeout=700).stdout.decode("utf-8")
text = ""
for line in box.splitlines():
    if line.startswith("text "):
        text = re.sub(r"\\(.)", lambda m: {"r": "\r", "n": "\n"}.get(m.group(1), m.group(1)), line[5:])
print("message box: " + text.replace("\r", " | "))
code = program.wait(timeout=60)
print("PelmoHelper.exe ended with exit code %d" % code)
saved = text.split("\r", 1)[1] if "\r" in text else ""
if not saved.lower().endswith("pelmo_debug_info.zip"):
    sys.exit("no archive was made")
path = pelmo.to_unix(saved)
print("archive: %s" % saved)
print("on Linux: %s" % path)
with zipfile.ZipFile(path) as z:
    for info in z.infolist():
        print("%10d  %04d-%02d-%02d %02d:%02d  %s" % ((info.file_size,) + info.date_time[:5] + (info.filename,)))
# Pelmo Desk reads the archive just made: its findings, in a throw-away database.
desk = pelmo.SOURCE / "build" / "desk" / "pelmo-desk"
print("\npelmo-desk check %s" % path)
sys.stdout.flush()
desk_env = {k: v for k, v in __import__("os").environ.items() if k != "PELMO_DESK_DB"}
desk_run = subprocess.run([str(desk), "check", str(path)], env=desk_env)
if desk_run.returncode not in (0, 1):
    sys.exit("pelmo-desk check failed with exit code %d" % desk_run.returncode)
# The same archive in the web view: kept in a database and archive folder of
# its own, as the server keeps uploads (named by their SHA-256).
import hashlib  # noqa: E402
import shutil  # noqa: E402

web = pelmo.SOURCE / "build" / "run-desk"
(web / "pelmo-desk-archives").mkdir(parents=True, exist_ok=True)
kept = web / "pelmo-desk-archives" / (hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest() + ".zip")
shutil.copyfile(path, kept)
web_db = web / "desk.db"
web_run = subprocess.run([str(desk), "ingest", "--db", str(web_db), str(kept)], env=desk_env,
                         capture_output=True, text=True)
if web_run.returncode != 0:
    sys.exit("pelmo-desk ingest failed: %s%s" % (web_run.stdout, web_run.stderr))
print("\nOpen it in the web view. Create the first user once:\n  %s user add %s --db %s\n"
      "then serve the database that holds it and open http://127.0.0.1:8080/ :\n  %s serve --db %s"
      % (desk, __import__("getpass").getuser(), web_db, desk, web_db))
