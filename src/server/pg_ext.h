// The reduced extended query protocol's per-connection state: prepared statements and portals
// (texts only: no parameters, text results, no row limits) with the refusals of what it does
// not support. The message loop sends the replies and runs the statements.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <string>
#include <string_view>

#include "base/base.h"
#include "server/pg_wire.h"
#include "sql/ports.h"

namespace vorn::server {

struct boundPortal {
  std::string query;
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

  absl::flat_hash_map<std::string, std::string, hash, eq> stmts;  // "" is the unnamed one
  absl::flat_hash_map<std::string, boundPortal, hash, eq> portals;
  bool failed = false;  // a message failed: everything but Sync and Terminate is discarded
  size_t bytes = 0;     // names and texts of stmts and portals

  // Parse: stores the text (a Parse of the unnamed statement drops the unnamed portal), within
  // the connection's bounds, or refuses a text with bind placeholders. The caller answers
  // ParseComplete on success.
  Error parse(const ParseMsg& m);
  // Bind: the refusals, then the portal. The caller answers BindComplete on success.
  Error bind(const BindMsg& m);
  // Describe: the text of the statement or portal described.
  Result<std::string_view> describe(const DescribeMsg& m) const;
  // Execute: the portal's text; the caller deletes the portal once it ran (endPortal).
  Result<std::string_view> execute(const ExecuteMsg& m) const;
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
