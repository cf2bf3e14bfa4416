// The admin console in the browser: login, the query editor with its results grid and
// history, databases, users and sessions, the table browser, the node's live events and the
// settings of listeners and error reporting. Everything goes through the node's JSON API.

const view = document.getElementById("view");
const flash = document.getElementById("flash");
const nav = document.getElementById("nav");
const who = document.getElementById("who");
const logoutButton = document.getElementById("logout");
const TOKEN_KEY = "vorn-console-token";
const USER_KEY = "vorn-console-user";
const HISTORY_KEY = "vorn-console-history";

// Work of the view on screen (timers, streams) is stopped when another view is shown.
let cleanups = [];
function onLeave(fn) {
  cleanups.push(fn);
}
function leaveView() {
  for (const fn of cleanups) fn();
  cleanups = [];
}

class APIError extends Error {
  constructor(status, message, code) {
    super(message);
    this.status = status;
    this.code = code || "";
  }
}

function token() {
  return localStorage.getItem(TOKEN_KEY) || "";
}

function signedOut(message) {
  localStorage.removeItem(TOKEN_KEY);
  showLogin(message);
}

// One call of the API; a 401 forgets the token and returns to the login screen.
async function api(method, path, body, { signal } = {}) {
  const headers = {};
  if (token()) headers.Authorization = "Bearer " + token();
  if (body !== undefined) headers["Content-Type"] = "application/json";
  let resp;
  try {
    resp = await fetch(path, { method, headers, signal, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch (e) {
    if (e.name === "AbortError") throw e;
    throw new APIError(0, "the node cannot be reached");
  }
  let data = null;
  try {
    data = await resp.json();
  } catch (e) {
    data = null;
  }
  if (resp.status === 401 && path !== "/api/login") {
    signedOut((data && data.error) || "please log in again");
    throw new APIError(401, (data && data.error) || "unauthorized");
  }
  if (!resp.ok) throw new APIError(resp.status, (data && data.error) || `HTTP ${resp.status}`);
  return data;
}

// A statement through /api/query; a failing statement throws with its SQLSTATE.
async function sql(text, database = "") {
  const res = await api("POST", "/api/query", { sql: text, database });
  if (res.error !== undefined) throw new APIError(200, res.error, res.code);
  return res;
}

// Rows of a result as objects keyed by column name.
function records(res) {
  return (res.rows || []).map((r) => Object.fromEntries(res.cols.map((c, i) => [c, r[i]])));
}

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") node.className = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (v === true) node.setAttribute(k, "");
    else if (v !== false && v !== undefined && v !== null) node.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined) node.append(c);
  return node;
}

function showFlash(text) {
  flash.textContent = text || "";
  flash.hidden = !text;
}

function errorText(e) {
  return e.code ? `${e.message} (SQLSTATE ${e.code})` : e.message;
}

// Runs an action, showing its failure.
async function attempt(fn) {
  showFlash("");
  try {
    return await fn();
  } catch (e) {
    if (e.status !== 401 && e.name !== "AbortError") showFlash(errorText(e));
    return undefined;
  }
}

function cellNode(v) {
  if (v === null) return el("td", { class: "null" }, "NULL");
  if (v === "") return el("td", { class: "empty" }, "");
  return el("td", {}, typeof v === "object" ? JSON.stringify(v) : String(v));
}

// A results grid: names and types in the head, NULL told apart from empty text.
function grid(cols, types, rows, { onHeader, sortMark } = {}) {
  const head = el("tr");
  cols.forEach((c, i) => {
    const th = el("th", {}, el("span", { class: "name" }, c), types && types[i] ? el("span", { class: "type" }, types[i]) : null);
    if (sortMark && sortMark(i)) th.append(el("span", { class: "sort" }, sortMark(i)));
    if (onHeader) {
      th.classList.add("clickable");
      th.addEventListener("click", () => onHeader(i));
    }
    head.append(th);
  });
  const body = document.createDocumentFragment();
  for (const r of rows) {
    const tr = document.createElement("tr");
    for (const v of r) tr.append(cellNode(v));
    body.append(tr);
  }
  const tbody = el("tbody");
  tbody.append(body);
  return el("div", { class: "grid" }, el("table", {}, el("thead", {}, head), tbody));
}

// ---- login ----

function showLogin(message) {
  leaveView();
  nav.hidden = true;
  who.hidden = true;
  logoutButton.hidden = true;
  const form = el("form", { class: "card narrow", id: "login" },
    el("h1", {}, "Sign in"),
    el("label", { for: "username" }, "User"),
    el("input", { id: "username", name: "username", autocomplete: "username", required: true }),
    el("label", { for: "password" }, "Password"),
    el("input", { id: "password", name: "password", type: "password", autocomplete: "current-password", required: true }),
    el("p", { class: "error", id: "login-error" }, message || ""),
    el("div", { class: "actions" }, el("button", { class: "primary" }, "Sign in")));
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    try {
      const res = await api("POST", "/api/login", { username: form.username.value, password: form.password.value });
      localStorage.setItem(TOKEN_KEY, res.token);
      localStorage.setItem(USER_KEY, res.username);
      route();
    } catch (e) {
      form.querySelector("#login-error").textContent = e.message;
    }
  });
  showFlash("");
  view.replaceChildren(form);
  form.username.focus();
}

