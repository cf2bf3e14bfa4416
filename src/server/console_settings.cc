// The console's settings: the listener addresses ([listen]) and error reporting ([brume])
// shown and changed, a test event to an error-reporting service, and the restart that
// applies a change. A change replaces one section of the configuration file in place of its
// old lines and is checked first against what the restarted node needs.
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <thread>
#include <variant>

#include "brume/brume.h"
#include "config/config.h"
#include "dbm/dbm.h"
#include "fsutil/fsutil.h"
#include "obs/obs.h"
#include "server/accept_loop.h"
#include "server/console.h"
#include "server/console_json.h"
#include "server/console_settings.h"

namespace vorn::server {
namespace {

// A change passes through adminOnly, decodeBody and its own checks, then rewriteSection, which
// builds the new file text under a lock and gives it to atomicWrite. Only after that succeeds is
// the answer sent and startRestart called. The members in memory are not touched, so the showing
// handlers report what the node runs with until the restart has loaded the file.
constexpr std::string_view kNoConfig = "this node runs without a writable config — edit it by hand";
// The file sits in the configuration's own directory, which keeps the rename within one file
// system. The name is fixed, so two writers would overwrite each other's text without rewriteMu.
constexpr std::string_view kTempName = ".listen-rewrite.tmp";
// The time the "restarting" answer has to reach the client before Restart runs.
constexpr auto kRestartDelay = std::chrono::milliseconds(400);
constexpr auto kTestFlush = std::chrono::milliseconds(3000);

// Rewrites of the configuration file share one temporary file: they never overlap.
Mutex rewriteMu;

using bodyField = std::variant<std::string*, bool*>;

// Decodes the object in body into the named fields (exact key, else without regard to case;
// other keys ignored). False for a body over the limit, bad JSON or a value of another type.
bool decodeBody(std::string_view body, std::initializer_list<std::pair<std::string_view, bodyField>> fields) {
  // A body over the limit is refused whole, where handleQuery cuts it.
  if (body.size() > loginBodyLimit) return false;
  nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return false;
  if (doc.is_null()) return true;
  for (const auto& [k, v] : doc.items()) {
    const bodyField* target = nullptr;
    // An exact name ends the search and replaces a match found by ignoring case. Among the latter
    // the first field stays.
    for (const auto& [name, field] : fields) {
      if (k == name) {
        target = &field;
        break;
      }
      if (target == nullptr && EqualFold(k, name)) target = &field;
    }
    // Null counts as a missing key: the caller's variable keeps its starting value.
    if (target == nullptr || v.is_null()) continue;
    if (auto* s = std::get_if<std::string*>(target)) {
      // Fields decoded before the bad one are already set, so a caller must not use them after
      // false.
      if (!v.is_string()) return false;
      **s = v.get<std::string>();
    } else {
      if (!v.is_boolean()) return false;
      *std::get<bool*>(*target) = v.get<bool>();
    }
  }
  return true;
}

void writeRestarting(httpResponse& w) {
  JSONWriter j = answerWriter();
  j.BeginObject();
  j.Key("ok");
  j.Bool(true);
  j.Key("restarting");
  j.Bool(true);
  j.EndObject();
  writeJSON(w, 200, j);
}

// The authority of a URL: what lies between "://" and the next '/', '?' or '#'.
struct urlParts {
  // Views into the text given to splitURL, which must outlive them. The rest keeps its leading
  // '/', '?' or '#', so the parts can be joined again without loss.
  std::string_view scheme, authority, rest;
  bool ok = false;
};

urlParts splitURL(std::string_view url) {
  urlParts p;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return p;
  p.scheme = url.substr(0, sep);
  std::string_view after = url.substr(sep + 3);
  size_t end = after.find_first_of("/?#");
  p.authority = after.substr(0, end);
  p.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  p.ok = true;
  return p;
}

// Looks at the form only and contacts nothing. It wants http or https, something before the '@'
// and a host; port and path are not examined.
bool dsnShaped(std::string_view dsn) {
  urlParts p = splitURL(dsn);
  if (!p.ok || !(EqualFold(p.scheme, "http") || EqualFold(p.scheme, "https"))) return false;
  // The last '@' is the divider, so an earlier one counts as part of the key.
  size_t at = p.authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view hostPort = p.authority.substr(at + 1);
  std::string_view host = hostPort;
  // Within brackets the colons belong to the IPv6 address, so the host ends at ']' and not at a
  // colon.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return !host.empty();
}

}  // namespace

std::string withoutUserInfo(std::string_view dsn) {
  urlParts p = splitURL(dsn);
  if (!p.ok) return std::string(dsn);
  size_t at = p.authority.rfind('@');
  if (at == std::string_view::npos) return std::string(dsn);
  return fmt::format("{}://{}{}", p.scheme, p.authority.substr(at + 1), p.rest);
}

// Booleans are bare words in TOML, while strings go through TOMLString for quoting.
std::string tomlValue(const settingValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return config::TOMLString(std::get<std::string>(v));
}

Error checkAddr(std::string_view name, std::string_view addr) { return config::CheckListenAddr(name, addr); }

// Writes a temporary file in full and renames it over path, so a reader finds either the old text
// or the new one, never a part. An error before the rename leaves the configuration as it was.
Error atomicWrite(const std::string& path, std::string_view bytes) {
  struct stat st{};
  // The new file takes over the permission bits of the old. When stat fails, only the owner may
  // read and write it.
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  std::string tmp = fsutil::DirName(path) + "/" + std::string(kTempName);
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode));
  Error err = fsutil::WriteAll(fd, bytes, tmp);
  // The file is renamed over the configuration right before the node replaces itself: it
  // must be on disk first, or a crash could leave an empty file that loads as all defaults.
  if (err.ok()) err = fsutil::Fsync(fd, tmp);
  // Closed even after a failed write, so the descriptor does not leak. The first error is the one
  // reported.
  Error closed = fsutil::CloseFile(fd, tmp);
  if (err.ok()) err = closed;
  RETURN_IF_ERROR(err);
  RETURN_IF_ERROR(fsutil::Rename(tmp, path));
  // The rename is an entry in the directory, and syncing the directory makes it last through a
  // crash.
  return fsutil::SyncDir(fsutil::DirName(path));
}

