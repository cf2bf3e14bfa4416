// The admin console (HTTPServer): its collaborators and settings, the token table and the
// login limiter, and the request handler with its routes under /api/ and the web application.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "auth/auth.h"
#include "base/base.h"
#include "base/mutex.h"
#include "server/http_server.h"
#include "server/session.h"
#include "sql/sql.h"

namespace vorn::dbm {
class Manager;
}
namespace vorn::obs {
class Log;
class Sessions;
}  // namespace vorn::obs
namespace vorn::jobs {
class Registry;
}

namespace vorn::server {

// One file of the web application.
struct uiFile {
  std::string_view Data;
  std::string_view Type;  // its Content-Type
};
using uiTree = std::map<std::string, uiFile, std::less<>>;
// The console's embedded web application (dist/): index.html, two icons, one script and one
// style sheet under assets/ whose names carry the first 8 hex digits of their SHA-256.
const uiTree& EmbeddedUI();

// {"error": message} as "application/json" with status and without a line feed: the form of
// the first-run wizard's errors, which the console keeps for its answer under /api/setup/.
void WriteSetupError(httpResponse& w, int status, std::string_view message);

inline constexpr size_t loginBodyLimit = 4096;
inline constexpr size_t queryBodyLimit = 1048576;
inline constexpr size_t maxCredLen = 1024;
inline constexpr size_t maxLoginAddrs = 16384;
inline constexpr size_t maxStreamChannels = 128;
inline constexpr int64_t maxSafeInt = 9007199254740992;  // 2^53

class HTTPServer {
 public:
  using Clock = std::chrono::system_clock;

  std::shared_ptr<auth::Store> Users;
  dbm::Manager* DBs = nullptr;
  const sql::EngineSet* Engines = nullptr;
  std::string Root;
  obs::Log* Obs = nullptr;
  obs::Sessions* Conns = nullptr;
  jobs::Registry* Jobs = nullptr;
  const uiTree* UI = nullptr;  // null: no web application
  std::chrono::nanoseconds TokenTTL{0};  // 0 or less: 12 hours
  std::string DevOrigin;
  std::string ConfPath, ListenPG, ListenILP, ListenILPDB, ListenHTTP;
  bool TLSOn = false;
  std::string BrumeDSN, BrumeLevel;
  bool BrumeMetrics = false;
  std::string StateDir;  // empty: tokens live in memory only
  // Replaces the process by a fresh start of the node once a settings change was answered;
  // returns only when it could not. Unset: settings changes are written but not applied.
  std::function<Error()> Restart;
  // Binds and releases an address, so that a listener the restarted node could not open is
  // refused before anything is written. Unset: addresses are not tried.
  std::function<Error(const std::string& addr)> TryBind;
  // The clock of tokens and the login limiter (tests move it); empty: the system clock.
  std::function<Clock::time_point()> Now;
  // The interval of the stream's heartbeat and account re-check (tests shorten it).
  std::chrono::milliseconds StreamMaxIdle{15000};
  std::chrono::milliseconds StatsTick{2000};

  HTTPServer() = default;
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The console's request handler (routes fixed when called); also hooks token revocation
  // to the user store.
  httpHandler Handler();
  // Prunes expired tokens and idle login buckets every 10 minutes until stop is requested.
  void Janitor(std::stop_token stop);

  // Token table (exposed for tests and the stream re-checks).
  Result<std::string> mint(std::string_view user);
  std::optional<std::string> check(std::string_view token);
  void revoke(std::string_view token);
  // Forgets every token of user (account disabled, dropped or demoted).
  void revokeUser(std::string_view user);
  bool allowLogin(std::string_view addr);
  // One janitor pass.
  void pruneOnce();

 private:
  struct tokenInfo {
    std::string user;
    Clock::time_point exp;
  };
  struct loginBucket {
    double tokens = 0;
    Clock::time_point last;
  };
  using gated = void (HTTPServer::*)(const httpRequest&, httpResponse&, const std::string& user);

  Clock::time_point now() const { return Now ? Now() : Clock::now(); }
  std::chrono::nanoseconds ttl() const;
  void loadTokensLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void persistTokensLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  void route(const httpRequest& r, httpResponse& w);
  void withToken(gated h, bool ownCheck, const httpRequest& r, httpResponse& w);
  bool accountValid(std::string_view user) const;

  void handleVersion(const httpRequest& r, httpResponse& w);
  void handleLogin(const httpRequest& r, httpResponse& w);
  void handleLogout(const httpRequest& r, httpResponse& w, const std::string& user);
  void handleQuery(const httpRequest& r, httpResponse& w, const std::string& user);
  void handleStream(const httpRequest& r, httpResponse& w, const std::string& user);
  void handleTableWindow(const httpRequest& r, httpResponse& w, const std::string& user);
  void handleTableColumns(const httpRequest& r, httpResponse& w, const std::string& user);
  void handleTableStats(const httpRequest& r, httpResponse& w, const std::string& user);
  void handleTableStatsStream(const httpRequest& r, httpResponse& w, const std::string& user);
  void handleListeners(const httpRequest& r, httpResponse& w, const std::string& user);
  void handleListenersPut(const httpRequest& r, httpResponse& w, const std::string& user);
  void handleBrume(const httpRequest& r, httpResponse& w, const std::string& user);
  void handleBrumePut(const httpRequest& r, httpResponse& w, const std::string& user);
  void handleBrumeTest(const httpRequest& r, httpResponse& w, const std::string& user);
  // The account re-check of the settings changes: false (403 "admin only" answered, the
  // user's tokens revoked) when user is no longer an enabled administrator.
  bool adminOnly(httpResponse& w, const std::string& user);
  // The restart task: Restart 400 ms after the answer, its failure logged.
  void startRestart();
  void spa(const httpRequest& r, httpResponse& w);
  // The preamble of the table routes: the account re-check and a session bound to database;
  // answers itself when it returns nothing.
  std::optional<builtSession> tableSession(httpResponse& w, const std::string& user, std::string_view database);

  Mutex mu_;
  absl::flat_hash_map<std::string, tokenInfo, StringHash, StringEq> tokens_ ABSL_GUARDED_BY(mu_);
  bool tokLoad_ ABSL_GUARDED_BY(mu_) = false;
  Mutex loginMu_;
  absl::flat_hash_map<std::string, loginBucket, StringHash, StringEq> logins_ ABSL_GUARDED_BY(loginMu_);
};

// The SHA-256 of a token's text as 64 lowercase hexadecimal characters.
std::string hashTok(std::string_view token);
// The host of "host:port" or "[v6]:port"; the whole text when it does not split.
std::string clientHost(std::string_view remote);
// True when a listen address can only be reached from the host itself.
bool LoopbackBind(std::string_view addr);

}  // namespace vorn::server
