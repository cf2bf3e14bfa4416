#!/usr/bin/env python3
"""Time-series data as devices send it, loaded and queried over the wire in the node and in
PostgreSQL 15 in the same run, with the ratio of each figure.

Data: entities dev-0001..dev-1000, 10,000 rows each at one-second steps, arriving time-major
(every entity at second 0, then second 1, ...) from 8 writers that each own a fixed set of
entities, in 1,000-row batches; channels temp (a float random walk with two decimals), load (a
float in 0-100), count (an int64 counter) and status (a text that changes about 5 times per
entity). Every writer's rows are made once, up front, as one text file of multi-row INSERT
statements and one of line-protocol lines, so both servers receive the same bytes.

Ingest (rows/s from the writers' start until the last one is done, 8 writers at once):
  postgres  multi-row INSERT through 8 psql processes into m (entity text, ts bigint, temp, load,
            count, status) with an index on (entity, ts); then VACUUM ANALYZE (timed apart)
  vorn      the same statements into a time-series table m (temp, load, count, status)
  vorn ilp  the same rows as line-protocol lines over 8 TCP connections into another database;
            done when node.log holds a "disconnected" line for each connection
  vm ilp    the same lines into VictoriaMetrics (when installed; --skip vm leaves it out), done when its
            query API counts every numeric sample after a forced flush

Queries, each the first call after a restart with the server's files evicted from the page
cache ("cold") and the median of repeated calls in one session ("warm"); psql's own \\timing:
  latest    newest row of every entity: LATEST ON on the node; on the peer DISTINCT ON and a
            loose index scan over (entity, ts) (a recursive CTE), the faster counted
  count     count(*) of every row
  hourly1   one entity's rows into hourly averages of temp (SAMPLE BY 1h / GROUP BY hour)
  hourlyall hourly average of temp of every entity: one GROUP BY on the peer; the node has no
            GROUP BY over entities, so 1,000 SAMPLE BY statements, in one session and split
            over 8 sessions (whole psql processes' wall time)
  stream    SELECT * of every row through psql into /dev/null (whole psql process wall time), and
            through pg_drain (bench/pg/pg_drain.cc, built with the benchmarks), which drops the
            rows as they arrive: what each server streams, without psql's cost of keeping them
The answers of both servers are compared (count, latest rows, the hourly averages, one
entity's rows); a difference is printed as FAULT and makes the exit status 1.

Usage (as root the peer runs as the system user postgres, since initdb refuses root):
  bench/pg/shape.py [--server build/release/src/cmd/vorn-db-server/vorn-db-server]
      [--entities 1000] [--seconds 10000] [--writers 8] [--batch 1000] [--reps 5]
      [--durability relaxed|strict] [--skip ilp,vm,stream,...] [--base /tmp] [--keep] [--serve]
      [--drain build/release/bench/pg/pg_drain]
  A quick look: bench/pg/shape.py --entities 100 --seconds 500
Relaxed durability (the default) is the node's relaxed database setting against the peer's
synchronous_commit = off; strict is the node's default against the peer's default. The peer
runs with shared_buffers = 1GB, max_wal_size = 8GB (no checkpoint inside the load) and
work_mem = 64MB, otherwise its defaults (2 parallel workers per query). Needs postgresql-15 and
postgresql-client-15 (apt-get install postgresql-15; not in scripts/install-deps, only this
script and run.sh use it), optionally victoria-metrics. Everything lives in one temporary
directory under --base (about 6 GB for the full shape), removed at the end; every server
listens on free loopback ports.
"""

import argparse
import math
import multiprocessing
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

