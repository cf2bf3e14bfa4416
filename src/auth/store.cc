// The user store over users.json.
//
// users.json is one JSON object, indented by two spaces, without a line end after the
// closing brace. Its members are the users keyed by name in ascending byte order; each value
// holds, in this order:
//   "db"          string   the database a non-administrator is bound to (always present)
//   "admin"       true     present only when set
//   "owner"       true     present only when set
//   "disabled"    true     present only when set
//   "create_db"   true     present only when set
//   "drop_db"     true     present only when set
//   "salt"        string   SCRAM salt, standard base64 with padding
//   "iterations"  integer  SCRAM iteration count
//   "stored_key"  string   SCRAM StoredKey, standard base64 of 32 bytes
//   "server_key"  string   SCRAM ServerKey, standard base64 of 32 bytes
// for example
//   {
//     "alice": {
//       "db": "",
//       "admin": true,
//       "create_db": true,
//       "drop_db": true,
//       "salt": "3q2+7w...==",
//       "iterations": 4096,
//       "stored_key": "...",
//       "server_key": "..."
//     }
//   }
// Reading ignores members it does not know and leaves missing ones empty; the literal null
// is an empty store. The file is replaced whole with mode 0600 on every change.
#include <algorithm>
#include <mutex>

#include "auth/auth.h"
#include "auth/scram_internal.h"
#include "base/base64.h"
#include "fsutil/fsutil.h"

namespace vorn::auth {

namespace {

void writeUser(JSONWriter& w, const User& u) {
  w.BeginObject();
  w.Key("db");
  w.String(u.DB);
  auto flag = [&](const char* key, bool v) {
    if (!v) return;
    w.Key(key);
    w.Bool(true);
  };
  flag("admin", u.Admin);
  flag("owner", u.Owner);
  flag("disabled", u.Disabled);
  flag("create_db", u.CreateDB);
  flag("drop_db", u.DropDB);
  w.Key("salt");
  w.String(u.Salt);
  w.Key("iterations");
  w.Int(u.Iterations);
  w.Key("stored_key");
  w.String(u.StoredKey);
  w.Key("server_key");
  w.String(u.ServerKey);
  w.EndObject();
}

struct UsersFile {
  const std::map<std::string, User, std::less<>>* users;
};

void ToJSON(JSONWriter& w, const UsersFile& f) {
  w.BeginObject();
  for (const auto& [name, u] : *f.users) {  // std::map: ascending byte order
    w.Key(name);
    writeUser(w, u);
  }
  w.EndObject();
}

Error decodeUser(const nlohmann::json& v, const std::string& name, User& u) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return Errorf("user {} is not a JSON object", Quote(name));
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = v.find(key);
    return it == v.end() || it->is_null() ? nullptr : &*it;
  };
  auto str = [&](const char* key, std::string& out) -> Error {
    const nlohmann::json* f = field(key);
    if (f == nullptr) return Error();
    if (!f->is_string()) return Errorf("user {}: {} is not a string", Quote(name), Quote(key));
    out = f->get<std::string>();
    return Error();
  };
  auto flag = [&](const char* key, bool& out) -> Error {
    const nlohmann::json* f = field(key);
    if (f == nullptr) return Error();
    if (!f->is_boolean()) return Errorf("user {}: {} is not a boolean", Quote(name), Quote(key));
    out = f->get<bool>();
    return Error();
  };
  RETURN_IF_ERROR(str("db", u.DB));
  RETURN_IF_ERROR(flag("admin", u.Admin));
  RETURN_IF_ERROR(flag("owner", u.Owner));
  RETURN_IF_ERROR(flag("disabled", u.Disabled));
  RETURN_IF_ERROR(flag("create_db", u.CreateDB));
  RETURN_IF_ERROR(flag("drop_db", u.DropDB));
  RETURN_IF_ERROR(str("salt", u.Salt));
  if (const nlohmann::json* f = field("iterations")) {
    if (f->is_number_integer() && !(f->is_number_unsigned() && f->get<uint64_t>() > uint64_t(INT64_MAX))) {
      u.Iterations = f->get<int64_t>();
    } else {
      return Errorf("user {}: \"iterations\" is not a 64-bit integer", Quote(name));
    }
  }
  RETURN_IF_ERROR(str("stored_key", u.StoredKey));
  RETURN_IF_ERROR(str("server_key", u.ServerKey));
  return Error();
}

