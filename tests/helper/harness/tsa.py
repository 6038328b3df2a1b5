"""A time-stamp authority on 127.0.0.1 for the signing fixture: answers
RFC 3161 requests with `openssl ts -reply`, signed by the fixture's own TSA
certificate. Writes its port to PORT_FILE, then serves until killed.
   tsa.py KEY_DIR PORT_FILE"""
import http.server
import os
import subprocess
import sys
import tempfile
import time

key_dir, port_file = sys.argv[1], sys.argv[2]
config = os.path.join(key_dir, "tsa.cnf")
with open(config, "w") as f:
    f.write(f"""[tsa]
default_tsa = fixture
[fixture]
dir = {key_dir}
serial = {key_dir}/tsa.serial
signer_cert = {key_dir}/tsa.pem
signer_key = {key_dir}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256
accuracy = secs:1
ess_cert_id_alg = sha256
""")
with open(os.path.join(key_dir, "tsa.serial"), "w") as f:
    f.write("01\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as tmp:
            query, reply = os.path.join(tmp, "q.tsq"), os.path.join(tmp, "r.tsr")
            with open(query, "wb") as f:
                f.write(body)
            subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", query,
                            "-out", reply], check=True, capture_output=True)
            with open(reply, "rb") as f:
                data = f.read()
            text = subprocess.run(["openssl", "ts", "-reply", "-in", reply, "-text"], check=True,
                                  capture_output=True, text=True).stdout
        # The time each answer carries, in UTC, for the tests to compare.
        for line in text.splitlines():
            if line.startswith("Time stamp:"):
                stamp = time.strptime(line.split(":", 1)[1].strip().replace(" GMT", ""), "%b %d %H:%M:%S %Y")
                with open(os.path.join(key_dir, "timestamps.txt"), "a") as f:
                    f.write(time.strftime("%Y-%m-%d %H:%M:%S", stamp) + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