PGBIN = "/usr/lib/postgresql/15/bin"
PASSWORD = "benchpw"
HOUR_MS = 3600000
STATUSES = ["ok", "idle", "warn", "alarm", "maint"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log(msg):
    print(msg, flush=True)


# ---- the data ---------------------------------------------------------------------------------


def make_writer(args):
    """Writes writer w's rows as INSERT statements and as line-protocol lines."""
    w, writers, entities, secs, batch, base_ms, sql_path, ilp_path = args
    lo, hi = w * entities // writers, (w + 1) * entities // writers
    n = hi - lo
    rng = random.Random(w + 1)
    temp = [round((15 + 10 * rng.random()) * 100) / 100 for _ in range(n)]
    changes = [sorted(int(rng.random() * secs) for _ in range(5)) for _ in range(n)]
    nxt = [0] * n
    status = [0] * n
    count = [0] * n
    names = [f"dev-{lo + i + 1:04d}" for i in range(n)]
    head = "INSERT INTO m (entity, ts, temp, load, count, status) VALUES "
    vals, rows = [], 0
    with open(sql_path, "w") as sql, open(ilp_path, "w") as ilp:
        for sec in range(secs):
            ts = base_ms + sec * 1000
            lines = []
            for i in range(n):
                t = round((temp[i] + rng.uniform(-0.05, 0.05)) * 100) / 100
                temp[i] = t
                ld = round(rng.random() * 10000) / 100
                count[i] += int(rng.random() * 4)
                ch = changes[i]
                while nxt[i] < len(ch) and ch[nxt[i]] <= sec:
                    status[i] = (status[i] + 1) % 5
                    nxt[i] += 1
                st = STATUSES[status[i]]
                vals.append(f"('{names[i]}',{ts},{t!r},{ld!r},{count[i]},'{st}')")
                lines.append(f'm,entity={names[i]} temp={t!r},load={ld!r},count={count[i]}i,status="{st}" {ts}000000\n')
                if len(vals) == batch:
                    sql.write(head + ",".join(vals) + ";\n")
                    rows += len(vals)
                    vals = []
            ilp.write("".join(lines))
        if vals:
            sql.write(head + ",".join(vals) + ";\n")
            rows += len(vals)
    return rows


# ---- the servers ------------------------------------------------------------------------------


def evict(root):
    """Drops root's files from the page cache (written back first)."""
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            try:
                fd = os.open(p, os.O_RDONLY)
            except OSError:
                continue
            try:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            except OSError:
                pass
            finally:
                os.close(fd)


def du(root):
    total = 0
    for d, _, files in os.walk(root):
        for f in files:
            try:
                total += os.lstat(os.path.join(d, f)).st_blocks * 512
            except OSError:
                pass
    return total


def cpu_seconds(pid):
    """User + system CPU seconds of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# Every server started, stopped at the end whatever happened.
started = []


class Server:
    name = ""
    port = 0

    def conn(self, db=None):
        return f"host=127.0.0.1 port={self.port} user=bench dbname={db or self.db} sslmode=disable"

    def psql(self, sql, db=None, check=True):
        """Runs statements; returns psql's unaligned, tuples-only output."""
        r = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", self.conn(db), "-c", sql],
                           capture_output=True, text=True, env=pgenv())
        if check and r.returncode != 0:
            raise RuntimeError(f"{self.name}: {sql[:200]}: {r.stderr.strip()}")
        return r.stdout if r.returncode == 0 else None, r.stderr.strip()


def pgenv():
    e = dict(os.environ)
    e["PGPASSWORD"] = PASSWORD
    e.pop("PGOPTIONS", None)
    return e


