// The node's users: the user store over users.json with SCRAM-SHA-256 verifiers (never a
// password), the bootstrap administrator file, and the server side of the SCRAM-SHA-256
// exchange that the PostgreSQL server runs against a stored user or a decoy.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"

namespace vorn::auth {

inline const Error ErrBadCredentials = Error::Sentinel("auth: bad credentials");
inline const Error ErrDisabled = Error::Sentinel("auth: user is disabled");
inline const Error ErrBootstrapInvalid = Error::Sentinel("auth: bootstrap-admin.json is invalid");

// The iteration count of every verifier the node makes.
inline constexpr int kIterations = 4096;

// One user's record; the name is the key it is stored under. The four verifier texts are
// standard base64 (Salt of any length, the keys of 32 bytes).
struct User {
  std::string DB;  // the database a non-administrator is bound to
  bool Admin = false;
  bool Owner = false;  // owner of its database: may create users in it
  bool Disabled = false;
  bool CreateDB = false;
  bool DropDB = false;
  std::string Salt;
  int64_t Iterations = 0;
  std::string StoredKey;
  std::string ServerKey;

  friend bool operator==(const User&, const User&) = default;
};

// The listing form of a user, without the verifier.
struct UserInfo {
  std::string Name;
  std::string DB;
  bool Admin = false;
  bool Owner = false;
  bool Disabled = false;
  bool CreateDB = false;
  bool DropDB = false;

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// What ConsumeBootstrap did: the administrator it applied (empty when none) and its error.
// Both are set when the administrator was applied but the file could not be removed.
struct BootstrapResult {
  std::string Applied;
  Error Err;
};

// The user store. Every method may be called from any thread; records handed out are
// copies. Changes rewrite users.json whole (mode 0600) under the write lock; password
// hashing runs outside the lock.
class Store {
 public:
  // Opens the store over path; a missing file is an empty store (written at the first
  // change).
  static Result<std::shared_ptr<Store>> Load(const std::string& path);

  // Creates the user, replacing any record of that name: DB, Admin, Owner, CreateDB and
  // DropDB come from tmpl, Disabled is false and the verifier is new.
  Error Create(std::string_view name, std::string_view password, const auth::User& tmpl);
  // A new salt and verifier; flags and DB stay.
  Error SetPassword(std::string_view name, std::string_view password);
  // Applies change to a copy of the record and stores it (saved even when nothing changed).
  Error SetFlags(std::string_view name, const std::function<void(auth::User&)>& change);
  // Makes sure an enabled administrator with both database rights has this password.
  Error EnsureAdmin(std::string_view name, std::string_view password);
  Error Delete(std::string_view name);
  // fn(name) runs after a change that leaves name without administrator access (dropped,
  // disabled or no longer an administrator), outside the store's lock. One hook; set it
  // before the store is shared.
  void OnAdminAccessLost(std::function<void(const std::string&)> fn);

  // Sorted by name in ascending byte order.
  std::vector<UserInfo> List() const;
  std::optional<auth::User> User(std::string_view name) const;
  // A count that moves on every change of any record (a failed save included): a caller
  // that saw a record at one count sees the same record while the count stays.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }
  // Some user is an administrator and not disabled.
  bool HasAdmin() const;
  // The record of a user whose password this is. An unknown name costs the same work as a
  // known one and fails with ErrBadCredentials; a right password of a disabled account fails
  // with ErrDisabled.
  Result<auth::User> VerifyPassword(std::string_view name, std::string_view password) const;
  // A record for a name the store does not know that looks like a stored user's (24-character
  // salt, 4096 iterations) and is the same on every call while the store is open.
  auth::User DecoyUser(std::string_view name) const;

  // Applies <root>/bootstrap-admin.json when it exists: the administrator is created or
  // reset and the file removed. An invalid file is parked beside it as
  // bootstrap-admin.json.rejected (holding the user name and the reason, never a password)
  // and the error is ErrBootstrapInvalid with the reason.
  BootstrapResult ConsumeBootstrap(const std::string& root);
  // Every period until stop is requested: applies a bootstrap file that appeared, logging
  // "vorn-db: bootstrap-admin: ..." lines through log.
  void WatchBootstrap(std::stop_token stop, const std::string& root,
                      std::chrono::milliseconds period,
                      const std::function<void(const std::string&)>& log);

  const std::string& Path() const { return path_; }

 private:
  using Users = std::map<std::string, auth::User, std::less<>>;
  explicit Store(std::string path) : path_(std::move(path)) {}

  // Stores rec under name and saves. Callers hold mu_ exclusively.
  Error putLocked(std::string_view name, const auth::User& rec) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Writes users_; when that fails, users_ follows the file again, or goes back to before
  // (the map ahead of the change) when the file cannot be read or decoded.
  Error saveLocked(Users before) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  void accessChanged(std::string_view name);

  const std::string path_;
  Mutex hookMu_;
  std::function<void(const std::string&)> accessLost_ ABSL_GUARDED_BY(hookMu_);
  std::string decoySecret_;  // 32 random bytes, only in memory
  mutable SharedMutex mu_;
  Users users_ ABSL_GUARDED_BY(mu_);
  std::atomic<uint64_t> changes_{1};  // moved by saveLocked, under mu_ held exclusively
};

inline Result<std::shared_ptr<Store>> LoadStore(const std::string& path) {
  return Store::Load(path);
}

// True when name is a valid user name: 1 to 64 of [a-z0-9_], not beginning with '_'.
bool ValidName(std::string_view name);

// The server side of one SCRAM-SHA-256 exchange (RFC 5802, RFC 7677), without channel
// binding. It only ever sees the stored verifier of its copy of the user record.
class ScramServer {
 public:
  // The server-first message to send back.
  const std::string& ServerFirst() const { return serverFirst_; }
  // Checks the client-final message; on success the server-final message ("v=...").
  // Every mismatch fails with ErrBadCredentials; a damaged stored verifier with the decoding
  // error. Changes nothing, so the same message gets the same answer again.
  Result<std::string> Finish(std::string_view clientFinal) const;

 private:
  friend Result<ScramServer> NewScramServer(const auth::User& user, std::string_view clientFirst);
  ScramServer() = default;
  auth::User user_;
  std::string gs2Header_;
  std::string clientFirstBare_;
  std::string serverFirst_;
  std::string combinedNonce_;
};

// Starts an exchange from the client-first message: "auth: unsupported gs2 header",
// "auth: malformed client-first message" or "auth: missing client nonce" when it is not
// one the server takes.
Result<ScramServer> NewScramServer(const User& user, std::string_view clientFirst);

}  // namespace vorn::auth
