// The placeholder web application the node serves at "/" until the console's own
// application ships: the index page, its icons, and one script and one style sheet under
// assets/ whose names carry the first 8 hex digits of the SHA-256 of their content.
#include "server/console.h"

namespace vorn::server {

namespace {

// The page names the style sheet and the script by their hashes. After a change to either, its new
// name has to go both here and into the tree at the end. The page itself has a fixed name, so it
// is served to be revalidated each time.
constexpr std::string_view kIndex = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>vorn-db console</title>
<link rel="icon" href="/icon.svg" type="image/svg+xml">
<link rel="alternate icon" href="/icon.png" type="image/png">
<link rel="stylesheet" href="/assets/app-3ae989bb.css">
</head>
<body>
<h1>vorn-db console</h1>
<p id="status">connecting…</p>
<form id="login">
<input name="username" placeholder="user" autocomplete="username">
<input name="password" type="password" placeholder="password" autocomplete="current-password">
<button>Sign in</button>
</form>
<script src="/assets/app-6669b6e9.js"></script>
</body>
</html>
)html";

constexpr std::string_view kIconSVG = R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" rx="3" fill="#1d2733"/><path d="M4 4l4 8 4-8" stroke="#fff" stroke-width="2" fill="none"/></svg>
)svg";

constexpr char kIconPNGBytes[] = "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63\xf8\x0f\x04\x00\x09\xfb\x03\xfd\xfb\x5e\x6b\x2b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
// The image contains zero bytes, so a view made from the pointer alone would stop at the first
// one. The size comes from the array instead, less the terminating zero.
constexpr std::string_view kIconPNG(kIconPNGBytes, sizeof kIconPNGBytes - 1);

// Each byte counts toward the hash in the file's name, the script's own comments included. Answers
// are shown through textContent, so text from the server is never read as markup. The token goes
// into sessionStorage, which the browser keeps per tab.
constexpr std::string_view kScript = R"js(// Placeholder console client: shows the node's version and a login form.
(function () {
  "use strict";
  var out = document.getElementById("status");
  fetch("/api/version").then(function (r) { return r.json(); }).then(function (v) {
    out.textContent = "vorn-db " + v.version;
  });
  document.getElementById("login").addEventListener("submit", function (ev) {
    ev.preventDefault();
    var body = JSON.stringify({ username: ev.target.username.value, password: ev.target.password.value });
    fetch("/api/login", { method: "POST", headers: { "Content-Type": "application/json" }, body: body })
      .then(function (r) { return r.json(); })
      .then(function (a) {
        if (a.error) { out.textContent = a.error; return; }
        sessionStorage.setItem("vorn-token", a.token);
        out.textContent = "signed in as " + a.username;
      });
  });
})();
)js";

// Covered by its hash in the same way, down to the final newline.
constexpr std::string_view kStyle = R"css(body { font-family: system-ui, sans-serif; margin: 3rem auto; max-width: 28rem; color: #1d2733; }
form { display: grid; gap: 0.5rem; }
#status { color: #51606f; }
)css";

}  // namespace

// Built on the first call, which the language makes thread-safe for a local static, and never
// freed. The returned reference and the views in it therefore stay valid until the process ends,
// so a server can keep a pointer to the tree. Keys are paths without the leading slash.
const uiTree& EmbeddedUI() {
  static const uiTree* tree = new uiTree{
      {"index.html", {kIndex, "text/html; charset=utf-8"}},
      {"icon.svg", {kIconSVG, "image/svg+xml"}},
      {"icon.png", {kIconPNG, "image/png"}},
      {"assets/app-6669b6e9.js", {kScript, "text/javascript; charset=utf-8"}},
      {"assets/app-3ae989bb.css", {kStyle, "text/css; charset=utf-8"}},
  };
  return *tree;
}

}  // namespace vorn::server