// The users of a users.json text.
Result<std::map<std::string, User, std::less<>>> decodeUsers(std::string_view text,
                                                             const std::string& path) {
  ASSIGN_OR_RETURN(nlohmann::json doc, fsutil::ParseJSON(text, path));
  std::map<std::string, User, std::less<>> users;
  if (doc.is_null()) return users;
  if (!doc.is_object()) return Errorf("{}: not a JSON object", path);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    User u;
    if (Error err = decodeUser(it.value(), it.key(), u); !err.ok()) {
      return Errorf("{}: {}", path, err.message());
    }
    users[it.key()] = std::move(u);
  }
  return users;
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return lowerOrDigit(c) || c == '_'; });
}

Result<std::shared_ptr<Store>> Store::Load(const std::string& path) {
  std::shared_ptr<Store> s(new Store(path));
  ASSIGN_OR_RETURN(s->decoySecret_, detail::randomBytes(32));
  auto text = fsutil::ReadFile(path);
  if (!text.has_value()) {
    if (fsutil::IsNotExist(text.error())) return s;
    return text.error();
  }
  auto users = decodeUsers(*text, path);
  if (!users.has_value()) return Wrapf(users.error(), "auth: {}", users.error().message());
  MutexLock l(s->mu_);  // not shared yet: taken for the analysis
  s->users_ = std::move(*users);
  return s;
}

Error Store::saveLocked(Users before) {
  // Every change of users_ ends here, whatever the outcome of the save.
  changes_.fetch_add(1, std::memory_order_acq_rel);
  Error err = fsutil::SaveJSON(path_, UsersFile{&users_}, 0600);
  if (err.ok()) return err;
  // Memory follows the file: whatever the disk holds now is the truth. When the disk gives
  // nothing usable, the failed change is undone in memory too.
  auto text = fsutil::ReadFile(path_);
  if (!text.has_value()) {
    if (fsutil::IsNotExist(text.error())) {
      users_.clear();
    } else {
      users_ = std::move(before);
    }
    return err;
  }
  if (auto users = decodeUsers(*text, path_); users.has_value()) {
    users_ = std::move(*users);
  } else {
    users_ = std::move(before);
  }
  return err;
}

Error Store::putLocked(std::string_view name, const auth::User& rec) {
  Users before = users_;
  auto it = users_.find(name);
  if (it == users_.end()) {
    users_.emplace(std::string(name), rec);
  } else {
    it->second = rec;
  }
  return saveLocked(std::move(before));
}

Error Store::Create(std::string_view name, std::string_view password, const auth::User& tmpl) {
  if (!ValidName(name)) {
    return Errorf("auth: invalid user name {} — lowercase letters, digits and _ only, up to 64",
                  Quote(name));
  }
  ASSIGN_OR_RETURN(auth::User rec, detail::deriveVerifier(password));
  rec.DB = tmpl.DB;
  rec.Admin = tmpl.Admin;
  rec.Owner = tmpl.Owner;
  rec.CreateDB = tmpl.CreateDB;
  rec.DropDB = tmpl.DropDB;
  rec.Disabled = false;
  UniqueLock lock(mu_);
  return putLocked(name, rec);
}

Error Store::SetPassword(std::string_view name, std::string_view password) {
  ASSIGN_OR_RETURN(auth::User v, detail::deriveVerifier(password));
  UniqueLock lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return Errorf("auth: no such user {}", Quote(name));
  Users before = users_;
  it->second.Salt = v.Salt;
  it->second.Iterations = v.Iterations;
  it->second.StoredKey = v.StoredKey;
  it->second.ServerKey = v.ServerKey;
  return saveLocked(std::move(before));
}

