// The statement entry points and the session's own operations.
#include <fmt/format.h>

#include "dbm/dbm.h"
#include "sql/exec.h"
#include "sql/session.h"
#include "sql/sql.h"

namespace vorn::sql {

// The manager must still be alive here. A failed abort is dropped because a destructor has no way
// to return it.
Session::~Session() {
  // A migration still open when its session goes is thrown away.
  if (Mig && Mgr != nullptr) (void)Mgr->AbortMigration(*Mig);
}

char Session::TxStatus() const {
  if (!rowsTx) return 'I';
  return rowsTx->aborted ? 'E' : 'T';
}

namespace {

// Parses src; a parse error aborts an open transaction and never quotes a password.
vorn::Result<Statement> parseFor(Session& sess, std::string_view src) {
  auto st = Parse(src);
  if (st.has_value()) return st;
  if (sess.rowsTx) sess.rowsTx->aborted = true;
  return RedactError(src, st.error());
}

}  // namespace

vorn::Result<Result> ExecSession(Session& sess, std::string_view src) {
  // The generation must exist before the timer, which is armed for that generation. The timer
  // lives until return, so parsing counts against the timeout too.
  uint64_t gen = sess.beginStatement();
  stmtTimer timer(&sess.gens(), gen, StatementTimeout.load(std::memory_order_relaxed));
  ASSIGN_OR_RETURN(Statement st, parseFor(sess, src));
  if (const auto* p = std::get_if<Profile>(&st)) return execProfile(sess, *p);
  return execParsed(sess, st);
}

std::optional<SchemaStamp> CurrentSchema(Session& sess) {
  // Bound as the dispatch binds the next statement.
  if (!bindLiveDB(sess).ok() || !sess.DB) return std::nullopt;
  return SchemaStamp{sess.DB->Serial(), sess.DB->Cat().Changes()};
}

namespace {

// Rows reach the sink by one of two ways: through the writer while the plan runs, or from the
// collected result afterwards.
vorn::Result<Result> streamParsed(Session& sess, uint64_t gen, const Statement& st, RowSink& sink) {
  if (const auto* p = std::get_if<Profile>(&st)) {
    ASSIGN_OR_RETURN(Result res, execProfile(sess, *p));
    RETURN_IF_ERROR(drainResult(res, sink));
    return res;
  }
  streamWriter w(&sink, &sess.gens(), gen);
  sess.sink = &w;
  auto res = execParsed(sess, st);
  // The writer is a local, so the session must drop its pointer before any of the returns below.
  sess.sink = nullptr;
  if (!res.has_value()) return res;
  // The plan never announced columns, so the sink has seen nothing yet and gets the whole result
  // now.
  if (!w.started()) {
    RETURN_IF_ERROR(drainResult(*res, sink));
    return res;
  }
  // A started stream has already sent its rows; collected ones beside them would be lost, so this
  // is an error.
  if (!res->Rows.empty()) {
    return Errorf("sql: internal: streamed statement also materialized {} rows", res->Rows.size());
  }
  // Sends the last, partly filled batch; an error latched earlier also comes back here and fails
  // the statement.
  RETURN_IF_ERROR(w.send());
  return res;
}

}  // namespace

vorn::Result<Result> ExecSessionStream(Session& sess, std::string_view src, RowSink& sink) {
  uint64_t gen = sess.beginStatement();
  stmtTimer timer(&sess.gens(), gen, StatementTimeout.load(std::memory_order_relaxed));
  ASSIGN_OR_RETURN(Statement st, parseFor(sess, src));
  return streamParsed(sess, gen, st, sink);
}

vorn::Result<Result> ExecParsedStream(Session& sess, const Statement& st, RowSink& sink) {
  // The timeout covers only this run, as parsing was done before.
  uint64_t gen = sess.beginStatement();
  stmtTimer timer(&sess.gens(), gen, StatementTimeout.load(std::memory_order_relaxed));
  return streamParsed(sess, gen, st, sink);
}

}  // namespace vorn::sql
