// The console's front: the route table with its wrappers (cross-origin headers, gzip of the
// large JSON answers, the bearer-token gate with its account re-check), the JSON answer
// forms, the version and setup-gone answers and the web application's files.
#include <arpa/inet.h>

#include <cmath>

#include "base/base64.h"
#include "server/console.h"
#include "server/console_json.h"
#include "server/server.h"

namespace vorn::server {

// The function Handler returns takes every request: it adds the cross-origin headers, answers
// OPTIONS on its own and gives the rest to route. Route answers the public paths first, then looks
// for a table row and passes it to withToken, which turns the bearer token into a user name and
// calls the row's handler with it. A request that matches no row goes to spa when UI is set. The
// answer helpers share one order: headers, then WriteHeader, then the body.
std::string_view presentedToken(const httpRequest& r) {
  constexpr std::string_view kBearer = "Bearer ";
  std::string_view h = r.Header("Authorization");
  if (h.starts_with(kBearer)) h.remove_prefix(kBearer.size());
  return h;
}

// WriteHeader settles the status as 200, so a caller must finish each check that can refuse the
// request before it calls this.
void sseHeaders(httpResponse& w) {
  w.Set("Content-Type", "text/event-stream");
  w.Set("Cache-Control", "no-cache");
  w.Set("Connection", "keep-alive");
  w.WriteHeader(200);
}

void writeJSON(httpResponse& w, int status, const JSONWriter& body) {
  w.Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body.str());
  w.Write("\n");
}

void writeOK(httpResponse& w) {
  JSONWriter j = answerWriter();
  j.BeginObject();
  j.Key("ok");
  j.Bool(true);
  j.EndObject();
  writeJSON(w, 200, j);
}

std::string errObject(std::string_view message) {
  JSONWriter j = answerWriter();
  j.BeginObject();
  j.Key("error");
  j.String(message);
  j.EndObject();
  return j.Take();
}

// Unlike writeErr, this sends the object alone, with no newline after it.
void WriteSetupError(httpResponse& w, int status, std::string_view message) {
  w.Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(errObject(message));
}

void writeErr(httpResponse& w, int status, std::string_view message) {
  w.Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(errObject(message));
  w.Write("\n");
}

void jsonCell(JSONWriter& j, const sql::Cell& c) {
  if (const auto* i = std::get_if<int64_t>(&c)) {
    // A double cannot hold 9007199254740993 (2^53 + 1) and would read it as ...992, so such values
    // go out as text. One integer column can therefore mix numbers and strings.
    if (*i > maxSafeInt || *i < -maxSafeInt) {
      j.String(std::to_string(*i));
    } else {
      j.Int(*i);
    }
  } else if (const auto* f = std::get_if<double>(&c)) {
    // JSON has no form for NaN or infinity. A client cannot tell the null written here from a NULL
    // in the table.
    if (std::isfinite(*f)) {
      j.Double(*f);
    } else {
      j.Null();
    }
  } else if (const auto* b = std::get_if<bool>(&c)) {
    j.Bool(*b);
  } else if (const auto* s = std::get_if<std::string>(&c)) {
    j.String(*s);
  } else if (const auto* by = std::get_if<sql::Bytes>(&c)) {
    j.String(Base64Encode(by->B));
  } else {
    j.Null();
  }
}

// The cut is at the last colon, so "[::1]:80" gives "::1" and "localhost:80" gives "localhost". An
// IPv6 address must come with its brackets and port. Text without a colon comes back whole.
std::string clientHost(std::string_view remote) {
  size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos) return std::string(remote);
  std::string_view host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// True only when the text itself shows a loopback address. Names other than "localhost" are not
// resolved and give false, as does ":80", whose empty host means every interface.
bool LoopbackBind(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address must be bracketed
  }
  if (host.empty()) return false;
  if (host == "localhost") return true;
  // inet_pton reads up to a terminating zero, which a string_view does not promise, hence the
  // copy.
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

