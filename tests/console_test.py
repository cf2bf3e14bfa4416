#!/usr/bin/python3
"""The admin console against the real vorn-db-server, driven with python's http.client and
psql beside it: login and its limiter, the token gate, queries (rows of every cell form,
errors, refusals), the event stream (a psql INSERT's data event, heartbeats, the end after a
logout, after ALTER USER ... DISABLE and after the token's expiry), window filter values and
body caps, the web application's cache rules, table columns
and statistics, tokens that survive a restart, the plaintext warning of a non-loopback
address, HTTPS, a SIGTERM with a stream open, a client killed during a long SELECT, and
line-protocol writers beside an open event stream.

Run by ctest as: /usr/bin/python3 console_test.py <path of vorn-db-server>
Exit status 0 on success, 1 on a failure.
"""
import gzip
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time

BOUND_SECONDS = 240
HEARTBEAT_MS = 500
TOKEN_TTL_MS = 4000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def wait_for(path, text, proc, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.02)
    return False


class Node:
    """A node on its own root. Ports are picked free before the node binds them, so another
    test can take one in between: a start that fails with "address already in use" picks
    fresh ports and tries again."""

    def __init__(self, binary, tmp, http_addr, tls=None):
        self.binary, self.tmp, self.tls = binary, tmp, tls
        self.root = os.path.join(tmp, "data")
        self.conf = os.path.join(tmp, "vorn-db.toml")
        self.pg_port = free_port()
        self.http_bind = http_addr.rsplit(":", 1)[0]
        self.http_addr = http_addr
        self.ilp = None  # (port, database) of the line-protocol listener, when served
        self.write_conf()
        self.proc = None
        self.extra_env = {}

    def listen_on(self, http_bind):
        """Serves the console on http_bind with a fresh port from the next start on."""
        self.http_bind = http_bind
        self.http_addr = f"127.0.0.1:{free_port()}"
        self.write_conf()

    def write_conf(self):
        port = self.http_addr.rsplit(":", 1)[1]
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(f'root = "{self.root}"\n[listen]\npg = "127.0.0.1:{self.pg_port}"\n'
                    f'http = "{self.http_bind}:{port}"\n')
            if self.ilp:
                f.write(f'ilp = "127.0.0.1:{self.ilp[0]}"\nilp_db = "{self.ilp[1]}"\n')
            if self.tls:
                f.write(f'[tls]\ncert = "{self.tls[0]}"\nkey = "{self.tls[1]}"\n')

    def start(self, attempts=4):
        for attempt in range(attempts):
            self.err = os.path.join(self.tmp, f"stderr-{time.monotonic_ns()}")
            env = dict(os.environ, VORN_CONSOLE_HEARTBEAT_MS=str(HEARTBEAT_MS), **self.extra_env)
            with open(self.err, "wb") as err:
                self.proc = subprocess.Popen([self.binary, "-config", self.conf], stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=err, env=env)
            if wait_for(self.err, "admin console listening:", self.proc):
                return
            if self.proc.poll() is None:
                break
            if "address already in use" not in self.stderr().lower() or attempt + 1 == attempts:
                break
            self.pg_port = free_port()
            self.http_addr = f"{self.http_addr.rsplit(':', 1)[0]}:{free_port()}"
            self.write_conf()
        check(False, "node did not start: " + self.stderr())

    def stderr(self):
        with open(self.err, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, seconds=10):
        self.proc.send_signal(signal.SIGTERM)
        t0 = time.monotonic()
        rc = self.proc.wait(timeout=seconds)
        return rc, time.monotonic() - t0

    def psql(self, sql, db="admin"):
        env = dict(os.environ, PGPASSWORD="adminpw")
        out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                              f"host=127.0.0.1 port={self.pg_port} user=admin dbname={db} sslmode=disable",
                              "-c", sql], capture_output=True, env=env, check=False, timeout=30)
        check(out.returncode == 0, f"psql {sql}: {out.stderr!r}")
        return out.stdout.decode()


