// The web applications in a browser: Debian's chromium, headless with a fresh profile and no
// background networking, driven by playwright-core against the built executable on free
// loopback ports. The wizard's steps make a node; then the console logs in, runs queries,
// pages through a table, shows a live event, moves its own listener and logs out.
// Run: VORN_DB_SERVER=<executable> npm test (screenshots go to $VORN_SCREENSHOTS, if set).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const binary = process.env.VORN_DB_SERVER || path.resolve(import.meta.dirname, "../../build/release/src/cmd/vorn-db-server/vorn-db-server");
const shots = process.env.VORN_SCREENSHOTS || "";

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

// The executable with its standard error collected; waitFor resolves once it holds text.
function startNode(args) {
  const child = spawn(binary, args, { stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  const waiters = [];
  child.stderr.on("data", (d) => {
    stderr += d;
    for (const w of waiters) if (stderr.includes(w.text)) w.resolve();
  });
  return {
    child,
    stderr: () => stderr,
    waitFor: (text) => new Promise((resolve) => {
      if (stderr.includes(text)) resolve();
      else waiters.push({ text, resolve });
    }),
  };
}

async function shot(page, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

async function console_(port, token, sql, database = "") {
  const r = await fetch(`http://127.0.0.1:${port}/api/query`, {
    method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ sql, database }),
  });
  const res = await r.json();
  assert.equal(res.error, undefined, `${sql}: ${res.error}`);
  return res;
}

test("the wizard makes a node and the console drives it", async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "vorn-web-"));
  const [setupPort, pgPort, httpPort, movedPort] = await Promise.all([freePort(), freePort(), freePort(), freePort()]);
  const node = startNode(["-config", path.join(dir, "etc/vorn-db.toml"), "-setup-listen", `127.0.0.1:${setupPort}`]);
  const browser = await chromium.launch({
    executablePath: execFileSync("sh", ["-c", "command -v chromium"]).toString().trim(),
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
  t.after(async () => {
    await browser.close();
    node.child.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  });
  await node.waitFor("(from loopback the key is not required");
  const key = /\?key=([0-9A-Z-]{12})/.exec(node.stderr())[1];

  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.on("dialog", (d) => d.accept());

  // The wizard: the key comes from the address and leaves it.
  await page.goto(`http://127.0.0.1:${setupPort}/?key=${key}`);
  await page.waitForSelector("#root");
  assert.ok(!page.url().includes("key="));
  assert.match(await page.textContent("#version"), /^\d+\.\d+\.\d+$/);
  await shot(page, "wizard-1-data-directory");
  await page.fill("#root", path.join(dir, "data"));
  await page.click("button.primary");
  await page.waitForSelector("#pg");
  assert.equal(await page.inputValue("#http"), `127.0.0.1:${setupPort}`);
  await page.fill("#pg", `127.0.0.1:${pgPort}`);
  await page.fill("#http", `127.0.0.1:${httpPort}`);
  await shot(page, "wizard-2-listeners");
  await page.click("button.primary");
  await page.waitForSelector("#password2");
  await page.fill("#user", "boss");
  await page.fill("#password", "web-pw-1");
  await page.fill("#password2", "web-pw-2");
  await page.click("button.primary");
  assert.equal(await page.textContent("#error"), "the two passwords differ");
  await page.fill("#password2", "web-pw-1");
  await shot(page, "wizard-3-administrator");
  await page.click("button.primary");
  await shot(page, "wizard-4-finish");
  await page.click("button.primary");
  // The page follows the node to its console.
  await page.waitForURL(`http://127.0.0.1:${httpPort}/**`, { timeout: 60000 });
  await node.waitFor("admin console listening");

  // Login: a wrong password shows the answer's error.
  await page.waitForSelector("#login");
  await shot(page, "console-1-login");
  await page.fill("#username", "boss");
  await page.fill("#password", "wrong");
  await page.click("#login button");
  await page.waitForSelector("#login-error:has-text('invalid credentials')");
  await page.fill("#password", "web-pw-1");
  await page.click("#login button");
  await page.waitForSelector("#sql");
  assert.equal(await page.textContent("#who"), "boss");
  const token = await page.evaluate(() => localStorage.getItem("vorn-console-token"));

  // A database and a table of 250 rows to browse.
  await console_(httpPort, token, "CREATE DATABASE web");
  await console_(httpPort, token, "CREATE TABLE m (v float64, note text)", "web");
  const values = [];
  for (let i = 0; i < 250; i++) values.push(`('e${i % 5}', ${1000 + i}, ${i}, ${i % 2 ? "'odd'" : "NULL"})`);
  await console_(httpPort, token, `INSERT INTO m (entity, ts, v, note) VALUES ${values.join(", ")}`, "web");
  await console_(httpPort, token, "CREATE ROWS TABLE u (email text, UNIQUE (email))", "web");
  await console_(httpPort, token, "INSERT INTO u (email) VALUES ('a@x')", "web");

  // A query with its grid, tag and time; NULL apart from text; an error with its code.
  await page.reload();
  await page.waitForSelector("#database option[value=web]", { state: "attached" });
  await page.selectOption("#database", "web");
  await page.fill("#sql", "SELECT * FROM m WHERE entity = 'e1'");
  await page.press("#sql", "Control+Enter");
  await page.waitForSelector("#tag");
  assert.equal(await page.textContent("#tag"), "SELECT 50");
  assert.match(await page.textContent("#elapsed"), /ms$/);
  assert.equal(await page.locator("#result tbody tr").count(), 50);
  assert.ok(await page.locator("#result td.null").count() > 0);
  assert.equal(await page.textContent("#result thead th:nth-child(3) .type"), "float64");
  await shot(page, "console-2-query");
  await page.fill("#sql", "SELECT FROM nowhere");
  await page.click("#run");
  await page.waitForSelector("#query-error");
  assert.equal(await page.textContent("#query-error"), 'sql: expected FROM, got "nowhere"');
  await page.fill("#sql", "INSERT INTO u (email) VALUES ('a@x')");
  await page.click("#run");
  await page.waitForSelector("#query-error .code");
  assert.match(await page.textContent("#query-error"), /SQLSTATE 23505$/);
  await shot(page, "console-3-query-error");

  // Time to render a 1,000-row result in this page, measured in the page.
  const renderMs = await page.evaluate(async (tok) => {
    const { showQuery } = await import(document.querySelector("script[type=module]").src);
    const rows = Array.from({ length: 1000 }, (_, i) => [`e${i}`, i, i * 1.5, i % 3 ? "x" : null]);
    const original = window.fetch;
    window.fetch = async () => new Response(JSON.stringify({ cols: ["entity", "ts", "v", "note"], types: ["string", "int64", "float64", "string"], rows, tag: "SELECT 1000" }));
    showQuery();
    const t0 = performance.now();
    document.getElementById("run").click();
    while (document.querySelectorAll("#result tbody tr").length < 1000) await new Promise((r) => setTimeout(r, 0));
    const ms = performance.now() - t0;
    window.fetch = original;
    return ms;
  }, token);
  console.log(`render of 1000 rows: ${renderMs.toFixed(1)} ms`);

  // The table browser: pages forward and back, a filter, a sort.
  await page.goto(`http://127.0.0.1:${httpPort}/#tables`);
  await page.waitForSelector("#tables-db option[value=web]", { state: "attached" });
  await page.selectOption("#tables-db", "web");
  await page.click("#table-list button:has-text('browse')");
  await page.waitForSelector("#rows tbody tr");
  assert.equal(await page.locator("#rows tbody tr").count(), 100);
  const first = await page.textContent("#rows tbody tr:first-child");
  await page.click("#next");
  await page.waitForSelector("#page:has-text('page 2')");
  assert.notEqual(await page.textContent("#rows tbody tr:first-child"), first);
  await page.click("#prev");
  await page.waitForSelector("#page:has-text('page 1')");
  assert.equal(await page.textContent("#rows tbody tr:first-child"), first);
  await page.selectOption("#filter-form select[name=col]", { label: "v" });
  await page.selectOption("#filter-form select[name=op]", ">=");
  await page.fill("#filter-form input[name=value]", "240");
  await page.click("#filter-form button");
  await page.waitForFunction(() => document.querySelectorAll("#rows tbody tr").length === 10);
  await page.click("#rows thead th:has-text('v')");
  await page.waitForSelector("#rows thead th .sort");
  await shot(page, "console-4-table");

  // A live event from a psql INSERT.
  await page.goto(`http://127.0.0.1:${httpPort}/#events`);
  await page.fill("#channels", "v_data.web");
  await page.click("#channels ~ button");
  await page.waitForSelector("#stream-state:has-text('connected')");
  await new Promise((r) => setTimeout(r, 500));
  execFileSync("psql", ["-X", "-q", `host=127.0.0.1 port=${pgPort} user=boss dbname=web sslmode=disable`, "-c",
    "INSERT INTO m (entity, ts, v) VALUES ('from-psql', 5, 1)"], { env: { ...process.env, PGPASSWORD: "web-pw-1" } });
  await page.waitForSelector("#events li .channel:has-text('v_data.web')", { timeout: 30000 });
  await shot(page, "console-5-events");

  // The listener form moves the console, and the page follows it.
  await page.goto(`http://127.0.0.1:${httpPort}/#settings`);
  await page.waitForSelector("#l-http");
  await shot(page, "console-6-settings");
  await page.fill("#l-http", `127.0.0.1:${movedPort}`);
  await page.click("#listen-form button.primary");
  await page.waitForURL(`http://127.0.0.1:${movedPort}/**`, { timeout: 60000 });

  // The token was kept by the old origin's storage: the new origin asks to log in.
  await page.waitForSelector("#login, #nav:not([hidden])");
  if (await page.locator("#login").count()) {
    await page.fill("#username", "boss");
    await page.fill("#password", "web-pw-1");
    await page.click("#login button");
  }
  await page.waitForSelector("#logout:not([hidden])");
  await page.click("#logout");
  await page.waitForSelector("#login");
  assert.equal(await page.evaluate(() => localStorage.getItem("vorn-console-token")), null);
});
