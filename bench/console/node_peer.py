"""The console benchmarks' shared half: a node on a temporary root and free ports (PostgreSQL,
console, optionally the line protocol), PostgreSQL 15 as the peer on its own temporary
directory (run as the system user postgres, which initdb needs), and small timing helpers.
Imported by windows.py and streams.py; run with Debian's python (python3-psycopg)."""
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time

PGBIN = "/usr/lib/postgresql/15/bin"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def load():
    return open("/proc/loadavg").read().split()[:3]


def median_ms(samples):
    return statistics.median(samples) * 1000


def p90_ms(samples):
    return sorted(samples)[int(len(samples) * 0.9) - 1] * 1000 if len(samples) >= 10 else max(samples) * 1000


class Node:
    def __init__(self, binary, tmp):
        self.binary, self.tmp = binary, tmp
        self.root = os.path.join(tmp, "vorn")
        self.conf = os.path.join(tmp, "vorn.toml")
        self.pg_port, self.http_port = free_port(), free_port()
        with open(self.conf, "w") as f:
            f.write(f'root = "{self.root}"\n[listen]\npg = "127.0.0.1:{self.pg_port}"\n'
                    f'http = "127.0.0.1:{self.http_port}"\n')
        subprocess.run([binary, "-config", self.conf, "-reset-admin", "bench"], input=b"benchpw\n",
                       capture_output=True, check=True)
        self.proc = None

    def start(self):
        self.err = os.path.join(self.tmp, f"vorn-{time.monotonic_ns()}.err")
        with open(self.err, "wb") as err:
            self.proc = subprocess.Popen([self.binary, "-config", self.conf], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)
        for _ in range(1200):
            if "admin console listening" in open(self.err, errors="replace").read():
                return
            time.sleep(0.05)
        raise RuntimeError("node did not start: " + open(self.err, errors="replace").read())

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=120)
        self.proc = None

    def dsn(self, db):
        return f"host=127.0.0.1 port={self.pg_port} user=bench password=benchpw dbname={db} sslmode=disable"

    def psql(self, db, sql_or_file, is_file=False):
        args = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", self.dsn(db)]
        args += ["-f", sql_or_file] if is_file else ["-c", sql_or_file]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)

    def token(self):
        c = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=60)
        c.request("POST", "/api/login", json.dumps({"username": "bench", "password": "benchpw"}))
        body = json.loads(c.getresponse().read())
        c.close()
        return body["token"]


class Peer:
    def __init__(self, tmp):
        self.dir = os.path.join(tmp, "pg")
        self.sock = os.path.join(tmp, "pgsock")
        self.port = free_port()
        os.makedirs(self.dir)
        os.makedirs(self.sock)
        shutil.chown(self.dir, "postgres")
        shutil.chown(self.sock, "postgres")
        pw = os.path.join(tmp, "pwfile")
        with open(pw, "w") as f:
            f.write("benchpw\n")
        os.chmod(pw, 0o644)
        subprocess.run(["runuser", "-u", "postgres", "--", f"{PGBIN}/initdb", "-D", self.dir, "-U", "bench",
                        f"--pwfile={pw}", "--auth=scram-sha-256"], check=True, stdout=subprocess.DEVNULL)
        opts = (f"-p {self.port} -c listen_addresses=127.0.0.1 -c unix_socket_directories={self.sock} "
                "-c max_connections=200 -c shared_buffers=1GB")
        subprocess.run(["runuser", "-u", "postgres", "--", f"{PGBIN}/pg_ctl", "-D", self.dir, "-w", "-l",
                        os.path.join(self.sock, "pg.log"), "-o", opts, "start"], check=True,
                       stdout=subprocess.DEVNULL)

    def dsn(self):
        return f"host=127.0.0.1 port={self.port} user=bench password=benchpw dbname=postgres sslmode=disable"

    def stop(self):
        subprocess.run(["runuser", "-u", "postgres", "--", f"{PGBIN}/pg_ctl", "-D", self.dir, "-m", "fast", "-w",
                        "stop"], check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def temp_dir(prefix):
    tmp = tempfile.mkdtemp(prefix=prefix)
    os.chmod(tmp, 0o755)
    return tmp


def cursor_at(cursor, entity, ts):
    """A window cursor of the same mode as cursor, moved to (entity, ts)."""
    raw = base64.urlsafe_b64decode(cursor + "=" * (-len(cursor) % 4))
    doc = json.loads(raw)
    doc["e"], doc["t"] = entity, ts
    doc.pop("o", None)
    text = json.dumps(doc, separators=(",", ":")).encode()
    return base64.urlsafe_b64encode(text).decode().rstrip("=")