class Client:
    def __init__(self, addr, https=False):
        host, port = addr.rsplit(":", 1)
        self.host, self.port, self.https = host, int(port), https

    def conn(self, timeout=30):
        if self.https:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection(self.host, self.port, timeout=timeout, context=ctx)
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def call(self, method, path, body=None, token=None, headers=None, raw_auth=None):
        h = dict(headers or {})
        if token is not None:
            h["Authorization"] = "Bearer " + token
        if raw_auth is not None:
            h["Authorization"] = raw_auth
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        c = self.conn()
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, r, data

    def json(self, method, path, body=None, token=None, **kw):
        status, r, data = self.call(method, path, body, token, **kw)
        if r.getheader("Content-Encoding") == "gzip":
            data = gzip.decompress(data)
        return status, json.loads(data)

    def login(self, user="admin", password="adminpw"):
        return self.json("POST", "/api/login", {"username": user, "password": password})


class Stream:
    """An event stream read off a raw socket (each frame arrives as one chunk, so the text of a
    frame is contiguous in the bytes read)."""

    def __init__(self, client, path, token, https=False):
        self.sock = socket.create_connection((client.host, client.port), timeout=10)
        if https:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            self.sock = ctx.wrap_socket(self.sock)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
        self.buf = b""
        self.ended = False
        while b"\r\n\r\n" not in self.buf and not self.ended:
            self._recv(10)
        head = self.buf.split(b"\r\n\r\n")[0].decode()
        self.status = int(head.split(" ")[1])
        self.head = head

    def _recv(self, seconds):
        self.sock.settimeout(seconds)
        try:
            chunk = self.sock.recv(65536)
        except (socket.timeout, TimeoutError):
            return
        except (ConnectionResetError, ssl.SSLError):
            chunk = b""
        if not chunk:
            self.ended = True
        self.buf += chunk

    def read(self, want, seconds):
        """Reads until want(text) holds, the stream ends or time passes."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.ended and not want(self.buf.decode(errors="replace")):
            self._recv(0.3)
        return self.buf.decode(errors="replace"), self.ended

    def close(self):
        self.sock.close()


def test_login_and_gate(node, cl):
    # Five attempts are answered whatever their outcome, the sixth within the second is refused.
    outcomes = [cl.login()[0], cl.login("admin", "wrong")[0], cl.login("member", "memberpw")[0],
                cl.login("ghost", "x")[0], cl.login("gone", "gonepw")[0], cl.login()[0]]
    check(outcomes == [200, 401, 401, 401, 401, 429], f"login outcomes {outcomes}")
    status, body = cl.login()
    check(status == 429 and body == {"error": "too many attempts; slow down"}, f"limiter {status} {body}")
    time.sleep(3.1)
    status, body = cl.login()
    check(status == 200 and len(body["token"]) == 48 and body["username"] == "admin", f"login {body}")
    token = body["token"]

    status, body = cl.json("POST", "/api/query", {"sql": "SHOW USERS"}, raw_auth=token)
    check(status == 200 and "rows" in body, f"bare token {status} {body}")
    status, body = cl.json("POST", "/api/query", {"sql": "SHOW USERS"}, raw_auth="Bearer  " + token)
    check(status == 401 and body == {"error": "invalid or expired token"}, f"two spaces {status} {body}")
    status, r, data = cl.call("OPTIONS", "/api/query")
    check(status == 204 and data == b"", f"OPTIONS {status}")
    status, r, data = cl.call("POST", "/api/query", "{}", headers={"Accept-Encoding": "gzip;q=0"})
    check(status == 401 and r.getheader("Content-Encoding") == "gzip" and r.getheader("Content-Length") is None,
          f"gzip q=0 {status} {r.getheaders()}")
    check("Accept-Encoding" in (r.getheader("Vary") or ""), "Vary")
    check(json.loads(gzip.decompress(data)) == {"error": "invalid or expired token"}, "gzip body")
    status, r, data = cl.call("POST", "/api/query", "{}")
    check(r.getheader("Content-Encoding") is None and "Accept-Encoding" in r.getheader("Vary"), "plain Vary")
    return token


def test_front(cl):
    status, r, data = cl.call("GET", "/api/version")
    check(status == 200 and data == b'{"version":"0.3.18"}\n', f"version {data!r}")
    status, r, data = cl.call("GET", "/api/login")
    check(status == 404 and json.loads(data) == {"error": "not found"}, f"GET login {status} {data!r}")
    status, r, index = cl.call("GET", "/tables/metrics")
    check(status == 200 and r.getheader("Cache-Control") == "no-cache, must-revalidate" and b"<html" in index,
          "client route")
    status, r, data = cl.call("GET", "/missing.js")
    check(status == 404 and r.getheader("Content-Type").startswith("text/plain"), f"missing.js {status}")
    found = re.search(r'<script[^>]* src="/(assets/[^"]+)"', index.decode())
    check(found is not None, f"no script in the index: {index[:200]!r}")
    script = found.group(1)
    status, r, data = cl.call("GET", "/" + script)
    check(status == 200 and r.getheader("Cache-Control") == "public, max-age=31536000, immutable",
          f"asset {script} {r.getheaders()}")
    status, r, data = cl.call("DELETE", "/api/setup/status")
    check(status == 410 and data == b'{"error":"setup is complete; the installer is disabled"}', "setup gone")


def test_queries(node, cl, token):
    def q(sql, db="metrics"):
        status, body = cl.json("POST", "/api/query", {"sql": sql, "database": db}, token)
        check(status == 200, f"{sql}: {status} {body}")
        return body

    check(q("CREATE DATABASE metrics", "")["tag"] == "CREATE DATABASE", "create db")
    q("CREATE TABLE m (temp DOUBLE, n BIGINT, air_temp DOUBLE, b BYTEA)")
    q("INSERT INTO m (entity, ts, temp, n) VALUES ('a', 1000, 1.5, 9007199254740993)")
    body = q("SELECT entity, ts, temp, n FROM m")
    check(body["cols"] == ["entity", "ts", "temp", "n"] and body["types"] == ["string", "int64", "float64", "int64"],
          f"select cols {body}")
    check(body["rows"] == [["a", 1000, 1.5, "9007199254740993"]] and body["tag"] == "SELECT 1", f"rows {body}")
    body = q("LISTEN v_data")
    check(body.get("error", "").startswith("sql: LISTEN needs a pg-wire connection"), f"listen {body}")
    body = q("SELECT * FROM m; SELECT * FROM m")
    check("error" in body, f"two statements {body}")
    check("rows" in q("SELECT * FROM m;"), "trailing semicolon")
    body = q("SELECT * FROM m", "")
    check("not bound to a database" in body.get("error", ""), f"unbound {body}")
    status, body = cl.json("POST", "/api/query", '{"sql": "' + "x" * 1048600 + '"}', token)
    check(status == 400 and body == {"error": "bad request"}, f"big body {status}")
    body = q("CREATE ROWS TABLE people (name TEXT)")
    check("error" not in body, f"rows table {body}")
    body = q("INSERT INTO people (name) VALUES ('ann'), ('bob')")
    check(body["cols"] == ["vid"] and body["types"] == ["string"] and len(body["rows"]) == 2
          and body["tag"] == "INSERT 0 2", f"rows insert {body}")
    status, body = cl.json("POST", "/api/table/stats", {"database": "metrics", "table": "people"}, token)
    check(status == 200 and body["kind"] == "rows" and body["rowsApprox"] >= 0, f"rows stats {body}")
    status, body = cl.json("POST", "/api/query", {"sql": "SELECT 1", "database": "nope"}, token)
    check(status == 400 and "error" in body, f"missing database {status} {body}")


def test_stream(node, cl, token):
    st = Stream(cl, "/api/stream?channels=v_logs,%20v_data.metrics", token)
    check(st.status == 200 and "Content-Type: text/event-stream" in st.head, f"stream {st.head}")
    time.sleep(0.2)
    node.psql("INSERT INTO m (entity, ts, temp) VALUES ('b', 2000, 2.5)", "metrics")
    mark = '\\"table\\":\\"m\\"'
    text, ended = st.read(lambda t: mark in t and ": ping\n\n" in t, 10)
    check("event: v_data.metrics\ndata: " in text and ": ping\n\n" in text, f"frames {text!r}")
    events = [json.loads(f.split("\n\n")[0]) for f in text.split("event: v_data.metrics\ndata: ")[1:]]
    check(all(list(ev.keys()) == ["channel", "payload", "seq"] and isinstance(ev["payload"], str) for ev in events),
          f"frames {events}")
    check(any(json.loads(ev["payload"])["table"] == "m" for ev in events), f"payloads {events}")
    st.close()

    for bad, want in [("u.metrics.alerts", "channel not available on this stream: u.metrics.alerts"),
                      ("v_logs,", "channel not available on this stream: "),
                      (",".join(["v_logs"] * 129), "too many channels")]:
        status, body = cl.json("GET", "/api/stream?channels=" + bad, None, token)
        check(status == 400 and body == {"error": want}, f"channels {bad[:30]}: {status} {body}")

    # A logout ends an open stream at its next heartbeat.
    time.sleep(3.1)  # the limiter's bucket for another attempt
    status, body = cl.login()
    other = body["token"]
    st = Stream(cl, "/api/stream", other)
    status, body = cl.json("POST", "/api/logout", None, other)
    check(status == 200 and body == {"ok": True}, f"logout {body}")
    text, ended = st.read(lambda t: False, 5)
    check(ended, "stream outlived its logout")
    status, body = cl.json("POST", "/api/logout", None, other)
    check(status == 401, "second logout")
    st.close()


def test_disable_ends_stream(node, cl):
    time.sleep(3.1)  # the limiter's bucket for another attempt
    status, body = cl.login("ops", "opspw")
    check(status == 200, f"ops login {body}")
    tok = body["token"]
    st = Stream(cl, "/api/stream", tok)
    check(st.status == 200, "ops stream")
    node.psql("ALTER USER ops DISABLE")
    text, ended = st.read(lambda t: False, 5)
    check(ended, "stream outlived ALTER USER ... DISABLE")
    status, body = cl.json("POST", "/api/query", {"sql": "SHOW USERS"}, tok)
    check(status == 401, f"disabled token {status} {body}")
    st.close()


def test_tables(cl, token):
    status, body = cl.json("POST", "/api/table/columns", {"database": "metrics", "table": "m", "q": "TEMP"}, token)
    check(status == 200 and body["total"] == 4 and [c["name"] for c in body["cols"]] == ["temp", "air_temp"]
          and body["next"] is None, f"columns {body}")
    status, body = cl.json("POST", "/api/table/columns", {"database": "metrics", "table": "m", "limit": 1}, token)
    check(body["cols"][0]["name"] == "temp" and body["next"] == body["cols"][0]["id"], f"columns page {body}")
    status, body = cl.json("POST", "/api/table/columns", {"database": "metrics", "table": "metrics"}, token)
    check(status == 400 and body == {"error": 'no table "metrics"'}, f"columns missing {body}")
    status, body = cl.json("POST", "/api/table/stats", {"database": "metrics", "table": "metrics"}, token)
    check(status == 400 and body == {"error": "no table metrics"}, f"stats missing {body}")
    status, body = cl.json("POST", "/api/table/stats", {"database": "metrics", "table": "m"}, token)
    # Its rows (a@1000 with two values, b@2000) count whether or not they are folded yet.
    check(status == 200 and body["kind"] == "ts" and body["rowsApprox"] == 2 and body["samples"] == 3
          and body["entities"] == 2 and body["minTs"] == 1000 and body["maxTs"] == 2000, f"stats {body}")
    status, body = cl.json("POST", "/api/table/stats", {"table": "m"}, token)
    check(status == 400 and body == {"error": "database is required"}, f"stats no db {body}")
    st = Stream(cl, "/api/table/stats/stream?database=metrics&table=m", token)
    text, ended = st.read(lambda t: t.count("data: ") >= 2, 6)
    frames = [json.loads(f.split("\n\n")[0]) for f in text.split("data: ")[1:]]
    check(len(frames) >= 2 and all(f["kind"] == "ts" for f in frames), f"stats frames {text!r}")
    st.close()


def test_windows(cl, token):
    def q(sql):
        status, body = cl.json("POST", "/api/query", {"sql": sql, "database": "metrics"}, token)
        check(status == 200 and "error" not in body, f"{sql[:40]}: {body}")

    def win(**req):
        req.setdefault("database", "metrics")
        return cl.json("POST", "/api/table/window", req, token, headers={"Accept-Encoding": "gzip"})

    q("CREATE TABLE w (x DOUBLE, n BIGINT)")
    for e in ["a", "b", "c"]:
        q("INSERT INTO w (entity, ts, x) VALUES " + ",".join(f"('{e}', {i}, {i / 2})" for i in range(1, 401)))
    status, p1 = win(table="w", limit=1000)
    check(status == 200 and p1["kind"] == "ts" and p1["rows"] == 1000 and p1["colTotal"] == 2, f"page 1 {status}")
    check([c["id"] for c in p1["cols"]][:2] == [-1, -2] and len(p1["data"]) == 4, f"cols {p1['cols']}")
    check(p1["data"][0][-1] == "c" and p1["data"][1][-1] == 200 and all(len(d) == 1000 for d in p1["data"]),
          "page 1 ends inside the third entity, column-major")
    status, p2 = win(table="w", limit=1000, cursor=p1["cursor"])
    check(p2["rows"] == 200 and "cursor" not in p2 and "colTotal" not in p2 and p2["data"][1][0] == 201, "page 2")
    status, f = win(table="w", filters=[{"col": p1["cols"][2]["id"], "op": "<=", "value": "1"}])
    check(f["rows"] == 6 and set(f["data"][0]) == {"a", "b", "c"}, f"filtered {f['rows']}")
    status, srt = win(table="w", limit=3, sort=[{"col": -2, "desc": True}])
    check(srt["data"][1] == [400, 400, 400] and "cursor" not in srt, f"sorted {srt['data']}")
    status, e = win(table="w", entity="")
    check(status == 200 and e["rows"] == 0, "empty entity filters")
    for bad, want in [({"cursor": p1["cursor"] + "="}, 400), ({"cols": [-1]}, 400), ({"cols": [1.5]}, 400),
                      ({"table": "nope"}, 400), ({"database": ""}, 400)]:
        req = dict(table="w")
        req.update(bad)
        status, body = win(**req)
        check(status == want and "error" in body, f"bad window {bad}: {status} {body}")
    status, body = win(table="w", cursor="eyJtIjoicm93cyJ9")
    check(body == {"error": "sql: the window cursor does not continue this browse — restart from the first page"},
          f"rows cursor {body}")

    # Filter values as they come off the wire: each refusal is a 400 with its text.
    x = p1["cols"][2]["id"]
    for value, op, want in [
            ("1", "<=", 6), (1, "<=", 6), ("0.5", "=", 3), (True, "=", 3), ("1e0", "<=", 6),
            (None, "<=", "sql: a filter value must be a string, number or boolean"),
            ({"v": 1}, "<=", "sql: a filter value must be a string, number or boolean"),
            ([1], "<=", "sql: a filter value must be a string, number or boolean"),
            ("1", "~", 'sql: filter operator "~" is not one of = != > >= < <= isnull notnull'),
            (None, "isnull", None)]:
        status, body = win(table="w", filters=[{"col": x, "op": op, "value": value}])
        if isinstance(want, int):
            check(status == 200 and body["rows"] == want, f"filter {op} {value!r}: {status} {body.get('rows')}")
        elif want is None:
            check(status == 200 and body["rows"] == 0, f"filter {op}: {status} {body}")
        else:
            check(status == 400 and body == {"error": want}, f"filter {op} {value!r}: {status} {body}")
    status, body = win(table="w", filters=[{"col": 999, "op": "=", "value": 1}])
    check(status == 400 and body == {"error": 'sql: no filter column 999 in "w"'}, f"filter column {body}")
    # A body past the 1 MiB cap is cut there, so it is not JSON any more: nothing runs.
    status, body = cl.json("POST", "/api/table/window",
                           '{"database": "metrics", "table": "w", "pad": "' + "x" * 1048600 + '"}', token)
    check(status == 400 and body == {"error": "bad request"}, f"window body over the cap {status} {body}")


def admin_node(binary, tmp, name, nodes, **env):
    """A node of its own with the administrator admin, started with env added."""
    ntmp = os.path.join(tmp, name)
    os.mkdir(ntmp)
    node = Node(binary, ntmp, f"127.0.0.1:{free_port()}")
    nodes.append(node)
    rs = subprocess.run([binary, "-config", node.conf, "-reset-admin", "admin"], input=b"adminpw\n",
                        capture_output=True, check=False)
    check(rs.returncode == 0, f"{name} reset-admin: {rs.stderr!r}")
    node.extra_env = dict(env)
    return node


def test_killed_client_cancels(binary, tmp, nodes):
    """Every entity of a row sweep waits 500 ms on purpose (a test-only setting), so a SELECT
    over 200 entities would run for several seconds: curl is killed once its request is sent,
    and the node cancels the statement (its log says so only for a statement that ended
    cancelled while its client was gone) and goes on serving."""
    node = admin_node(binary, tmp, "kill", nodes, VORN_TEST_SWEEP_PAUSE_MS="500")
    node.start()
    node.psql("CREATE DATABASE k")
    node.psql("CREATE TABLE m (x DOUBLE)", "k")
    node.psql("INSERT INTO m (entity, ts, x) VALUES " + ",".join(f"('e{i:03d}', {i}, 1)" for i in range(200)), "k")
    cl = Client(node.http_addr)
    status, body = cl.login()
    check(status == 200, f"login {body}")
    token = body["token"]
    trace = os.path.join(node.tmp, "curl.trace")
    with open(trace, "wb") as err:
        curl = subprocess.Popen(["curl", "-sS", "-v", "-o", "/dev/null", "-H", "Authorization: Bearer " + token,
                                 "-H", "Content-Type: application/json", "--data",
                                 json.dumps({"sql": "SELECT entity, x FROM m WHERE x > 0", "database": "k"}),
                                 f"http://{node.http_addr}/api/query"], stdout=subprocess.DEVNULL, stderr=err)
    check(wait_for(trace, "> POST /api/query", curl, 30), "curl sent nothing")
    time.sleep(0.5)  # the body follows the request line; the statement itself runs for seconds
    check(curl.poll() is None, "the long SELECT ended before its client was killed")
    curl.kill()
    curl.wait()
    log = os.path.join(node.root, "node.log")
    check(wait_for(log, "console: admin's query was canceled — the client went away", None, 60),
          "the statement of a killed client was not cancelled")
    status, body = cl.json("POST", "/api/query", {"sql": "SHOW TABLES", "database": "k"}, token)
    check(status == 200 and "rows" in body, f"a query after the cancel: {status} {body}")
    rc, _ = node.stop()
    check(rc == 0, f"stop after the cancel: {rc}")


def test_lines_beside_stream(binary, tmp, nodes):
    """Four line-protocol writers send 20,000 rows while an event stream follows the database's
    data channel: data events for the table arrive, and every row is stored."""
    node = admin_node(binary, tmp, "ilp", nodes)
    node.start()
    node.psql("CREATE DATABASE lines")
    node.stop()
    node.ilp = (free_port(), "lines")
    node.write_conf()
    node.start()
    cl = Client(node.http_addr)
    status, body = cl.login()
    check(status == 200, f"login {body}")
    st = Stream(cl, "/api/stream?channels=v_data.lines", body["token"])
    check(st.status == 200, f"stream {st.head}")
    writers, per, batch = 4, 5000, 500
    failures = []

    def write(w):
        try:
            with socket.create_connection(("127.0.0.1", node.ilp[0]), timeout=30) as s:
                for lo in range(0, per, batch):
                    lines = "".join(f"cpu,entity=w{w}e{i % 50} x={i}.5,n={i}i {(1700000000000 + i) * 1000000}\n"
                                    for i in range(lo, lo + batch))
                    s.sendall(lines.encode())
        except OSError as e:
            failures.append(f"writer {w}: {e}")

    threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    for t in threads:
        t.start()
    text, ended = st.read(lambda t: '\\"table\\":\\"cpu\\"' in t, 30)
    for t in threads:
        t.join()
    check(not failures, f"writers: {failures}")
    check("event: v_data.lines\ndata: " in text and '\\"table\\":\\"cpu\\"' in text and not ended,
          f"no data event for the written table: {text[-500:]!r}")
    st.close()
    want = writers * per
    end, got = time.monotonic() + 60, ""
    while time.monotonic() < end:
        got = node.psql("SELECT count(*) FROM cpu", "lines").strip()
        if got == str(want):
            break
        time.sleep(0.2)
    check(got == str(want), f"rows stored: {got} of {want}")
    ents = node.psql("SELECT DISTINCT entity FROM cpu", "lines").split()
    check(len(ents) == writers * 50, f"entities: {len(ents)}")
    rc, _ = node.stop()
    check(rc == 0, f"stop after the writers: {rc}")


def main(binary):
    signal.alarm(BOUND_SECONDS)
    tmp = tempfile.mkdtemp(prefix="vorn_console_")
    nodes = []
    try:
        port = free_port()
        node = Node(binary, tmp, f"127.0.0.1:{port}")
        nodes.append(node)
        for user, pw in [("admin", "adminpw"), ("ops", "opspw"), ("gone", "gonepw")]:
            rs = subprocess.run([binary, "-config", node.conf, "-reset-admin", user], input=pw.encode() + b"\n",
                                capture_output=True, check=False)
            check(rs.returncode == 0, f"reset-admin {user}: {rs.stderr!r}")
        node.start()
        node.psql("CREATE DATABASE d1")
        node.psql("CREATE USER member WITH PASSWORD 'memberpw' DATABASE d1")
        node.psql("ALTER USER gone DISABLE")
        cl = Client(node.http_addr)
        token = test_login_and_gate(node, cl)
        test_front(cl)
        test_queries(node, cl, token)
        test_stream(node, cl, token)
        test_disable_ends_stream(node, cl)
        test_tables(cl, token)
        test_windows(cl, token)

        mode = stat.S_IMODE(os.stat(os.path.join(node.root, "console-sessions.json")).st_mode)
        with open(os.path.join(node.root, "console-sessions.json"), encoding="utf-8") as f:
            saved = f.read()
        check(mode == 0o600 and token not in saved and token not in open(os.path.join(node.root, "node.log")).read(),
              "token file holds digests only, mode 0600")

        # SIGTERM with a stream open: the node ends in time with status 0.
        st = Stream(cl, "/api/stream", token)
        rc, took = node.stop()
        check(rc == 0 and took < 10, f"shut-down with a stream open: {rc} after {took:.1f}s")
        st.close()

        # Restart on every address: the token still works, and plaintext off loopback warns.
        node.listen_on("0.0.0.0")
        node.start()
        cl = Client(node.http_addr)
        status, body = cl.json("POST", "/api/query", {"sql": "SHOW USERS"}, token)
        check(status == 200 and "rows" in body, f"token after restart {status} {body}")
        check(wait_for(os.path.join(node.root, "node.log"), "is plaintext HTTP and not loopback-only", None, 5),
              "plaintext warning")
        rc, _ = node.stop()
        check(rc == 0, f"second stop {rc}")

        # HTTPS with the node's TLS configuration.
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-keyout", key, "-out", cert], capture_output=True, check=True)
        tls_tmp = os.path.join(tmp, "tls")
        os.mkdir(tls_tmp)
        tnode = Node(binary, tls_tmp, f"127.0.0.1:{free_port()}", (cert, key))
        nodes.append(tnode)
        rs = subprocess.run([binary, "-config", tnode.conf, "-reset-admin", "admin"], input=b"adminpw\n",
                            capture_output=True, check=False)
        check(rs.returncode == 0, "tls reset-admin")
        tnode.start()
        check("admin console listening: https://" in tnode.stderr(), "https note")
        tc = Client(tnode.http_addr, https=True)
        status, r, data = tc.call("GET", "/api/version")
        check(status == 200 and data == b'{"version":"0.3.18"}\n', "https version")
        status, body = tc.login()
        check(status == 200, f"https login {body}")
        status, body = tc.json("POST", "/api/query", {"sql": "SHOW USERS"}, body["token"])
        check(status == 200, "https query")

        # Tokens that expire: an open stream ends at the first heartbeat after the expiry, and
        # the token is refused from then on.
        tnode.stop()
        tnode.extra_env = {"VORN_CONSOLE_TOKEN_TTL_MS": str(TOKEN_TTL_MS)}
        tnode.start()
        time.sleep(3.1)  # the limiter's bucket for another attempt
        status, body = tc.login()
        check(status == 200, f"https login before expiry {body}")
        short = body["token"]
        st = Stream(tc, "/api/stream", short, https=True)
        check(st.status == 200, "stream with a short-lived token")
        text, ended = st.read(lambda t: False, TOKEN_TTL_MS / 1000 + 15)
        check(ended, "stream outlived its token's expiry by 15 s")
        st.close()
        status, body = tc.json("POST", "/api/query", {"sql": "SHOW USERS"}, short)
        check(status == 401, f"expired token {status} {body}")
        rc, _ = tnode.stop()
        check(rc == 0, "tls stop")

        test_killed_client_cancels(binary, tmp, nodes)
        test_lines_beside_stream(binary, tmp, nodes)
        print("console end-to-end: ok")
        return 0
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        for n in nodes:
            if n.proc is not None:
                print(n.stderr(), file=sys.stderr)
        return 1
    finally:
        for n in nodes:
            if n.proc is not None and n.proc.poll() is None:
                n.proc.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