logoutButton.addEventListener("click", async () => {
  await attempt(() => api("POST", "/api/logout"));
  signedOut("");
});

// ---- query ----

function history() {
  try {
    return JSON.parse(localStorage.getItem(HISTORY_KEY) || "[]");
  } catch (e) {
    return [];
  }
}

function remember(text, database) {
  const h = history().filter((x) => x.sql !== text || x.database !== database);
  h.unshift({ sql: text, database });
  localStorage.setItem(HISTORY_KEY, JSON.stringify(h.slice(0, 50)));
}

async function databaseNames() {
  const res = await sql("SHOW DATABASES");
  return records(res).map((r) => r.name ?? r[res.cols[0]]);
}

function databasePicker(id, selected) {
  const select = el("select", { id }, el("option", { value: "" }, "(no database)"));
  attempt(async () => {
    for (const name of await databaseNames()) select.append(el("option", { value: name, selected: name === selected }, name));
  });
  return select;
}

export function showQuery() {
  const last = history()[0] || { sql: "SHOW DATABASES", database: "" };
  const editor = el("textarea", { id: "sql", spellcheck: "false", rows: 8 });
  editor.value = last.sql;
  const db = databasePicker("database", last.database);
  const result = el("div", { id: "result" });
  const hist = el("ol", { class: "history" });
  const fillHistory = () => {
    hist.replaceChildren(...history().map((h) => el("li", {}, el("a", { href: "#query", onclick: (ev) => {
      ev.preventDefault();
      editor.value = h.sql;
      db.value = h.database;
    } }, (h.database ? `[${h.database}] ` : "") + h.sql))));
  };
  const run = async () => {
    const text = editor.value.trim();
    if (!text) return;
    remember(text, db.value);
    fillHistory();
    result.replaceChildren(el("p", { class: "muted" }, "running…"));
    const started = performance.now();
    try {
      const res = await api("POST", "/api/query", { sql: text, database: db.value });
      const ms = performance.now() - started;
      if (res.error !== undefined) {
        result.replaceChildren(el("p", { class: "error", id: "query-error" }, res.error,
          res.code ? el("span", { class: "code" }, ` SQLSTATE ${res.code}`) : null));
        return;
      }
      const parts = [el("p", { class: "status" }, el("span", { id: "tag" }, res.tag), el("span", { id: "elapsed", class: "muted" }, ` · ${ms.toFixed(1)} ms`))];
      if (res.cols && res.cols.length) parts.push(grid(res.cols, res.types, res.rows || []));
      result.replaceChildren(...parts);
    } catch (e) {
      if (e.status !== 401) result.replaceChildren(el("p", { class: "error", id: "query-error" }, errorText(e)));
    }
  };
  editor.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      run();
    }
  });
  fillHistory();
  view.replaceChildren(el("section", { class: "card" },
    el("div", { class: "toolbar" }, el("label", { for: "database" }, "Database"), db,
      el("button", { class: "primary", id: "run", onclick: run }, "Run"), el("span", { class: "muted" }, "Ctrl+Enter runs")),
    editor, result),
  el("section", { class: "card" }, el("h2", {}, "History"), hist));
  editor.focus();
}

