// Query texts of the PostgreSQL server: the splitter of a Query message into statements, the
// first-word test for statements that yield rows, the one-line form of a statement for log
// lines, and the SQLSTATE an error is reported with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace vorn::server {

// Splits a Query text at semicolons outside single-quoted strings, "--" comments and ATOMIC ...
// END ATOMIC blocks. Pieces are trimmed; empty and comment-only pieces are dropped. The views
// point into q.
std::vector<std::string_view> splitStatements(std::string_view q);
// True when every line of s is blank or, trimmed, begins with "--".
bool commentsOnly(std::string_view s);
// True when the statement's first word (after white space, "(" and "--" comment lines) is
// SHOW, TABLE, SELECT, VALUES, EXPLAIN or PROFILE.
bool returnsRows(std::string_view q);
// Whether the text holds a bind placeholder ($1, $2, ...) outside strings and comments.
bool hasPlaceholder(std::string_view q);
// The statement on one line (runs of white space become one space), cut to 117 bytes plus "..."
// when longer than 120 bytes. Reads only as much of q as the line takes.
std::string truncQuery(std::string_view q);
// How much of a statement's start is read for a log line: a statement of any size costs a
// copy of at most this much.
inline constexpr size_t kQuotedHead = 16 << 10;
// The statement as log lines quote it: passwords masked, then truncQuery's line; "..." ends
// it when the text went on past the head read.
std::string logQuery(std::string_view q);
// The head of a statement as the session registry keeps it (its first kQuotedHead bytes,
// passwords masked). The last text is remembered with its masked head, so the executions of
// a prepared statement, and a client repeating one text, mask it once.
class maskedHead {
 public:
  std::string_view Of(std::string_view q);

 private:
  std::string raw_;     // the head last masked
  std::string masked_;  // its masked form, unless it held nothing to mask
  bool unmasked_ = true;
  std::string scratch_;
};
// The SQLSTATE of an ErrorResponse: the one the error (or an error it wraps) names, "57014" for
// a cancel or statement timeout, "53200" for the query-memory refusal, else "XX000".
std::string_view errorSQLState(const Error& err);

}  // namespace vorn::server
