// The executors of the statements that run before the session gets a fresh database handle:
// user and database administration with its rights rules and audit lines, LISTEN, UNLISTEN
// and NOTIFY with the mapping of client channel names to bus channels, and DEALLOCATE.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/base.h"
#include "obs/obs.h"
#include "sql/parse/parse.h"
#include "sql/ports.h"
#include "sql/result.h"
#include "sql/session.h"

namespace vorn::sql {

// ---- Administration -------------------------------------------------------------------------

// Runs one of the twelve management statements (isMgmtStmt).
vorn::Result<Result> execMgmt(Session& sess, const Statement& st);

// The name of the session's current database; empty when it has none (during a migration
// the working copy carries the live database's name).
std::string ownDB(const Session& sess);
// target is the session's own account: same name, administrator and owner flags and database.
bool sameAccount(const Session& sess, const UserRow& target);

// Writes the INFO entry "<user>: <summary>" into the session's operations log, if it has one.
// Summaries never carry a password.
template <class... Args>
void audit(const Session& sess, fmt::format_string<Args...> f, Args&&... args) {
  if (sess.Ops == nullptr) return;
  sess.Ops->Info("{}: {}", sess.User, fmt::format(f, std::forward<Args>(args)...));
}

// ---- LISTEN, UNLISTEN, NOTIFY ---------------------------------------------------------------

// Runs Listen, Unlisten or Notify (isListenStmt).
vorn::Result<Result> execListenStmt(Session& sess, const Statement& st);
vorn::Result<Result> execListen(Session& sess, const Listen& st);
vorn::Result<Result> execUnlisten(Session& sess, const Unlisten& st);
vorn::Result<Result> execNotify(Session& sess, const Notify& st);
// The bus channel of a client channel name, or the refusal for this session.
vorn::Result<std::string> resolveChannel(const Session& sess, std::string_view name, bool forNotify);

// ---- DEALLOCATE -----------------------------------------------------------------------------

vorn::Result<Result> execDeallocate(Session& sess, const Deallocate& st);

}  // namespace vorn::sql
