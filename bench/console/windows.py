#!/usr/bin/python3
"""Console table windows on a time-series table of ROWS rows over ENTITIES entities (10 M over
10,000 by default), each row (entity, ts, x random in [0, 1), n), folded to files by a restart:
the first page, a cursor page in the middle (entity e05000, its 500th row), a page filtered on
x > 0.99 and a page sorted by x descending, 256 rows each (the window's default page), timed
over one keep-alive connection from request to the last byte. PostgreSQL 15 answers the same
pages in the same run by keyset pagination on its indexes ((entity, ts) and x), timed through
psycopg from execute to the fetched rows. Each figure is the median (and 90th percentile) of
RUNS calls after one warm-up call; both answers are checked to hold the same rows (a sorted
page: the same x values, as ties may come in either order).

  PYENV_VERSION=system python3 bench/console/windows.py [vorn-db-server] [rows] [entities] [runs]
"""
import http.client
import json
import os
import subprocess
import sys
import threading
import time

import psycopg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_peer import Node, Peer, cursor_at, load, median_ms, p90_ms, temp_dir  # noqa: E402

TS0 = 1767225600000
PAGE = 256


def load_node(node, rows, entities):
    per = rows // entities
    node.psql("bench", "CREATE DATABASE wb")
    node.psql("wb", "CREATE TABLE m (x DOUBLE, n BIGINT)")
    # 8 loaders over disjoint entities, 5,000 rows per INSERT, x from a fixed generator so
    # that both servers hold the same values.
    def loader(w):
        path = os.path.join(node.tmp, f"load{w}.sql")
        with open(path, "w") as f:
            batch = []
            for e in range(w, entities, 8):
                for i in range(per):
                    k = e * per + i
                    x = ((k * 2654435761) % 1000003) / 1000003
                    batch.append(f"('e{e:05d}', {TS0 + i * 1000}, {x!r}, {i})")
                    if len(batch) == 5000:
                        f.write("INSERT INTO m (entity, ts, x, n) VALUES " + ",".join(batch) + ";\n")
                        batch = []
            if batch:
                f.write("INSERT INTO m (entity, ts, x, n) VALUES " + ",".join(batch) + ";\n")
        node.psql("wb", path, is_file=True)
        os.unlink(path)
    threads = [threading.Thread(target=loader, args=(w,)) for w in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def load_peer(conn, rows, entities):
    per = rows // entities
    conn.execute("CREATE TABLE m (entity text, ts bigint, x double precision, n bigint)")
    conn.execute(f"""INSERT INTO m SELECT 'e' || lpad((k / {per})::text, 5, '0'), {TS0} + (k % {per}) * 1000,
                     ((k::numeric * 2654435761) % 1000003)::double precision / 1000003, k % {per}
                     FROM generate_series(0, {rows} - 1) k""")
    conn.execute("CREATE INDEX m_entity_ts ON m (entity, ts)")
    conn.execute("CREATE INDEX m_x ON m (x)")
    conn.execute("VACUUM ANALYZE m")


def main():
    binary = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/release/src/cmd/vorn-db-server/vorn-db-server")
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000_000
    entities = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    per = rows // entities
    tmp = temp_dir("vorn-windows-")
    node, peer = Node(binary, tmp), None
    try:
        print(f"# windows on {rows} rows over {entities} entities; load before {load()}")
        node.start()
        t0 = time.monotonic()
        load_node(node, rows, entities)
        print(f"node load {time.monotonic() - t0:.1f} s")
        node.stop()
        node.start()  # the rows folded to files at the shut-down
        peer = Peer(tmp)
        pconn = psycopg.connect(peer.dsn(), autocommit=True)
        t0 = time.monotonic()
        load_peer(pconn, rows, entities)
        print(f"peer load and index {time.monotonic() - t0:.1f} s")

        token = node.token()
        hc = http.client.HTTPConnection("127.0.0.1", node.http_port, timeout=600)
        hdr = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}

        def window(req):
            req = dict(req, database="wb", table="m", limit=PAGE)
            hc.request("POST", "/api/table/window", json.dumps(req), hdr)
            r = hc.getresponse()
            body = r.read()
            if r.status != 200:
                raise RuntimeError(f"window {req}: {r.status} {body[:300]!r}")
            return json.loads(body)

        first = window({})
        ids = {c["name"]: c["id"] for c in first["cols"]}
        mid_e, mid_t = f"e{entities // 2:05d}", TS0 + (per // 2) * 1000
        cases = [
            ("first page", {}, "SELECT entity, ts, x, n FROM m ORDER BY entity, ts LIMIT %d" % PAGE),
            ("cursor page in the middle", {"cursor": cursor_at(first["cursor"], mid_e, mid_t)},
             f"SELECT entity, ts, x, n FROM m WHERE (entity, ts) > ('{mid_e}', {mid_t}) ORDER BY entity, ts LIMIT {PAGE}"),
            ("filtered page (x > 0.99)", {"filters": [{"col": ids["x"], "op": ">", "value": 0.99}]},
             f"SELECT entity, ts, x, n FROM m WHERE x > 0.99 ORDER BY entity, ts LIMIT {PAGE}"),
            ("sorted page (x descending)", {"sort": [{"col": ids["x"], "desc": True}]},
             f"SELECT entity, ts, x, n FROM m ORDER BY x DESC LIMIT {PAGE}"),
        ]
        print(f"load at the reads {load()}")
        for name, req, sql in cases:
            got = window(req)
            want = pconn.execute(sql).fetchall()
            # Keyset pages must match row for row; a sorted page's ties on x may come in
            # either order, so there the x values are compared.
            if "sort" in req:
                node_rows, peer_rows = got["data"][2], [r[2] for r in want]
            else:
                node_rows = list(zip(got["data"][0], got["data"][1], got["data"][2]))
                peer_rows = [(r[0], r[1], r[2]) for r in want]
            same = "same rows" if node_rows == peer_rows else \
                f"ANSWERS DIFFER: node {got['rows']} rows from {node_rows[:1]}, peer {len(want)} from {peer_rows[:1]}"
            nt, pt = [], []
            for _ in range(runs):
                a = time.perf_counter()
                window(req)
                nt.append(time.perf_counter() - a)
                a = time.perf_counter()
                pconn.execute(sql).fetchall()
                pt.append(time.perf_counter() - a)
            print(f"{name:28s} node median {median_ms(nt):8.2f} ms p90 {p90_ms(nt):8.2f}   "
                  f"postgres median {median_ms(pt):8.2f} ms p90 {p90_ms(pt):8.2f}   "
                  f"ratio (time) {median_ms(nt) / median_ms(pt):6.2f}   {same}")
        print(f"# load after {load()}")
    finally:
        node.stop()
        if peer is not None:
            peer.stop()
        subprocess.run(["rm", "-rf", tmp], check=False)


if __name__ == "__main__":
    main()
