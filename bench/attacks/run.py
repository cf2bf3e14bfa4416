#!/usr/bin/env python3
"""Hostile load against a node while 8 writers ingest, against the same writers without it.

On one fresh node, --rounds times: the 8 writers alone for --seconds (single-row INSERTs into a
time-series table, strict durability), then the same writers while these run at once:
  - 5,000 silent TCP connections from 127.0.0.2-127.0.0.21, reopened as the node closes them;
  - 2,000 idle logged-in sessions;
  - two listeners that never read, and a NOTIFY flood of 8,000-byte payloads on their channel;
  - one 64 MiB simple query (" atomic" repeated), resent as soon as it is answered;
  - a line-protocol flood over 4 connections (--ilp-conns).
The idle sessions log in first (16 at a time) and the other attacks start only once all of them
are in, so the writers never run beside a flood that had minutes to fill its table. Each attack
runs in a process (and session, so a scheduling group) of its own, the writers and the login
probe in this one. The attacks end after each round and the node gets --settle seconds, and then
until it is nearly idle (at most 90 s), before the next writers-alone round, so alone and under
attack alternate on the same binary and node.
Reports per round and over all rounds the writers' rows/s alone and under attack and their ratio
(goal: at least 0.8), the rows/s the line-protocol flood stored meanwhile, the node's resident memory before, at the peak of and after the attacks,
the login latency of a fresh client (connect + SELECT count(*)) sampled during the attacks, and
the machine's load (uptime): the machine may be shared, so say so with the figures.

Usage: PYENV_VERSION=system python3 bench/attacks/run.py [--bin build/release/.../vorn-db-server]
       [--seconds 60] [--rounds 3] [--settle 10] [--silent 5000] [--idle 2000] [--only NAME[,NAME...]]
--only runs just the named attacks (silent, idle, listeners, query, ilp), for example each one
alone on its own fresh node: for a in silent idle listeners query ilp; do ... --only $a; done
Raise the file-descriptor limit first (ulimit -n 20000): the script raises its own soft limit
to the hard one. The node's data root lives in a temporary directory removed at the end.
"""
import argparse
import concurrent.futures
import multiprocessing
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import psycopg
import psycopg.waiting

# Thousands of open connections take descriptors past select()'s limit.
psycopg.waiting.wait = psycopg.waiting.wait_epoll

# The attackers are forked from this process, with the node's address in hand.
FORK = multiprocessing.get_context("fork")
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    """Resident MB of the node: all of it, and the anonymous part alone (heap, stacks), which
    leaves out the mapped pack files whose pages the kernel's page cache holds anyway."""
    got = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon"):
                got[key] = int(line.split()[1]) / 1024
    return got.get("VmRSS", 0.0), got.get("RssAnon", 0.0)


