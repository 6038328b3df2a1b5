"""pelmo-desk serve over HTTP on 127.0.0.1: who may do what on every route,
uploads and the API, and hostile requests, each as a table."""
import concurrent.futures
import hashlib
import http.client
import io
import json
import pathlib
import re
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from archives import MINIMAL, REAL, Report, desk, raw_zip  # noqa: E402
from webserver import PASSWORD, Server  # noqa: E402

SIGNED_SHA = None


def second_report():
    """The same machine a day later, with a new autorun and the print spooler running."""
    r = Report()
    r.insert_after("Pelmo_Debug_Info.txt", "===== Autoruns =====", ["", "---------- Run ----------",
                                                            "Updater=C:\\Tools\\upd.exe /quiet"])
    r.replace("Pelmo_Debug_Info.txt", "Print Spooler                  110  1  1077 3",
              "Print Spooler                  110  1  1077 4")
    r.replace("RunInfo.txt", "Start: 2026-12-13 02:15:00 local", "Start: 2026-12-14 02:15:00 local")
    buf = io.BytesIO()
    r.write(buf)
    return buf.getvalue()


class Serve(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server("serve", "--max-upload", "400000", "--read-timeout", "2", "--max-uploads", "8")
        cls.real = REAL.read_bytes()
        status, cls.first = cls.s.upload(cls.real, cls.s.read_token, "?case=T-100")
        assert status == 201, (status, cls.first)
        status, cls.second = cls.s.upload(second_report(), cls.s.read_token)
        assert status == 201, (status, cls.second)

    @classmethod
    def tearDownClass(cls):
        assert cls.s.stop() == 0

    def test_upload_answers_the_archive_with_its_findings_and_keeps_it_by_sha256(self):
        a = self.first
        self.assertEqual(a["machine"], "VM")
        self.assertRegex(a["sha256"], "^[0-9a-f]{64}$")
        self.assertTrue(a["findings"])
        for f in a["findings"]:
            self.assertEqual(set(f), {"archive_id", "machine", "report_date", "rule", "severity", "title", "detail", "advice"})
        self.assertIn(a["sha256"] + ".zip", self.s.stored_files())
        # The same bytes again: 200 and the same object, stored once.
        status, again = self.s.upload(self.real, self.s.upload_token)
        self.assertEqual(status, 200)
        self.assertEqual(again, a)
        # The same findings as check --json prints.
        check = json.loads(desk("check", "--json", "--db", self.s.db, a["id"]).stdout)
        self.assertEqual(sorted(json.dumps(f, sort_keys=True) for f in check),
                         sorted(json.dumps(f, sort_keys=True) for f in a["findings"]))

    def test_api_routes(self):
        auth = {"Authorization": "Bearer " + self.s.read_token}
        get = lambda p: (lambda r: (r[0], json.loads(r[2])))(self.s.request("GET", p, headers=auth))
        status, listing = get("/api/v1/archives?machine=VM&limit=1&offset=0")
        self.assertEqual(status, 200)
        self.assertEqual(listing["total"], 2)
        self.assertEqual([x["id"] for x in listing["archives"]], [self.second["id"]])  # newest first
        self.assertEqual(get("/api/v1/archives?case=T-100")[1]["total"], 1)
        self.assertEqual(get("/api/v1/archives?since=2026-12-14")[1]["total"], 1)
        self.assertEqual(get("/api/v1/archives/%d" % self.first["id"]), (200, self.first))
        self.assertEqual(get("/api/v1/archives/%d/findings" % self.first["id"]), (200, self.first["findings"]))
        status, changes = get("/api/v1/diff?a=%d&b=%d" % (self.first["id"], self.second["id"]))
        self.assertEqual(status, 200)
        cli = json.loads(desk("diff", "--json", "--db", self.s.db, self.first["id"], self.second["id"]).stdout)
        self.assertEqual(changes, cli)
        self.assertIn(("autoruns", "added"), {(c["section"], c["change"]) for c in changes})
        sha = Report().lines("Signatures.txt")
        digest = next(w for line in sha for w in line.replace("\t", " ").split() if len(w) == 64 and
                      all(ch in "0123456789abcdefABCDEF" for ch in w))
        status, found = get("/api/v1/search?sha256=" + digest)
        self.assertEqual(status, 200)
        self.assertEqual({f["archive_id"] for f in found}, {self.first["id"], self.second["id"]})
        for kind, term in (("file", ".exe"), ("service", "a"), ("autorun", "a"), ("process", "exe"), ("program", "a")):
            status, found = get("/api/v1/search?%s=%s" % (kind, term))
            self.assertEqual(status, 200, kind)
            self.assertTrue(found, kind)
        self.assertEqual(get("/api/v1/archives/999999")[0], 404)
        self.assertEqual(get("/api/v1/archives?since=yesterday")[0], 400)
        self.assertEqual(get("/api/v1/search?sha256=xyz")[0], 400)

    def test_who_may_do_what_on_every_route(self):
        cookie, csrf = self.s.sign_in()
        a, b = self.first["id"], self.second["id"]
        callers = {
            "nobody": {},
            "wrong session": {"Cookie": "desk_session=" + "0" * 64},
            "upload token": {"Authorization": "Bearer " + self.s.upload_token},
            "read token": {"Authorization": "Bearer " + self.s.read_token},
            "user": {"Cookie": cookie, "X-CSRF-Token": csrf},
            "user without anti-forgery token": {"Cookie": cookie},
        }
        PAGE = {"nobody": 303, "wrong session": 303, "upload token": 403, "read token": 403, "user": 200,
                "user without anti-forgery token": 200}
        API = {"nobody": 401, "wrong session": 401, "upload token": 403, "read token": 200, "user": 200,
               "user without anti-forgery token": 200}
        OPEN = dict.fromkeys(callers, 200)
        UPLOAD = {"nobody": 401, "wrong session": 401, "upload token": 200, "read token": 200, "user": 200,
                  "user without anti-forgery token": 403}
        SIGNOUT = {"nobody": 303, "wrong session": 303, "upload token": 303, "read token": 303, "user": 303,
                   "user without anti-forgery token": 403}
        routes = [("GET", p, PAGE) for p in (
            "/", "/archives", "/archives?machine=VM&sort=oldest", "/archives/%d" % a,
            "/archives/%d/member?name=RunInfo.txt" % a, "/archives/%d/download" % a, "/machine?name=VM",
            "/diff?a=%d&b=%d" % (a, b), "/search?kind=file&q=exe", "/upload", "/case", "/case?id=T-100")]
        routes += [("GET", p, API) for p in (
            "/api/v1/archives", "/api/v1/archives/%d" % a, "/api/v1/archives/%d/findings" % a,
            "/api/v1/diff?a=%d&b=%d" % (a, b), "/api/v1/search?file=exe")]
        routes += [("GET", "/signin", OPEN), ("GET", "/static/desk.css", OPEN), ("GET", "/static/desk.js", OPEN),
                   ("POST", "/api/v1/archives", UPLOAD)]
        for method, path, table in routes:
            for who, headers in callers.items():
                h = dict(headers)
                body = None
                if method == "POST":
                    h["Content-Type"] = "application/zip"
                    body = self.real
                status, got, _ = self.s.request(method, path, body=body, headers=h)
                self.assertEqual(status, table[who], "%s %s as %s" % (method, path, who))
                if status == 303:
                    self.assertEqual(got["location"], "/signin")
        # Signing in is a changing form too: without the value its page gave, or with another, it is refused.
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        body = "name=alice&password=" + PASSWORD
        self.assertEqual(self.s.request("POST", "/signin", body=body, headers=form)[0], 403)
        self.assertEqual(self.s.request("POST", "/signin", body=body + "&csrf=" + "1" * 64, headers=dict(
            form, Cookie="desk_signin=" + "2" * 64))[0], 403)
        self.assertEqual(self.s.sign_in_form("alice", PASSWORD)[0], 303)
        # Signing out is a changing form: without its token it is refused, with it the session ends.
        for who in ("nobody", "wrong session", "upload token", "read token", "user without anti-forgery token"):
            status, _, _ = self.s.request("POST", "/signout", body="", headers=dict(
                callers[who], **{"Content-Type": "application/x-www-form-urlencoded"}))
            self.assertEqual(status, SIGNOUT[who], "sign-out as " + who)
        status, _, _ = self.s.request("POST", "/signout", body="csrf=" + csrf,
                                      headers={"Cookie": cookie, "Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 303)
        self.assertEqual(self.s.request("GET", "/", headers={"Cookie": cookie})[0], 303)

    def test_every_response_carries_the_security_headers_and_the_cookie_is_strict(self):
        status, headers, _ = self.s.sign_in_form("alice", "correct horse battery")
        self.assertEqual(status, 303)
        cookie = headers["set-cookie"]
        for part in ("HttpOnly", "SameSite=Strict", "Max-Age="):
            self.assertIn(part, cookie)
        self.assertNotIn("Secure", cookie)  # plain HTTP on loopback
        for path in ("/signin", "/", "/api/v1/archives", "/nowhere", "/static/desk.css"):
            _, h, _ = self.s.request("GET", path)
            csp = h.get("content-security-policy", "")
            self.assertIn("script-src 'self'", csp, path)
            self.assertNotIn("unsafe-inline", csp, path)
            self.assertEqual(h.get("x-content-type-options"), "nosniff", path)
            self.assertEqual(h.get("referrer-policy"), "no-referrer", path)

    def test_repeated_failed_sign_ins_are_slowed(self):
        p = __import__("subprocess").run([__import__("archives").DESK, "user", "add", "bob", "--password-stdin",
                                          "--db", str(self.s.db)], input="bobs password\n", text=True,
                                         capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        for _ in range(3):
            self.assertEqual(self.s.sign_in_form("bob", "wrong")[0], 401)
        status, headers, _ = self.s.sign_in_form("bob", "bobs password")
        self.assertEqual(status, 429)
        self.assertGreaterEqual(int(headers["retry-after"]), 1)

    def test_archive_values_are_text_on_every_page(self):
        r = Report()
        r.replace("Pelmo_Debug_Info.txt", "ComputerName:\tVM", 'ComputerName:\t"><img src=x onerror=alert(1)>')
        buf = io.BytesIO()
        r.write(buf)
        status, a = self.s.upload(buf.getvalue(), self.s.read_token)
        self.assertEqual(status, 201, a)
        cookie, _ = self.s.sign_in()
        for path in ("/archives/%d" % a["id"], "/archives", "/machine?name=%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E",
                     "/search?kind=file&q=exe", "/"):
            status, _, page = self.s.request("GET", path, headers={"Cookie": cookie})
            self.assertEqual(status, 200, path)
            self.assertNotIn(b"<img src=x", page, path)
            self.assertNotIn(b"<script>", page.replace(b'<script src="/static/desk.js"></script>', b""), path)
        # A member as text: decoded from UTF-16, escaped, inside the page and never served as HTML of its own.
        status, headers, page = self.s.request("GET", "/archives/%d/member?name=Pelmo_Debug_Info.txt" % a["id"],
                                               headers={"Cookie": cookie})
        self.assertEqual(status, 200)
        self.assertIn(b"ComputerName:\t&quot;&gt;&lt;img src=x onerror=alert(1)&gt;", page)
        self.assertNotIn(b"<img src=x", page)

    def test_hostile_requests(self):
        before = self.s.stored_files()
        count = lambda: json.loads(self.s.request("GET", "/api/v1/archives", headers={
            "Authorization": "Bearer " + self.s.read_token})[2])["total"]
        archives_before = count()
        bomb = raw_zip([dict(name="Pelmo_Debug_Info.txt", data=b"\0" * (40 << 20), method=8)])
        token = self.s.read_token

        def raw(data, wait=15):
            """Sends bytes as they are and returns what comes back before the server closes."""
            with socket.create_connection(("127.0.0.1", self.s.port), timeout=wait) as c:
                c.sendall(data)
                out = b""
                try:
                    while True:
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        out += chunk
                except socket.timeout:
                    out += b"<no answer and not closed>"
                return out

        def post_head(length=None, chunked=False):
            h = ("POST /api/v1/archives HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                 "Content-Type: application/zip\r\nConnection: close\r\n" % token)
            if length is not None:
                h += "Content-Length: %d\r\n" % length
            if chunked:
                h += "Transfer-Encoding: chunked\r\n"
            return (h + "\r\n").encode()

        def status_of(answer):
            return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else answer[:40]

        def trickle():
            """Ten bytes a second, each within the 2 s read timeout: cut off once past it, at most 20 s."""
            with socket.create_connection(("127.0.0.1", self.s.port), timeout=20) as c:
                c.sendall(post_head(length=len(self.real)))
                for i in range(20):
                    try:
                        c.sendall(self.real[i * 10:(i + 1) * 10])
                    except OSError:
                        break
                    if select.select([c], [], [], 1)[0]:
                        break
                answer = c.recv(200)
                return status_of(answer)

        big = b"PK" + b"\0" * 500000
        chunks = b"".join(b"%x\r\n" % 65536 + b"\0" * 65536 + b"\r\n" for _ in range(8)) + b"0\r\n\r\n"
        cases = [
            ("oversized by Content-Length", lambda: self.s.upload(big, token)[0], 413),
            ("oversized while streaming (chunked)", lambda: status_of(raw(post_head(chunked=True) + chunks)), 413),
            ("truncated", lambda: self.s.upload(self.real[: len(self.real) // 2], token)[0], 422),
            ("not a zip", lambda: self.s.upload(b"just text\n" * 100, token)[0], 422),
            ("empty", lambda: self.s.upload(b"", token)[0], 422),
            ("not a report", lambda: self.s.upload(raw_zip([dict(name="a.txt", data=b"hi")]), token)[0], 422),
            ("slow client cut off after the read timeout",
             lambda: status_of(raw(post_head(length=5000) + self.real[:100])), 400),
            ("a client that trickles bytes within the read timeout", trickle, 408),
            ("chunked body that lies about its size",
             lambda: status_of(raw(post_head(chunked=True) + b"ffff\r\n" + b"PK" * 10 + b"\r\n0\r\n\r\n")), 400),
            ("chunked body with a bad size line",
             lambda: status_of(raw(post_head(chunked=True) + b"zz\r\nPK\r\n0\r\n\r\n")), 400),
            ("not a zip type", lambda: self.s.upload(self.real, token, headers={"Content-Type": "text/html"})[0], 415),
            ("case number with SQL", lambda: self.s.upload(self.real, token, "?case=1%27%3BDROP%20TABLE%20archives")[0], 400),
            ("../ in a static path", lambda: status_of(raw(b"GET /static/../../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 404),
            ("encoded ../", lambda: status_of(raw(b"GET /static/%2e%2e%2f%2e%2e%2fetc%2fpasswd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 404),
            ("../ as a member name", lambda: self.s.request("GET", "/archives/%d/member?name=../../../../etc/passwd" %
                                                             self.first["id"], headers={"Cookie": self.s.sign_in()[0]})[0], 404),
            ("an id that is not a number", lambda: self.s.request("GET", "/api/v1/archives/1%20OR%201=1",
                                                                  headers={"Authorization": "Bearer " + token})[0], 404),
            ("SQL in a search term", lambda: (lambda r: (r[0], json.loads(r[2])))(self.s.request(
                "GET", "/api/v1/search?file=%27%20OR%201%3D1%3B%20DROP%20TABLE%20archives%3B--",
                headers={"Authorization": "Bearer " + token})), (200, [])),
            ("SQL in a search page", lambda: self.s.request("GET", "/search?kind=service&q=%27%29%20UNION%20SELECT%201--",
                                                            headers={"Cookie": self.s.sign_in()[0]})[0], 200),
            ("a huge header", lambda: status_of(raw(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n")), 400),
            ("a malformed request line", lambda: status_of(raw(b"GARBAGE\r\n\r\n")), 400),
            ("half-closed connection", lambda: status_of(raw(post_head(length=100000))), 400),
        ]
        for name, act, expected in cases:
            with self.subTest(name):
                got = act()
                if isinstance(got, bytes) and expected == 400 and got in (b"", b"<no answer and not closed>"[:40]):
                    got = 400 if got == b"" else got  # closed without an answer counts as cut off
                self.assertEqual(got, expected, name)
                self.assertTrue(self.s.alive(), "the server died on: " + name)
                self.assertEqual(self.s.stored_files(), before, "something was kept of: " + name)
        self.assertEqual(count(), archives_before)

    def test_a_zip_bomb_is_never_inflated(self):
        # Its one member is refused by the ratio bound; the archive is kept in
        # part, as ingest keeps it, with the member's problem on record.
        bomb = raw_zip([dict(name="Pelmo_Debug_Info.txt", data=MINIMAL),
                        dict(name="uninstall.txt", data=b"\0" * (40 << 20), method=8)])
        status, a = self.s.upload(bomb, self.s.read_token)
        self.assertEqual(status, 201, a)
        self.assertTrue(self.s.alive())
        problem = desk("sql", "--db", self.s.db, "--csv",
                       "SELECT problem FROM members WHERE archive_id = %d AND name = 'uninstall.txt'" % a["id"]).stdout
        self.assertIn("ratio", problem)
        self.assertIn("members-not-read", [f["rule"] for f in a["findings"]])

class Busy(unittest.TestCase):
    def test_uploads_received_at_once_past_the_bound_get_503_with_retry_after(self):
        s = Server("busy", "--max-uploads", "1", "--max-ingests", "1", "--read-timeout", "30")
        self.addCleanup(s.stop)
        real = REAL.read_bytes()
        self.assertEqual(s.upload(real, s.read_token)[0], 201)
        head = ("POST /api/v1/archives HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                "Content-Type: application/zip\r\nContent-Length: %d\r\n\r\n" % (s.read_token, len(real))).encode()

        def hold():
            """An upload whose body is still coming: it holds the only place once the server reads it."""
            c = socket.create_connection(("127.0.0.1", s.port), timeout=30)
            c.sendall(head + real[:10])
            return c

        held = hold()
        try:
            seen = None
            for _ in range(100):
                # The held upload may itself have met another in the place: then it is answered; hold again.
                if select.select([held], [], [], 0)[0]:
                    self.assertIn(b" 503 ", held.recv(100))
                    held.close()
                    held = hold()
                status, headers, body = s.request("POST", "/api/v1/archives", body=real, headers={
                    "Authorization": "Bearer " + s.read_token, "Content-Type": "application/zip"})
                if status == 503:
                    seen = headers
                    break
                self.assertEqual(status, 200)
                time.sleep(0.05)
            self.assertIsNotNone(seen, "no 503 while the only place was taken")
            self.assertIn("retry-after", seen)
            self.assertIn("busy", json.loads(body)["error"])
            held.sendall(real[10:])
            self.assertIn(b" 200 ", held.recv(100))
        finally:
            held.close()


class TwoServers(unittest.TestCase):
    def test_two_servers_on_one_database_and_folder_lose_nothing_and_store_nothing_twice(self):
        one = Server("two-a")
        self.addCleanup(one.stop)
        two = Server("two-b", share=one)
        self.addCleanup(two.stop)
        reports = []
        for n in range(6):
            r = Report()
            r.replace("Pelmo_Debug_Info.txt", "ComputerName:\tVM", "ComputerName:\tPC-%02d" % n)
            buf = io.BytesIO()
            r.write(buf)
            reports.append(buf.getvalue())
        # Every archive goes to both servers at once.
        jobs = [(srv, data) for data in reports for srv in (one, two)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            answers = list(pool.map(lambda j: j[0].upload(j[1], j[0].upload_token), jobs))
        by_sha = {}
        for status, a in answers:
            self.assertIn(status, (200, 201), a)
            by_sha.setdefault(a["sha256"], set()).add(a["id"])
        sent = {hashlib.sha256(d).hexdigest() for d in reports}
        self.assertEqual(set(by_sha), sent)
        self.assertTrue(all(len(ids) == 1 for ids in by_sha.values()), by_sha)
        self.assertEqual(sorted(one.stored_files()), sorted(s + ".zip" for s in sent))
        stored = desk("sql", "--db", one.db, "--csv", "SELECT sha256 FROM archives").stdout.split()[1:]
        self.assertEqual(sorted(stored), sorted(sent))
        # A session made on one server is good on the other.
        cookie, _ = one.sign_in()
        self.assertEqual(two.request("GET", "/", headers={"Cookie": cookie})[0], 200)


class Tls(unittest.TestCase):
    def test_https_with_the_given_certificate_and_a_secure_cookie(self):
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="desk-tls-"))
        cert, key = tmp / "cert.pem", tmp / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
        s = Server("tls", "--tls-cert", str(cert), "--tls-key", str(key))
        self.addCleanup(s.stop)
        ctx = ssl.create_default_context(cafile=str(cert))
        ctx.check_hostname = False
        c = http.client.HTTPSConnection("127.0.0.1", s.port, context=ctx, timeout=60)
        self.addCleanup(c.close)
        c.request("GET", "/signin")
        r = c.getresponse()
        page = r.read()
        self.assertIn("; Secure", r.getheader("Set-Cookie"))
        token = re.search(rb'name="csrf" value="([0-9a-f]{64})"', page).group(1).decode()
        c.request("POST", "/signin", body="csrf=%s&name=alice&password=%s" % (token, PASSWORD), headers={
            "Content-Type": "application/x-www-form-urlencoded", "Cookie": r.getheader("Set-Cookie").split(";")[0]})
        r = c.getresponse()
        r.read()
        self.assertEqual(r.status, 303)
        self.assertIn("; Secure", r.getheader("Set-Cookie"))
        self.assertEqual(r.getheader("X-Content-Type-Options"), "nosniff")
        # Plain HTTP on the TLS port gets no page.
        plain = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
        self.addCleanup(plain.close)
        with self.assertRaises((http.client.HTTPException, ConnectionError, OSError)):
            plain.request("GET", "/signin")
            plain.getresponse().read()


class Options(unittest.TestCase):
    def test_plain_http_only_on_loopback_and_tls_needs_both_files(self):
        for args, fragment in ((["--listen", "0.0.0.0:1"], "loopback"), (["--tls-cert", "x.pem"], "both"),
                               (["--listen", "nonsense"], "ADDR:PORT")):
            p = desk("serve", "--db", "/nonexistent/never.db", *args)
            self.assertEqual(p.returncode, 2, args)
            self.assertIn(fragment, p.stderr, args)


if __name__ == "__main__":
    unittest.main(verbosity=2)
