#!/usr/bin/python3
"""Console event streams under ingest: 8 pgbench clients insert single rows (random entity of
10,000) into a time-series table for SECS seconds, first alone, then with STREAMS (100) event
streams open on v_data.<db> (read by a separate process over raw sockets, every frame
counted), then alone again. Prints the writers' transactions per second of each phase and
the data events delivered per second over all streams.

  PYENV_VERSION=system python3 bench/console/streams.py [vorn-db-server] [secs] [streams]
"""
import multiprocessing
import os
import selectors
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_peer import Node, load, temp_dir  # noqa: E402


def readers(port, token, n, ready, stop, out):
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"GET /api/stream?channels=v_data.sb HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n"
                  .encode())
        socks.append(s)
    heads = {s: b"" for s in socks}
    for s in socks:  # every stream answered before the writers start
        while b"\r\n\r\n" not in heads[s]:
            heads[s] += s.recv(65536)
        if b" 200 " not in heads[s].split(b"\r\n", 1)[0]:
            raise RuntimeError(heads[s][:200])
        heads[s] = heads[s].split(b"\r\n\r\n", 1)[1]
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    ready.set()
    events = 0
    counting = True
    while True:
        if stop.is_set() and counting:
            counting = False
            out.send(events)
            break
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                chunk = s.recv(1 << 20)
            except BlockingIOError:
                continue
            if not chunk:
                sel.unregister(s)
                continue
            buf = heads[s] + chunk
            parts = buf.split(b"\n\n")
            heads[s] = parts.pop()
            events += sum(1 for p in parts if b"event: v_data" in p)
    for s in socks:
        s.close()


def pgbench(node, script, secs):
    env = dict(os.environ, PGPASSWORD="benchpw")
    out = subprocess.run(["pgbench", "-n", "-M", "simple", "-f", script, "-c", "8", "-j", "8", "-T", str(secs), "-h",
                          "127.0.0.1", "-p", str(node.pg_port), "-U", "bench", "sb"], capture_output=True, env=env,
                         text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("tps = "):
            return float(line.split()[2])
    raise RuntimeError(out)


def main():
    binary = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/release/src/cmd/vorn-db-server/vorn-db-server")
    secs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    tmp = temp_dir("vorn-streams-")
    node = Node(binary, tmp)
    try:
        node.start()
        node.psql("bench", "CREATE DATABASE sb")
        node.psql("sb", "CREATE TABLE m (x DOUBLE)")
        now = int(time.time() * 1000)
        script = os.path.join(tmp, "ins.sql")
        with open(script, "w") as f:
            f.write(f"\\set e random(1, 10000)\n\\set t random({now - 86400000}, {now})\n"
                    "INSERT INTO m (entity, ts, x) VALUES ('e:e', :t, 1.5);\n")
        print(f"# {n} streams on v_data.sb beside 8 pgbench writers, {secs} s a phase; load before {load()}")
        alone = pgbench(node, script, secs)
        print(f"writers alone:             {alone:10.0f} tps")
        ready, stop = multiprocessing.Event(), multiprocessing.Event()
        recv, send = multiprocessing.Pipe(duplex=False)
        p = multiprocessing.Process(target=readers, args=(node.http_port, node.token(), n, ready, stop, send))
        p.start()
        ready.wait(60)
        t0 = time.monotonic()
        beside = pgbench(node, script, secs)
        took = time.monotonic() - t0
        stop.set()
        events = recv.recv()
        p.join()
        print(f"writers with {n} streams:  {beside:10.0f} tps   ({beside / alone:5.2f} of alone)")
        print(f"events delivered:          {events / took:10.0f} /s over {n} streams ({events} in {took:.1f} s)")
        again = pgbench(node, script, secs)
        print(f"writers alone again:       {again:10.0f} tps")
        print(f"# load after {load()}")
    finally:
        node.stop()
        subprocess.run(["rm", "-rf", tmp], check=False)


if __name__ == "__main__":
    main()