// ---- databases, users and sessions ----

function confirmed(question) {
  return window.confirm(question);
}

function listCard(title, res, actions) {
  const rows = res.rows || [];
  const table = grid([...res.cols, ...(actions ? [""] : [])], [...res.types, ...(actions ? [""] : [])], rows);
  if (actions) {
    table.querySelectorAll("tbody tr").forEach((tr, i) => {
      const td = el("td", { class: "actions" });
      for (const a of actions(records(res)[i])) td.append(a);
      tr.append(td);
    });
  }
  return el("section", { class: "card" }, el("h2", {}, title), table);
}

async function showAdmin() {
  const refresh = () => showAdmin();
  const [dbs, users, sessions] = await Promise.all([sql("SHOW DATABASES"), sql("SHOW USERS"), sql("SHOW SESSIONS")]);
  const create = el("form", { class: "inline" }, el("input", { name: "name", placeholder: "new database", required: true }),
    el("button", {}, "Create database"));
  create.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const name = create.name.value.trim();
    if (name && confirmed(`Create database ${name}?`)) attempt(async () => {
      await sql(`CREATE DATABASE ${name}`);
      refresh();
    });
  });
  const dbCard = listCard("Databases", dbs, (r) => {
    const name = r.name ?? Object.values(r)[0];
    return ["relaxed", "strict"].map((mode) => el("button", { type: "button", onclick: () => {
      if (confirmed(`Set the durability of ${name} to ${mode}?`)) attempt(async () => {
        await sql(`ALTER DATABASE SET DURABILITY ${mode.toUpperCase()}`, name);
        refresh();
      });
    } }, mode));
  });
  dbCard.append(create);
  const userCard = listCard("Users", users, (r) => {
    const name = r.user ?? Object.values(r)[0];
    return [el("button", { type: "button", class: "danger", onclick: () => {
      if (confirmed(`Drop user ${name}?`)) attempt(async () => {
        await sql(`DROP USER ${name}`);
        refresh();
      });
    } }, "drop")];
  });
  view.replaceChildren(dbCard, userCard, listCard("Sessions", sessions));
}

// ---- tables ----

async function showTables() {
  const db = databasePicker("tables-db", sessionStorage.getItem("vorn-db") || "");
  const list = el("div", { id: "table-list" });
  const load = () => attempt(async () => {
    sessionStorage.setItem("vorn-db", db.value);
    if (!db.value) {
      list.replaceChildren(el("p", { class: "muted" }, "Pick a database."));
      return;
    }
    const res = await sql("SHOW TABLES", db.value);
    list.replaceChildren(listCard(`Tables of ${db.value}`, res, (r) => {
      const name = r.name ?? r.table ?? Object.values(r)[0];
      return [
        el("button", { type: "button", onclick: () => browseTable(db.value, name) }, "browse"),
        el("button", { type: "button", onclick: () => showRevisions(db.value, name) }, "revisions"),
        el("button", { type: "button", class: "danger", onclick: () => {
          if (confirmed(`Empty table ${name} of ${db.value}? Its rows are gone for good.`)) attempt(async () => {
            await sql(`TRUNCATE ${name}`, db.value);
            load();
          });
        } }, "truncate"),
      ];
    }));
  });
  db.addEventListener("change", load);
  view.replaceChildren(el("section", { class: "card" }, el("div", { class: "toolbar" }, el("label", { for: "tables-db" }, "Database"), db)), list);
  setTimeout(load, 0);
}

async function showRevisions(database, table) {
  await attempt(async () => {
    const res = await sql(`SHOW REVISIONS FROM ${table}`, database);
    view.replaceChildren(el("p", {}, el("a", { href: "#tables", onclick: (ev) => { ev.preventDefault(); showTables(); } }, "← tables")),
      listCard(`Schema revisions of ${table}`, res));
  });
}

