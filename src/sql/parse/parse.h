// The SQL dialect as a library: Parse turns one statement text into one typed statement
// record (statements.h), and the redaction helpers mask passwords in statement texts and in
// the errors they cause.
#pragma once

#include <string>
#include <string_view>

#include "base/base.h"
#include "sql/parse/statements.h"  // IWYU pragma: export

namespace vorn::sql {

// Parses exactly one statement, with one optional trailing ";". Errors are the dialect's
// messages ("sql: ...").
vorn::Result<Statement> Parse(std::string_view text);

// The text with the password literal of every CREATE USER / ALTER USER ... PASSWORD '...'
// replaced by '***': every string literal of a CREATE USER or ALTER USER statement, and any
// literal right after the word PASSWORD (never inside comments or other literals; an
// unterminated one is masked to the end). Every place that keeps or publishes a
// statement text (the session registry, log lines, bus payloads, error reports) passes it
// through here first.
std::string RedactStatement(std::string_view text);
// As RedactStatement without a copy: text itself when it holds nothing to mask, else the
// masked text, written into scratch (its former contents replaced).
std::string_view RedactStatementInto(std::string_view text, std::string& scratch);
// err with every password of text that its message quotes masked as "***" (the parser quotes
// the token it stumbled on); err itself when it quotes none. A masked error keeps err's SQLSTATE only (not
// its cause, which holds the password).
Error RedactError(std::string_view text, const Error& err);

// The refusal of a time-series column named with the engine's prefixes ("v_", "_"); CREATE
// TABLE checks it while parsing, ALTER TABLE ADD in the time-series engine.
Error CheckTsColumnPrefix(std::string_view name);
// The refusal of a key/value column named as the implicit key, an addressing column or with
// the engine's prefixes; CREATE KV TABLE checks it while parsing, ALTER TABLE ADD in the
// key/value engine.
Error CheckKvColumnName(std::string_view name);

}  // namespace vorn::sql
