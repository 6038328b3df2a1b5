"""The overview page of a real run, through the window on the fake vendor
installation with hostile values planted, rendered by a real browser
(Debian's chromium, headless, with no network): its header, the product rows
and the hostile values as plain text, and no script anywhere."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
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

    def test_the_page_renders_whole_and_shows_hostile_values_as_text(self):
        self.start("/LOG")
        self.press_save()
        self.assertTrue(self.box().startswith("The report file: Pelmo_Debug_Info.zip has been saved to:"))
        self.assertEqual(self.exit_code(), 0)
        archive = self.desktop / "Pelmo_Debug_Info.zip"
        pelmo.check_archive(archive, self)
        out = pathlib.Path(tempfile.mkdtemp(prefix="pelmo-page-"))
        self.addCleanup(shutil.rmtree, out, True)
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


if __name__ == "__main__":
    pelmo.main()
