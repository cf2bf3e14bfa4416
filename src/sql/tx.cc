// Transactions on rows tables: BEGIN opens one in the session, its rows INSERT, UPDATE and
// DELETE are queued (an INSERT learns its row ids at once), SELECT runs at once, and COMMIT
// hands the queue to the rows engine's batch runner, which writes all of it or none. Any
// other statement, and any failure, aborts the transaction until COMMIT, ROLLBACK or ABORT.
#include <fmt/format.h>

#include "dbm/dbm.h"
#include "sql/exec.h"
#include "vid/vid.h"

namespace vorn::sql {
namespace {

const Error errTxAborted =
    Error::Sentinel("sql: current transaction is aborted, commands ignored until end of transaction block");

const EngineSet& enginesOf(const Session& sess) { return sess.Engines != nullptr ? *sess.Engines : noEngines(); }

// Marks the open transaction aborted and returns err.
Error abortWith(Session& sess, Error err) {
  sess.rowsTx->aborted = true;
  return err;
}

// Queues a rows INSERT; without ON CONFLICT and ids of its own it is given its ids now, and
// they are answered at once.
Result queueInsert(rowsTx& tx, const Insert& in) {
  Result res;
  res.Cols = {{"vid", OidText}};
  Insert& queued = std::get<Insert>(tx.queue.emplace_back(in));
  if (!queued.OnConflict.has_value() && queued.IDs.empty()) {
    queued.IDs.reserve(queued.Rows.size());
    for (size_t i = 0; i < queued.Rows.size(); ++i) queued.IDs.push_back(vid::New());
  }
  if (!queued.OnConflict.has_value()) {
    res.Rows.reserve(queued.IDs.size());
    for (const std::string& id : queued.IDs) res.Rows.push_back(Row{Cell(id)});
  }
  res.Tag = fmt::format("INSERT 0 {}", queued.Rows.size());
  return res;
}

// A rows INSERT, UPDATE or DELETE inside the transaction: only its table is checked now.
vorn::Result<Result> queueData(Session& sess, dbm::DB& db, std::string_view table, const Statement& st) {
  auto t = db.Cat().TableByName(table);
  if (!t.has_value()) return abortWith(sess, errNoTable(table));
  if (!t->IsRows()) {
    return abortWith(sess, Errorf("sql: transactions apply to rows tables only ({} is not)", Quote(table)));
  }
  rowsTx& tx = *sess.rowsTx;
  if (const auto* in = std::get_if<Insert>(&st)) return queueInsert(tx, *in);
  if (const auto* up = std::get_if<Update>(&st)) {
    tx.queue.emplace_back(*up);
    return tagResult("UPDATE 0");
  }
  tx.queue.emplace_back(std::get<Delete>(st));
  return tagResult("DELETE 0");
}

}  // namespace

vorn::Result<Result> execBeginTx(Session& sess) {
  if (sess.Mig) return Error::New("sql: cannot BEGIN a transaction inside a migration");
  if (sess.rowsTx) return Error::New("sql: a transaction is already open");
  sess.rowsTx = std::make_unique<rowsTx>();
  return tagResult("BEGIN");
}

vorn::Result<Result> execCommitTx(Session& sess, dbm::DB& db) {
  // Out of the session before anything runs: whatever happens, no transaction stays open.
  std::unique_ptr<rowsTx> tx = std::move(sess.rowsTx);
  if (!tx) return tagResult("COMMIT");
  if (tx->aborted) return tagResult("ROLLBACK");
  if (!tx->queue.empty()) {
    execCtx ctx;
    ctx.span = sess.Prof;
    RETURN_IF_ERROR(enginesOf(sess).Of("rows").Batch(&db, tx->queue, ctx));
  }
  return tagResult("COMMIT");
}

vorn::Result<Result> execRollbackTx(Session& sess) {
  sess.rowsTx.reset();
  return tagResult("ROLLBACK");
}

vorn::Result<Result> execTxStmt(Session& sess, dbm::DB& db, const Statement& st) {
  if (std::holds_alternative<BeginTx>(st)) return execBeginTx(sess);
  if (std::holds_alternative<CommitTx>(st)) return execCommitTx(sess, db);
  return execRollbackTx(sess);
}

vorn::Result<Result> execInTx(Session& sess, dbm::DB& db, const Statement& st) {
  if (sess.rowsTx->aborted) return errTxAborted;
  return std::visit(
      [&](const auto& s) -> vorn::Result<Result> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Select>) {
          // Collected, never streamed nor shape-only; it does not see the queued writes.
          execCtx ctx;
          ctx.span = sess.Prof;
          ctx.canceled = [&sess] { return sess.Canceled(); };
          vorn::Result<Result> res = execData(db, enginesOf(sess), st, ctx);
          if (!res.has_value()) return abortWith(sess, res.error());
          return res;
        } else if constexpr (std::is_same_v<T, Atomic>) {
          return abortWith(sess, Error::New("sql: ATOMIC cannot nest in a transaction — the transaction is already atomic"));
        } else if constexpr (std::is_same_v<T, Insert> || std::is_same_v<T, Update> || std::is_same_v<T, Delete>) {
          return queueData(sess, db, s.Table, st);
        } else {
          return abortWith(sess, Errorf("sql: {} is not allowed in a transaction (only INSERT/UPDATE/DELETE/SELECT)",
                                        T::kTypeName));
        }
      },
      st.AsVariant());
}

}  // namespace vorn::sql
