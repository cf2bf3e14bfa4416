// The SQL layer's public interface: the parser of the node's SQL dialect (one statement text
// to one typed statement record, statements.h), the result model and row streaming
// (result.h), the interfaces a server implements for its sessions (ports.h) and the cancel
// model (cancel.h).
#pragma once

#include <string_view>

#include "base/base.h"
#include "sql/cancel.h"      // IWYU pragma: export
#include "sql/ports.h"       // IWYU pragma: export
#include "sql/result.h"      // IWYU pragma: export
#include "sql/statements.h"  // IWYU pragma: export

namespace vorn::sql {

// Parses exactly one statement, with one optional trailing ";". Errors are the dialect's
// messages ("sql: ...").
vorn::Result<Statement> Parse(std::string_view text);

// The cancellation error of every statement whose cancel test reported true.
inline const Error ErrCanceled = Error::Sentinel("canceling statement due to user request");

}  // namespace vorn::sql