// Reads a stream of server-sent frames with fetch (so the Authorization header goes with
// it), calling onFrame with each frame's event name and joined data lines.
async function readFrames(path, onFrame, signal) {
  const resp = await fetch(path, { headers: { Authorization: "Bearer " + token() }, signal });
  if (!resp.ok) {
    let message = `HTTP ${resp.status}`;
    try {
      message = (await resp.json()).error || message;
    } catch (e) {}
    throw new APIError(resp.status, message);
  }
  const reader = resp.body.getReader();
  const decoder = new TextDecoder();
  let buf = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buf += decoder.decode(value, { stream: true });
    let end;
    while ((end = buf.indexOf("\n\n")) >= 0) {
      const frame = buf.slice(0, end);
      buf = buf.slice(end + 2);
      let event = "", data = [];
      for (const line of frame.split("\n")) {
        if (line.startsWith("event: ")) event = line.slice(7);
        else if (line.startsWith("data: ")) data.push(line.slice(6));
      }
      if (data.length) onFrame(event, data.join("\n"));
    }
  }
}

const OPS = ["=", "!=", ">", ">=", "<", "<=", "isnull", "notnull"];

async function browseTable(database, table) {
  leaveView();
  const state = { cursors: [""], page: 0, sort: [], filters: [], q: "" };
  const stats = el("dl", { class: "stats", id: "stats" });
  const colsBox = el("div", { id: "columns" });
  const rowsBox = el("div", { id: "rows" });
  const filterBox = el("div", { class: "filters" });
  const pager = el("div", { class: "toolbar" });
  let pageCols = [];

  const showStats = (s) => {
    const items = [["kind", s.kind], ["rows ≈", s.rowsApprox], ["samples", s.samples], ["entities", s.entities],
      ["parts", s.partitions], ["disk bytes", s.diskBytes], ["from", s.minTs], ["to", s.maxTs]];
    stats.replaceChildren(...items.filter(([, v]) => v !== undefined).flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v))]));
    if (s.approx) stats.append(el("dt", {}, "approximate"), el("dd", {}, "yes"));
  };
  const columns = async (afterId = 0) => {
    const res = await api("POST", "/api/table/columns", { database, table, q: state.q, afterId, limit: 100 });
    colsBox.replaceChildren(el("p", { class: "muted" }, `${res.total} columns`),
      grid(["id", "name", "type"], null, (res.cols || []).map((c) => [c.id, c.name, c.type + (c.calculated ? " (calculated)" : "")])),
      res.next !== null ? el("button", { type: "button", onclick: () => attempt(() => columns(res.next)) }, "more columns") : "");
  };
  const rows = async () => {
    const body = { database, table, limit: 100, cursor: state.cursors[state.page], sort: state.sort,
      filters: state.filters.map((f) => ({ col: f.col, op: f.op, value: f.value })) };
    const res = await api("POST", "/api/table/window", body);
    pageCols = res.cols;
    const data = res.data || [];
    const asRows = Array.from({ length: res.rows }, (_, r) => pageCols.map((_, c) => data[c][r]));
    const mark = (i) => {
      const s = state.sort.find((x) => x.col === pageCols[i].id);
      return s ? (s.desc ? " ▼" : " ▲") : "";
    };
    const toggle = (i) => {
      const id = pageCols[i].id;
      const s = state.sort.find((x) => x.col === id);
      state.sort = !s ? [{ col: id, desc: false }] : s.desc ? [] : [{ col: id, desc: true }];
      state.cursors = [""];
      state.page = 0;
      attempt(rows);
    };
    rowsBox.replaceChildren(grid(pageCols.map((c) => c.name), pageCols.map((c) => c.type), asRows, { onHeader: toggle, sortMark: mark }));
    if (res.cursor) state.cursors[state.page + 1] = res.cursor;
    else state.cursors.length = state.page + 1;
    pager.replaceChildren(
      el("button", { type: "button", id: "prev", disabled: state.page === 0, onclick: () => { state.page--; attempt(rows); } }, "← previous"),
      el("span", { class: "muted", id: "page" }, `page ${state.page + 1} · ${res.rows} rows` + (res.rowsApprox !== undefined ? ` of ≈${res.rowsApprox}` : "")),
      el("button", { type: "button", id: "next", disabled: !res.cursor, onclick: () => { state.page++; attempt(rows); } }, "next →"));
    drawFilters();
  };
  const drawFilters = () => {
    const col = el("select", { name: "col" }, ...pageCols.map((c) => el("option", { value: c.id }, c.name)));
    const op = el("select", { name: "op" }, ...OPS.map((o) => el("option", { value: o }, o)));
    const value = el("input", { name: "value", placeholder: "value" });
    const add = el("form", { class: "inline", id: "filter-form" }, col, op, value, el("button", {}, "Add filter"));
    add.addEventListener("submit", (ev) => {
      ev.preventDefault();
      const c = pageCols.find((x) => String(x.id) === col.value);
      const numeric = c && (c.type === "int64" || c.type === "float64") && value.value.trim() !== "" && !isNaN(Number(value.value));
      const v = c && c.type === "bool" ? value.value === "true" : numeric ? Number(value.value) : value.value;
      state.filters.push({ col: Number(col.value), name: c ? c.name : col.value, op: op.value, value: v });
      state.cursors = [""];
      state.page = 0;
      attempt(rows);
    });
    filterBox.replaceChildren(...state.filters.map((f, i) => el("span", { class: "chip" }, `${f.name} ${f.op} ${f.op.endsWith("null") ? "" : f.value}`,
      el("button", { type: "button", title: "remove", onclick: () => { state.filters.splice(i, 1); state.cursors = [""]; state.page = 0; attempt(rows); } }, "×"))), add);
  };
  const q = el("input", { placeholder: "filter columns", id: "colq" });
  q.addEventListener("input", () => {
    state.q = q.value;
    attempt(() => columns());
  });
  view.replaceChildren(
    el("p", {}, el("a", { href: "#tables", onclick: (ev) => { ev.preventDefault(); route(); } }, "← tables")),
    el("section", { class: "card" }, el("h2", {}, `${database}.${table}`), stats),
    el("section", { class: "card" }, el("h2", {}, "Columns"), q, colsBox),
    el("section", { class: "card" }, el("h2", {}, "Rows"), filterBox, rowsBox, pager));
  await attempt(async () => showStats(await api("POST", "/api/table/stats", { database, table })));
  await attempt(columns);
  await attempt(rows);
  // Live statistics while the table is open.
  const ctl = new AbortController();
  onLeave(() => ctl.abort());
  const qs = new URLSearchParams({ database, table });
  readFrames(`/api/table/stats/stream?${qs}`, (_, data) => {
    try {
      showStats(JSON.parse(data));
    } catch (e) {}
  }, ctl.signal).catch((e) => {
    if (e.status === 401 || e.status === 403) signedOut(e.message);
  });
}

