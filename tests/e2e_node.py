"""Support of the Python end-to-end tests: the real vorn-db-server on a temporary data root
and a free port, with the administrator "admin" (password "adminpw") made by -reset-admin
before the first start, and psycopg connections to it.

    with NodeUnderTest(binary, "vorn_rows_psycopg_") as node:
        with node.connect("admin") as adm: ...
        node.restart()          # SIGTERM, exit status 0, start again on the same root
    # leaving the block stops the node (status 0 checked) and removes the directory

Follower pages a rows table's sync feed from its cursor.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BOUND_SECONDS = 120


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(path, text, proc, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open(path, encoding="utf-8", errors="replace") as f:
            if text in f.read():
                return True
        if proc.poll() is not None:
            return False
        time.sleep(0.02)
    return False


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class NodeUnderTest:
    def __init__(self, binary, prefix, extra_config=""):
        self.binary = binary
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.root = os.path.join(self.tmp, "data")
        self.conf = os.path.join(self.tmp, "vorn-db.toml")
        self.port = free_port()
        self.proc = None
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(f'root = "{self.root}"\n[listen]\npg = "127.0.0.1:{self.port}"\n{extra_config}')
        reset = subprocess.run([binary, "-config", self.conf, "-reset-admin", "admin"],
                               input=b"adminpw\n", capture_output=True, check=False)
        check(reset.returncode == 0, f"reset-admin: {reset.stderr!r}")

    def start(self):
        errpath = os.path.join(self.tmp, "stderr")
        with open(errpath, "wb") as err:
            self.proc = subprocess.Popen([self.binary, "-config", self.conf], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)
        check(wait_for(errpath, "pg-wire listening:", self.proc), "node did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait()
        self.proc = None
        check(status == 0, f"node exit status {status}")

    def restart(self):
        self.stop()
        self.start()

    def connect(self, db, password="adminpw", autocommit=True, **kw):
        import psycopg
        return psycopg.connect(host="127.0.0.1", port=self.port, user="admin", password=password,
                               dbname=db, sslmode="disable", autocommit=autocommit, **kw)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, kind, value, tb):
        try:
            if kind is None and self.proc is not None:
                self.stop()
        finally:
            if self.proc is not None:
                self.proc.kill()
                self.proc.wait()
            shutil.rmtree(self.tmp, ignore_errors=True)
        return False


class Follower:
    """A follower of a rows table's sync feed: pages `WHERE v_rev > cursor LIMIT 100` from its
    cursor, keeping each row's last state (revision, deleted, body) as it arrived."""

    def __init__(self, conn, table="notes"):
        self.conn = conn
        self.table = table
        self.cursor = 0
        self.rows = {}

    def drain(self):
        while True:
            page = self.conn.execute(f"SELECT vid, v_rev, v_deleted, body FROM {self.table} "
                                     f"WHERE v_rev > {self.cursor} LIMIT 100").fetchall()
            if not page:
                return
            for vid, rev, deleted, body in page:
                check(rev > self.cursor, f"revision {rev} at or below the cursor {self.cursor}")
                self.cursor = rev
                self.rows[vid] = (rev, deleted, body)


def run(main):
    """Runs main(binary) under the time bound; exit status 0, or 1 on a failed check."""
    signal.alarm(BOUND_SECONDS)
    try:
        main(sys.argv[1])
        return 0
    except AssertionError as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
