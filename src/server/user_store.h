// The user store seen through the SQL layer's UserAdmin interface: the bridge that CREATE
// USER, ALTER USER, DROP USER, SHOW USERS and the account re-check of a session go through.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "sql/sql.h"

namespace vorn::server {

// Holds the store and nothing else; the store does its own locking, so one value may serve
// many sessions at once. Errors of the store are returned unchanged.
class userStore final : public sql::UserAdmin {
 public:
  explicit userStore(std::shared_ptr<auth::Store> store) : store_(std::move(store)) {}

  // A new user is always enabled: the row's Name and Disabled are not used.
  Error Create(std::string_view name, std::string_view password, const sql::UserRow& row) override;
  Error Delete(std::string_view name) override;
  // In the store's order; no verifier leaves the store.
  std::vector<sql::UserRow> List() override;
  std::optional<sql::UserRow> Lookup(std::string_view name) override;
  uint64_t Changes() override { return store_->Changes(); }
  // "createdb" sets CreateDB, "dropdb" DropDB; any other word changes no flag.
  Error SetAdminPerm(std::string_view name, std::string_view perm, bool value) override;
  Error SetDisabled(std::string_view name, bool disabled) override;
  Error SetPassword(std::string_view name, std::string_view password) override;

 private:
  std::shared_ptr<auth::Store> store_;
};

}  // namespace vorn::server