// Sets the keys of one section and leaves the other sections alone. Each name in order must be a
// key of values, as values.at throws otherwise.
Error rewriteSection(const std::string& path, std::string_view section,
                     const std::map<std::string, settingValue, std::less<>>& values,
                     const std::vector<std::string>& order) {
  // Held from the read to the rename. Two changes at once would otherwise start from the same
  // text, and the later write would undo the earlier.
  MutexLock l(rewriteMu);
  ASSIGN_OR_RETURN(std::string text, fsutil::ReadFile(path));
  std::vector<std::string> lines;
  // Text ending in a newline gives a last, empty line: "a\nb\n" becomes "a", "b" and "". The join
  // at the end puts newlines only between lines and so restores the ending.
  for (size_t at = 0;;) {
    size_t nl = text.find('\n', at);
    lines.emplace_back(text, at, nl == std::string::npos ? std::string::npos : nl - at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  // A header: optional blanks, '[', at least one character, and a ']' further on.
  auto headerName = [](std::string_view line) -> std::optional<std::string_view> {
    size_t open = line.find_first_not_of(" \t");
    if (open == std::string_view::npos || line[open] != '[') return std::nullopt;
    // "[]" has its ']' one past the '[' and is no header. A "[[x]]" line yields "[x]", which still
    // ends the section before it.
    size_t close = line.rfind(']');
    if (close == std::string_view::npos || close < open + 2) return std::nullopt;
    return TrimSpace(line.substr(open + 1, close - open - 1));
  };
  size_t first = 0, end = lines.size();
  bool found = false;
  for (size_t i = 0; i < lines.size(); i++) {
    auto name = headerName(lines[i]);
    if (!name) continue;
    if (*name == section) {
      first = i + 1;
      end = lines.size();
      // A second header of the same name sets the range anew, so the last one counts.
      found = true;
    } else if (found && end == lines.size() && i >= first) {
      end = i;
    }
  }
  std::string out;
  if (!found) {
    // Trailing newlines are dropped so that exactly one blank line parts the new section from the
    // text before it.
    out = text;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    out += fmt::format("\n\n[{}]\n", section);
    for (const std::string& k : order) out += fmt::format("{} = {}\n", k, tomlValue(values.at(k)));
    return atomicWrite(path, out);
  }
  std::vector<bool> present(order.size(), false);
  for (size_t i = first; i < end; i++) {
    std::string_view line = lines[i];
    size_t k0 = line.find_first_not_of(" \t");
    if (k0 == std::string_view::npos) continue;
    // Keys are lower-case letters and underscores. A line such as "# pg = x" stops at once with k1
    // equal to k0 and is left alone, so a key that is only commented out counts as absent.
    size_t k1 = k0;
    while (k1 < line.size() && ((line[k1] >= 'a' && line[k1] <= 'z') || line[k1] == '_')) k1++;
    if (k1 == k0) continue;
    size_t eq = line.find_first_not_of(" \t", k1);
    if (eq == std::string_view::npos || line[eq] != '=') continue;
    std::string_view key = line.substr(k0, k1 - k0);
    auto it = values.find(key);
    // Keys that values does not name stay as they are.
    if (it == values.end()) continue;
    for (size_t o = 0; o < order.size(); o++) {
      if (order[o] == key) present[o] = true;
    }
    std::string comment;
    std::string_view rest = line.substr(eq + 1);
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
      std::string_view c = rest.substr(hash);
      while (!c.empty() && c.back() == ' ') c.remove_suffix(1);
      comment = "  " + std::string(c);
    }
    // The indentation stays, while the spacing around '=' becomes one blank on each side.
    lines[i] = fmt::format("{}{} = {}{}", line.substr(0, k0), key, tomlValue(it->second), comment);
  }
  std::vector<std::string> inserted;
  for (size_t o = 0; o < order.size(); o++) {
    if (!present[o]) inserted.push_back(fmt::format("{} = {}", order[o], tomlValue(values.at(order[o]))));
  }
  // Missing keys go right below the header, where they surely belong to this section. The
  // insertion comes after the loop because it shifts the lines that first and end refer to.
  lines.insert(lines.begin() + std::ptrdiff_t(first), inserted.begin(), inserted.end());
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return atomicWrite(path, out);
}

void HTTPServer::handleListeners(const httpRequest&, httpResponse& w, const std::string&) {
  JSONWriter j = answerWriter();
  j.BeginArray();
  j.BeginObject();
  j.Key("name");
  j.String("pg");
  j.Key("addr");
  j.String(ListenPG);
  j.Key("active");
  // The node cannot run without this listener, so it is always active; handleListenersPut refuses
  // an empty address for it.
  j.Bool(true);
  j.Key("fixed");
  j.String("pg-wire is the node — turn the service off to stop it");
  j.EndObject();
  j.BeginObject();
  j.Key("name");
  j.String("ilp");
  j.Key("addr");
  j.String(ListenILP);
  j.Key("active");
  j.Bool(!ListenILP.empty());
  // "db" here and "tls" below are left out when unset, so a client must read a missing key as none
  // or off.
  if (!ListenILPDB.empty()) {
    j.Key("db");
    j.String(ListenILPDB);
  }
  j.EndObject();
  j.BeginObject();
  j.Key("name");
  j.String("http");
  j.Key("addr");
  j.String(ListenHTTP);
  j.Key("active");
  j.Bool(!ListenHTTP.empty());
  if (TLSOn) {
    j.Key("tls");
    j.Bool(true);
  }
  j.EndObject();
  j.EndArray();
  writeJSON(w, 200, j);
}

void HTTPServer::handleListenersPut(const httpRequest& r, httpResponse& w, const std::string& user) {
  if (!adminOnly(w, user)) return;
  if (ConfPath.empty()) return writeErr(w, 400, kNoConfig);
  // The request replaces the whole section: a key left out stays empty and is written so, which
  // turns "ilp" or "http" off.
  std::string pg, ilp, ilpDB, http;
  if (!decodeBody(r.Body, {{"pg", &pg}, {"ilp", &ilp}, {"ilp_db", &ilpDB}, {"http", &http}})) {
    return writeErr(w, 400, "bad request");
  }
  // Trimming comes before the tests for empty, so an address of blanks counts as none.
  for (std::string* v : {&pg, &ilp, &ilpDB, &http}) *v = std::string(TrimSpace(*v));
  if (pg.empty()) return writeErr(w, 400, "pg-wire cannot be turned off — it is the node");
  const std::pair<std::string_view, const std::string*> addrs[] = {{"pg", &pg}, {"ilp", &ilp}, {"http", &http}};
  for (const auto& [name, addr] : addrs) {
    if (Error err = checkAddr(name, *addr); !err.ok()) return writeErr(w, 400, err.message());
  }
  if (!ilp.empty() && ilpDB.empty()) return writeErr(w, 400, "ilp needs a database to write into");
  // The restarted node refuses to start without the line-protocol database or with an
  // address it cannot bind: both are refused here, while the node still runs.
  if (!ilp.empty() && DBs != nullptr && !DBs->Exists(ilpDB)) {
    return writeErr(w, 400, fmt::format("ilp_db {} does not exist — create it first", Quote(ilpDB)));
  }
  if (TryBind) {
    // In the same order as addrs, because the error below takes the listener's name from addrs by
    // the same index.
    const std::pair<const std::string*, const std::string*> now[] = {
        {&pg, &ListenPG}, {&ilp, &ListenILP}, {&http, &ListenHTTP}};
    for (size_t i = 0; i < std::size(now); i++) {
      const std::string& addr = *now[i].first;
      // An unchanged address is in use by this very node, so a trial bind would fail on it. An
      // empty one has nothing to bind.
      if (addr.empty() || addr == *now[i].second) continue;
      if (Error err = TryBind(addr); !err.ok()) {
        return writeErr(w, 400, fmt::format("{}: {}", addrs[i].first, err.message()));
      }
    }
  }
  std::map<std::string, settingValue, std::less<>> values = {
      {"pg", pg}, {"ilp", ilp}, {"ilp_db", ilpDB}, {"http", http}};
  if (Error err = rewriteSection(ConfPath, "listen", values, {"pg", "ilp", "ilp_db", "http"}); !err.ok()) {
    return writeErr(w, 500, err.message());
  }
  if (Obs != nullptr) {
    Obs->Warn("listeners changed by {} — restarting into the new bind set (pg {}, ilp {}, http {})", user, pg,
              ilp.empty() ? "—" : ilp, http.empty() ? "—" : http);
  }
  // The answer goes out before the restart is set off, as the restart ends the process that would
  // send it.
  writeRestarting(w);
  startRestart();
}

void HTTPServer::handleBrume(const httpRequest&, httpResponse& w, const std::string&) {
  JSONWriter j = answerWriter();
  j.BeginObject();
  j.Key("dsn");
  j.String(withoutUserInfo(BrumeDSN));
  j.Key("level");
  j.String(BrumeLevel);
  j.Key("metrics");
  j.Bool(BrumeMetrics);
  j.EndObject();
  writeJSON(w, 200, j);
}

void HTTPServer::handleBrumePut(const httpRequest& r, httpResponse& w, const std::string& user) {
  if (!adminOnly(w, user)) return;
  if (ConfPath.empty()) return writeErr(w, 400, kNoConfig);
  std::string dsn, level;
  bool metrics = false;
  if (!decodeBody(r.Body, {{"dsn", &dsn}, {"level", &level}, {"metrics", &metrics}})) {
    return writeErr(w, 400, "bad request");
  }
  dsn = std::string(TrimSpace(dsn));
  // Levels other than "all" become "warn" without an error, a missing one included.
  if (level != "all") level = "warn";
  // An empty DSN passes and turns reporting off.
  if (!dsn.empty() && !dsnShaped(dsn)) {
    return writeErr(w, 400, "that is not a DSN — expected http(s)://<key>@host:port/<project>");
  }
  std::map<std::string, settingValue, std::less<>> values = {{"dsn", dsn}, {"level", level}, {"metrics", metrics}};
  if (Error err = rewriteSection(ConfPath, "brume", values, {"dsn", "level", "metrics"}); !err.ok()) {
    return writeErr(w, 500, err.message());
  }
  if (Obs != nullptr) {
    Obs->Warn("brume reporting {} by {} — restarting to apply", dsn.empty() ? "disconnected" : "connected", user);
  }
  writeRestarting(w);
  startRestart();
}

// Tests the DSN in the request, not the one in use, and stores nothing. The account was already
// checked by withToken, as this route does not do its own check.
void HTTPServer::handleBrumeTest(const httpRequest& r, httpResponse& w, const std::string& user) {
  std::string dsn;
  if (!decodeBody(r.Body, {{"dsn", &dsn}}) || TrimSpace(dsn).empty()) {
    return writeErr(w, 400, "a DSN to test is required");
  }
  brume::Options opts;
  opts.DSN = std::string(TrimSpace(dsn));
  opts.Timeout = kTestFlush;
  auto client = brume::Client::New(opts);
  if (!client.has_value()) return writeErr(w, 400, client.error().message());
  brume::Event ev;
  ev.Message = fmt::format("Test event from the vorn-db console (by {})", user);
  (*client)->Capture(std::move(ev));
  // Both are needed: a flush can succeed with nothing delivered, so at least one event must count
  // as sent.
  if (!(*client)->Flush(kTestFlush) || (*client)->Sent() == 0) {
    return writeErr(w, 502, "the event did not flush — is the BRUME ingest reachable?");
  }
  writeOK(w);
}

// On false the 403 has already been written, so the caller must return without writing more.
bool HTTPServer::adminOnly(httpResponse& w, const std::string& user) {
  if (accountValid(user)) return true;
  revokeUser(user);
  writeErr(w, 403, "admin only");
  return false;
}

// Works on a detached thread so that the handler can return and its answer leave. The thread holds
// this, so the server must live past the delay.
void HTTPServer::startRestart() {
  Error started = StartDetached([this] {
    std::this_thread::sleep_for(kRestartDelay);
    // Restart may be unset. The client has its "ok" by then, so this failure, like one to start
    // the thread, shows only in the log.
    Error err = Restart ? Restart() : Error::New("this node cannot restart itself");
    if (!err.ok() && Obs != nullptr) Obs->Error("restart: {}", err.message());
  });
  if (!started.ok() && Obs != nullptr) Obs->Error("restart: {}", started.message());
}

}  // namespace vorn::server