// ---- events ----

function showEvents() {
  const channels = el("input", { id: "channels", value: sessionStorage.getItem("vorn-channels") || "v_logs,v_sessions" });
  const filter = el("input", { id: "event-filter", placeholder: "filter" });
  const pause = el("button", { type: "button", id: "pause" }, "Pause");
  const state = el("span", { class: "muted", id: "stream-state" }, "");
  const list = el("ol", { class: "events", id: "events" });
  let paused = false;
  let ctl = null;
  let retry = null;
  const shown = (li) => !filter.value || li.textContent.toLowerCase().includes(filter.value.toLowerCase());
  const add = (event, data) => {
    if (paused) return;
    let payload = data;
    try {
      const d = JSON.parse(data);
      payload = `#${d.seq} ${d.payload}`;
    } catch (e) {}
    const li = el("li", {}, el("span", { class: "channel" }, event), " ", el("span", { class: "payload" }, payload));
    li.hidden = !shown(li);
    list.prepend(li);
    while (list.children.length > 500) list.lastChild.remove();
  };
  const connect = () => {
    if (ctl) ctl.abort();
    ctl = new AbortController();
    sessionStorage.setItem("vorn-channels", channels.value);
    state.textContent = "connected";
    const qs = new URLSearchParams({ channels: channels.value });
    readFrames(`/api/stream?${qs}`, add, ctl.signal).then(() => {
      state.textContent = "ended; reconnecting…";
      retry = setTimeout(connect, 2000);
    }).catch((e) => {
      if (e.name === "AbortError") return;
      if (e.status === 401 || e.status === 403) return signedOut(e.message);
      if (e.status === 400) {
        state.textContent = e.message;
        return;
      }
      state.textContent = "disconnected; reconnecting…";
      retry = setTimeout(connect, 2000);
    });
  };
  onLeave(() => {
    clearTimeout(retry);
    if (ctl) ctl.abort();
  });
  pause.addEventListener("click", () => {
    paused = !paused;
    pause.textContent = paused ? "Resume" : "Pause";
  });
  filter.addEventListener("input", () => list.querySelectorAll("li").forEach((li) => (li.hidden = !shown(li))));
  const form = el("form", { class: "toolbar" }, el("label", { for: "channels" }, "Channels"), channels, el("button", {}, "Connect"), pause, filter, state);
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    connect();
  });
  view.replaceChildren(el("section", { class: "card" }, form, el("p", { class: "muted" },
    "v_logs, v_sessions, v_ddl.<db>, v_data.<db>, v_jobs.<db>"), list));
  connect();
}

