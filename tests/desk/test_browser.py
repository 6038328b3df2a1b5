"""The web view in a real browser: Debian's chromium, headless, driven by
selenium against a server on 127.0.0.1. Sign in, upload the real archive,
see its findings, open the archive, the machine and the diff, search a
SHA-256 from Signatures.txt and land on the archive; no script error, no
alert, no request to another host. Screenshots are kept as artefacts."""
import io
import json
import os
import pathlib
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from archives import REAL, Report  # noqa: E402
from webserver import PASSWORD, Server  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

ARTEFACTS = pathlib.Path(os.environ.get("PELMO_DESK_ARTEFACTS", tempfile.mkdtemp(prefix="desk-browser-")))


def later_report():
    r = Report()
    r.replace("RunInfo.txt", "Start: 2026-12-13 02:15:00 local", "Start: 2026-12-14 02:15:00 local")
    r.insert_after("Pelmo_Debug_Info.txt", "===== Autoruns =====", ["", "---------- Run ----------",
                                                            "Updater=C:\\Tools\\upd.exe /quiet"])
    buf = io.BytesIO()
    r.write(buf)
    return buf.getvalue()


def a_signed_sha256():
    for line in Report().lines("Signatures.txt"):
        for word in line.replace("\t", " ").split():
            if len(word) == 64 and all(ch in "0123456789abcdefABCDEF" for ch in word):
                return word.lower()
    raise AssertionError("no SHA-256 in Signatures.txt")


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server("browser")
        status, cls.later = cls.s.upload(later_report(), cls.s.read_token)
        assert status == 201, cls.later
        ARTEFACTS.mkdir(parents=True, exist_ok=True)
        cls.profile = tempfile.mkdtemp(prefix="desk-chromium-")
        o = webdriver.ChromeOptions()
        o.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--window-size=1280,1000", "--user-data-dir=" + cls.profile):
            o.add_argument(a)
        o.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        cls.d = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=o)
        cls.d.set_page_load_timeout(60)

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)
        assert cls.s.stop() == 0

    def wait(self, *locator):
        return WebDriverWait(self.d, 60).until(EC.presence_of_element_located(locator))

    def click_link(self, text):
        self.d.find_element(By.PARTIAL_LINK_TEXT, text).click()

    def no_alert(self):
        with self.assertRaises(NoAlertPresentException):
            self.d.switch_to.alert.text

    def test_a_support_engineers_visit(self):
        d = self.d
        d.get(self.s.url("/"))
        self.assertTrue(d.current_url.endswith("/signin"))
        d.find_element(By.NAME, "name").send_keys("alice")
        d.find_element(By.NAME, "password").send_keys(PASSWORD)
        d.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
        self.wait(By.CSS_SELECTOR, ".tiles")

        # Upload the real archive under a case number, from the upload page reached by its link.
        self.click_link("Upload")
        self.wait(By.ID, "files").send_keys(str(REAL))
        d.find_element(By.ID, "case").send_keys("T-4711")
        d.find_element(By.CSS_SELECTOR, "#upload button[type=submit]").click()
        link = self.wait(By.CSS_SELECTOR, "#results a.archive-link")
        findings = d.find_elements(By.CSS_SELECTOR, "#results li.finding ul li.finding")
        self.assertTrue(findings, "no findings shown after the upload")
        self.assertIn("critical", [f.get_attribute("class").split()[-1] for f in findings])
        d.save_screenshot(str(ARTEFACTS / "upload.png"))

        # The archive page: findings with advice, signatures by colour and word.
        link.click()
        self.wait(By.ID, "findings")
        archive_url = d.current_url
        self.assertRegex(archive_url, r"/archives/\d+$")
        self.assertIn("Advice:", d.find_element(By.CSS_SELECTOR, "ul.findings").text)
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, ".status.good, .status.warn, .status.bad"))
        d.save_screenshot(str(ARTEFACTS / "archive.png"))

        # The machine, then the diff of its two archives.
        d.find_element(By.CSS_SELECTOR, "main p a[href^='/machine?']").click()
        self.wait(By.CSS_SELECTOR, "main table")
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "main tbody tr")), 2)
        self.click_link("compare with the previous one")
        self.wait(By.CSS_SELECTOR, "table.diff")
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, "table.diff tr.added"))
        self.assertIn("upd.exe", d.find_element(By.TAG_NAME, "main").text)
        d.save_screenshot(str(ARTEFACTS / "diff.png"))

        # Search a SHA-256 from Signatures.txt and land on the archive.
        self.click_link("Search")
        Select(self.wait(By.NAME, "kind")).select_by_visible_text("sha256")
        d.find_element(By.NAME, "q").send_keys(a_signed_sha256())
        d.find_element(By.CSS_SELECTOR, "form.filters button").click()
        rows = self.wait(By.CSS_SELECTOR, "main tbody")
        targets = [a.get_attribute("href") for a in rows.find_elements(By.CSS_SELECTOR, "a[href^='/archives/']")]
        self.assertIn(archive_url, targets)
        rows.find_element(By.CSS_SELECTOR, "a[href='%s']" % archive_url.split(str(self.s.port), 1)[1]).click()
        self.wait(By.ID, "findings")
        self.assertEqual(d.current_url, archive_url)

        # A phone's width: the page does not spill sideways (wide tables scroll in their own box).
        d.set_window_size(390, 844)
        for path in ("/", archive_url.split(str(self.s.port), 1)[1], "/archives", "/upload"):
            d.get(self.s.url(path))
            self.wait(By.TAG_NAME, "main")
            width = d.execute_script("return document.documentElement.scrollWidth")
            inner = d.execute_script("return window.innerWidth")
            self.assertLessEqual(width, inner, path)
        d.save_screenshot(str(ARTEFACTS / "archive-phone.png"))
        d.set_window_size(1280, 1000)

        # Nothing went wrong on the way.
        self.no_alert()
        errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])
        hosts = set()
        for entry in d.get_log("performance"):
            m = json.loads(entry["message"])["message"]
            if m.get("method") == "Network.requestWillBeSent":
                url = m["params"]["request"]["url"]
                # The browser's own pages (chrome://) are no network request.
                if url.startswith(("http:", "https:", "ws:", "wss:", "ftp:")):
                    hosts.add(url.split("/")[2])
                else:
                    self.assertTrue(url.startswith(("data:", "about:", "blob:", "chrome:", "chrome-untrusted:")), url)
        self.assertEqual(hosts, {"127.0.0.1:%d" % self.s.port})


if __name__ == "__main__":
    unittest.main(verbosity=2)
