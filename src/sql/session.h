// A client's SQL session and the two statement entry points: ExecSession returns a statement's
// whole result; ExecSessionStream streams the rows of a SELECT to a RowSink while it runs.
// Both begin a new statement generation, arm the statement timeout, parse, and hand the
// statement to PROFILE or to the dispatch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "prof/prof.h"
#include "sql/cancel.h"
#include "sql/parse/parse.h"
#include "sql/ports.h"
#include "sql/result.h"
#include "sql/table_engine.h"

namespace vorn::dbm {
class DB;
class Manager;
class Migration;
}  // namespace vorn::dbm
namespace vorn::obs {
class Log;
class Sessions;
}  // namespace vorn::obs
namespace vorn::bus {
class Bus;
}
namespace vorn::jobs {
class Registry;
}

namespace vorn::sql {

// The statement timeout; zero (the default) arms no timer. Start-up sets it from the
// configuration when the configured value is positive.
inline std::atomic<std::chrono::nanoseconds> StatementTimeout{std::chrono::nanoseconds(0)};

// An open BEGIN ... COMMIT: the queued statements and whether a failure aborted it.
struct rowsTx {
  std::vector<DataStatement> queue;
  bool aborted = false;
};

// One client's SQL state. The server that made it owns it and runs one statement at a time on
// one task; only Cancel is called from other tasks. DB, Mgr, the logs, the registries, the bus
// and the notifier are shared with other sessions and must outlive this one.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // The bound database; during a migration its working copy. Replaced by a fresh handle before
  // every statement that needs a database.
  std::shared_ptr<dbm::DB> DB;
  std::string User;
  bool Admin = false;
  bool Owner = false;
  bool CanCreateDB = false;
  bool CanDropDB = false;
  std::string Root;  // the administrator the configuration file manages; empty when none
  UserAdmin* Users = nullptr;
  dbm::Manager* Mgr = nullptr;
  obs::Log* Ops = nullptr;
  obs::Sessions* Conns = nullptr;
  jobs::Registry* Jobs = nullptr;
  uint64_t ConnID = 0;
  bus::Bus* Bus = nullptr;
  sql::Notifier* Notifier = nullptr;
  // The connection's prepared statements; null: it has none (DEALLOCATE ALL is then a no-op).
  sql::PreparedStatements* Prepared = nullptr;
  std::shared_ptr<dbm::Migration> Mig;  // the migration this session has open
  std::unique_ptr<sql::rowsTx> rowsTx;  // the open transaction
  // The table engines of the node; null: every kind's engine is absent.
  const EngineSet* Engines = nullptr;
  prof::Span* Prof = nullptr;           // set only while PROFILE runs its inner statement
  bool ShapeOnly = false;               // a SELECT answers its columns and no rows

  // Set by ExecSessionStream while it dispatches a statement.
  streamWriter* sink = nullptr;
  // The user store's change count at the last account re-check that passed (0: none yet).
  uint64_t accountSeen = 0;
  // The handle bindLiveDB last took from the manager, and the manager's open generation it
  // read before (0: none).
  const dbm::DB* liveSeen = nullptr;
  uint64_t liveGenSeen = 0;

  // Starts a statement and returns its generation.
  uint64_t beginStatement() { return gens_.begin(); }
  // Cancels the running statement; from any task at any time.
  void Cancel() { gens_.Cancel(); }
  // The running statement was cancelled (two atomic loads).
  bool Canceled() const { return gens_.Canceled(); }
  stmtGens& gens() { return gens_; }

  // 'I' without a transaction, 'E' when the open one is aborted, else 'T'.
  char TxStatus() const;
  // Drops the open transaction and its queue.
  void AbortOpenTx() { rowsTx.reset(); }
  // Ends an open migration without committing it and binds the session to the live database
  // again (unbound when it cannot be opened). Does nothing without a migration.
  void AbortOpenMigration();

 private:
  stmtGens gens_;
};

// The schema a statement of a session runs against: its database (DB::Serial) and that
// database's catalog change count. Equal stamps: the same tables and columns.
struct SchemaStamp {
  uint64_t DB = 0;
  uint64_t Changes = 0;
  friend bool operator==(const SchemaStamp&, const SchemaStamp&) = default;
};
// The stamp of the database the session's next statement would run against; nullopt when it
// has none (or it cannot be opened).
std::optional<SchemaStamp> CurrentSchema(Session& sess);

// Runs one statement text and returns its whole result (console queries, describe-only runs).
vorn::Result<Result> ExecSession(Session& sess, std::string_view src);
// Runs one statement text; a streamed SELECT's rows go to sink while it runs and the result
// carries only its columns and tag; every other result is handed to sink afterwards.
vorn::Result<Result> ExecSessionStream(Session& sess, std::string_view src, RowSink& sink);
// As ExecSessionStream for a statement already parsed (a prepared statement's, parsed once for
// all its runs).
vorn::Result<Result> ExecParsedStream(Session& sess, const Statement& st, RowSink& sink);

}  // namespace vorn::sql
