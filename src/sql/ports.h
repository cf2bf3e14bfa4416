// What a session needs from the server that made it: the connection's notifier (LISTEN and
// UNLISTEN), its prepared statements (DEALLOCATE) and the user store (user statements and the
// account re-check).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace vorn::sql {

// Delivers the node bus's events of listened channels to one connection.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Subscribes the connection to busChannel, delivering its events under clientName.
  virtual Error Listen(std::string_view busChannel, std::string_view clientName) = 0;
  // Stops every bus channel listened to under clientName.
  virtual Error Unlisten(std::string_view clientName) = 0;
  virtual Error UnlistenAll() = 0;
};

// The connection's named prepared statements (those of the extended query protocol), which
// DEALLOCATE closes.
class PreparedStatements {
 public:
  virtual ~PreparedStatements() = default;
  // Closes the statement of that name; false when there is none.
  virtual bool Deallocate(std::string_view name) = 0;
  // Closes every named statement (the unnamed one stays).
  virtual void DeallocateAll() = 0;
};

// One user as the SQL layer sees it; no password material.
struct UserRow {
  std::string Name;
  std::string DB;  // the database a database user is bound to; empty for an administrator
  bool Admin = false;
  bool Owner = false;
  bool Disabled = false;
  bool CreateDB = false;
  bool DropDB = false;
  friend bool operator==(const UserRow&, const UserRow&) = default;
};

// The user store as a session sees it.
class UserAdmin {
 public:
  virtual ~UserAdmin() = default;
  // Creates an enabled user with the row's DB, Admin, Owner, CreateDB and DropDB.
  virtual Error Create(std::string_view name, std::string_view password, const UserRow& row) = 0;
  virtual Error Delete(std::string_view name) = 0;
  // Every user, sorted by name.
  virtual std::vector<UserRow> List() = 0;
  // The user with Name = name, or nothing when there is none.
  virtual std::optional<UserRow> Lookup(std::string_view name) = 0;
  // A count that moves whenever any user changes, so that a session re-checks its account
  // only after a change; 0 (the default): no such count, every re-check looks the user up.
  virtual uint64_t Changes() { return 0; }
  // perm is "createdb" or "dropdb".
  virtual Error SetAdminPerm(std::string_view name, std::string_view perm, bool value) = 0;
  virtual Error SetDisabled(std::string_view name, bool disabled) = 0;
  virtual Error SetPassword(std::string_view name, std::string_view password) = 0;
};

}  // namespace vorn::sql
