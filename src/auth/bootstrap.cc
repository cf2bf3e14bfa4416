// The bootstrap administrator: a file an operator drops into the data root to create or
// reset an administrator, applied at start-up and by a watcher while the node runs.
//
// <root>/bootstrap-admin.json is one JSON object:
//   "user"      string            the administrator's name (required)
//   "password"  string            a plaintext password, or
//   "verifier"  object or null    a ready SCRAM-SHA-256 verifier:
//       "salt"        standard base64, at least one byte
//       "iterations"  integer > 0
//       "stored_key"  standard base64 of 32 bytes
//       "server_key"  standard base64 of 32 bytes
// Other members are ignored. An applied file is removed. A file that is refused is parked
// as <root>/bootstrap-admin.json.rejected (mode 0600), which holds only
//   {"user": <the name, or "" when it could not be read>, "reason": <why it was refused>}
// so that a refused plaintext password never stays on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "auth/auth.h"
#include "auth/scram_internal.h"
#include "base/base64.h"
#include "fsutil/fsutil.h"

namespace vorn::auth {

namespace {

constexpr const char* kBootstrapFile = "bootstrap-admin.json";

struct Parsed {
  std::string user;  // set as soon as the file names one, for the parked copy
  User rec;          // the verifier
  std::string reason;  // non-empty when the file is refused
  Error fatal;         // a failure that is not the file's fault (the random source)
};

struct Rejected {
  std::string user, reason;
};

void ToJSON(JSONWriter& w, const Rejected& r) {
  w.BeginObject();
  w.Key("user");
  w.String(r.user);
  w.Key("reason");
  w.String(r.reason);
  w.EndObject();
}

Parsed parseBootstrap(std::string_view text) {
  Parsed p;
  auto doc = fsutil::ParseJSON(text, kBootstrapFile);
  if (!doc.has_value()) {
    p.reason = doc.error().message();
    return p;
  }
  if (!doc->is_object()) {
    p.reason = fmt::format("{}: not a JSON object", kBootstrapFile);
    return p;
  }
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = doc->find(key);
    return it == doc->end() || it->is_null() ? nullptr : &*it;
  };
  const nlohmann::json* user = member("user");
  const nlohmann::json* password = member("password");
  const nlohmann::json* verifier = member("verifier");
  if ((user && !user->is_string()) || (password && !password->is_string())) {
    p.reason = fmt::format("{}: \"user\" and \"password\" must be strings", kBootstrapFile);
    return p;
  }
  if (verifier && !verifier->is_object()) {
    p.reason = fmt::format("{}: \"verifier\" must be an object", kBootstrapFile);
    return p;
  }
  p.user = user ? user->get<std::string>() : "";
  if (!ValidName(p.user)) {
    p.reason = fmt::format("invalid user name {}", Quote(p.user));
    return p;
  }
  std::string pw = password ? password->get<std::string>() : "";
  if (!pw.empty()) {
    if (verifier) {
      p.reason = "give a password or a verifier, not both";
      return p;
    }
    auto v = detail::deriveVerifier(pw);
    if (!v.has_value()) {
      p.fatal = v.error();
      return p;
    }
    p.rec = std::move(*v);
    return p;
  }
  if (!verifier) {
    p.reason = "a password or a verifier is required";
    return p;
  }
  auto vmember = [&](const char* key) -> const nlohmann::json* {
    auto it = verifier->find(key);
    return it == verifier->end() || it->is_null() ? nullptr : &*it;
  };
  const nlohmann::json* iter = vmember("iterations");
  int64_t iterations = 0;
  if (iter && !iter->is_number_integer()) {
    p.reason = fmt::format("{}: verifier.iterations must be an integer", kBootstrapFile);
    return p;
  }
  if (iter && iter->is_number_unsigned() && iter->get<uint64_t>() > uint64_t(INT64_MAX)) {
    iterations = INT64_MAX;
  } else if (iter) {
    iterations = iter->get<int64_t>();
  }
  if (iterations <= 0) {
    p.reason = "verifier.iterations must be positive";
    return p;
  }
  std::string texts[3];
  const char* names[3] = {"salt", "stored_key", "server_key"};
  for (int i = 0; i < 3; i++) {
    const nlohmann::json* m = vmember(names[i]);
    if (m && !m->is_string()) {
      p.reason = fmt::format("verifier.{} is not base64", names[i]);
      return p;
    }
    texts[i] = m ? m->get<std::string>() : "";
    auto raw = Base64Decode(texts[i]);
    if (!raw.has_value() || raw->empty()) {
      p.reason = fmt::format("verifier.{} is not base64", names[i]);
      return p;
    }
    if (i > 0 && raw->size() != 32) {
      p.reason = fmt::format("verifier.{} must be 32 bytes (SHA-256)", names[i]);
      return p;
    }
  }
  p.rec.Salt = texts[0];
  p.rec.Iterations = iterations;
  p.rec.StoredKey = texts[1];
  p.rec.ServerKey = texts[2];
  return p;
}

}  // namespace

BootstrapResult Store::ConsumeBootstrap(const std::string& root) {
  const std::string path = root + "/" + kBootstrapFile;
  auto text = fsutil::ReadFile(path);
  if (!text.has_value()) {
    if (fsutil::IsNotExist(text.error())) return {};
    return {"", text.error()};
  }
  Parsed p = parseBootstrap(*text);
  if (!p.fatal.ok()) return {"", p.fatal};
  if (p.reason.empty()) {
    std::optional<auth::User> cur = User(p.user);
    if (cur && !cur->Admin) p.reason = fmt::format("{} is an existing database user, not an admin", Quote(p.user));
  }
  if (!p.reason.empty()) {
    // Parked without whatever secret the file held; the original goes once the copy is safe.
    if (fsutil::SaveJSON(path + ".rejected", Rejected{p.user, p.reason}, 0600).ok()) {
      (void)fsutil::RemoveFile(path);
    }
    return {"", Wrapf(ErrBootstrapInvalid, "{}: {} (parked as {}.rejected)", ErrBootstrapInvalid.message(),
                      p.reason, kBootstrapFile)};
  }

  auth::User rec = p.rec;
  rec.DB.clear();
  rec.Admin = true;
  rec.Owner = false;
  rec.Disabled = false;
  rec.CreateDB = true;
  rec.DropDB = true;
  {
    UniqueLock lock(mu_);
    if (Error err = putLocked(p.user, rec); !err.ok()) return {"", err};
  }
  if (Error cause = fsutil::RemoveFile(path); !cause.ok()) {
    return {p.user, Wrapf(cause, "auth: bootstrap applied but {} could not be removed: {}", path,
                          cause.message())};
  }
  return {p.user, Error()};
}

void Store::WatchBootstrap(std::stop_token stop, const std::string& root,
                           std::chrono::milliseconds period,
                           const std::function<void(const std::string&)>& log) {
  const std::string path = root + "/" + kBootstrapFile;
  Mutex mu;
  std::condition_variable_any cv;
  UniqueLock lock(mu);
  for (;;) {
    if (cv.wait_for(lock.native(), stop, period, [] { return false; }) || stop.stop_requested()) return;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    BootstrapResult r = ConsumeBootstrap(root);
    if (!r.Err.ok()) {
      log(fmt::format("vorn-db: bootstrap-admin: {}", r.Err.message()));
    } else if (!r.Applied.empty()) {
      log(fmt::format("vorn-db: bootstrap-admin: admin {} applied from {}", Quote(r.Applied), kBootstrapFile));
    }
  }
}

}  // namespace vorn::auth