// ---- settings ----

// Where a console address answers from this page: its host (this page's for an empty or
// wildcard host), its port, this page's scheme.
export function addressURL(addr, page) {
  let host = addr, port = "";
  const m = /^\[([^\]]*)\]:(\d*)$/.exec(addr);
  if (m) {
    host = m[1];
    port = m[2];
  } else if (addr.lastIndexOf(":") >= 0) {
    host = addr.slice(0, addr.lastIndexOf(":"));
    port = addr.slice(addr.lastIndexOf(":") + 1);
  }
  if (host === "" || host === "0.0.0.0" || host === "::") host = page.hostname.replace(/^\[|\]$/g, "");
  if (host.includes(":")) host = `[${host}]`;
  return `${page.protocol}//${host}${port ? ":" + port : ""}/`;
}

// After a listener change: asks the console's new address for its version once a second, up
// to 40 times, and moves there once it answers.
async function followNode(httpAddr, status) {
  if (!httpAddr) {
    status.textContent = "The console is switched off; the node restarts without it.";
    return;
  }
  const base = addressURL(httpAddr, location);
  const sameOrigin = new URL(base).origin === location.origin;
  // Give the old image its 400 ms to go away before looking.
  await new Promise((r) => setTimeout(r, 1000));
  for (let i = 1; i <= 40; i++) {
    status.textContent = `waiting for the node at ${base} (${i}/40)…`;
    try {
      const resp = await fetch(base + "api/version", sameOrigin ? { cache: "no-store" } : { mode: "no-cors", cache: "no-store" });
      if (!sameOrigin || resp.ok) {
        status.textContent = `the node answers at ${base}`;
        if (sameOrigin) route();
        else location.assign(base + "#settings");
        return;
      }
    } catch (e) {}
    await new Promise((r) => setTimeout(r, 1000));
  }
  status.textContent = `the node did not answer at ${base}; check its log`;
}

