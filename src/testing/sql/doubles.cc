// The in-memory user store of the SQL tests.
#include "testing/sql/doubles.h"

namespace vorn::testing {
namespace {

// Keeps users in a map from name to row and password, guarded by one mutex. Deleting or altering
// an unknown name returns the error built here, while Lookup answers with nullopt and Put adds the
// user. The mutating calls advance an atomic counter that Changes reads without the lock.
Error noUser(std::string_view name) { return Errorf("auth: no such user {}", Quote(name)); }

}  // namespace

Error MemUsers::Create(std::string_view name, std::string_view password, const sql::UserRow& row) {
  std::lock_guard l(mu_);
  // Counted before the duplicate check, so a refused call moves the counter too.
  changes_++;
  if (users_.contains(std::string(name))) return Errorf("auth: user {} already exists", Quote(name));
  sql::UserRow u = row;
  u.Name = std::string(name);
  // A new user starts enabled, whatever row says.
  u.Disabled = false;
  users_[u.Name] = {u, std::string(password)};
  return {};
}

Error MemUsers::Delete(std::string_view name) {
  std::lock_guard l(mu_);
  changes_++;
  if (users_.erase(std::string(name)) == 0) return noUser(name);
  return {};
}

std::vector<sql::UserRow> MemUsers::List() {
  std::lock_guard l(mu_);
  std::vector<sql::UserRow> out;
  // The map is ordered, so the rows come out sorted by name.
  for (const auto& [n, u] : users_) out.push_back(u.first);
  return out;
}

std::optional<sql::UserRow> MemUsers::Lookup(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = users_.find(std::string(name));
  if (it == users_.end()) return std::nullopt;
  return it->second.first;
}

Error MemUsers::SetAdminPerm(std::string_view name, std::string_view perm, bool value) {
  std::lock_guard l(mu_);
  changes_++;
  auto it = users_.find(std::string(name));
  if (it == users_.end()) return noUser(name);
  (perm == "createdb" ? it->second.first.CreateDB : it->second.first.DropDB) = value;
  return {};
}

Error MemUsers::SetDisabled(std::string_view name, bool disabled) {
  std::lock_guard l(mu_);
  changes_++;
  auto it = users_.find(std::string(name));
  if (it == users_.end()) return noUser(name);
  it->second.first.Disabled = disabled;
  return {};
}

Error MemUsers::SetPassword(std::string_view name, std::string_view password) {
  std::lock_guard l(mu_);
  changes_++;
  auto it = users_.find(std::string(name));
  if (it == users_.end()) return noUser(name);
  it->second.second = std::string(password);
  return {};
}

void MemUsers::Put(const sql::UserRow& row) {
  std::lock_guard l(mu_);
  changes_++;
  // An existing user keeps the password; a new one gets an empty password.
  users_[row.Name].first = row;
}

}  // namespace vorn::testing
