// The reduced extended query protocol's per-connection state: prepared statements and portals
// (texts only: no parameters, text results, no row limits) with the refusals of what it does
// not support. A prepared statement keeps its parse and its described columns for the runs
// that follow. The message loop sends the replies and runs the statements.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "server/pg_wire.h"
#include "sql/ports.h"
#include "sql/sql.h"

namespace vorn::server {

// One prepared statement. Its text never changes; the parse is made at the first Describe or
// Execute; the Describe reply is kept with the schema it was decided at and answered again
// while that schema is unchanged (any change of the database's catalog, or another database,
// decides it afresh).
struct preparedStmt {
  explicit preparedStmt(std::string q) : query(std::move(q)) {}
  const std::string query;

  // The parsed statement; null when the text does not parse (running it then reports the
  // error as an unprepared text would).
  const sql::Statement* parsed();

  // The encoded RowDescription (empty: NoData) and the schema it holds for.
  std::string described;
  bool describedNoRows = false;
  std::optional<sql::SchemaStamp> describedAt;

 private:
  bool parseTried_ = false;
  std::optional<sql::Statement> parsed_;
};
using preparedRef = std::shared_ptr<preparedStmt>;

struct boundPortal {
  preparedRef stmt;
  bool noRows = false;  // Describe answered NoData: no DataRow may follow
};

// The prepared statements, and the portals, one connection may hold, and the bytes of their
// names and texts together.
inline constexpr size_t kMaxPrepared = 1000;
inline constexpr size_t kMaxPreparedBytes = size_t(64) << 20;

// Also the session's view of the prepared statements, which DEALLOCATE closes.
struct extState final : sql::PreparedStatements {
  // Transparent lookups: names arrive as views into the message body.
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
  };
  struct eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  absl::flat_hash_map<std::string, preparedRef, hash, eq> stmts;  // "" is the unnamed one
  absl::flat_hash_map<std::string, boundPortal, hash, eq> portals;
  bool failed = false;  // a message failed: everything but Sync and Terminate is discarded
  size_t bytes = 0;     // names and texts of stmts and portals

  // Parse: stores the text (a Parse of the unnamed statement drops the unnamed portal), within
  // the connection's bounds, or refuses a text with bind placeholders. The caller answers
  // ParseComplete on success.
  Error parse(const ParseMsg& m);
  // Bind: the refusals, then the portal. The caller answers BindComplete on success.
  Error bind(const BindMsg& m);
  // Describe: the statement described (a portal's is its statement's).
  Result<preparedStmt*> describe(const DescribeMsg& m) const;
  // Execute: the portal's statement; the caller deletes the portal once it ran (endPortal).
  Result<preparedRef> execute(const ExecuteMsg& m) const;
  void endPortal(std::string_view name);
  // Close: removes the statement or portal (nothing to remove is no error). The caller answers
  // CloseComplete on success.
  Error close(const CloseMsg& m);

  // DEALLOCATE name and DEALLOCATE ALL (the unnamed statement is not among "all").
  bool Deallocate(std::string_view name) override;
  void DeallocateAll() override;

 private:
  void dropStatement(decltype(stmts)::iterator it);
};

}  // namespace vorn::server
