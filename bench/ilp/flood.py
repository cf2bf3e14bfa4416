#!/usr/bin/env python3
"""Line-protocol flood under a memory watchdog: the node's resident memory while writers send
without pause, and whether every line was stored.

C connections (20) each send batches of 100 lines
  ilp_r,entity=k<k> v=<j>i,f=<j>.5,s="k<k>-<j>" <ts in ns>
with every row in one 28-day bucket, strict durability and group_commit = "5ms", for --seconds
(300). Every 10 s it prints the node's RSS and, with --heap, the allocator's own figures
(in use, held from the system, per arena) read from the node's /debug/pprof/heap; the
watchdog stops the run when RSS passes --limit-mb (1536). At the end the node is stopped,
started again and the rows are counted through psql: every sent line must be there.
With --constant it runs the steady mix instead: 8 writers (16,000 rows/s in all), 4 readers
of count(*) on the line-protocol table and 4 line-protocol connections paced to 4,000 lines/s,
printing at 1, 5 and 10 minutes (--seconds 600) RSS, node CPU, the readers' p50 and p99 over
the last minute with the rows the table held and the p50 per row; after the run it restarts
the node on the same data and times count(*) again, so a rise that comes from the table's size
is told from one that comes from state the node accumulated. With --profile DIR it also takes
a 20 s CPU profile of the node before the first and before the last mark (VORN_PPROF; the
build needs libgoogle-perftools-dev) into DIR and prints google-pprof's top functions of each
(package google-perftools).

Usage: PYENV_VERSION=system python3 bench/ilp/flood.py [--bin ...] [--seconds 300]
       [--conns 20] [--limit-mb 1536] [--heap] [--constant [--profile DIR]] [--keep]
Say the machine's load (printed, from uptime) with the figures: it is shared and noisy.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import psycopg

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUCKET_NS = 1_700_000_000_000_000_000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_figures(pid):
    """RSS in MB and CPU seconds (user + system) of a process."""
    rss = 0.0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return rss, cpu


def heap_figures(pprof):
    """In use, held (system) and arena count from glibc's malloc_info XML."""
    xml = urllib.request.urlopen(f"http://{pprof}/debug/pprof/heap", timeout=10).read().decode()
    arenas = xml.count("<heap nr=")
    xml = xml[xml.rfind("</heap>"):]  # the totals over every arena follow the last one
    total = re.findall(r'<total type="([a-z]+)" count="\d+" size="(\d+)"/>', xml)
    system = re.findall(r'<system type="current" size="(\d+)"/>', xml)
    held = int(system[-1]) if system else 0
    free = sum(int(size) for kind, size in total if kind in ("fast", "rest"))
    mmap = sum(int(size) for kind, size in total if kind == "mmap")
    return (held - free + mmap) / 2**20, (held + mmap) / 2**20, arenas


class Node:
    def __init__(self, binary, tmp, pprof):
        self.binary, self.tmp = binary, tmp
        self.root = os.path.join(tmp, "data")
        self.conf = os.path.join(tmp, "vorn-db.toml")
        self.port, self.ilp = free_port(), free_port()
        self.pprof = f"127.0.0.1:{free_port()}" if pprof else None
        # The line-protocol database must exist when the node starts: a first start makes it.
        self.write_conf("")
        subprocess.run([binary, "-config", self.conf, "-reset-admin", "admin"], input=b"adminpw\n",
                       check=True, capture_output=True)
        self.start()
        with self.connect("admin") as c:
            c.execute("CREATE DATABASE d1")
        self.stop()
        self.write_conf(f'ilp = "127.0.0.1:{self.ilp}"\nilp_db = "d1"\n')
        self.start()

    def write_conf(self, ilp):
        with open(self.conf, "w") as f:
            f.write(f'root = "{self.root}"\n[listen]\npg = "127.0.0.1:{self.port}"\n{ilp}'
                    '[engine]\ngroup_commit = "5ms"\n')

    def start(self):
        env = dict(os.environ)
        if self.pprof:
            env["VORN_PPROF"] = self.pprof
        err = open(os.path.join(self.tmp, "stderr"), "wb")
        self.proc = subprocess.Popen([self.binary, "-config", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=err, env=env)
        want = b"ilp listening" if b"ilp =" in open(self.conf, "rb").read() else b"pg-wire listening:"
        for _ in range(6000):
            with open(err.name, "rb") as f:
                if want in f.read():
                    return
            time.sleep(0.01)
        raise RuntimeError("node did not start")

    def connect(self, db="d1"):
        return psycopg.connect(host="127.0.0.1", port=self.port, user="admin", password="adminpw",
                               dbname=db, sslmode="disable", autocommit=True)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=300)


