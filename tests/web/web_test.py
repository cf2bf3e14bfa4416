#!/usr/bin/python3
"""Both web applications in Debian's chromium (headless, a fresh profile, no background
networking) against the real vorn-db-server on free loopback ports: the wizard's steps make a
node; then the console logs in, runs queries, pages through a table, shows a live event from a
psql INSERT, moves its own listener with the page following, and logs out.

Run by ctest as: /usr/bin/python3 web_test.py <path of vorn-db-server>
Exit status 0 on success, 1 on a failure, 77 when chromium is not installed. Set
VORN_SCREENSHOTS to a folder for a screenshot of each screen.
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.dirname(here)]
import cdp  # noqa: E402
from e2e_node import check, free_port  # noqa: E402

ATTEMPTS = 3
PASSWORD = "web-pw-1"


class PortTaken(Exception):
    """A port picked free was taken by someone else before the node bound it."""


class Wizard:
    """The executable without a configuration: it serves the first-run wizard on setup_port."""

    def __init__(self, binary, tmp, setup_port):
        self.tmp = tmp
        self.err_path = os.path.join(tmp, "stderr")
        self.conf = os.path.join(tmp, "etc", "vorn-db.toml")
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([binary, "-config", self.conf, "-setup-listen", f"127.0.0.1:{setup_port}"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for(self, text, seconds=30):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if text in self.stderr():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        if "address already in use" in self.stderr().lower():
            raise PortTaken(self.stderr())
        raise AssertionError(f"the node never printed {text!r}:\n{self.stderr()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def api_post(port, token, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", path, json.dumps(body),
                     {"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


def api_query(port, token, sql, database=""):
    res = api_post(port, token, "/api/query", {"sql": sql, "database": database})
    check("error" not in res, f"{sql}: {res.get('error')}")
    return res


class Shots:
    def __init__(self, page):
        self.page, self.dir = page, os.environ.get("VORN_SCREENSHOTS", "")

    def __call__(self, name):
        if self.dir:
            os.makedirs(self.dir, exist_ok=True)
            self.page.screenshot(os.path.join(self.dir, f"{name}.png"))


def wizard_steps(page, shot, node, setup_port, root, pg_port, http_port):
    node.wait_for("(from loopback the key is not required")
    key = re.search(r"\?key=([0-9A-Z-]{12})", node.stderr()).group(1)
    # Through a proxy the node wants its key: the page asks for it and tells a wrong one apart.
    page.set_headers({"X-Forwarded-For": "203.0.113.7"})
    page.navigate(f"http://127.0.0.1:{setup_port}/")
    page.wait_text("#screen p", "This node asks for its setup key.")
    page.fill("#key", "AAA-BBB-CCCC")
    page.click("button.primary")
    page.wait_text("#screen p", "That key is not the node's setup key.")
    shot("wizard-0-key")
    # The key comes in the address and leaves it; every later call carries it.
    page.navigate(f"http://127.0.0.1:{setup_port}/?key={key}")
    page.wait_selector("#root")
    check("key=" not in page.url(), f"the key stays in the address: {page.url()}")
    version = page.wait("document.getElementById('version').textContent", "the version")
    check(re.fullmatch(r"\d+\.\d+\.\d+", version), f"version {version!r}")
    shot("wizard-1-data-directory")
    page.fill("#root", root)
    page.click("button.primary")
    page.wait_selector("#pg")
    check(page.value("#http") == f"127.0.0.1:{setup_port}", f"console address {page.value('#http')!r}")
    page.fill("#pg", f"127.0.0.1:{pg_port}")
    page.fill("#http", f"127.0.0.1:{http_port}")
    shot("wizard-2-listeners")
    page.click("button.primary")
    page.wait_selector("#password2")
    page.fill("#user", "boss")
    page.fill("#password", PASSWORD)
    page.fill("#password2", "web-pw-2")
    page.click("button.primary")
    page.wait_text("#error", "the two passwords differ")
    check(page.text("#error") == "the two passwords differ", page.text("#error"))
    page.fill("#password2", PASSWORD)
    shot("wizard-3-administrator")
    page.click("button.primary")
    page.wait_text("h2", "Finish")
    shot("wizard-4-finish")
    page.click("button.primary")
    # The page follows the node to its console.
    try:
        page.wait_url(f"http://127.0.0.1:{http_port}/", timeout=60)
    except AssertionError:
        if "address already in use" in node.stderr().lower():
            raise PortTaken(node.stderr())
        raise
    node.wait_for("admin console listening")
    page.set_headers({})


def login(page, shot):
    page.wait_selector("#login")
    shot("console-1-login")
    page.fill("#username", "boss")
    page.fill("#password", "wrong")
    page.click("#login button")
    page.wait_text("#login-error", "invalid credentials")
    page.fill("#password", PASSWORD)
    page.click("#login button")
    page.wait_selector("#sql")
    check(page.text("#who") == "boss", f"user shown: {page.text('#who')!r}")
    return page.evaluate("localStorage.getItem('vorn-console-token')")


def fill_tables(http_port, token):
    odd = "'odd'"
    api_query(http_port, token, "CREATE DATABASE web")
    api_query(http_port, token, "CREATE TABLE m (v float64, note text)", "web")
    values = ", ".join(f"('e{i % 5}', {1000 + i}, {i}, {odd if i % 2 else 'NULL'})" for i in range(250))
    api_query(http_port, token, f"INSERT INTO m (entity, ts, v, note) VALUES {values}", "web")
    api_query(http_port, token, "CREATE ROWS TABLE u (email text, UNIQUE (email))", "web")
    api_query(http_port, token, "INSERT INTO u (email) VALUES ('a@x')", "web")


def run_sql(page, sql, ctrl_enter=False):
    page.fill("#sql", sql)
    if ctrl_enter:
        page.key("Enter", modifiers=2, windows_code=13)
    else:
        page.click("#run")


def queries(page, shot):
    # A query with its grid, tag and time; NULL apart from text; an error with its code.
    page.reload()
    page.wait_selector("#database option[value=web]")
    page.select("#database", value="web")
    run_sql(page, "SELECT * FROM m WHERE entity = 'e1'", ctrl_enter=True)
    page.wait_selector("#tag")
    check(page.text("#tag") == "SELECT 50", f"tag {page.text('#tag')!r}")
    check(re.search(r"ms$", page.text("#elapsed")), f"time {page.text('#elapsed')!r}")
    check(page.count("#result tbody tr") == 50, f"{page.count('#result tbody tr')} rows shown")
    check(page.count("#result td.null") > 0, "no NULL cell told apart")
    check(page.text("#result thead th:nth-child(3) .type") == "float64", "type of the third column")
    shot("console-2-query")
    run_sql(page, "SELECT FROM nowhere")
    page.wait_selector("#query-error")
    page.wait_text("#query-error", "nowhere")
    check(page.text("#query-error") == 'sql: expected FROM, got "nowhere"', page.text("#query-error"))
    run_sql(page, "INSERT INTO u (email) VALUES ('a@x')")
    page.wait_selector("#query-error .code")
    check(page.text("#query-error").endswith("SQLSTATE 23505"), page.text("#query-error"))
    shot("console-3-query-error")


RENDER_1000 = """(async () => {
  const { showQuery } = await import(document.querySelector("script[type=module]").src);
  const rows = Array.from({ length: 1000 }, (_, i) => [`e${i}`, i, i * 1.5, i % 3 ? "x" : null]);
  const original = window.fetch;
  window.fetch = async () => new Response(JSON.stringify({ cols: ["entity", "ts", "v", "note"],
    types: ["string", "int64", "float64", "string"], rows, tag: "SELECT 1000" }));
  try {
    showQuery();
    const t0 = performance.now();
    document.getElementById("run").click();
    while (document.querySelectorAll("#result tbody tr").length < 1000) await new Promise((r) => setTimeout(r, 0));
    return performance.now() - t0;
  } finally {
    window.fetch = original;
  }
})()"""


V_CELLS = """(() => {
  const i = [...document.querySelectorAll("#rows thead th")].findIndex((t) => t.querySelector(".name").textContent === "v");
  return [...document.querySelectorAll("#rows tbody tr")].map((r) => r.children[i].textContent);
})()"""


def table_browser(page, shot, http_port):
    page.navigate(f"http://127.0.0.1:{http_port}/#tables")
    page.wait_selector("#tables-db option[value=web]")
    page.select("#tables-db", value="web")
    page.wait_text("#table-list button", "browse")
    page.click_text("#table-list button", "browse")
    page.wait_selector("#rows tbody tr")
    check(page.count("#rows tbody tr") == 100, f"first page has {page.count('#rows tbody tr')} rows")
    first = page.text("#rows tbody tr:first-child")
    page.click("#next")
    page.wait_text("#page", "page 2")
    check(page.text("#rows tbody tr:first-child") != first, "page 2 starts as page 1 does")
    page.click("#prev")
    page.wait_text("#page", "page 1")
    check(page.text("#rows tbody tr:first-child") == first, "page 1 again starts elsewhere")
    page.select("#filter-form select[name=col]", label="v")
    page.select("#filter-form select[name=op]", value=">=")
    page.fill("#filter-form input[name=value]", "240")
    page.click("#filter-form button")
    page.wait("document.querySelectorAll('#rows tbody tr').length === 10", "the ten rows with v >= 240")
    # A click on v's header sorts up, a second one down: the ten rows come 249 first.
    page.click_text("#rows thead th .name", "v")
    page.wait_text("#rows thead th .sort", "▲")
    page.click_text("#rows thead th .name", "v")
    page.wait_text("#rows thead th .sort", "▼")
    page.wait(f"{V_CELLS}[0] === '249'", "the rows sorted by v downwards")
    check(page.evaluate(V_CELLS) == [str(v) for v in range(249, 239, -1)], f"sorted: {page.evaluate(V_CELLS)}")
    shot("console-4-table")


def live_event(page, shot, http_port, pg_port):
    page.navigate(f"http://127.0.0.1:{http_port}/#events")
    page.wait_selector("#channels")
    page.fill("#channels", "v_data.web")
    page.click("#channels ~ button")
    page.wait_text("#stream-state", "connected")
    # The stream is subscribed once the node has answered; INSERT until the event shows, so a
    # first INSERT that races the subscription does not fail the test.
    deadline = time.monotonic() + 30
    env = dict(os.environ, PGPASSWORD=PASSWORD)
    while True:
        out = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                              f"host=127.0.0.1 port={pg_port} user=boss dbname=web sslmode=disable",
                              "-c", "INSERT INTO m (entity, ts, v) VALUES ('from-psql', 5, 1)"],
                             capture_output=True, env=env, timeout=30, check=False)
        check(out.returncode == 0, f"psql INSERT: {out.stderr!r}")
        try:
            page.wait_text("#events li .channel", "v_data.web", timeout=2)
            break
        except AssertionError:
            if time.monotonic() > deadline:
                raise
    shot("console-5-events")


def token_revoked(page, http_port, token):
    # The token ends elsewhere (a logout from another client): the page's next call gets 401,
    # forgets the token and asks to log in again.
    check(api_post(http_port, token, "/api/logout", {}) == {"ok": True}, "logout over the API")
    page.navigate(f"http://127.0.0.1:{http_port}/#query")
    page.wait_selector("#login")
    check(page.evaluate("localStorage.getItem('vorn-console-token')") is None, "the token outlives its 401")
    page.fill("#username", "boss")
    page.fill("#password", PASSWORD)
    page.click("#login button")
    page.wait_selector("#sql")


def move_listener(page, shot, node, http_port, moved_port):
    page.navigate(f"http://127.0.0.1:{http_port}/#settings")
    page.wait_selector("#l-http")
    shot("console-6-settings")
    page.fill("#l-http", f"127.0.0.1:{moved_port}")
    page.click("#listen-form button.primary")
    check(any("restart" in d for d in page.dialogs), f"no confirmation asked: {page.dialogs}")
    try:
        page.wait_url(f"http://127.0.0.1:{moved_port}/", timeout=60)
    except AssertionError:
        flash = page.evaluate("document.body.innerText")
        if "address already in use" in (flash or "").lower():
            raise PortTaken(flash)
        raise
    # The old address is closed once the node answers on the new one.
    with socket.socket() as s:
        s.settimeout(5)
        check(s.connect_ex(("127.0.0.1", http_port)) != 0, "the console still answers on its old port")


def logout(page):
    # The token was kept by the old origin's storage: the new origin asks to log in again.
    page.wait("document.querySelector('#login') || document.querySelector('#nav:not([hidden])')",
              "the login form or the console")
    if page.count("#login"):
        page.fill("#username", "boss")
        page.fill("#password", PASSWORD)
        page.click("#login button")
    page.wait_selector("#logout:not([hidden])")
    # Signed in once the form has gone: a "#login" seen after the logout is then the new one.
    page.wait("!document.querySelector('#login')", "the sign-in form to go")
    page.click("#logout")
    page.wait_selector("#login")
    check(page.evaluate("localStorage.getItem('vorn-console-token')") is None, "the token outlives the logout")


def scenario(binary, tmp):
    setup_port, pg_port, http_port, moved_port = free_port(), free_port(), free_port(), free_port()
    node = Wizard(binary, tmp, setup_port)
    try:
        with cdp.Browser(os.path.join(tmp, "profile")) as browser:
            page = browser.new_page()
            shot = Shots(page)
            wizard_steps(page, shot, node, setup_port, os.path.join(tmp, "data"), pg_port, http_port)
            token = login(page, shot)
            fill_tables(http_port, token)
            queries(page, shot)
            print(f"render of 1000 rows: {page.evaluate(RENDER_1000):.1f} ms")
            table_browser(page, shot, http_port)
            live_event(page, shot, http_port, pg_port)
            token_revoked(page, http_port, token)
            move_listener(page, shot, node, http_port, moved_port)
            logout(page)
    except AssertionError:
        print("node's standard error:\n" + node.stderr()[-4000:], file=sys.stderr)
        raise
    finally:
        node.stop()
    check(node.proc.returncode == 0, f"node exit status {node.proc.returncode}:\n{node.stderr()}")


def main():
    binary = sys.argv[1]
    if not cdp.find_chromium():
        print("web_test: chromium is not installed (scripts/install-deps installs it)")
        return 77
    for attempt in range(ATTEMPTS):
        tmp = tempfile.mkdtemp(prefix="vorn-web-")
        try:
            scenario(binary, tmp)
            return 0
        except PortTaken as e:
            if attempt + 1 == ATTEMPTS:
                raise
            print(f"a picked port was taken, again with fresh ports: {str(e)[-200:]}")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