class Vorn(Server):
    name = "vorn"
    db = "tsdb"

    def __init__(self, binary, tmp, durability):
        self.bin = binary
        self.root = os.path.join(tmp, "vorn")
        self.conf = os.path.join(tmp, "vorn.toml")
        self.tmp = tmp
        self.port = free_port()
        self.ilp_port = free_port()
        self.proc = None
        self.err = None
        self.durability = durability
        started.append(self)
        self.write_conf(ilp=False)
        r = subprocess.run([self.bin, "-config", self.conf, "-reset-admin", "bench"], input=PASSWORD + "\n",
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"vorn -reset-admin: {r.stderr}")
        self.start()
        self.psql("CREATE DATABASE tsdb", db="bench")
        self.psql("CREATE DATABASE ilpdb", db="bench")
        for db in ("tsdb", "ilpdb"):
            self.psql("CREATE TABLE m (temp DOUBLE, load DOUBLE, count BIGINT, status TEXT)", db=db)
            if durability == "relaxed":
                self.psql("ALTER DATABASE SET DURABILITY RELAXED", db=db)
        self.stop()
        self.write_conf(ilp=True)
        self.start()
        for db in ("tsdb", "ilpdb"):
            got = self.psql("SHOW DURABILITY", db=db)[0].strip()
            if got != durability:
                raise RuntimeError(f"vorn: database {db} runs {got!r} durability, wanted {durability}")

    def write_conf(self, ilp):
        with open(self.conf, "w") as f:
            f.write(f'root = "{self.root}"\n[listen]\npg = "127.0.0.1:{self.port}"\n')
            if ilp:
                f.write(f'ilp = "127.0.0.1:{self.ilp_port}"\nilp_db = "ilpdb"\n')

    def start(self):
        self.err_path = os.path.join(self.tmp, "vorn.err")
        self.err = open(self.err_path, "a")
        start_at = self.err.tell()
        self.proc = subprocess.Popen([self.bin, "-config", self.conf], stdout=subprocess.DEVNULL, stderr=self.err)
        for _ in range(1200):
            with open(self.err_path) as f:
                f.seek(start_at)
                if "pg-wire listening" in f.read():
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("vorn did not start: " + open(self.err_path).read()[-2000:])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(300)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        if self.err is not None:
            self.err.close()
            self.err = None

    def restart_cold(self):
        self.stop()
        evict(self.root)
        self.start()

    def pid(self):
        return self.proc.pid

    def node_log(self):
        try:
            with open(os.path.join(self.root, "node.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class Postgres(Server):
    name = "postgres"
    db = "postgres"

    def __init__(self, tmp, durability):
        self.port = free_port()
        self.data = os.path.join(tmp, "pg")
        self.sock = os.path.join(tmp, "pgsock")
        self.root = self.data
        os.makedirs(self.data)
        os.makedirs(self.sock)
        self.as_user = []
        if os.geteuid() == 0:
            shutil.chown(self.data, "postgres")
            shutil.chown(self.sock, "postgres")
            self.as_user = ["runuser", "-u", "postgres", "--"]
        pw = os.path.join(tmp, "pwfile")
        with open(pw, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(pw, 0o644)
        started.append(self)
        subprocess.run(self.as_user + [f"{PGBIN}/initdb", "-D", self.data, "-U", "bench", f"--pwfile={pw}",
                                       "--auth=scram-sha-256"], check=True, capture_output=True)
        opts = {
            "listen_addresses": "127.0.0.1", "unix_socket_directories": self.sock, "max_connections": "64",
            "shared_buffers": "1GB", "max_wal_size": "8GB", "work_mem": "64MB",
            "synchronous_commit": "off" if durability == "relaxed" else "on",
        }
        with open(os.path.join(self.data, "postgresql.auto.conf"), "a") as f:
            for k, v in opts.items():
                f.write(f"{k} = '{v}'\n")
        self.start()
        self.psql("CREATE TABLE m (entity text NOT NULL, ts bigint NOT NULL, temp double precision, "
                  "load double precision, count bigint, status text)")
        self.psql("CREATE INDEX m_entity_ts ON m (entity, ts)")

    def ctl(self, *a):
        subprocess.run(self.as_user + [f"{PGBIN}/pg_ctl", "-D", self.data, "-w", "-l", os.path.join(self.sock, "pg.log"),
                                       *a], check=True, capture_output=True)

    def start(self):
        self.ctl("-o", f"-p {self.port}", "start")

    def stop(self):
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            self.ctl("-m", "fast", "stop")

    def restart_cold(self):
        self.stop()
        evict(self.data)
        self.start()


# ---- measuring --------------------------------------------------------------------------------

TIME_RE = re.compile(r"^Time: ([0-9.]+) ms", re.M)


def timed_statements(srv, statements):
    """Runs statements in one psql session; psql's \\timing of each, in ms."""
    script = "\\timing on\n\\o /dev/null\n" + "".join(s.rstrip(";") + ";\n" for s in statements)
    r = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", srv.conn(), "-f", "-"], input=script,
                       capture_output=True, text=True, env=pgenv())
    if r.returncode != 0:
        raise RuntimeError(f"{srv.name}: {r.stderr.strip()[:500]}")
    times = [float(t) for t in TIME_RE.findall(r.stdout)]
    if len(times) != len(statements):
        raise RuntimeError(f"{srv.name}: {len(times)} timings for {len(statements)} statements: {r.stdout[:300]}")
    return times


def process_wall(argv_list, stdin_paths=None):
    """Starts every psql at once; seconds until the last one ends."""
    t0 = time.monotonic()
    procs = []
    for i, argv in enumerate(argv_list):
        stdin = open(stdin_paths[i]) if stdin_paths else subprocess.DEVNULL
        procs.append((subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       env=pgenv()), stdin))
    errs = []
    for p, stdin in procs:
        _, e = p.communicate()
        if stdin is not subprocess.DEVNULL:
            stdin.close()
        if p.returncode != 0:
            errs.append(e.decode(errors="replace").strip()[:500])
    dt = time.monotonic() - t0
    if errs:
        raise RuntimeError("; ".join(errs))
    return dt


def sessions_ms(srv, files):
    """Runs each file's statements in a psql session of its own, all at once; the largest sum of
    one session's statement times (\\timing, so without connecting), in ms."""
    procs = [subprocess.Popen(psql_argv(srv, "-f", p), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=pgenv()) for p in files]
    outs = []
    for pr in procs:
        out, err = pr.communicate()
        if pr.returncode != 0:
            raise RuntimeError(f"{srv.name}: {err.strip()[:500]}")
        outs.append(sum(float(t) for t in TIME_RE.findall(out)))
    return max(outs)


def count_lines(srv, sql):
    """The number of lines psql prints for sql (unaligned, tuples only)."""
    pr = subprocess.Popen(psql_argv(srv, "-A", "-t", "-c", sql), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=pgenv())
    n = 0
    while chunk := pr.stdout.read(1 << 20):
        n += chunk.count(b"\n")
    err = pr.stderr.read().decode(errors="replace")
    if pr.wait() != 0:
        raise RuntimeError(f"{srv.name}: {err.strip()[:500]}")
    return n


def psql_argv(srv, *extra):
    return ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", srv.conn(), *extra]


class Table:
    def __init__(self):
        self.rows = []

    def add(self, workload, vorn, pg, unit, higher_better=False, note=""):
        self.rows.append((workload, vorn, pg, unit, higher_better, note))
        log(f"  {workload}: vorn {fmt(vorn, unit)}, postgres {fmt(pg, unit)}, {ratio_text(vorn, pg, higher_better)} {note}")

    def print(self):
        log("\n| workload | vorn | postgres 15 | vorn vs postgres (x > 1: vorn faster) | note |")
        log("|---|---|---|---|---|")
        for w, v, p, unit, hb, note in self.rows:
            log(f"| {w} | {fmt(v, unit)} | {fmt(p, unit)} | {ratio_text(v, p, hb)} | {note} |")


def fmt(v, unit):
    if v is None:
        return "-"
    if unit == "rows/s":
        return f"{v / 1e6:.3f} M rows/s"
    if unit == "ms":
        return f"{v:.1f} ms" if v >= 10 else f"{v:.2f} ms"
    return f"{v:.3g} {unit}"


def ratio_text(v, p, higher_better):
    if v is None or p is None or v <= 0 or p <= 0:
        return "-"
    return f"x{(v / p if higher_better else p / v):.2f}"


# ---- comparing answers ------------------------------------------------------------------------

faults = []


def fault(what):
    faults.append(what)
    log(f"FAULT: {what}")


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)