def flood(node, conns, stop, sent, pace=None):
    """conns senders of 100-line batches; pace: lines per second per sender, None for no pause."""
    def one(k):
        s = socket.create_connection(("127.0.0.1", node.ilp))
        j = 0
        start = time.monotonic()
        while not stop.is_set():
            batch = "".join(f'ilp_r,entity=k{k} v={j + x}i,f={j + x}.5,s="k{k}-{j + x}" '
                            f"{BUCKET_NS + (j + x) * 1_000_000}\n" for x in range(100))
            s.sendall(batch.encode())
            j += 100
            sent[k] = j
            if pace:
                ahead = j / pace - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
        s.close()

    threads = [threading.Thread(target=one, args=(k,), daemon=True) for k in range(conns)]
    for t in threads:
        t.start()
    return threads


def run_flood(a, node):
    stop = threading.Event()
    sent = [0] * a.conns
    threads = flood(node, a.conns, stop, sent)
    start = time.monotonic()
    peak = 0.0
    while time.monotonic() - start < a.seconds:
        time.sleep(10)
        rss, cpu = proc_figures(node.proc.pid)
        peak = max(peak, rss)
        line = f"{time.monotonic() - start:5.0f} s: RSS {rss:7.0f} MB, CPU {cpu:7.0f} s, sent {sum(sent):,}"
        if a.heap:
            used, held, arenas = heap_figures(node.pprof)
            line += f"; heap in use {used:.0f} MB, held {held:.0f} MB, {arenas} arenas"
        print(line, flush=True)
        if rss > a.limit_mb:
            print(f"watchdog: RSS {rss:.0f} MB passed {a.limit_mb} MB")
            break
    stop.set()
    for t in threads:
        t.join()
    total = sum(sent)
    print(f"peak RSS {peak:.0f} MB; {total:,} lines sent")
    return total


def cpu_profile(a, node, name, seconds=20):
    """A CPU profile of the node into the --profile directory, with google-pprof's top lines."""
    path = os.path.join(a.profile, f"{name}.prof")
    with open(path, "wb") as f:
        f.write(urllib.request.urlopen(f"http://{node.pprof}/debug/pprof/profile?seconds={seconds}",
                                       timeout=seconds + 60).read())
    if shutil.which("google-pprof"):
        top = subprocess.run(["google-pprof", "--text", "--nodecount=25", a.bin, path],
                             capture_output=True, text=True).stdout
        with open(os.path.join(a.profile, f"{name}.txt"), "w") as f:
            f.write(top)
        print(f"profile {name} (top functions, flat and cumulative):\n{top}", flush=True)


def percentile(sorted_ms, q):
    return sorted_ms[min(len(sorted_ms) - 1, int(len(sorted_ms) * q))] if sorted_ms else float("nan")


def time_counts(node, n=40):
    """p50 and p99 of n count(*) reads of the line-protocol table, and its row count."""
    lat, rows = [], 0
    with node.connect() as c:
        for _ in range(n):
            t0 = time.monotonic()
            rows = c.execute("SELECT count(*) FROM ilp_r").fetchone()[0]
            lat.append((time.monotonic() - t0) * 1000)
    lat.sort()
    return percentile(lat, 0.5), percentile(lat, 0.99), rows