Error Store::SetFlags(std::string_view name, const std::function<void(auth::User&)>& change) {
  UniqueLock lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return Errorf("auth: no such user {}", Quote(name));
  auth::User copy = it->second;
  change(copy);
  Users before = users_;
  it->second = std::move(copy);
  Error err = saveLocked(std::move(before));
  lock.unlock();
  accessChanged(name);
  return err;
}

Error Store::Delete(std::string_view name) {
  UniqueLock lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return Errorf("auth: no such user {}", Quote(name));
  Users before = users_;
  users_.erase(it);
  Error err = saveLocked(std::move(before));
  lock.unlock();
  accessChanged(name);
  return err;
}

void Store::OnAdminAccessLost(std::function<void(const std::string&)> fn) {
  MutexLock lk(hookMu_);
  accessLost_ = std::move(fn);
}

void Store::accessChanged(std::string_view name) {
  std::optional<auth::User> now = User(name);
  if (now && now->Admin && !now->Disabled) return;
  std::function<void(const std::string&)> fn;
  {
    MutexLock lk(hookMu_);
    fn = accessLost_;
  }
  if (fn) fn(std::string(name));
}

Error Store::EnsureAdmin(std::string_view name, std::string_view password) {
  std::optional<auth::User> cur = User(name);
  if (cur && !cur->Admin) {
    return Errorf("auth: admin name {} collides with an existing database user", Quote(name));
  }
  if (cur && cur->CreateDB && cur->DropDB && !cur->Disabled && VerifyPassword(name, password).has_value()) {
    return Error();
  }
  auth::User tmpl;
  tmpl.Admin = true;
  tmpl.CreateDB = true;
  tmpl.DropDB = true;
  return Create(name, password, tmpl);
}

std::vector<UserInfo> Store::List() const {
  ReaderLock lock(mu_);
  std::vector<UserInfo> out;
  out.reserve(users_.size());
  for (const auto& [name, u] : users_) {
    out.push_back(UserInfo{name, u.DB, u.Admin, u.Owner, u.Disabled, u.CreateDB, u.DropDB});
  }
  return out;
}

std::optional<auth::User> Store::User(std::string_view name) const {
  ReaderLock lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

bool Store::HasAdmin() const {
  ReaderLock lock(mu_);
  for (const auto& [name, u] : users_) {
    if (u.Admin && !u.Disabled) return true;
  }
  return false;
}

auth::User Store::DecoyUser(std::string_view name) const {
  auto derive = [&](std::string_view label) {
    std::string msg(label);
    msg += name;
    return detail::hmacSHA256(decoySecret_, msg);
  };
  auth::User u;
  u.DB = std::string(name);
  u.Iterations = kIterations;
  u.Salt = Base64Encode(derive("salt:").substr(0, 16));
  u.StoredKey = Base64Encode(derive("stored:"));
  u.ServerKey = Base64Encode(derive("server:"));
  return u;
}

Result<auth::User> Store::VerifyPassword(std::string_view name, std::string_view password) const {
  std::optional<auth::User> found = User(name);
  bool known = found.has_value();
  auth::User rec = known ? std::move(*found) : DecoyUser(name);

  ASSIGN_OR_RETURN(std::string salt, Base64Decode(rec.Salt));
  std::string salted = detail::saltedPassword(password, salt, rec.Iterations);
  std::string computed = detail::sha256(detail::hmacSHA256(salted, "Client Key"));
  ASSIGN_OR_RETURN(std::string stored, Base64Decode(rec.StoredKey));
  bool match = stored.size() == 32 && detail::constantTimeEqual(computed, stored);
  if (!known || !match) return ErrBadCredentials;
  if (rec.Disabled) return ErrDisabled;
  return rec;
}

}  // namespace vorn::auth
