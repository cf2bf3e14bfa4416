/*
 * Converts between the SQL layer's user rows and the auth store's records, in both directions.
 * Nothing is cached here, so List and Lookup read the store again at each call. Create copies the
 * row's database and flags into a template and passes name and password beside it.
 */
#include "server/user_store.h"

namespace vorn::server {

Error userStore::Create(std::string_view name, std::string_view password,
                        const sql::UserRow& row) {
  auth::User tmpl;
  tmpl.DB = row.DB;
  tmpl.Admin = row.Admin;
  tmpl.Owner = row.Owner;
  tmpl.CreateDB = row.CreateDB;
  tmpl.DropDB = row.DropDB;
  return store_->Create(name, password, tmpl);
}

Error userStore::Delete(std::string_view name) { return store_->Delete(name); }

std::vector<sql::UserRow> userStore::List() {
  std::vector<sql::UserRow> out;
  for (const auth::UserInfo& u : store_->List()) {
    // Filled by position: the trailing bools must keep UserRow's field order, since a swapped pair
    // would still compile.
    out.push_back(sql::UserRow{u.Name, u.DB, u.Admin, u.Owner, u.Disabled, u.CreateDB, u.DropDB});
  }
  return out;
}

std::optional<sql::UserRow> userStore::Lookup(std::string_view name) {
  std::optional<auth::User> u = store_->User(name);
  if (!u.has_value()) return std::nullopt;
  return sql::UserRow{std::string(name), u->DB,       u->Admin, u->Owner,
                      u->Disabled,       u->CreateDB, u->DropDB};
}

Error userStore::SetAdminPerm(std::string_view name, std::string_view perm, bool value) {
  // An unmatched word still goes through SetFlags, so an unknown user is reported whatever the
  // word.
  return store_->SetFlags(name, [perm, value](auth::User& u) {
    if (perm == "createdb") {
      u.CreateDB = value;
    } else if (perm == "dropdb") {
      u.DropDB = value;
    }
  });
}

Error userStore::SetDisabled(std::string_view name, bool disabled) {
  return store_->SetFlags(name, [disabled](auth::User& u) { u.Disabled = disabled; });
}

Error userStore::SetPassword(std::string_view name, std::string_view password) {
  return store_->SetPassword(name, password);
}

}  // namespace vorn::server
