// LISTEN, UNLISTEN and NOTIFY: a client channel name maps to a bus channel (the engine's
// node-wide and per-database channels, or a user channel of the session's database); the
// connection's notifier holds the subscriptions and NOTIFY publishes on the node bus at once,
// also inside a transaction.
#include <fmt/format.h>

#include "bus/bus.h"
#include "sql/admin.h"
#include "sql/exec.h"

namespace vorn::sql {
namespace {

bool isDBChannel(std::string_view n) { return n == "v_data" || n == "v_ddl" || n == "v_jobs"; }
bool isNodeChannel(std::string_view n) { return n == bus::kLogs || n == bus::kSessions; }

// The longest channel name (the identifier limit PostgreSQL clients expect) and the longest
// NOTIFY payload: what one event may hold in every listener's queue.
constexpr size_t kMaxChannelName = 63;
constexpr size_t kMaxPayload = 8000;

Error checkChannelName(std::string_view name) {
  if (name.size() <= kMaxChannelName) return Error();
  return Errorf("sql: channel name is {} bytes — at most {} are allowed", name.size(), kMaxChannelName)
      .WithSQLState("22023");
}

Error errCannotNotify(std::string_view name) {
  return Errorf("sql: cannot NOTIFY {} — the v_ prefix is the engine's", name);
}

}  // namespace

vorn::Result<std::string> resolveChannel(const Session& sess, std::string_view name, bool forNotify) {
  std::string db = ownDB(sess);
  if (isDBChannel(name)) {
    if (forNotify) return std::unexpected(errCannotNotify(name));
    if (db.empty()) {
      return std::unexpected(
          Errorf("sql: {} is a database channel — connect to a database (admins: name one)", name));
    }
    if (name == "v_data") return bus::Data(db);
    if (name == "v_ddl") return bus::DDL(db);
    return bus::Jobs(db);
  }
  if (isNodeChannel(name)) {
    if (forNotify) return std::unexpected(errCannotNotify(name));
    if (!sess.Admin) return std::unexpected(Errorf("sql: permission denied — {} needs an admin", name));
    return std::string(name);
  }
  if (name.starts_with("v_") || name.starts_with("_")) {
    return std::unexpected(Errorf(
        "sql: no channel {} — the engine's are v_logs, v_sessions, v_data, v_ddl and v_jobs", Quote(name)));
  }
  if (db.empty()) {
    return std::unexpected(
        Error::New("sql: user channels live in a database — connect to one (admins: name one)"));
  }
  return bus::User(db, name);
}

vorn::Result<Result> execListen(Session& sess, const Listen& st) {
  if (sess.Notifier == nullptr) {
    return std::unexpected(
        Error::New("sql: LISTEN needs a pg-wire connection — this transport cannot carry a live stream"));
  }
  RETURN_IF_ERROR(checkChannelName(st.Channel));
  ASSIGN_OR_RETURN(std::string ch, resolveChannel(sess, st.Channel, false));
  RETURN_IF_ERROR(sess.Notifier->Listen(ch, st.Channel));
  return tagResult("LISTEN");
}

vorn::Result<Result> execUnlisten(Session& sess, const Unlisten& st) {
  if (sess.Notifier != nullptr) {
    // The notifier's operations do not fail; a name never listened to changes nothing.
    (void)(st.All ? sess.Notifier->UnlistenAll() : sess.Notifier->Unlisten(st.Channel));
  }
  return tagResult("UNLISTEN");
}

vorn::Result<Result> execNotify(Session& sess, const Notify& st) {
  if (sess.Bus == nullptr) return std::unexpected(Error::New("sql: NOTIFY is not available on this connection"));
  RETURN_IF_ERROR(checkChannelName(st.Channel));
  if (st.Payload.size() > kMaxPayload) {
    return std::unexpected(Errorf("sql: NOTIFY payload is {} bytes — at most {} are allowed",
                                  st.Payload.size(), kMaxPayload)
                               .WithSQLState("22023"));
  }
  ASSIGN_OR_RETURN(std::string ch, resolveChannel(sess, st.Channel, true));
  sess.Bus->Publish(ch, st.Payload);
  return tagResult("NOTIFY");
}

vorn::Result<Result> execListenStmt(Session& sess, const Statement& st) {
  if (const auto* l = std::get_if<Listen>(&st)) return execListen(sess, *l);
  if (const auto* u = std::get_if<Unlisten>(&st)) return execUnlisten(sess, *u);
  return execNotify(sess, std::get<Notify>(st));
}

}  // namespace vorn::sql
