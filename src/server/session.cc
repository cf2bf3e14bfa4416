/*
 * Turns an authenticated user's record into a ready SQL session: a disabled user is refused first,
 * the rights are copied next, and the bound database is opened last, so a failed step returns an
 * error and no session.
 */
#include "server/session.h"

#include "dbm/dbm.h"

namespace vorn::server {

Result<builtSession> newSession(std::shared_ptr<auth::Store> users, dbm::Manager* mgr,
                                const sql::EngineSet* engines, std::string_view root, std::string_view name,
                                const auth::User& rec, std::string_view bindDB, obs::Log* ops,
                                obs::Sessions* conns) {
  if (rec.Disabled) return Errorf("user {} is disabled", Quote(name));
  builtSession out;
  out.users = std::make_unique<userStore>(std::move(users));
  out.sess = std::make_unique<sql::Session>();
  sql::Session& s = *out.sess;
  // Without the emptiness test an empty name would equal an empty root and gain both rights.
  const bool isRoot = !root.empty() && name == root;
  s.User = std::string(name);
  s.Admin = rec.Admin;
  s.Owner = rec.Owner;
  s.CanCreateDB = rec.CreateDB || isRoot;
  s.CanDropDB = rec.DropDB || isRoot;
  s.Root = std::string(root);
  // Points into the heap object that out.users owns, so moving the builtSession keeps it valid,
  // but sess must not be used after users is gone.
  s.Users = out.users.get();
  s.Mgr = mgr;
  s.Engines = engines;
  s.Ops = ops;
  s.Conns = conns;
  std::string_view db = rec.Admin ? bindDB : std::string_view(rec.DB);
  if (!db.empty() || !rec.Admin) {
    if (mgr == nullptr) return Error::New("dbm: no such database");
    ASSIGN_OR_RETURN(s.DB, mgr->Open(db));
  }
  return out;
}

}  // namespace vorn::server