async function showSettings() {
  const conns = el("div", { id: "connections" });
  const listenForm = el("form", { id: "listen-form" });
  const brumeForm = el("form", { id: "brume-form" });
  const listenStatus = el("p", { class: "muted", id: "listen-status" });
  const brumeStatus = el("p", { class: "muted", id: "brume-status" });
  const drawConns = async () => {
    const ls = await api("GET", "/api/listeners");
    conns.replaceChildren(grid(["listener", "address", "state", "note"], null, ls.map((l) => [l.name, l.addr || "—",
      l.active ? (l.tls ? "on (TLS)" : "on") : "off", l.db ? `into ${l.db}` : l.fixed || ""])));
    return ls;
  };
  const timer = setInterval(() => attempt(drawConns), 4000);
  onLeave(() => clearInterval(timer));
  const ls = await drawConns();
  const byName = Object.fromEntries(ls.map((l) => [l.name, l]));
  const input = (name, value, label) => [el("label", { for: `l-${name}` }, label), el("input", { id: `l-${name}`, name, value: value || "" })];
  listenForm.append(...input("pg", byName.pg.addr, "PostgreSQL (always on)"),
    ...input("ilp", byName.ilp.active ? byName.ilp.addr : "", "Line protocol (empty: off)"),
    ...input("ilp_db", byName.ilp.db, "Line-protocol database"),
    ...input("http", byName.http.active ? byName.http.addr : "", "Console (empty: off)"),
    el("div", { class: "actions" }, el("button", { class: "primary" }, "Save and restart")), listenStatus);
  listenForm.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const body = { pg: listenForm.pg.value.trim(), ilp: listenForm.ilp.value.trim(), ilp_db: listenForm.ilp_db.value.trim(), http: listenForm.http.value.trim() };
    if (!confirmed("Write these listeners and restart the node?")) return;
    attempt(async () => {
      await api("PUT", "/api/listeners", body);
      leaveView();
      await followNode(body.http, listenStatus);
    });
  });
  const b = await api("GET", "/api/brume");
  brumeForm.append(el("p", {}, b.dsn ? `connected to ${b.dsn}` : "not connected"),
    el("label", { for: "b-dsn" }, "DSN (empty: off)"), el("input", { id: "b-dsn", name: "dsn", placeholder: "https://<key>@host:port/<project>" }),
    el("label", { for: "b-level" }, "Level"),
    el("select", { id: "b-level", name: "level" }, el("option", { value: "warn", selected: b.level !== "all" }, "warnings and errors"),
      el("option", { value: "all", selected: b.level === "all" }, "every log line")),
    el("label", { class: "check" }, el("input", { type: "checkbox", name: "metrics", checked: b.metrics }), " send node metrics"),
    el("div", { class: "actions" },
      el("button", { type: "button", id: "b-test", onclick: () => attempt(async () => {
        brumeStatus.textContent = "sending a test event…";
        try {
          await api("POST", "/api/brume/test", { dsn: brumeForm.dsn.value });
          brumeStatus.textContent = "the test event was delivered";
        } catch (e) {
          brumeStatus.textContent = e.message;
        }
      }) }, "Send test event"),
      el("button", { class: "primary" }, "Save and restart")), brumeStatus);
  brumeForm.addEventListener("submit", (ev) => {
    ev.preventDefault();
    if (!confirmed("Write the error-reporting settings and restart the node?")) return;
    attempt(async () => {
      await api("PUT", "/api/brume", { dsn: brumeForm.dsn.value.trim(), level: brumeForm.level.value, metrics: brumeForm.metrics.checked });
      brumeStatus.textContent = "saved; the node restarts…";
      setTimeout(() => location.reload(), 3000);
    });
  });
  view.replaceChildren(el("section", { class: "card" }, el("h2", {}, "Connections"), conns),
    el("section", { class: "card" }, el("h2", {}, "Listeners"), listenForm),
    el("section", { class: "card" }, el("h2", {}, "Error reporting"), brumeForm));
}

// ---- routing ----

const VIEWS = { query: showQuery, tables: showTables, admin: showAdmin, events: showEvents, settings: showSettings };

function route() {
  leaveView();
  showFlash("");
  if (!token()) return showLogin("");
  // The view below fills in once its first requests answer; the sign-in form must not stay
  // on screen meanwhile, or a second sign-in could follow a sign-out.
  if (document.getElementById("login")) view.replaceChildren();
  nav.hidden = false;
  who.hidden = false;
  logoutButton.hidden = false;
  who.textContent = localStorage.getItem(USER_KEY) || "";
  const name = (location.hash || "#query").slice(1);
  const show = VIEWS[name] || showQuery;
  nav.querySelectorAll("a").forEach((a) => a.classList.toggle("active", a.dataset.view === (VIEWS[name] ? name : "query")));
  attempt(show);
}

window.addEventListener("hashchange", route);
fetch("/api/version").then((r) => r.json()).then((v) => {
  document.getElementById("version").textContent = v.version;
}).catch(() => {});
route();