def run_constant(a, node):
    stop = threading.Event()
    with node.connect() as c:
        c.execute("CREATE TABLE m (v DOUBLE)")
    sent = [0] * 4
    flood(node, 4, stop, sent, pace=1000)  # 4,000 lines/s
    lat = []

    def writer(i):
        with node.connect() as c:
            n, start = 0, time.monotonic()
            while not stop.is_set():
                c.execute(f"INSERT INTO m (entity, ts, v) VALUES ('w{i}-{n % 500}', {1_700_000_000_000 + n * 8 + i}, 1.5)")
                n += 1
                ahead = n / 2000 - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)

    def reader():
        with node.connect() as c:
            while not stop.is_set():
                t0 = time.monotonic()
                try:
                    c.execute("SELECT count(*) FROM ilp_r").fetchone()
                except psycopg.Error:
                    time.sleep(0.1)
                    continue
                lat.append((time.monotonic(), (time.monotonic() - t0) * 1000))
                time.sleep(0.05)

    for i in range(8):
        threading.Thread(target=writer, args=(i,), daemon=True).start()
    for _ in range(4):
        threading.Thread(target=reader, daemon=True).start()
    start = time.monotonic()
    marks = [m for m in (60, 300, 600) if m < a.seconds] + [a.seconds]
    profiles = []
    if a.profile:
        for name, at in (("first", marks[0]), ("last", marks[-1])):
            def take(name=name, at=at):
                time.sleep(max(0.0, start + at - 20 - time.monotonic()))
                cpu_profile(a, node, f"steady-{name}")
            profiles.append(threading.Thread(target=take, daemon=True))
            profiles[-1].start()
    last_cpu, last_t = proc_figures(node.proc.pid)[1], start
    for m in marks:
        while time.monotonic() - start < m:
            time.sleep(1)
        rss, cpu = proc_figures(node.proc.pid)
        now = time.monotonic()
        recent = sorted(ms for at, ms in lat if at > now - 60)
        rows = sum(sent)
        p50 = percentile(recent, 0.5)
        print(f"{m / 60:4.1f} min: RSS {rss:.0f} MB, node CPU {100 * (cpu - last_cpu) / (now - last_t):.0f} %, "
              f"count(*) p50 {p50:.0f} ms, p99 {percentile(recent, 0.99):.0f} ms over the last minute "
              f"({len(recent)} reads) of ~{rows:,} rows: {1e6 * p50 / max(rows, 1):.0f} ns per row at p50",
              flush=True)
        last_cpu, last_t = cpu, now
    stop.set()
    for t in profiles:
        t.join()
    time.sleep(2)
    p50, p99, rows = time_counts(node)
    print(f"idle, same node: count(*) of {rows:,} rows p50 {p50:.0f} ms, p99 {p99:.0f} ms "
          f"({1e6 * p50 / max(rows, 1):.0f} ns per row)", flush=True)
    return sum(sent)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(REPO, "build/release/src/cmd/vorn-db-server/vorn-db-server"))
    ap.add_argument("--seconds", type=int, default=300)
    ap.add_argument("--conns", type=int, default=20)
    ap.add_argument("--limit-mb", type=int, default=1536)
    ap.add_argument("--heap", action="store_true")
    ap.add_argument("--constant", action="store_true")
    ap.add_argument("--profile", help="with --constant: a directory for two CPU profiles")
    ap.add_argument("--keep", action="store_true", help="keep the data root and the node's stderr")
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="vorn-flood.")
    node = None
    try:
        print("load:", os.popen("uptime").read().strip(), flush=True)
        if a.profile:
            os.makedirs(a.profile, exist_ok=True)
        node = Node(a.bin, tmp, a.heap or a.profile)
        total = run_constant(a, node) if a.constant else run_flood(a, node)
        time.sleep(2)
        node.stop()
        node.start()
        with node.connect() as c:
            stored = c.execute("SELECT count(*) FROM ilp_r").fetchone()[0]
        print(f"stored {stored:,} of {total:,} sent lines" + ("" if stored == total else " — LINES MISSING"))
        if a.constant:
            p50, p99, rows = time_counts(node)
            print(f"after a restart, idle: count(*) of {rows:,} rows p50 {p50:.0f} ms, p99 {p99:.0f} ms "
                  f"({1e6 * p50 / max(rows, 1):.0f} ns per row); RSS {proc_figures(node.proc.pid)[0]:.0f} MB",
                  flush=True)
        print("load:", os.popen("uptime").read().strip())
    finally:
        if node is not None and node.proc.poll() is None:
            node.stop()
        if a.keep:
            print("kept:", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