def compare_rows(what, vrows, prows):
    """Rows of '|'-separated cells; numbers compared as numbers."""
    if len(vrows) != len(prows):
        fault(f"{what}: vorn answers {len(vrows)} rows, postgres {len(prows)}")
        return
    for a, b in zip(vrows, prows):
        ca, cb = a.split("|"), b.split("|")
        same = len(ca) == len(cb)
        for x, y in zip(ca, cb):
            if not same:
                break
            if x == y:
                continue
            try:
                same = close(float(x), float(y))
            except ValueError:
                same = False
        if not same:
            fault(f"{what}: vorn row {a!r}, postgres row {b!r}")
            return


def lines(out):
    return [l for l in out.splitlines() if l]


# ---- the run ----------------------------------------------------------------------------------


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=os.path.join(repo, "build/release/src/cmd/vorn-db-server/vorn-db-server"))
    ap.add_argument("--entities", type=int, default=1000)
    ap.add_argument("--seconds", type=int, default=10000)
    ap.add_argument("--writers", type=int, default=8)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--durability", choices=["relaxed", "strict"], default="relaxed")
    ap.add_argument("--skip", default="", help="comma-separated: ilp, vm, latest, count, hourly1, hourlyall, stream")
    ap.add_argument("--base", default=tempfile.gettempdir())
    ap.add_argument("--keep", action="store_true", help="leave the temporary directory")
    ap.add_argument("--drain", default=os.path.join(repo, "build/release/bench/pg/pg_drain"),
                    help="the pg_drain client (left out when it is not built)")
    ap.add_argument("--serve", action="store_true",
                    help="after the table keep both servers running with the data (until SIGINT or SIGTERM)")
    a = ap.parse_args()
    skip = set(filter(None, a.skip.split(",")))
    if not os.access(a.server, os.X_OK):
        sys.exit(f"no executable at {a.server} (build vorn-db-server, or pass --server)")
    if not os.access(f"{PGBIN}/postgres", os.X_OK):
        sys.exit("PostgreSQL 15 is not installed (apt-get install postgresql-15)")
    vm_bin = shutil.which("victoria-metrics")
    if vm_bin is None and "vm" not in skip:
        log("victoria-metrics is not installed: its line-protocol ingest is left out")
        skip.add("vm")

    tmp = tempfile.mkdtemp(prefix="vorn-shape.", dir=a.base)
    os.chmod(tmp, 0o755)
    try:
        vorn, pg = run(a, skip, tmp, vm_bin)
        if a.serve:
            log(f"\nserving until SIGINT or SIGTERM (PGPASSWORD={PASSWORD}):\n  vorn     psql '{vorn.conn()}'\n"
                f"  postgres psql '{pg.conn()}'")
            signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
            try:
                signal.pause()
            except KeyboardInterrupt:
                pass
    finally:
        for s in started:
            try:
                s.stop()
            except Exception as e:  # keep cleaning up
                log(f"stopping {s.name}: {e}")
        if a.keep:
            log(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    if faults:
        log(f"\n{len(faults)} FAULT(s):")
        for f in faults:
            log(f"  {f}")
        sys.exit(1)


def run(a, skip, tmp, vm_bin):
    rows = a.entities * a.seconds
    base_ms = (int(time.time()) - a.seconds - 7200) // 3600 * 3600 * 1000
    end_ms = base_ms + (a.seconds - 1) * 1000
    table = Table()
    log(f"== {a.entities} entities x {a.seconds} rows = {rows} rows, {a.writers} writers, {a.batch}-row batches, "
        f"{a.durability} durability, in {tmp}")

    t0 = time.monotonic()
    jobs = [(w, a.writers, a.entities, a.seconds, a.batch, base_ms, os.path.join(tmp, f"w{w}.sql"),
             os.path.join(tmp, f"w{w}.ilp")) for w in range(a.writers)]
    with multiprocessing.Pool(min(a.writers, 8)) as pool:
        made = sum(pool.map(make_writer, jobs))
    assert made == rows, (made, rows)
    log(f"data made in {time.monotonic() - t0:.1f} s")
    sql_files = [j[6] for j in jobs]
    ilp_files = [j[7] for j in jobs]

    pg = Postgres(tmp, a.durability)
    vorn = Vorn(a.server, tmp, a.durability)

    # ---- ingest ----
    log("== ingest")
    cpu0 = cpu_seconds(vorn.pid())
    vt = process_wall([psql_argv(vorn, "-f", "-")] * a.writers, sql_files)
    vcpu = cpu_seconds(vorn.pid()) - cpu0
    pt = process_wall([psql_argv(pg, "-f", "-")] * a.writers, sql_files)
    table.add("ingest, multi-row INSERT, 8 writers", rows / vt, rows / pt, "rows/s", True,
              f"node CPU {vcpu:.1f} s for {vt:.1f} s wall")
    t0 = time.monotonic()
    pg.psql("VACUUM ANALYZE m")
    log(f"  postgres VACUUM ANALYZE after the load: {time.monotonic() - t0:.1f} s (not in the ingest figure)")

    vbytes, pbytes = du(os.path.join(vorn.root)), int(pg.psql("SELECT pg_total_relation_size('m')")[0].strip())
    log(f"  stored: vorn data root {vbytes / rows:.1f} B/row, postgres table+index {pbytes / rows:.1f} B/row")

    vcount = int(vorn.psql("SELECT count(*) FROM m")[0].strip())
    pcount = int(pg.psql("SELECT count(*) FROM m")[0].strip())
    if vcount != rows or pcount != rows:
        fault(f"SELECT count(*) FROM m after the INSERT load: vorn {vcount}, postgres {pcount}, expected {rows}")

    if "ilp" not in skip:
        ilp_rate = ilp_vorn(vorn, ilp_files, rows)
        vm_rate = None if "vm" in skip else ilp_vm(vm_bin, tmp, ilp_files, rows, a.entities)
        table.add("ingest, line protocol, 8 connections", ilp_rate, vm_rate, "rows/s", True,
                  "peer: VictoriaMetrics, not postgres" if vm_rate is not None else "no peer")

    # ---- queries ----
    mid = f"dev-{a.entities // 2:04d}"
    cold = lambda srv, stmt: (srv.restart_cold(), timed_statements(srv, [stmt])[0])[1]
    warm = lambda srv, stmt: statistics.median(timed_statements(srv, [stmt] * (a.reps + 1))[1:])

    def both(name, vstmt, pstmt, note=""):
        vc, pc = cold(vorn, vstmt), cold(pg, pstmt)
        vw, pw = warm(vorn, vstmt), warm(pg, pstmt)
        table.add(f"{name}, cold", vc, pc, "ms", note=note)
        table.add(f"{name}, warm", vw, pw, "ms", note=note)

    cols = "entity, ts, temp, load, count, status"
    if "latest" not in skip:
        log("== newest row of every entity")
        v_latest = f"SELECT {cols} FROM m LATEST ON ts PARTITION BY entity"
        p_distinct = f"SELECT DISTINCT ON (entity) {cols} FROM m ORDER BY entity, ts DESC"
        p_loose = ("WITH RECURSIVE e AS ((SELECT entity FROM m ORDER BY entity LIMIT 1) UNION ALL "
                   "SELECT (SELECT m.entity FROM m WHERE m.entity > e.entity ORDER BY m.entity LIMIT 1) FROM e "
                   "WHERE e.entity IS NOT NULL) "
                   f"SELECT l.* FROM e CROSS JOIN LATERAL (SELECT {cols} FROM m WHERE m.entity = e.entity "
                   "ORDER BY ts DESC LIMIT 1) l")
        va = lines(vorn.psql(v_latest)[0])
        compare_rows(v_latest, sorted(va), sorted(lines(pg.psql(p_distinct)[0])))
        compare_rows(v_latest + " (against the loose index scan)", sorted(va), sorted(lines(pg.psql(p_loose)[0])))
        vc = cold(vorn, v_latest)
        pcd, pcl = cold(pg, p_distinct), cold(pg, p_loose)
        vw = warm(vorn, v_latest)
        # DISTINCT ON sorts every row: a few seconds a call on the full shape, so fewer repeats.
        pwd = statistics.median(timed_statements(pg, [p_distinct] * (min(a.reps, 2) + 1))[1:])
        pwl = warm(pg, p_loose)
        table.add("newest row of every entity, cold", vc, min(pcd, pcl), "ms",
                  note=f"peer DISTINCT ON {pcd:.0f} ms, loose index scan {pcl:.1f} ms")
        table.add("newest row of every entity, warm", vw, min(pwd, pwl), "ms",
                  note=f"peer DISTINCT ON {pwd:.0f} ms, loose index scan {pwl:.1f} ms")

    if "count" not in skip:
        log("== count(*)")
        both("count(*) of every row", "SELECT count(*) FROM m", "SELECT count(*) FROM m")

    if "hourly1" not in skip:
        log("== one entity into hourly averages")
        v1 = f"SELECT ts, avg(temp) FROM m WHERE entity = '{mid}' AND ts >= {base_ms} AND ts <= {end_ms} SAMPLE BY 1h"
        p1 = (f"SELECT ts / {HOUR_MS} * {HOUR_MS} AS hour, avg(temp) FROM m WHERE entity = '{mid}' "
              f"AND ts >= {base_ms} AND ts <= {end_ms} GROUP BY hour ORDER BY hour")
        compare_rows(v1, lines(vorn.psql(v1)[0]), lines(pg.psql(p1)[0]))
        both(f"one entity ({a.seconds} rows) into hourly averages", v1, p1)
        # One entity's rows, as a check of the rows themselves.
        ve = f"SELECT {cols} FROM m WHERE entity = '{mid}'"
        compare_rows(ve, lines(vorn.psql(ve)[0]), lines(pg.psql(ve + " ORDER BY ts")[0]))

    if "hourlyall" not in skip:
        log("== hourly average of every entity")
        ents = [f"dev-{e + 1:04d}" for e in range(a.entities)]
        vstmts = [f"SELECT entity, ts, avg(temp) FROM m WHERE entity = '{e}' AND ts >= {base_ms} AND ts <= {end_ms} "
                  "SAMPLE BY 1h;\n" for e in ents]
        pall = f"SELECT entity, ts / {HOUR_MS} * {HOUR_MS} AS hour, avg(temp) FROM m GROUP BY entity, hour"
        files = []
        for k, n in ((1, 1), (8, 8)):
            fs = []
            for i in range(n):
                p = os.path.join(tmp, f"hourly{k}.{i}.sql")
                with open(p, "w") as f:
                    f.write("\\timing on\n\\o /dev/null\n")
                    f.writelines(vstmts[i * len(ents) // n:(i + 1) * len(ents) // n])
                fs.append(p)
            files.append(fs)
        vout = subprocess.run(psql_argv(vorn, "-A", "-t", "-f", "-"), input="".join(vstmts), capture_output=True,
                              text=True, env=pgenv())
        if vout.returncode != 0:
            fault(f"hourly SAMPLE BY of every entity: {vout.stderr.strip()[:300]}")
        else:
            compare_rows("hourly average of every entity (a SAMPLE BY 1h per entity)", sorted(lines(vout.stdout)),
                         sorted(lines(pg.psql(pall)[0])))
        pcold = cold(pg, pall)
        pwarm = warm(pg, pall)
        note = f"node: {a.entities} SAMPLE BY statements; peer: one GROUP BY"
        for fs in files:
            vorn.restart_cold()
            vc = sessions_ms(vorn, fs)
            vw = statistics.median(sessions_ms(vorn, fs) for _ in range(a.reps))
            label = f"hourly average of every entity, {len(fs)} session{'s' if len(fs) > 1 else ''} on the node"
            table.add(f"{label}, cold", vc, pcold, "ms", note=note)
            table.add(f"{label}, warm", vw, pwarm, "ms", note=note)

    if "stream" not in skip:
        log(f"== SELECT * of {rows} rows through psql into /dev/null")

        def stream(srv):
            return process_wall([psql_argv(srv, "-A", "-t", "-c", "SELECT * FROM m")])

        reps = max(1, min(a.reps, 3))
        vorn.restart_cold()
        cpu0 = cpu_seconds(vorn.pid())
        vc = stream(vorn)
        ccpu = cpu_seconds(vorn.pid()) - cpu0
        pg.restart_cold()
        pc = stream(pg)
        cpu0 = cpu_seconds(vorn.pid())
        vws = [stream(vorn) for _ in range(reps)]
        wcpu = (cpu_seconds(vorn.pid()) - cpu0) / reps
        vw = statistics.median(vws)
        pw = statistics.median(stream(pg) for _ in range(reps))
        table.add("SELECT * through psql, cold", rows / vc, rows / pc, "rows/s", True,
                  f"node CPU {ccpu:.1f} s for {vc:.1f} s wall")
        table.add("SELECT * through psql, warm", rows / vw, rows / pw, "rows/s", True,
                  f"node CPU {wcpu:.1f} s a call for {vw:.1f} s wall")
        vn = count_lines(vorn, "SELECT * FROM m")
        if vn != rows:
            fault(f"SELECT * FROM m: vorn answers {vn} rows, expected {rows}")

        if os.access(a.drain, os.X_OK):
            log(f"== SELECT * of {rows} rows through pg_drain (rows dropped as they arrive)")

            def drained(srv, n):
                """n repetitions in one session: their wall seconds."""
                r = subprocess.run([a.drain, srv.conn(), "SELECT * FROM m", str(n)], capture_output=True,
                                   text=True, env=pgenv())
                if r.returncode != 0:
                    fault(f"pg_drain on {srv.name}: {r.stderr.strip()}")
                    return [float("nan")] * n
                out = []
                for line in r.stdout.strip().splitlines():
                    f = dict(kv.split("=") for kv in line.split())
                    if int(f["rows"]) != rows:
                        fault(f"pg_drain on {srv.name}: {f['rows']} rows, expected {rows}")
                    out.append(float(f["seconds"]))
                return out

            vorn.restart_cold()
            cpu0 = cpu_seconds(vorn.pid())
            dvc = drained(vorn, 1)[0]
            dccpu = cpu_seconds(vorn.pid()) - cpu0
            pg.restart_cold()
            dpc = drained(pg, 1)[0]
            cpu0 = cpu_seconds(vorn.pid())
            dvw = statistics.median(drained(vorn, reps))
            dwcpu = (cpu_seconds(vorn.pid()) - cpu0) / reps
            dpw = statistics.median(drained(pg, reps))
            table.add("SELECT * through pg_drain, cold", rows / dvc, rows / dpc, "rows/s", True,
                      f"node CPU {dccpu:.1f} s for {dvc:.1f} s wall")
            table.add("SELECT * through pg_drain, warm", rows / dvw, rows / dpw, "rows/s", True,
                      f"node CPU {dwcpu:.1f} s a call for {dvw:.1f} s wall")
        else:
            log(f"no pg_drain at {a.drain}: SELECT * is measured through psql only")

    table.print()
    return vorn, pg


def ilp_vorn(vorn, files, rows):
    log("== line protocol into the node")
    want = vorn.node_log().count("disconnected (") + len(files)
    cpu0 = cpu_seconds(vorn.pid())
    t0 = time.monotonic()
    send_all(vorn.ilp_port, files)
    while vorn.node_log().count("disconnected (") < want:
        time.sleep(0.01)
    dt = time.monotonic() - t0
    cpu = cpu_seconds(vorn.pid()) - cpu0
    n = int(vorn.psql("SELECT count(*) FROM m", db="ilpdb")[0].strip())
    if n != rows:
        fault(f"SELECT count(*) FROM m of the line-protocol database: {n}, expected {rows}")
    if "dropped line" in vorn.node_log():
        fault("line-protocol lines dropped: " + [l for l in vorn.node_log().splitlines() if "dropped line" in l][0])
    log(f"  node CPU {cpu:.1f} s for {dt:.1f} s wall")
    return rows / dt


def send_all(port, files):
    errs = []

    def send(path):
        try:
            with open(path, "rb") as f:
                data = f.read()
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
        except OSError as e:
            errs.append(str(e))

    ts = [threading.Thread(target=send, args=(p,)) for p in files]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errs:
        raise RuntimeError("; ".join(errs))


def http_get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=60) as r:
        return r.read().decode()


def ilp_vm(vm_bin, tmp, files, rows, entities):
    log("== line protocol into VictoriaMetrics")
    http, ilp = free_port(), free_port()
    proc = subprocess.Popen([vm_bin, f"-storageDataPath={tmp}/vm", f"-httpListenAddr=127.0.0.1:{http}",
                             f"-influxListenAddr=127.0.0.1:{ilp}", "-retentionPeriod=100y"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(1000):
            try:
                if http_get(http, "/health").strip() == "OK":
                    break
            except OSError:
                time.sleep(0.01)
        # temp, load and count are numbers; VictoriaMetrics keeps no text samples (status).
        want = 3 * rows
        q = ("/api/v1/query?query=sum(count_over_time(%7B__name__%3D~%22m_.*%22%7D%5B1d%5D))&nocache=1&time="
             f"{int(time.time()) + 60}")
        t0 = time.monotonic()
        send_all(ilp, files)
        got = -1
        while time.monotonic() - t0 < 600:
            http_get(http, "/internal/force_flush")
            m = re.search(r'"value":\[[^,]*,"([0-9]+)"\]', http_get(http, q))
            got = int(m.group(1)) if m else -1
            if got >= want:
                break
            time.sleep(0.025)
        dt = time.monotonic() - t0
        if got < want:
            log(f"  VictoriaMetrics counts {got} samples of {want} after {dt:.0f} s: no figure")
            return None
        return rows / dt
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()


if __name__ == "__main__":
    main()
