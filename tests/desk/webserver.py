"""A pelmo-desk serve process for one test class: a fresh database (SQLite,
or PostgreSQL when the tests run against it), a user, a read token and an
upload-only token, on a free port of 127.0.0.1. Stopped with SIGTERM."""
import http.client
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import tempfile
import time

from archives import DESK, desk, new_db

PASSWORD = "correct horse battery"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, name, *extra, share=None):
        """share: another Server whose database, archive folder and accounts this one serves too."""
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="desk-%s-" % name))
        self.port = free_port()
        if share:
            self.db, self.archives = share.db, share.archives
            self.read_token, self.upload_token = share.read_token, share.upload_token
            self._start(extra)
            return
        self.db = new_db(self.tmp, name)
        self.archives = self.tmp / "archives"
        p = subprocess.run([DESK, "user", "add", "alice", "--password-stdin", "--db", str(self.db)],
                           input=PASSWORD + "\n", capture_output=True, text=True, timeout=120)
        assert p.returncode == 0, p.stderr
        self.read_token = desk("token", "add", "reader", "--db", self.db, check=True).stdout.strip()
        self.upload_token = desk("token", "add", "tickets", "--upload-only", "--db", self.db, check=True).stdout.strip()
        assert re.fullmatch("[0-9a-f]{64}", self.read_token)
        self._start(extra)

    def _start(self, extra):
        self.log = open(self.tmp / "serve.log", "w")
        self.proc = subprocess.Popen([DESK, "serve", "--db", str(self.db), "--listen", "127.0.0.1:%d" % self.port,
                                      "--archives", str(self.archives)] + list(extra),
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("the server did not start: " + (self.tmp / "serve.log").read_text())
                time.sleep(0.1)

    def url(self, path=""):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def request(self, method, path, body=None, headers=None, timeout=120):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
        finally:
            c.close()

    def sign_in_form(self, name, password):
        """Posts the sign-in form as a browser does: with the anti-forgery value its page gave."""
        _, headers, page = self.request("GET", "/signin")
        cookie = headers["set-cookie"].split(";")[0]
        token = re.search(rb'name="csrf" value="([0-9a-f]{64})"', page).group(1).decode()
        return self.request("POST", "/signin", body="csrf=%s&name=%s&password=%s" % (token, name, password),
                            headers={"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie})

    def sign_in(self, name="alice", password=PASSWORD):
        """The session cookie and its anti-forgery token."""
        status, headers, _ = self.sign_in_form(name, password)
        assert status == 303, status
        cookie = headers["set-cookie"].split(";")[0]
        _, _, page = self.request("GET", "/upload", headers={"Cookie": cookie})
        csrf = re.search(rb'data-csrf="([0-9a-f]{64})"', page).group(1).decode()
        return cookie, csrf

    def upload(self, data, token=None, query="", headers=None):
        h = {"Content-Type": "application/zip"}
        if token:
            h["Authorization"] = "Bearer " + token
        h.update(headers or {})
        status, _, body = self.request("POST", "/api/v1/archives" + query, body=data, headers=h)
        return status, json.loads(body) if body.startswith(b"{") or body.startswith(b"[") else body

    def stored_files(self):
        return sorted(p.name for p in self.archives.iterdir()) if self.archives.exists() else []

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the server did not stop on SIGTERM")
        self.log.close()
        return rc
