// User and database administration: CREATE/DROP DATABASE and the user statements with their
// rights rules and audit lines, and the node-wide listings (users, databases, the operations
// log, live sessions, another database's tables and revisions). Refusals are checked in the
// order the statements' steps give, before anything changes; errors of the user store and of
// the database manager are answered unchanged and leave no audit line.
#include <climits>

#include "dbm/dbm.h"
#include "obs/obs.h"
#include "revision/revision.h"
#include "sql/admin.h"
#include "sql/exec.h"
#include "sql/sql.h"

namespace vorn::sql {

// Carries out the management statements: execMgmt takes a parsed Statement, picks the handler for
// its type and returns that handler's Result or Error. The handlers share nothing but the Session,
// whose identity fields decide the rights and whose Users, Mgr, Ops and Conns pointers lead to the
// node's state. A handler that changes something first checks rights, then calls the user store or
// the database manager, and writes its audit line only once that call has succeeded. CREATE
// DATABASE, DROP DATABASE and CREATE USER also hold the manager's lifecycle lock from their checks
// or first change until they return.
std::string ownDB(const Session& sess) { return sess.DB ? sess.DB->Name() : std::string(); }

// Compares the rights and the database as well as the name, so a session does not pass for a
// stored row that was changed or recreated under the same name. A session of own in app, for
// example, no longer matches once the row own is bound to db2.
bool sameAccount(const Session& sess, const UserRow& target) {
  return target.Name == sess.User && target.Admin == sess.Admin && target.Owner == sess.Owner &&
         target.DB == ownDB(sess);
}

namespace {

Error errNoUser(std::string_view name) { return Errorf("sql: no such user {}", Quote(name)); }
Error errUserExists(std::string_view name) { return Errorf("sql: user {} already exists", Quote(name)); }
const Error errRootManaged = Error::Sentinel("sql: the config-file admin is managed by the config file");

// An owner may manage a non-administrator of its own database.
bool ownsTarget(const Session& sess, const UserRow& target) {
  // The test on target.Admin matters because administrators are stored with an empty DB, which
  // would equal ownDB of a session without a database. For the owner of app, a user of app passes,
  // a co-owner of app passes too, and a user of db2 does not.
  return sess.Owner && !target.Admin && target.DB == ownDB(sess);
}

// The target user, refused when missing or managed by the configuration file. A missing user
// is named only to an administrator; anyone else gets the statement's denial, as for a user
// it may not manage, so that the names of other databases' users cannot be probed.
vorn::Result<UserRow> managedTarget(const Session& sess, std::string_view name, const Error& denied) {
  auto u = sess.Users->Lookup(name);
  // The lookup comes before the comparison with Root, so a configured name that is absent from the
  // store is answered as missing. The caller passes in its own denial, which makes this refusal
  // identical to the one it gives later for a user out of reach.
  if (!u.has_value()) return sess.Admin ? errNoUser(name) : denied;
  // The configuration file's administrator is named only to an administrator, too.
  if (!sess.Root.empty() && sess.Root == name) return sess.Admin ? errRootManaged : denied;
  // The callers judge rights on this row and do not look the user up a second time.
  return std::move(*u);
}

// Starts a listing with its columns and no rows. Cells are matched to columns by position, so a
// handler must append them in the order given here.
Result listing(std::vector<ResultCol> cols) {
  Result r;
  r.Cols = std::move(cols);
  r.Tag = "SHOW";
  return r;
}

// A default Cell is NULL, so an empty string is shown as missing rather than as empty text.
Cell textOrNull(const std::string& s) { return s.empty() ? Cell() : Cell(s); }

vorn::Result<Result> execCreateDatabase(Session& sess, const CreateDatabase& st) {
  // Being an administrator is not enough: the session must carry the CREATEDB switch too. The
  // refusal comes before the lock, so a denied session does not wait for it.
  if (!sess.Admin || !sess.CanCreateDB) {
    return Error::New("sql: permission denied — CREATE DATABASE needs an admin with the CREATEDB switch");
  }
  auto lock = sess.Mgr->LockLifecycle();
  // An error returns from here, before the audit line, so a name already taken or invalid leaves
  // no trace in the log.
  RETURN_IF_ERROR(sess.Mgr->Create(st.Name));
  audit(sess, "CREATE DATABASE {}", st.Name);
  return tagResult("CREATE DATABASE");
}

vorn::Result<Result> execDropDatabase(Session& sess, const DropDatabase& st) {
  if (!sess.Admin || !sess.CanDropDB) {
    return Error::New("sql: permission denied — DROP DATABASE needs an admin with the DROPDB switch");
  }
  // The lock must cover the user loop as well as the drop. Otherwise a CREATE USER could find the
  // database present, then store its row after the list was read, and the user would stay bound to
  // a database that is gone.
  auto lock = sess.Mgr->LockLifecycle();
  // The database goes first: if this fails, the bound users are still untouched.
  RETURN_IF_ERROR(sess.Mgr->Drop(st.Name));
  audit(sess, "DROP DATABASE {}", st.Name);
  // The users bound to the database go with it; a failed deletion is noted and passed over.
  for (const UserRow& u : sess.Users->List()) {
    // Administrators are stored without a database, so they do not match and survive the drop,
    // even if their session was working in it.
    if (u.DB != st.Name) continue;
    if (Error err = sess.Users->Delete(u.Name); !err.ok()) {
      audit(sess, "DROP DATABASE {}: could not drop bound user {}: {}", st.Name, u.Name, err.message());
    } else {
      audit(sess, "DROP DATABASE {}: dropped bound user {}", st.Name, u.Name);
    }
  }
  return tagResult("DROP DATABASE");
}

// Rights are checked before the name: a session that may not create this user learns nothing
// of which names are taken (names are node-wide, so an owner still learns it of the names it
// tries).
vorn::Result<Result> execCreateUser(Session& sess, const CreateUser& st) {
  // Held from the name and database checks to the store's Create, so that of two sessions creating
  // the same user one gets the "already exists" answer, and the database cannot be dropped between
  // Exists and Create.
  auto lock = sess.Mgr->LockLifecycle();
  if (st.Admin) {
    if (!sess.Admin) return Error::New("sql: permission denied — only admins create admins");
    if (sess.Users->Lookup(st.Name).has_value()) return errUserExists(st.Name);
    // DB and Owner keep their defaults, because an administrator is bound to no database.
    UserRow row;
    row.Admin = true;
    row.CreateDB = st.CreateDB;
    row.DropDB = st.DropDB;
    RETURN_IF_ERROR(sess.Users->Create(st.Name, st.Pass, row));
    audit(sess, "CREATE USER {} (admin, createdb={} dropdb={})", st.Name, st.CreateDB, st.DropDB);
    return tagResult("CREATE USER");
  }
  std::string db;
  if (!sess.Admin && !sess.Owner) {
    return Error::New("sql: permission denied — creating users needs an admin or the database's owner");
  }
  // An owner may leave DATABASE out or name its own. For the owner of app, no clause and DATABASE
  // app both give app, while DATABASE db2 is refused.
  if (!sess.Admin) {
    db = ownDB(sess);
    if (!st.DB.empty() && st.DB != db) {
      return Error::New("sql: permission denied — an owner creates users only in its own database");
    }
  }
  // This stands after the owner's rights and before the administrator's DATABASE check, so an
  // administrator who names a taken user and omits DATABASE hears that the name exists.
  if (sess.Users->Lookup(st.Name).has_value()) return errUserExists(st.Name);
  if (sess.Admin) {
    // An administrator's session may have a database open, but it is not taken as the default; the
    // statement must name one.
    if (st.DB.empty()) {
      return Error::New("sql: specify DATABASE (or ADMIN) — an admin session has no database of its own");
    }
    db = st.DB;
  }
  // Also catches an owner whose own database has been dropped in the meantime.
  if (!sess.Mgr->Exists(db)) return Errorf("sql: database {} does not exist — create it first", Quote(db));
  UserRow row;
  row.DB = db;
  row.Owner = st.Owner;
  RETURN_IF_ERROR(sess.Users->Create(st.Name, st.Pass, row));
  audit(sess, "CREATE USER {} (database {}, owner={})", st.Name, db, st.Owner);
  return tagResult("CREATE USER");
}

vorn::Result<Result> execAlterUser(Session& sess, const AlterUserPassword& st) {
  const Error denied = Error::New(
      "sql: permission denied — you can change your own password; managing others needs an admin or "
      "the database's owner");
  ASSIGN_OR_RETURN(UserRow target, managedTarget(sess, st.Name, denied));
  // Three ways in: the session's own account, an administrator, or the owner of the target's
  // database. The denial is the same value managedTarget returned for an unknown name, so the two
  // cases read alike.
  if (!sameAccount(sess, target) && !sess.Admin && !ownsTarget(sess, target)) return denied;
  RETURN_IF_ERROR(sess.Users->SetPassword(st.Name, st.Pass));
  audit(sess, "ALTER USER {} PASSWORD", st.Name);
  return tagResult("ALTER USER");
}

vorn::Result<Result> execAlterFlag(Session& sess, const AlterUserFlag& st) {
  const std::string& f = st.Flag;
  // Splits the flags into two families with different rules: enable and disable are open to
  // owners, while the switches are for administrators. The choice also fixes which denial
  // managedTarget gives.
  const bool toggle = f == "enable" || f == "disable";
  const Error denied =
      toggle ? Error::New("sql: permission denied — enabling/disabling users needs an admin or the database's owner")
             : Error::New("sql: permission denied — only admins manage admin switches");
  ASSIGN_OR_RETURN(UserRow target, managedTarget(sess, st.Name, denied));
  if (toggle) {
    // Applies to enable as well as disable, and comes before the rights check, so an ordinary user
    // naming itself gets this answer and not the denial.
    if (st.Name == sess.User) return Error::New("sql: cannot disable the current user");
    if (!sess.Admin && !ownsTarget(sess, target)) return denied;
    RETURN_IF_ERROR(sess.Users->SetDisabled(st.Name, f == "disable"));
  } else if (f == "createdb" || f == "nocreatedb" || f == "dropdb" || f == "nodropdb") {
    // Checked before the target's kind, so a session without the right is not told whether the
    // user is an administrator.
    if (!sess.Admin) return denied;
    if (!target.Admin) {
      return Errorf("sql: {} is not an admin — CREATEDB/DROPDB apply to admins", Quote(st.Name));
    }
    // Two booleans split the four words into a switch and its new value: nodropdb gives drop true
    // and value false, hence SetAdminPerm(name, "dropdb", false). There is no check against the
    // session's own name, so an administrator can give up its own switch.
    bool drop = f == "dropdb" || f == "nodropdb";
    bool value = f == "createdb" || f == "dropdb";
    RETURN_IF_ERROR(sess.Users->SetAdminPerm(st.Name, drop ? "dropdb" : "createdb", value));
  } else {
    // Reached by a caller that builds the statement itself with another word, and only after the
    // user was found manageable.
    return Errorf("sql: unknown user flag {}", Quote(f));
  }
  audit(sess, "ALTER USER {} {}", st.Name, f);
  return tagResult("ALTER USER");
}

vorn::Result<Result> execDropUser(Session& sess, const DropUser& st) {
  const Error denied =
      Error::New("sql: permission denied — dropping users needs an admin or the database's owner");
  ASSIGN_OR_RETURN(UserRow target, managedTarget(sess, st.Name, denied));
  // Follows managedTarget, so the config-file administrator dropping itself hears that it is
  // managed by the file. It precedes the rights check, so an ordinary user naming itself gets this
  // answer.
  if (st.Name == sess.User) return Error::New("sql: cannot drop the current user");
  if (!sess.Admin && !ownsTarget(sess, target)) return denied;
  RETURN_IF_ERROR(sess.Users->Delete(st.Name));
  audit(sess, "DROP USER {}", st.Name);
  return tagResult("DROP USER");
}

vorn::Result<Result> execShowUsers(Session& sess) {
  if (!sess.Admin && !sess.Owner) {
    return Error::New("sql: permission denied — SHOW USERS needs an admin or the database's owner");
  }
  Result res = listing({{"user", OidText}, {"database", OidText}, {"admin", OidBool}, {"owner", OidBool},
                        {"active", OidBool}, {"createdb", OidBool}, {"dropdb", OidBool}});
  std::string mine = ownDB(sess);
  for (UserRow& u : sess.Users->List()) {
    // The filter reads u.DB and must stay ahead of the row building, which moves the string out.
    if (!sess.Admin && u.DB != mine) continue;
    Row r;
    r.reserve(7);
    r.emplace_back(std::move(u.Name));
    // An administrator gets NULL for the database, and other users get NULL for the two switches
    // below, so "does not apply" differs from false: usr|app|f|f|t|NULL|NULL.
    r.emplace_back(u.Admin ? Cell() : Cell(std::move(u.DB)));
    r.emplace_back(u.Admin);
    r.emplace_back(u.Owner);
    r.emplace_back(!u.Disabled);
    r.emplace_back(u.Admin ? Cell(u.CreateDB) : Cell());
    r.emplace_back(u.Admin ? Cell(u.DropDB) : Cell());
    res.Rows.push_back(std::move(r));
  }
  return res;
}

vorn::Result<Result> execShowDatabases(Session& sess) {
  Result res = listing({{"database", OidText}});
  // Nobody is refused here: administrators see the whole list, others just their own database, and
  // a session without one gets zero rows.
  if (sess.Admin) {
    ASSIGN_OR_RETURN(std::vector<std::string> names, sess.Mgr->List());
    for (auto& n : names) res.Rows.push_back(Row{Cell(std::move(n))});
  } else if (std::string mine = ownDB(sess); !mine.empty()) {
    res.Rows.push_back(Row{Cell(std::move(mine))});
  }
  return res;
}

vorn::Result<Result> execShowLogs(Session& sess, int64_t limit) {
  if (!sess.Admin) return Error::New("sql: permission denied — SHOW LOGS is for admins");
  if (sess.Ops == nullptr) return Error::New("sql: logs are not available on this connection");
  // The log answers every entry for 0, a negative limit or one not below the count.
  int n = limit <= 0 ? 0 : limit >= INT_MAX ? 0 : int(limit);
  Result res = listing({{"seq", OidInt8}, {"ts", OidInt8}, {"level", OidText}, {"message", OidText}});
  // With ten entries, LIMIT 5 gives the last five, oldest first. A limit such as 99999999999 does
  // not fit an int and was turned into 0, which gives them all instead of a truncated number.
  for (obs::Entry& e : sess.Ops->Tail(n)) {
    res.Rows.push_back(Row{Cell(int64_t(e.Seq)), Cell(e.TS), Cell(std::move(e.Level)), Cell(std::move(e.Msg))});
  }
  return res;
}

vorn::Result<Result> execShowSessions(Session& sess) {
  if (!sess.Admin) return Error::New("sql: permission denied — SHOW SESSIONS is for admins");
  if (sess.Conns == nullptr) return Error::New("sql: sessions are not available on this connection");
  Result res = listing({{"id", OidInt8}, {"protocol", OidText}, {"user", OidText}, {"database", OidText},
                        {"address", OidText}, {"connected_at", OidInt8}, {"queries", OidInt8},
                        {"last_query", OidText}, {"last_ms", OidFloat8}});
  for (obs::Conn& c : sess.Conns->List()) {
    Row r;
    r.reserve(9);
    r.emplace_back(int64_t(c.ID));
    r.emplace_back(std::move(c.Protocol));
    r.emplace_back(textOrNull(c.User));
    r.emplace_back(textOrNull(c.DB));
    r.emplace_back(std::move(c.Addr));
    r.emplace_back(c.Since);
    r.emplace_back(int64_t(c.Queries));
    // Before the first statement there is no query or duration to report, so both cells are NULL
    // instead of an empty text and 0.
    bool ran = c.Queries > 0;
    // Another session's statement may be one like ALTER USER ... PASSWORD, so its text passes
    // through RedactStatement before it is shown.
    r.emplace_back(ran ? Cell(RedactStatement(c.LastQuery)) : Cell());
    r.emplace_back(ran ? Cell(c.LastMs) : Cell());
    res.Rows.push_back(std::move(r));
  }
  return res;
}

// SHOW REVISIONS of a database: one row per journal entry in recorded order.
Result revisionRows(dbm::DB& db) {
  Result res = listing({{"revision", OidInt8}, {"script", OidText}, {"hash", OidText}, {"direction", OidText},
                        {"note", OidText}, {"applied_at", OidInt8}, {"applied_by", OidText}});
  for (revision::Entry& e : db.Rev().List()) {
    // Revision 0 is tested first and wins over Down, so an entry outside the numbered scripts
    // reads "manual" whichever way it went.
    std::string_view dir = e.Revision == 0 ? "manual" : e.Down ? "down" : "up";
    Row r;
    r.reserve(7);
    r.emplace_back(int64_t(e.Revision));
    r.emplace_back(std::move(e.Script));
    r.emplace_back(std::move(e.Hash));
    r.emplace_back(std::string(dir));
    // An empty note becomes NULL, while an empty script or hash stays empty text.
    r.emplace_back(textOrNull(e.Note));
    r.emplace_back(e.AppliedAt);
    r.emplace_back(std::move(e.AppliedBy));
    res.Rows.push_back(std::move(r));
  }
  return res;
}

vorn::Result<Result> execShowTablesFrom(Session& sess, const ShowTablesFrom& st) {
  // Refused before the database is opened, so the answer does not depend on whether the name
  // exists.
  if (!sess.Admin) {
    return Error::New(
        "sql: permission denied — SHOW TABLES FROM needs an admin; a database user lists its own with SHOW TABLES");
  }
  // The shared pointer keeps the handle alive while the rows are read from it.
  ASSIGN_OR_RETURN(std::shared_ptr<dbm::DB> db, sess.Mgr->Open(st.DB));
  return tablesResult(*db);
}

vorn::Result<Result> execShowRevisionsFrom(Session& sess, const ShowRevisionsFrom& st) {
  if (!sess.Admin) {
    return Error::New(
        "sql: permission denied — SHOW REVISIONS FROM needs an admin; a database user lists its own with SHOW "
        "REVISIONS");
  }
  ASSIGN_OR_RETURN(std::shared_ptr<dbm::DB> db, sess.Mgr->Open(st.DB));
  return revisionRows(*db);
}

}  // namespace

// Offers the same rows to code outside the unnamed namespace. No rights are checked here; the
// caller has to have settled them.
Result revisionsResult(dbm::DB& db) { return revisionRows(db); }

vorn::Result<Result> execMgmt(Session& sess, const Statement& st) {
  // The handlers use Users and Mgr without testing them, so both are required even for a statement
  // that needs just one. Ops and Conns are tested by the handlers that list them.
  if (sess.Users == nullptr || sess.Mgr == nullptr) {
    return Error::New("sql: management statements are not available on this connection");
  }
  // The lambda states its return type because std::visit needs one type for all alternatives. With
  // if constexpr only the matching branch is compiled for a type, which is why s.Limit can be
  // named although other statements have no such field.
  return std::visit(
      [&sess]<class T>(const T& s) -> vorn::Result<Result> {
        if constexpr (std::is_same_v<T, CreateDatabase>) {
          return execCreateDatabase(sess, s);
        } else if constexpr (std::is_same_v<T, DropDatabase>) {
          return execDropDatabase(sess, s);
        } else if constexpr (std::is_same_v<T, CreateUser>) {
          return execCreateUser(sess, s);
        } else if constexpr (std::is_same_v<T, AlterUserPassword>) {
          return execAlterUser(sess, s);
        } else if constexpr (std::is_same_v<T, AlterUserFlag>) {
          return execAlterFlag(sess, s);
        } else if constexpr (std::is_same_v<T, DropUser>) {
          return execDropUser(sess, s);
        } else if constexpr (std::is_same_v<T, ShowUsers>) {
          return execShowUsers(sess);
        } else if constexpr (std::is_same_v<T, ShowDatabases>) {
          return execShowDatabases(sess);
        } else if constexpr (std::is_same_v<T, ShowLogs>) {
          return execShowLogs(sess, s.Limit);
        } else if constexpr (std::is_same_v<T, ShowSessions>) {
          return execShowSessions(sess);
        } else if constexpr (std::is_same_v<T, ShowTablesFrom>) {
          return execShowTablesFrom(sess, s);
        } else if constexpr (std::is_same_v<T, ShowRevisionsFrom>) {
          return execShowRevisionsFrom(sess, s);
        } else {
          // A Statement alternative without a branch above still compiles as long as it has
          // kTypeName, and is refused here at run time. A new management statement therefore needs
          // its own branch.
          return Errorf("sql: internal: {} is not a management statement", T::kTypeName);
        }
      },
      st);
}

}  // namespace vorn::sql
