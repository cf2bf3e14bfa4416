// The first-run setup wizard: a small HTTP server with its own web application and a JSON
// API under /api/setup/, guarded by a one-time setup key, that tests a data directory,
// creates the first administrator, writes the configuration file and restarts the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/base.h"
#include "server/console.h"
#include "server/http_server.h"

namespace vorn::setup {

// True only when a status query of path reports that no such file exists.
bool NeedsSetup(const std::string& configPath);

// The body of a finish request.
struct finishReq {
  std::string Root, PG, HTTP, AdminUser, AdminPass, TLSCert, TLSKey;
};

class Server {
 public:
  std::string ConfigPath;  // the file a finish writes; setup-token lives beside it
  std::string Listen;      // the address the wizard serves on
  std::string Token;       // the key in force; empty: no key is required
  std::string Version;
  // Takes the data root's lock for the length of a finish (released when the handle is
  // dropped); an error refuses the finish with its text. Unset: no lock is taken.
  std::function<Result<std::shared_ptr<void>>(const std::string& root)> LockRoot;
  // The web application; null: the UI routes answer 500.
  const server::uiTree* UI = nullptr;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the key from setup-token or makes and stores a new one; sets Token. The flag is
  // true when the key is new. Fails only when the random source fails.
  Result<std::pair<std::string, bool>> EnsureToken();
  // The wizard's routes.
  server::httpHandler Handler();
  // Serves on listenFD; after a finish was answered the process is replaced. Returns the
  // error that ended serving, or the failed replacement.
  Error Serve(int listenFD);
  // Waits until a finish has been answered and its connection closed by a server the caller
  // runs itself (tests); true when one was.
  bool WaitFinished(std::chrono::milliseconds timeout);

  std::string tokenPath() const;
  bool matches(std::string_view provided) const;
  bool authorized(const server::httpRequest& r) const;

 private:
  void status(const server::httpRequest& r, server::httpResponse& w);
  void testRoot(const server::httpRequest& r, server::httpResponse& w);
  void finish(const server::httpRequest& r, server::httpResponse& w);
  void serveUI(const server::httpRequest& r, server::httpResponse& w);

  std::mutex finishMu_;  // one finish at a time
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool finished_ = false;  // guarded by doneMu_
};

// A new key: 10 symbols of Crockford's base32 in groups of 3, 3 and 4 joined by hyphens.
Result<std::string> genToken();
// The comparable form of a typed key: upper case, blanks and hyphens dropped, I and L read
// as 1, O as 0, anything else but digits and letters dropped.
std::string normalizeKey(std::string_view text);
// The configuration file a finish writes.
std::string renderTOML(const finishReq& req);

// The path of the running executable.
Result<std::string> ExecutablePath();
// Replaces the process by a fresh start of exe with the arguments it was started with and
// its current environment; every descriptor above standard error is closed by the exec.
// Returns only when that failed.
Error Reexec(const std::string& exe);

// The wizard's embedded web application.
const server::uiTree& WebUI();

}  // namespace vorn::setup
