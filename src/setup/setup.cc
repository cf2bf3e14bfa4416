// The wizard's server: the setup key and who needs it, the routes and their handlers, and
// serving until a finish replaces the process.
//
// setup-token, beside the configuration file (mode 0600): the key, e.g. "7QX-M2K-4HDA", and
// one line feed.
#include <arpa/inet.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "base/json_writer.h"
#include "config/config.h"
#include "fsutil/fsutil.h"
#include "setup/setup.h"

namespace vorn::setup {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kBodyLimit = 16384;
constexpr std::string_view kProbe = ".vorn-write-probe";
// Bounds how long Serve waits for open connections after a finish before it goes on to the
// restart.
constexpr auto kAnswerDeadline = std::chrono::seconds(5);

void writeJSON(server::httpResponse& w, const JSONWriter& j) {
  w.Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(j.str());
  w.Write("\n");
}

// Decodes the body's object into the fields named by keys (matched as the console matches
// them: exactly, else without regard to case). Answers 400 itself and returns false on a
// body over the limit, bad JSON or a value that is not a text.
bool readJSON(const server::httpRequest& r, server::httpResponse& w,
              std::initializer_list<std::pair<std::string_view, std::string*>> keys) {
  auto bad = [&] {
    server::WriteSetupError(w, 400, "bad request");
    return false;
  };
  if (r.Body.size() > kBodyLimit) return bad();
  // The false turns parse exceptions off: bad JSON comes back as a discarded value, tested next. A
  // body of plain null is accepted and leaves the fields as they were.
  nlohmann::json doc = nlohmann::json::parse(r.Body, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return bad();
  if (doc.is_null()) return true;
  for (const auto& [k, v] : doc.items()) {
    std::string* target = nullptr;
    // An exact name ends the search, while a match without regard to case is only remembered in
    // case no exact one follows. If a body holds both "ROOT" and "root", both reach the same
    // field; items come in sorted order, so "root" is applied last and wins.
    for (const auto& [name, field] : keys) {
      if (k == name) {
        target = field;
        break;
      }
      if (target == nullptr && EqualFold(k, name)) target = field;
    }
    // Unknown keys are skipped before their type is looked at, so only a known key can fail for
    // not being a text.
    if (target == nullptr) continue;
    if (v.is_null()) continue;
    // Fields assigned earlier in the loop keep their new values, so a caller must drop them all on
    // false.
    if (!v.is_string()) return bad();
    *target = v.get<std::string>();
  }
  return true;
}

bool loopbackHost(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback address seen through a dual-stack socket.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

// Only a missing file asks for setup. If stat fails for another reason, such as a denied
// permission, the answer is false and the wizard does not take the file for absent.
bool NeedsSetup(const std::string& configPath) {
  struct stat st{};
  return ::stat(configPath.c_str(), &st) != 0 && errno == ENOENT;
}

// Each byte gives one symbol from its low five bits, 50 bits in all; 256 is a multiple of 32, so
// the symbols are equally likely. Byte 0xE7 & 31 is 7, giving '7'. Dashes before symbols 3 and 6
// make groups of 3, 3 and 4.
Result<std::string> genToken() {
  unsigned char raw[10];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error::New("setup: the random source failed");
  std::string out;
  for (size_t i = 0; i < sizeof raw; i++) {
    if (i == 3 || i == 6) out += '-';
    out += kAlphabet[raw[i] & 31];
  }
  return out;
}

// Upper-casing comes first so that a small l or o is also mapped to a digit. Dashes and spaces
// drop out: "7qx-m2k-4hda" becomes "7QXM2K4HDA", and "o1l" becomes "011".
std::string normalizeKey(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out += c;
  }
  return out;
}

std::string Server::tokenPath() const { return fsutil::DirName(ConfigPath) + "/setup-token"; }

// Reuses the key on disk, so a restarted wizard accepts the same one until a finish removes the
// file. An unreadable or blank file leads to a new key. The bool is true when the key was made by
// this call.
Result<std::pair<std::string, bool>> Server::EnsureToken() {
  if (auto text = fsutil::ReadFile(tokenPath()); text.has_value()) {
    std::string key(TrimSpace(*text));
    if (!key.empty()) {
      Token = key;
      return std::pair{key, false};
    }
  }
  ASSIGN_OR_RETURN(std::string key, genToken());
  // The key stays in force for this run even when it cannot be kept on disk.
  if (fsutil::MkdirAll(fsutil::DirName(tokenPath()), 0750).ok()) {
    (void)fsutil::WriteFileSync(tokenPath(), key + "\n", 0600);
  }
  Token = key;
  return std::pair{key, true};
}

// An empty Token means that no key is asked for. Otherwise both sides are normalized, and a text
// with no letters or digits never matches. The loop gathers differences over the full length
// without stopping early, so its time does not show where the first mismatch lies.
bool Server::matches(std::string_view provided) const {
  if (Token.empty()) return true;
  std::string a = normalizeKey(provided), b = normalizeKey(Token);
  if (a.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool Server::authorized(const server::httpRequest& r) const {
  if (Token.empty()) return true;
  // A local peer needs no key, but a request relayed by a proxy on this machine also arrives from
  // loopback; the forwarding header tells the two apart and sends it on to the key check.
  if (loopbackHost(server::clientHost(r.RemoteAddr)) && !r.HasHeader("X-Forwarded-For")) return true;
  std::string provided = r.Query("key");
  if (provided.empty()) provided = std::string(r.Header("X-Setup-Key"));
  return matches(provided);
}

// The returned function holds this, so the Server must outlive the HTTP server using it. The
// version is answered without a key, and so is whatever falls through to serveUI, including a
// known path with another method; the three matched routes pass authorized first.
server::httpHandler Server::Handler() {
  return [this](const server::httpRequest& r, server::httpResponse& w) {
    const std::string& path = r.Path;
    if (r.Method == "GET" && path == "/api/setup/version") {
      JSONWriter j(0);
      j.BeginObject();
      j.Key("version");
      j.String(Version);
      j.EndObject();
      return writeJSON(w, j);
    }
    using handler = void (Server::*)(const server::httpRequest&, server::httpResponse&);
    handler h = nullptr;
    if (r.Method == "GET" && path == "/api/setup/status") h = &Server::status;
    if (r.Method == "POST" && path == "/api/setup/test-root") h = &Server::testRoot;
    if (r.Method == "POST" && path == "/api/setup/finish") h = &Server::finish;
    if (h == nullptr) return serveUI(r, w);
    if (!authorized(r)) return server::WriteSetupError(w, 403, "setup key required");
    (this->*h)(r, w);
  };
}

void Server::status(const server::httpRequest&, server::httpResponse& w) {
  JSONWriter j(0);
  j.BeginObject();
  j.Key("config_path");
  j.String(ConfigPath);
  j.Key("listen");
  j.String(Listen);
  j.Key("mode");
  j.String("setup");
  j.EndObject();
  writeJSON(w, j);
}

void Server::testRoot(const server::httpRequest& r, server::httpResponse& w) {
  std::string root;
  if (!readJSON(r, w, {{"root", &root}})) return;
  root = std::string(TrimSpace(root));
  if (root.empty()) return server::WriteSetupError(w, 400, "a data directory is required");
  if (Error err = fsutil::MkdirAll(root, 0755); !err.ok()) {
    return server::WriteSetupError(w, 400, "cannot create " + root + ": " + err.message());
  }
  std::string probe = root + "/" + std::string(kProbe);
  if (Error err = fsutil::WriteFileSync(probe, "ok", 0600); !err.ok()) {
    return server::WriteSetupError(w, 400, root + " is not writable: " + err.message());
  }
  (void)fsutil::RemoveFile(probe);
  // Listed after the probe is removed, so the probe itself does not make a fresh directory look
  // used.
  auto entries = fsutil::ListDir(root);
  JSONWriter j(0);
  j.BeginObject();
  j.Key("empty");
  j.Bool(!entries.has_value() || entries->empty());
  j.Key("ok");
  j.Bool(true);
  j.EndObject();
  writeJSON(w, j);
}

void Server::finish(const server::httpRequest& r, server::httpResponse& w) {
  // Held for the whole request, so two finishes cannot interleave their changes to the store and
  // the configuration file.
  std::lock_guard one(finishMu_);
  finishReq req;
  if (!readJSON(r, w,
                {{"root", &req.Root},
                 {"pg", &req.PG},
                 {"http", &req.HTTP},
                 {"admin_user", &req.AdminUser},
                 {"admin_password", &req.AdminPass},
                 {"tls_cert", &req.TLSCert},
                 {"tls_key", &req.TLSKey}})) {
    return;
  }
  if (req.Root.empty() || req.AdminUser.empty() || req.AdminPass.empty()) {
    return server::WriteSetupError(w, 400, "data root, admin user and password are required");
  }
  if (req.PG.empty()) req.PG = ":5432";
  if (req.HTTP.empty()) req.HTTP = Listen;
  // Nothing is written that the node would refuse at its start.
  for (const auto& [name, addr] : {std::pair{"pg", &req.PG}, std::pair{"http", &req.HTTP}}) {
    if (Error err = config::CheckListenAddr(name, *addr); !err.ok()) {
      return server::WriteSetupError(w, 400, err.message());
    }
  }
  // The text checked here is the very one written below, so what reaches the disk has already been
  // parsed successfully.
  std::string text = renderTOML(req);
  if (auto cfg = config::Parse(text, ConfigPath); !cfg.has_value()) {
    return server::WriteSetupError(w, 400, cfg.error().message());
  }
  if (Error err = fsutil::MkdirAll(req.Root, 0755); !err.ok()) {
    return server::WriteSetupError(w, 400, err.message());
  }
  // A node running on this root would overwrite the new administrator at its next save.
  std::shared_ptr<void> lock;
  // LockRoot is optional. What it returns is kept in lock until this function ends, covering both
  // the user store change and the configuration write.
  if (LockRoot) {
    auto held = LockRoot(req.Root);
    if (!held.has_value()) return server::WriteSetupError(w, 400, held.error().message());
    lock = std::move(*held);
  }
  auto store = auth::LoadStore(req.Root + "/users.json");
  if (!store.has_value()) return server::WriteSetupError(w, 500, store.error().message());
  if (Error err = (*store)->EnsureAdmin(req.AdminUser, req.AdminPass); !err.ok()) {
    return server::WriteSetupError(w, 400, err.message());
  }
  // Written after the administrator is in place because NeedsSetup looks for this file: a failure
  // in an earlier step leaves it absent, and the next start offers setup again.
  if (Error err = fsutil::WriteFileSync(ConfigPath, text, 0600); !err.ok()) {
    return server::WriteSetupError(w, 500, "cannot write " + ConfigPath + ": " + err.message());
  }
  (void)fsutil::RemoveFile(tokenPath());
  JSONWriter j(0);
  j.BeginObject();
  j.Key("console");
  j.String(req.HTTP);
  j.Key("ok");
  j.Bool(true);
  j.EndObject();
  writeJSON(w, j);
  // Signalled only after the answer is composed, since Serve begins the shutdown as soon as it
  // sees finished_.
  std::lock_guard done(doneMu_);
  finished_ = true;
  doneCv_.notify_all();
}

bool Server::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lk(doneMu_);
  return doneCv_.wait_for(lk, timeout, [this] { return finished_; });
}

// Runs the listener on its own thread and waits for a finish or for the listener to end. Success
// never returns, because Reexec replaces the process; any return is an error.
Error Server::Serve(int listenFD) {
  server::httpServer http(Handler(), server::httpOptions{});
  Error served;
  bool ended = false;
  std::thread accept([&] {
    served = http.Serve(listenFD);
    std::lock_guard lk(doneMu_);
    ended = true;
    doneCv_.notify_all();
  });
  {
    std::unique_lock lk(doneMu_);
    doneCv_.wait(lk, [&] { return finished_ || ended; });
    // If both flags are set, the finish wins and the restart goes ahead. Otherwise the listener
    // ended by itself, and served is read only after the join.
    if (!finished_) {
      lk.unlock();
      accept.join();
      return served.ok() ? Error::New("setup: the listener closed") : served;
    }
  }
  // The answer of the finish has been written once its connection is closed: shutting the
  // server down waits for that.
  (void)http.Shutdown(kAnswerDeadline);
  // Joined before the returns below, as destroying a thread that is still joinable would terminate
  // the process.
  accept.join();
  auto exe = ExecutablePath();
  if (!exe.has_value()) return exe.error();
  return Reexec(*exe);
}

}  // namespace vorn::setup
