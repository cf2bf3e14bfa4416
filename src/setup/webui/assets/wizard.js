// The first-run wizard: asks for the setup key when the node wants one, then walks through
// the data directory, the listeners and the administrator, finishes, waits for the node to
// restart and opens its console.

const screen = document.getElementById("screen");
const errorBox = document.getElementById("error");

// The key travels in the page address once (?key=...); it is taken from there and hidden.
const params = new URLSearchParams(location.search);
let setupKey = params.get("key") || "";
if (params.has("key")) {
  params.delete("key");
  const rest = params.toString();
  history.replaceState(null, "", location.pathname + (rest ? "?" + rest : "") + location.hash);
}

const state = { listen: "", root: "", rootNote: "", pg: ":5432", http: "", user: "admin", tlsCert: "", tlsKey: "" };

class APIError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// One call of the wizard's API; status 0 means the node could not be reached.
async function api(method, path, body) {
  const headers = {};
  if (setupKey) headers["X-Setup-Key"] = setupKey;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  let resp;
  try {
    resp = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body), cache: "no-store" });
  } catch (e) {
    throw new APIError(0, "the node cannot be reached");
  }
  let data = null;
  try {
    data = await resp.json();
  } catch (e) {
    data = null;
  }
  if (!resp.ok) throw new APIError(resp.status, (data && data.error) || `HTTP ${resp.status}`);
  return data;
}

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") node.className = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (v === true) node.setAttribute(k, "");
    else if (v !== false && v !== undefined) node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

function showError(text) {
  errorBox.textContent = text || "";
  errorBox.hidden = !text;
}

function field(label, name, value, attrs = {}, hint = "") {
  const input = el("input", { id: name, name, value, ...attrs });
  const parts = [el("label", { for: name }, label), input];
  if (hint) parts.push(el("p", { class: "hint" }, hint));
  return parts;
}

// A screen: title, step line, body, and the buttons; the form's submit runs next.
function render(title, step, body, buttons, next) {
  showError("");
  const form = el("form", { novalidate: true });
  form.append(el("h2", {}, title));
  if (step) form.append(el("p", { class: "step" }, step));
  form.append(...body, el("div", { class: "actions" }, ...buttons));
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const all = form.querySelectorAll("button");
    all.forEach((b) => (b.disabled = true));
    try {
      await next(form);
    } catch (e) {
      showError(e.message);
    } finally {
      all.forEach((b) => (b.disabled = false));
    }
  });
  screen.replaceChildren(form);
  const first = form.querySelector("input");
  if (first) first.focus();
  return form;
}

function back(to) {
  return el("button", { type: "button", onclick: to }, "Back");
}

function keyScreen(reason) {
  render("Setup key", "", [
    el("p", {}, reason),
    ...field("Key", "key", "", { autocomplete: "off", spellcheck: "false", placeholder: "XXX-XXX-XXXX" },
      "10 symbols, printed by the node when it started (also in the file setup-token beside its configuration)."),
  ], [el("button", { class: "primary" }, "Continue")], async (form) => {
    const typed = form.key.value.replace(/[-\s]/g, "");
    if (typed.length !== 10) throw new Error("the key has 10 symbols (hyphens do not count)");
    setupKey = form.key.value.trim();
    await start();
  });
}

function rootScreen() {
  render("Data directory", "Step 1 of 4", [
    ...field("Directory", "root", state.root, { placeholder: "/var/lib/vorn-db", autocomplete: "off" },
      "Databases, the user store and the node's log live here. It is created when missing."),
    ...(state.rootNote ? [el("p", { class: "note" }, state.rootNote)] : []),
  ], [el("button", { class: "primary" }, "Next")], async (form) => {
    state.root = form.root.value.trim();
    const res = await api("POST", "/api/setup/test-root", { root: state.root });
    state.rootNote = res.empty ? "" : "This directory is not empty: an existing node's data will be reused.";
    if (!res.empty && !screen.querySelector(".note")) {
      rootScreen();
      return;
    }
    listenScreen();
  });
}

function listenScreen() {
  render("Listeners", "Step 2 of 4", [
    ...field("PostgreSQL address", "pg", state.pg, { autocomplete: "off" },
      "host:port for psql and every PostgreSQL driver; an empty host listens on every interface."),
    ...field("Console address", "http", state.http, { autocomplete: "off" },
      "The admin console in the browser. Keep it on a loopback address unless TLS is configured."),
    ...field("TLS certificate file (optional)", "tlsCert", state.tlsCert, { autocomplete: "off" }),
    ...field("TLS key file (optional)", "tlsKey", state.tlsKey, { autocomplete: "off" },
      "Name both files, or neither."),
  ], [back(rootScreen), el("button", { class: "primary" }, "Next")], async (form) => {
    state.pg = form.pg.value.trim();
    state.http = form.http.value.trim();
    state.tlsCert = form.tlsCert.value.trim();
    state.tlsKey = form.tlsKey.value.trim();
    if (!state.tlsCert !== !state.tlsKey) throw new Error("name both the certificate and the key, or neither");
    adminScreen();
  });
}

