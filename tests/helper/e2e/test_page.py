"""The overview page of a real run, through the window on the fake vendor
installation with hostile values planted, rendered by a real browser
(Debian's chromium, headless, with no network): its header, the product rows
and the hostile values as plain text, and no script anywhere."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "harness"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import pelmo  # noqa: E402
import vendor  # noqa: E402
from test_gui import ARTIFACTS, GuiBase  # noqa: E402

HOSTILE = "\"><img src=x onerror=alert(1)><script>alert(2)</script>"
# Windows names cannot hold < > or ": a name that breaks out of a quoted attribute instead.
HOSTILE_FILE = "x' onmouseover='alert(3)' &amp;.log"
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
CHROMIUM = shutil.which("chromium")
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-default-apps", "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>"]


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class OverviewPage(GuiBase):
    def setUp(self):
        super().setUp()
        vendor.install()
        self.addCleanup(vendor.remove)
        pelmo.reg_add("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Molvane_is1", "DisplayName",
                      "REG_SZ", HOSTILE, view=32)
        pelmo.reg_add("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Molvane_is1", "DisplayIcon",
                      "REG_SZ", "\"%sEngine.dll\",0" % vendor.MLV, view=32)
        pelmo.reg_add(RUN_KEY, "Hostile", "REG_SZ", HOSTILE, view=64)
        self.addCleanup(lambda: pelmo.run_tool(["reg", "delete", RUN_KEY, "/v", "Hostile", "/f"]))
        pelmo.put_file(vendor.MLV + HOSTILE_FILE, b"hostile name\r\n")

    def browser(self, *args, timeout=120):
        profile = tempfile.mkdtemp(prefix="pelmo-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        return subprocess.run([CHROMIUM] + FLAGS + ["--user-data-dir=" + profile] + list(args),
                              capture_output=True, timeout=timeout)

    def save_report(self, scratch):
        """Saves a report through the window; the archive on the desktop,
        checked whole, and a scratch folder removed at the end."""
        self.start("/LOG")
        self.press_save()
        self.assertTrue(self.box().startswith("The report file: Pelmo_Debug_Info.zip has been saved to:"))
        self.assertEqual(self.exit_code(), 0)
        archive = self.desktop / "Pelmo_Debug_Info.zip"
        pelmo.check_archive(archive, self)
        out = pathlib.Path(tempfile.mkdtemp(prefix=scratch))
        self.addCleanup(shutil.rmtree, out, True)
        return archive, out

    def test_the_page_renders_whole_and_shows_hostile_values_as_text(self):
        archive, out = self.save_report("pelmo-page-")
        with zipfile.ZipFile(archive) as z:
            names = z.namelist()
            self.assertEqual(names[-4:], ["Signatures.txt", "Processes.txt", "index.html", "RunInfo.txt"])
            processes = pelmo.read_utf16_lines_from(z.read("Processes.txt"))
            z.extractall(out)
            html = z.read("index.html").decode("utf-8")
        # The process list has the program itself, started by its command line,
        # and the tree after the processes.
        me = [l for l in processes if ", PelmoHelper.exe, " in l]
        self.assertEqual(len(me), 1, processes)
        self.assertTrue(me[0].endswith(", command line \"%s\\PelmoHelper.exe\" /LOG" % self.app_win), me[0])
        self.assertIn("Process tree:", processes)
        # The page is complete by itself: no script, nothing outside the archive.
        self.assertNotIn("<script", html)
        self.assertNotIn("http:", html)
        self.assertNotIn("https:", html)

        page = (out / "index.html").as_uri()
        shot = ARTIFACTS / "index.png"
        self.browser("--window-size=1100,2400", "--screenshot=" + str(shot), page)
        self.assertTrue(shot.exists() and shot.stat().st_size > 10000, "no screenshot")
        dom = self.browser("--dump-dom", page).stdout.decode("utf-8")
        (ARTIFACTS / "index-dom.html").write_text(dom, encoding="utf-8")
        self.assertIn("<h1>Pelmo Helper report</h1>", dom)
        self.assertNotIn("<script", dom)
        self.assertNotIn("<img", dom)
        # The hostile values arrive as text, escaped again by the serializer.
        self.assertIn("&lt;script&gt;alert(2)&lt;/script&gt;", dom)
        self.assertIn("x' onmouseover='alert(3)' &amp;amp;.log", dom)
        self.assertNotIn("onmouseover=\"", dom)
        # The header and the products found.
        for label in ("Machine", "Windows", "Report date", "Tool version", "Elevated"):
            self.assertRegex(dom, "<tr><th>%s</th><td>.+</td></tr>" % label)
        self.assertIn("<tr><th>Tool version</th><td>9.0.0.1 (", dom)
        self.assertIn("<tr><th>Elevated</th><td><span class=\"ok\">yes</span></td></tr>", dom)  # Wine's token
        for product in ("Molvane Ultimate", "Pelmo Gardex"):
            self.assertIn("<td>%s</td>" % product, dom)
        # The main product: its hostile name, the version of the program its
        # entry names, its folder and its service.
        self.assertIn("<td>\"&gt;&lt;img src=x onerror=alert(1)&gt;&lt;script&gt;alert(2)&lt;/script&gt;</td>"
                      "<td>10.2.65535.1</td><td>C:\\Program Files (x86)\\Pelmo\\Molvane\\</td><td>standard</td>"
                      "<td>MolvaneService9: not installed</td>", dom)
        # Every member is listed and linked.
        for name in names:
            self.assertIn(">%s</a>" % name.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"), dom)

    def test_credentials_leave_masked_and_names_cannot_turn_around(self):
        """A process runs with a password switch, a URL with credentials, a
        token switch and a bearer header on its command line during a real
        gathering; a product file's name holds a right-to-left override."""
        ready = "C:\\users\\%s\\Temp\\pelmo-secret-%d.ready" % (self.user, os.getpid())
        secrets = ["--password=hunter2", "https://anna:hunter3@files.example/share", "--token", "hunter4",
                   "Authorization: Bearer hunter5"]
        holder = pelmo.held_process(
            self, [pelmo.to_win_any(pelmo.BUILD / "tests" / "FakeConsole.exe"), "wait", ready] + secrets, ready)
        end = time.time() + 60
        while not pelmo.to_unix(ready).exists():
            self.assertIsNone(holder.poll(), "the process with the secrets ended")
            self.assertLess(time.time(), end, "the process with the secrets did not start")
            time.sleep(0.1)
        # Displayed, the name would read "notesgol.jpg".
        pelmo.put_file(vendor.MLV + BIDI_FILE, b"a name that turns around\r\n")

        archive, out = self.save_report("pelmo-masked-")
        with zipfile.ZipFile(archive) as z:
            z.extractall(out)
            added = {name: z.read(name) for name in ADDED}
        texts = {name: (data.decode("utf-8") if name == "index.html" else data[2:].decode("utf-16-le"))
                 for name, data in added.items()}
        # No secret in any member this tool adds.
        for name, text in texts.items():
            for secret in ("hunter2", "hunter3", "hunter4", "hunter5"):
                self.assertNotIn(secret, text, name)
        # The process's line keeps its pid, image, program, switch names and
        # the rest of each value.
        processes = texts["Processes.txt"].split("\r\n")
        line = [l for l in processes if ", FakeConsole.exe, " in l and " wait " + ready in l]
        self.assertEqual(len(line), 1, processes)
        self.assertRegex(line[0], r"^pid \d+, parent \d+, session \d+, FakeConsole\.exe, user .+, image .*"
                                  r"FakeConsole\.exe, command line .*FakeConsole\.exe\"? wait ")
        self.assertTrue(line[0].endswith(
            " wait %s --password=[redacted] https://anna:[redacted]@files.example/share --token [redacted] "
            "\"Authorization: Bearer [redacted]\"" % ready), line[0])
        # Signatures.txt names the process's image, never its command line.
        self.assertRegex(texts["Signatures.txt"], r"\r\n[^\t\r\n]*FakeConsole\.exe\t[0-9A-Fa-f]{64}\t")
        # The record says what was masked, where and by which rule.
        record = texts["RunInfo.txt"].split("\r\n")
        masked = [l for l in record if l.startswith("Masked: ")]
        self.assertEqual(len(masked), 1, record)
        self.assertIn("; Processes.txt: 4 (password switch 1, token switch 1, URL user information 1, "
                      "bearer authorization 1)", masked[0])
        self.assertRegex(masked[0], r"^Masked: \d+ values(; [^;]+: \d+ \([^)]+\))+$")
        self.assertLess(record.index(masked[0]), record.index("[Archive]"))

        # The page, as a browser has it: the name shows its override as a
        # code, and the override itself is nowhere in the page.
        page = (out / "index.html").as_uri()
        dom = self.browser("--dump-dom", page).stdout.decode("utf-8")
        (ARTIFACTS / "index-masked-dom.html").write_text(dom, encoding="utf-8")
        self.assertIn(">AppPath/notes[U+202E]gpj.log</a>", dom)
        self.assertNotIn("\u202e", dom)
        self.assertNotIn("\u202e", texts["index.html"])
        self.assertTrue(any(m.endswith("notes\u202egpj.log") for m in names_of(archive)))


ADDED = ["Signatures.txt", "Processes.txt", "index.html", "RunInfo.txt"]
BIDI_FILE = "notes\u202egpj.log"


def names_of(archive):
    with zipfile.ZipFile(archive) as z:
        return z.namelist()


if __name__ == "__main__":
    pelmo.main()
