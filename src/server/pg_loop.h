// The message loop of a ready PostgreSQL connection: the simple query protocol with its
// statement splitting, the reduced extended protocol (Parse, Bind, Describe, Execute, Close,
// Sync), timed statements with their log lines, and the replies. It reaches the SQL layer
// through pgSession, which the server implements over the connection's SQL session.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "server/pg_backend.h"
#include "server/pg_ext.h"
#include "sql/sql.h"

namespace vorn::server {

// What the message loop needs of the connection's SQL session.
class pgSession {
 public:
  virtual ~pgSession() = default;
  // Runs one statement; its rows go to sink (which also receives its columns).
  virtual Result<sql::Result> Exec(std::string_view text, sql::RowSink& sink) = 0;
  // As Exec for a statement already parsed from text (a prepared statement).
  virtual Result<sql::Result> ExecParsed(std::string_view text, const sql::Statement& st,
                                         sql::RowSink& sink) {
    (void)st;
    return Exec(text, sink);
  }
  // The schema the next statement would run against: a prepared statement's Describe reply
  // is kept with it and answered again while it is unchanged. nullopt: nothing is kept.
  virtual std::optional<sql::SchemaStamp> Schema() { return std::nullopt; }
  // The columns the statement answers, decided without running it (empty when it answers no
  // rows). A statement that writes, or a PROFILE, is never run for this.
  virtual Result<std::vector<sql::ResultCol>> Shape(std::string_view text) = 0;
  // 'I' idle, 'T' in a transaction, 'E' in an aborted transaction.
  virtual char TxStatus() = 0;
  virtual void AbortOpenMigration() = 0;
  virtual std::string_view User() = 0;
  // The time a statement took, in milliseconds (for the session registry).
  virtual void RecordTime(double ms) { (void)ms; }
  // The connection's prepared statements, which DEALLOCATE closes, for as long as the message
  // loop runs (null at its end).
  virtual void UsePrepared(sql::PreparedStatements* p) { (void)p; }
};

// What shut-down needs to know of a ready connection: whether it is handling a message, and
// whether the server is draining (then the loop ends at the next message boundary).
struct pgLiveState {
  std::atomic<bool> busy{false};
  const std::atomic<bool>* draining = nullptr;
  bool stopping() const { return draining != nullptr && draining->load(); }
};

struct pgLoopEnv {
  // Counts a query text in the session registry; may be empty.
  std::function<void(std::string_view)> note;
  // Writes a WARN line to the operations log; empty when the node has none.
  std::function<void(const std::string&)> warn;
  // Threshold of the slow-statement line; zero or less switches it off.
  std::chrono::nanoseconds slow{0};
  // Marked busy while a message is handled; when it says the server is draining, the loop
  // answers FATAL "57P01" and ends instead of reading the next message. May be null.
  pgLiveState* live = nullptr;
};

// Reads and answers messages until Terminate or a read error. Each message is handled with
// the backend's write mutex held, so a notification never lands inside a reply.
void serveQueries(PGBackend& be, pgSession& sess, const pgLoopEnv& env);
// One message; true when the connection is to end.
bool handleMsg(PGBackend& be, pgSession& sess, const pgLoopEnv& env, const Message& m,
               extState& st);
// Runs one statement with timing and log lines; a blank text answers an empty result.
Result<sql::Result> execTimed(pgSession& sess, const pgLoopEnv& env, std::string_view text,
                              sql::RowSink& sink);

}  // namespace vorn::server
