// The SQL layer's public interface: the parser of the node's SQL dialect (one statement text
// to one typed statement record, statements.h), the result model and row streaming
// (result.h), the interfaces a server implements for its sessions (ports.h), the cancel
// model (cancel.h), sessions and their entry points (session.h), and what a table engine
// implements and is written in: the engine interface and set (table_engine.h), literal
// typing and column filters (typing.h) and the sync feed's shared pieces (sync.h).
#pragma once

#include <string>
#include <string_view>

#include "base/base.h"
#include "sql/cancel.h"      // IWYU pragma: export
#include "sql/ports.h"       // IWYU pragma: export
#include "sql/result.h"        // IWYU pragma: export
#include "sql/session.h"       // IWYU pragma: export
#include "sql/statements.h"    // IWYU pragma: export
#include "sql/sync.h"          // IWYU pragma: export
#include "sql/table_engine.h"  // IWYU pragma: export
#include "sql/typing.h"        // IWYU pragma: export

namespace vorn::sql {

// Parses exactly one statement, with one optional trailing ";". Errors are the dialect's
// messages ("sql: ...").
vorn::Result<Statement> Parse(std::string_view text);

// The cancellation error of every statement whose cancel test reported true.
// The text with the password literal of every CREATE USER / ALTER USER ... PASSWORD '...'
// replaced by '***': every string literal of a CREATE USER or ALTER USER statement, and any
// literal right after the word PASSWORD (never inside comments or other literals; an
// unterminated one is masked to the end). Every place that keeps or publishes a
// statement text (the session registry, log lines, bus payloads, error reports) passes it
// through here first.
std::string RedactStatement(std::string_view text);
// err with every password of text that its message quotes masked as "***" (the parser quotes
// the token it stumbled on); err itself when it quotes none. A masked error keeps err's SQLSTATE only (not
// its cause, which holds the password).
Error RedactError(std::string_view text, const Error& err);

inline const Error ErrCanceled = Error::Sentinel("canceling statement due to user request");

}  // namespace vorn::sql