def cpu_secs(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settle(pid, seconds, busy=0.3, most=90):
    """Waits seconds, then until the node uses less than busy CPU seconds per second (the folds
    and compactions an attack left behind are done), at most most seconds in all."""
    time.sleep(seconds)
    end = time.monotonic() + most - seconds
    while time.monotonic() < end:
        before = cpu_secs(pid)
        time.sleep(1)
        if cpu_secs(pid) - before < busy:
            return


def fmt_rss(r):
    return f"{r[0]:.0f} ({r[1]:.0f} anon)"


class Node:
    def __init__(self, binary, tmp):
        self.root = os.path.join(tmp, "data")
        self.conf = os.path.join(tmp, "vorn-db.toml")
        self.port, self.ilp = free_port(), free_port()
        self.binary, self.tmp = binary, tmp
        # The line-protocol database must exist when the node starts: a first start makes it.
        self.write_conf("")
        subprocess.run([binary, "-config", self.conf, "-reset-admin", "admin"], input=b"adminpw\n",
                       check=True, capture_output=True)
        self.start()
        with self.connect("admin") as c:
            c.execute("CREATE DATABASE d1")
        with self.connect() as c:
            c.execute("CREATE TABLE m (v DOUBLE)")
        self.stop()
        self.write_conf(f'ilp = "127.0.0.1:{self.ilp}"\nilp_db = "d1"\n')
        self.start()

    def write_conf(self, ilp):
        with open(self.conf, "w") as f:
            f.write(f'root = "{self.root}"\n[listen]\npg = "127.0.0.1:{self.port}"\n{ilp}')

    def start(self):
        err = open(os.path.join(self.tmp, "stderr"), "wb")
        self.proc = subprocess.Popen([self.binary, "-config", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=err)
        want = b"ilp listening" if b"ilp =" in open(self.conf, "rb").read() else b"pg-wire listening:"
        for _ in range(6000):
            with open(err.name, "rb") as f:
                if want in f.read():
                    return
            time.sleep(0.01)
        raise RuntimeError("node did not start")

    def connect(self, db="d1"):
        return psycopg.connect(host="127.0.0.1", port=self.port, user="admin", password="adminpw",
                               dbname=db, sslmode="disable", autocommit=True, connect_timeout=30)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=120)


def writers(node, seconds, n=8):
    """Rows per second of n writers inserting one row per statement for seconds."""
    counts = [0] * n
    stop = time.monotonic() + seconds

    def run(i):
        with node.connect() as c:
            ts = 1_700_000_000_000 + i
            while time.monotonic() < stop:
                ts += n
                c.execute(f"INSERT INTO m (entity, ts, v) VALUES ('w{i}-{counts[i] % 1000}', {ts}, 1.5)")
                counts[i] += 1

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / (time.monotonic() - start)


NAMES = ("silent", "idle", "listeners", "query", "ilp")


class Attacks:
    """Each attack in a process of its own (the line-protocol flood one per connection), so that
    no attacker holds the interpreter lock the writers and the login probe need: the writers'
    rate then says what the node does, not what this script's threads left them."""

    def __init__(self, node, silent, idle, only=NAMES, ilp_conns=4):
        self.node, self.silent, self.idle, self.only = node, silent, idle, only
        self.ilp_conns = ilp_conns
        self.stop = FORK.Event()
        self.ready = FORK.Queue()
        self.procs = []
        self.rounds = 0  # started so far: each round's flood writes timestamps of its own
        self.seconds = 0.0  # under attack so far

    def start(self):
        """Starts the attacks and returns once every one is under way; the idle sessions are
        all logged in before any other attack starts."""
        self.stop.clear()
        self.procs = []
        self.rounds += 1
        if "idle" in self.only:
            self.spawn(self.idle_sessions)
            self.ready.get(timeout=900)
        jobs = [(getattr(self, name), ()) for name in ("silent_conns", "stalled_listeners", "huge_query")
                if JOB_OF[name] in self.only]
        if "ilp" in self.only:
            jobs += [(self.ilp_flood, (k,)) for k in range(self.ilp_conns)]
        for target, args in jobs:
            self.spawn(target, *args)
        for _ in jobs:
            self.ready.get(timeout=900)

    def spawn(self, target, *args):
        p = FORK.Process(target=Attacks.apart, args=(target, *args), daemon=True)
        p.start()
        self.procs.append(p)

    @staticmethod
    def apart(target, *args):
        """Runs an attack in a session of its own: the kernel then schedules it as a group of its
        own (autogroup), as another machine's client would compete, instead of inside the group
        of the node and the writers, whose CPU share the four flood processes would otherwise
        take most of on a full machine."""
        os.setsid()
        target(*args)

    def end(self):
        self.stop.set()
        for p in self.procs:
            p.join(timeout=60)
            if p.is_alive():
                p.kill()

    def silent_conns(self):
        socks = []
        i = 0
        first = True
        while not self.stop.is_set():
            live = []
            for s in socks:  # drop what the node closed
                try:
                    s.setblocking(False)
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        s.close()
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    continue
                live.append(s)
            socks = live
            while len(socks) < self.silent and not self.stop.is_set():
                s = socket.socket()
                try:
                    s.bind((f"127.0.0.{2 + i % 20}", 0))
                    s.connect(("127.0.0.1", self.node.port))
                except OSError:
                    s.close()
                    break
                i += 1
                socks.append(s)
            if first:
                self.ready.put("silent")
                first = False
            time.sleep(0.2)
        for s in socks:
            s.close()

    def idle_sessions(self):
        # Sixteen logins at a time: one after another, 2,000 take minutes.
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            held = list(pool.map(lambda _: self.node.connect(), range(self.idle)))
        self.ready.put("idle")
        self.stop.wait()
        for c in held:
            c.close()

    def stalled_listeners(self):
        listeners = [self.node.connect(), self.node.connect()]
        for l in listeners:
            l.execute("LISTEN flood")  # and never read again
        self.ready.put("listeners")
        with self.node.connect() as c:
            payload = "p" * 8000
            while not self.stop.is_set():
                c.execute(f"NOTIFY flood, '{payload}'")
        for l in listeners:
            l.close()

    def huge_query(self):
        q = "x" + " atomic" * ((64 << 20) // 7 - 1)
        self.ready.put("query")
        with self.node.connect() as c:
            while not self.stop.is_set():
                try:
                    c.execute(q)
                except psycopg.Error:
                    pass

    def ilp_flood(self, k):
        s = socket.create_connection(("127.0.0.1", self.node.ilp))
        self.ready.put("ilp")
        j = self.rounds * 100_000_000
        while not self.stop.is_set():
            batch = "".join(
                f'ilp_r,entity=k{k} v={j + x}i,f={j + x}.5,s="k{k}-{j + x}" '
                f"{1_700_000_000_000_000_000 + (j + x) * 1_000_000}\n" for x in range(100))
            j += 100
            s.sendall(batch.encode())
        s.close()


JOB_OF = {"silent_conns": "silent", "idle_sessions": "idle", "stalled_listeners": "listeners",
          "huge_query": "query"}


def login_ms(node):
    start = time.monotonic()
    with node.connect() as c:
        c.execute("SELECT count(*) FROM m").fetchone()
    return (time.monotonic() - start) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(REPO, "build/release/src/cmd/vorn-db-server/vorn-db-server"))
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--rounds", type=int, default=3, help="writers alone, then under attack, this many times")
    ap.add_argument("--settle", type=int, default=10, help="seconds after the attacks before the next round")
    ap.add_argument("--silent", type=int, default=5000)
    ap.add_argument("--idle", type=int, default=2000)
    ap.add_argument("--ilp-conns", type=int, default=4, help="connections of the line-protocol flood")
    ap.add_argument("--only", default=",".join(NAMES),
                    help="comma-separated attacks to run: " + ", ".join(NAMES))
    a = ap.parse_args()
    only = tuple(n for n in a.only.split(",") if n)
    unknown = [n for n in only if n not in NAMES]
    if unknown or not only:
        ap.error(f"--only: unknown attack {', '.join(unknown)}; choose from {', '.join(NAMES)}")
    sys.stdout.reconfigure(line_buffering=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tmp = tempfile.mkdtemp(prefix="vorn-attacks.")
    node = None
    try:
        node = Node(a.bin, tmp)
        print("load before:", os.popen("uptime").read().strip())
        print("attacks:", ", ".join(only))
        attacks = Attacks(node, a.silent, a.idle, only, a.ilp_conns)
        alone_sum = under_sum = 0.0
        ratios, flood_rates = [], []
        for r in range(1, a.rounds + 1):
            base = writers(node, a.seconds)
            idle_rss = rss_mb(node.proc.pid)
            print(f"round {r}: writers alone {base:.0f} rows/s; node RSS {fmt_rss(idle_rss)} MB")
            rate, figures = attacked_round(node, attacks, a.seconds)
            ratios.append(rate / base)
            alone_sum += base
            under_sum += rate
            peak, during, after, logins, secs, flood_rate = figures
            if flood_rate is not None:
                flood_rates.append(flood_rate)
            print(f"round {r}: writers under attack {rate:.0f} rows/s; ratio {rate / base:.2f} (goal 0.80)")
            print(f"round {r}: node RSS MB: before {fmt_rss(idle_rss)}, peak {fmt_rss(peak)}, "
                  f"end of attacks {fmt_rss(during)}, after {fmt_rss(after)}")
            print(f"round {r}: login + count(*) during attacks: median {logins[len(logins) // 2]:.0f} ms, "
                  f"max {logins[-1]:.0f} ms over {len(logins)} logins")
            if "ilp" in only:
                with node.connect() as c:
                    n = c.execute("SELECT count(*) FROM ilp_r").fetchone()[0]
                print(f"round {r}: line-protocol table holds {n} rows ({secs:.0f} s of attacks so far); "
                      f"the flood stored {flood_rate:.0f} rows/s while the writers ran")
            print(f"round {r}: load", os.popen("uptime").read().strip())
            settle(node.proc.pid, a.settle)
        print(f"all {a.rounds} rounds: writers alone {alone_sum / a.rounds:.0f} rows/s, under attack "
              f"{under_sum / a.rounds:.0f} rows/s; ratio of the sums {under_sum / alone_sum:.2f}, "
              f"per round {', '.join(f'{x:.2f}' for x in ratios)} (goal 0.80)")
        if flood_rates:
            print(f"all {a.rounds} rounds: the line-protocol flood stored {sum(flood_rates) / len(flood_rates):.0f} "
                  f"rows/s while the writers ran, per round {', '.join(f'{x:.0f}' for x in flood_rates)}")
        print("load after:", os.popen("uptime").read().strip())
    finally:
        if node is not None:
            node.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def ilp_rows(node):
    """Rows of the line-protocol flood's table (0 before its first line made it)."""
    try:
        with node.connect() as c:
            return c.execute("SELECT count(*) FROM ilp_r").fetchone()[0]
    except psycopg.Error:
        return 0


def attacked_round(node, attacks, seconds):
    """The writers' rate under the attacks, with the node's peak RSS, RSS at the end of the
    attacks and 5 s after, the sorted login latencies, the attacks' seconds so far and the rows
    per second the line-protocol flood stored while the writers ran (None without it)."""
    flooding = "ilp" in attacks.only
    attacks.start()
    attack_start = time.monotonic()
    flood_from = ilp_rows(node) if flooding else 0
    writers_start = time.monotonic()
    result = {}
    w = threading.Thread(target=lambda: result.setdefault("rate", writers(node, seconds)))
    w.start()
    logins, peak = [], rss_mb(node.proc.pid)
    while w.is_alive():
        logins.append(login_ms(node))
        now = rss_mb(node.proc.pid)
        peak = (max(peak[0], now[0]), max(peak[1], now[1]))
        time.sleep(1)
    w.join()
    flood_rate = (ilp_rows(node) - flood_from) / (time.monotonic() - writers_start) if flooding else None
    during = rss_mb(node.proc.pid)
    attacks.end()
    attacks.seconds += time.monotonic() - attack_start
    time.sleep(5)
    after = rss_mb(node.proc.pid)
    logins.sort()
    return result["rate"], (peak, during, after, logins, attacks.seconds, flood_rate)

if __name__ == "__main__":
    sys.exit(main())
