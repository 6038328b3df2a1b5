"""A private PostgreSQL cluster for one test run: made with initdb in the
build tree, listening only on a Unix socket in that folder and on 127.0.0.1 at
a free port, run as an unprivileged user, and removed again at the end.

    pg_cluster.py start DIR   makes and starts it; DIR/cluster.json says how to reach it
    pg_cluster.py stop DIR    stops and removes it (only a cluster this script started there)

The cluster has a superuser desk_admin, used only to make a fresh database per
test, and a role desk (LOGIN CREATEROLE, no superuser) that owns those
databases and that pelmo-desk connects as, as a team's role would."""
import glob
import json
import os
import pathlib
import pwd
import secrets
import shutil
import socket
import subprocess
import sys
import time

MARK = "started-by-pg_cluster"


def bin_dir():
    for d in ("/usr/lib/postgresql/15/bin",) + tuple(sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True)):
        if os.path.exists(os.path.join(d, "initdb")):
            return d
    sys.exit("pg_cluster: no PostgreSQL server found (scripts/setup installs postgresql)")


def runner():
    """Runs the server's programs as an unprivileged user: root may not run initdb."""
    if os.geteuid() != 0:
        return None, None
    user = pwd.getpwnam("nobody")

    def drop():
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    return drop, user


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(root):
    root = pathlib.Path(root).resolve()
    if (root / MARK).exists():
        stop(root)
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    (root / MARK).write_text(str(os.getpid()))
    drop, user = runner()
    bins = bin_dir()
    admin_pw, desk_pw = secrets.token_hex(16), secrets.token_hex(16)
    data, sock = root / "data", root / "sock"
    sock.mkdir()
    pwfile = root / "pwfile"
    pwfile.write_text(admin_pw + "\n")
    os.chmod(pwfile, 0o600)
    if user:
        for p in (root, sock, pwfile):
            os.chown(p, user.pw_uid, user.pw_gid)
    subprocess.run([bins + "/initdb", "-D", str(data), "-U", "desk_admin", "--pwfile", str(pwfile),
                    "--auth=scram-sha-256", "--encoding=UTF8", "--lc-collate=C", "--lc-ctype=C.UTF-8",
                    "--no-sync", "--no-instructions"], check=True, preexec_fn=drop, stdout=subprocess.DEVNULL, cwd=root)
    pwfile.unlink()
    for attempt in range(5):
        port = free_port()
        opts = ("-c listen_addresses=127.0.0.1 -c port=%d -c unix_socket_directories=%s -c fsync=off "
                "-c synchronous_commit=off -c full_page_writes=off -c max_connections=200" % (port, sock))
        proc = subprocess.run([bins + "/pg_ctl", "-D", str(data), "-l", str(root / "server.log"), "-o", opts,
                               "-w", "-t", "60", "start"], preexec_fn=drop, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, cwd=root)
        if proc.returncode == 0:
            break
        time.sleep(0.5)  # the port was taken meanwhile: another one
    else:
        sys.stderr.write((root / "server.log").read_text(errors="replace")[-4000:])
        sys.exit("pg_cluster: the server did not start")
    info = {"bin": bins, "port": port, "socket": str(sock),
            "admin": "postgresql://desk_admin:%s@127.0.0.1:%d/postgres" % (admin_pw, port),
            "desk": "postgresql://desk:%s@127.0.0.1:%d/" % (desk_pw, port)}
    subprocess.run([bins + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", info["admin"], "-c",
                    "CREATE ROLE desk LOGIN CREATEROLE PASSWORD '%s'" % desk_pw], check=True)
    (root / "cluster.json").write_text(json.dumps(info))
    print("pg_cluster: PostgreSQL listening on %s and 127.0.0.1:%d" % (sock, port))


def stop(root):
    root = pathlib.Path(root).resolve()
    if not (root / MARK).exists():
        print("pg_cluster: no cluster of ours in %s" % root)
        return
    drop, _ = runner()
    if (root / "data" / "postmaster.pid").exists():
        subprocess.run([bin_dir() + "/pg_ctl", "-D", str(root / "data"), "-m", "immediate", "-w", "stop"],
                       preexec_fn=drop, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=root)
    shutil.rmtree(root, ignore_errors=True)
    print("pg_cluster: stopped and removed %s" % root)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    (start if sys.argv[1] == "start" else stop)(sys.argv[2])