httpHandler HTTPServer::Handler() {
  // The callback and the returned function both hold this, so the server must outlive them.
  // Through the callback a lost admin right reaches revokeUser without waiting for that user's
  // next request.
  if (Users) {
    Users->OnAdminAccessLost([this](const std::string& user) { revokeUser(user); });
  }
  return [this](const httpRequest& r, httpResponse& w) {
    // Cross-origin headers for the one development origin, then OPTIONS without routing.
    std::string_view origin = r.Header("Origin");
    if (!origin.empty() && !DevOrigin.empty() && origin == DevOrigin) {
      w.Set("Access-Control-Allow-Origin", origin);
      w.Set("Vary", "Origin");
      w.Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
      w.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    }
    // A browser's preflight carries no Authorization header, so it must be answered ahead of the
    // token gate. The 204 goes out for any path.
    if (r.Method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    route(r, w);
  };
}

void HTTPServer::route(const httpRequest& r, httpResponse& w) {
  // ownCheck: the handler re-checks the account itself and answers its own status when the
  // check fails (the event stream's 403, the settings changes' 403 "admin only").
  struct entry {
    std::string_view method, path;
    bool gzip, ownCheck;
    gated h;
  };
  static const entry kRoutes[] = {
      {"POST", "/api/logout", false, false, &HTTPServer::handleLogout},
      {"POST", "/api/query", true, false, &HTTPServer::handleQuery},
      {"POST", "/api/table/window", true, false, &HTTPServer::handleTableWindow},
      {"POST", "/api/table/columns", true, false, &HTTPServer::handleTableColumns},
      {"POST", "/api/table/stats", true, false, &HTTPServer::handleTableStats},
      {"GET", "/api/table/stats/stream", false, false, &HTTPServer::handleTableStatsStream},
      {"GET", "/api/stream", false, true, &HTTPServer::handleStream},
      {"GET", "/api/listeners", false, false, &HTTPServer::handleListeners},
      {"PUT", "/api/listeners", false, true, &HTTPServer::handleListenersPut},
      {"GET", "/api/brume", false, false, &HTTPServer::handleBrume},
      {"PUT", "/api/brume", false, true, &HTTPServer::handleBrumePut},
      {"POST", "/api/brume/test", false, false, &HTTPServer::handleBrumeTest},
  };
  const std::string& path = r.Path;
  // Version and login are answered ahead of the table and so need no token.
  if (r.Method == "GET" && path == "/api/version") return handleVersion(r, w);
  if (r.Method == "POST" && path == "/api/login") return handleLogin(r, w);
  // The bare path is redirected to the one with a slash, where the next check answers 410 for
  // whatever lies below it.
  if (path == "/api/setup") {
    w.Set("Location", "/api/setup/");
    w.WriteHeader(301);
    return;
  }
  if (path.starts_with("/api/setup/")) return WriteSetupError(w, 410, "setup is complete; the installer is disabled");
  // Requests with the right method for these two paths have already returned, so a match here
  // means the method was wrong.
  bool otherMethod = path == "/api/version" || path == "/api/login";
  for (const entry& e : kRoutes) {
    if (path != e.path) continue;
    // The search goes on because a path can have a row for each method: PUT /api/listeners fails
    // on the GET row first and then finds its own.
    if (r.Method != e.method) {
      otherMethod = true;
      continue;
    }
    if (e.gzip) {
      // Add keeps the "Origin" value that Handler may have put in Vary; Set would replace it.
      w.Add("Vary", "Accept-Encoding");
      if (r.Header("Accept-Encoding").find("gzip") != std::string_view::npos) w.SetGzip();
    }
    return withToken(e.h, e.ownCheck, r, w);
  }
  if (UI != nullptr) return spa(r, w);
  w.WriteHeader(otherMethod ? 405 : 404);
  w.Write(otherMethod ? "405 method not allowed\n" : "404 page not found\n");
}

// Reads the account at each call, so a change counts from the next check on. Without a user store
// nobody is valid.
bool HTTPServer::accountValid(std::string_view user) const {
  if (!Users) return false;
  std::optional<auth::User> u = Users->User(user);
  return u && u->Admin && !u->Disabled;
}

void HTTPServer::withToken(gated h, bool ownCheck, const httpRequest& r, httpResponse& w) {
  std::optional<std::string> user = check(presentedToken(r));
  if (!user) return writeErr(w, 401, "invalid or expired token");
  // Every gated route re-checks the account, here or in its handler.
  if (!ownCheck && !accountValid(*user)) {
    revokeUser(*user);
    return writeErr(w, 401, "account is no longer valid");
  }
  (this->*h)(r, w, *user);
}

void HTTPServer::handleVersion(const httpRequest&, httpResponse& w) {
  JSONWriter j = answerWriter();
  j.BeginObject();
  j.Key("version");
  j.String(Version);
  j.EndObject();
  writeJSON(w, 200, j);
}

void HTTPServer::spa(const httpRequest& r, httpResponse& w) {
  if (r.Path.starts_with("/api/")) return writeErr(w, 404, "not found");
  // The keys of UI have no leading slash: "/assets/a.js" is looked up as "assets/a.js". The guard
  // matters because substr(1) on an empty path would throw.
  std::string_view name = std::string_view(r.Path).substr(r.Path.empty() ? 0 : 1);
  auto it = UI->end();
  if (!name.empty()) {
    it = UI->find(name);
    if (it == UI->end()) {
      // A dot in the last segment marks a file, and a missing file gets a 404. Other unknown
      // paths, such as "/tables/users", fall through to index.html, so that the application can
      // route them itself. Without this a browser would get HTML in place of a missing script.
      std::string_view last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
      if (last.find('.') != std::string_view::npos) {
        w.WriteHeader(404);
        w.Write("404 page not found\n");
        return;
      }
    }
  }
  if (it == UI->end()) {
    name = "index.html";
    it = UI->find(name);
    if (it == UI->end()) {
      w.WriteHeader(404);
      w.Write("404 page not found\n");
      return;
    }
  }
  // The fallback has set name to index.html, so it is revalidated too. Files under assets/ are
  // kept for a year (31536000 seconds) without asking again, so changed content there needs a new
  // file name.
  if (name.ends_with(".html")) {
    w.Set("Cache-Control", "no-cache, must-revalidate");
  } else if (name.starts_with("assets/")) {
    w.Set("Cache-Control", "public, max-age=31536000, immutable");
  }
  w.Set("Content-Type", it->second.Type);
  w.WriteHeader(200);
  w.Write(it->second.Data);
}

}  // namespace vorn::server