function adminScreen() {
  render("Administrator", "Step 3 of 4", [
    ...field("User name", "user", state.user, { autocomplete: "username" },
      "Lower-case letters, digits and underscores."),
    ...field("Password", "password", "", { type: "password", autocomplete: "new-password" }),
    ...field("Password again", "password2", "", { type: "password", autocomplete: "new-password" }),
  ], [back(listenScreen), el("button", { class: "primary" }, "Next")], async (form) => {
    state.user = form.user.value.trim();
    if (!state.user) throw new Error("a user name is required");
    if (!form.password.value) throw new Error("a password is required");
    if (form.password.value !== form.password2.value) throw new Error("the two passwords differ");
    reviewScreen(form.password.value);
  });
}

function reviewScreen(password) {
  const rows = [["Data directory", state.root], ["PostgreSQL", state.pg || ":5432"],
    ["Console", state.http || state.listen], ["Administrator", state.user]];
  if (state.tlsCert) rows.push(["TLS certificate", state.tlsCert], ["TLS key", state.tlsKey]);
  const list = el("dl");
  for (const [k, v] of rows) list.append(el("dt", {}, k), el("dd", {}, v));
  render("Finish", "Step 4 of 4", [list, el("p", { class: "hint" },
    "The node writes its configuration file, creates the administrator and restarts as the node.")],
  [back(adminScreen), el("button", { class: "primary" }, "Finish")], async () => {
    const body = { root: state.root, pg: state.pg, http: state.http, admin_user: state.user, admin_password: password };
    if (state.tlsCert || state.tlsKey) Object.assign(body, { tls_cert: state.tlsCert, tls_key: state.tlsKey });
    const res = await api("POST", "/api/setup/finish", body);
    await waitForNode(res.console);
  });
}

// Where the console answers: the host of its address (the page's own for an empty or
// wildcard host), its port (8086 when it has none), the page's scheme.
export function consoleURL(addr, page) {
  let host = addr, port = "";
  const m = /^\[([^\]]*)\](?::(\d*))?$/.exec(addr);
  if (m) {
    host = m[1];
    port = m[2] || "";
  } else if (addr.lastIndexOf(":") >= 0) {
    host = addr.slice(0, addr.lastIndexOf(":"));
    port = addr.slice(addr.lastIndexOf(":") + 1);
  }
  if (host === "" || host === "0.0.0.0" || host === "::") host = page.hostname.replace(/^\[|\]$/g, "");
  if (host.includes(":")) host = `[${host}]`;
  return `${page.protocol}//${host}:${port || "8086"}/`;
}

async function waitForNode(consoleAddr) {
  render("Starting the node", "", [el("p", {}, "The configuration is written; the node is restarting…")], [], async () => {});
  for (;;) {
    await new Promise((r) => setTimeout(r, 1000));
    try {
      const s = await api("GET", "/api/setup/status");
      if (s.mode !== "setup") break;
    } catch (e) {
      break;
    }
  }
  const url = consoleURL(consoleAddr, location);
  render("Done", "", [el("p", {}, "The node runs. Its console is at "), el("p", {}, el("a", { href: url }, url))], [], async () => {});
  location.assign(url);
}

async function start() {
  let status;
  try {
    status = await api("GET", "/api/setup/status");
  } catch (e) {
    if (e.status === 410) {
      render("Already set up", "", [el("p", {}, "This node runs from its configuration; the installer is disabled."),
        el("p", {}, el("a", { href: "/" }, "Open the console"))], [], async () => {});
      return;
    }
    if (e.status === 403) return keyScreen(setupKey ? "That key is not the node's setup key." : "This node asks for its setup key.");
    return keyScreen("The node cannot be reached; check that it runs, then enter its setup key to try again.");
  }
  if (status.mode !== "setup") return keyScreen("The node is not waiting for its setup.");
  state.listen = status.listen;
  if (!state.http) state.http = status.listen;
  rootScreen();
}

api("GET", "/api/setup/version").then((v) => {
  document.getElementById("version").textContent = v.version;
}).catch(() => {});
start();
