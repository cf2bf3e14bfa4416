// The SQL layer's public interface. For now: the parser of the node's SQL dialect, which turns
// one statement text into one typed statement record (statements.h).
#pragma once

#include <string_view>

#include "base/base.h"
#include "sql/statements.h"

namespace vorn::sql {

// Parses exactly one statement, with one optional trailing ";". Errors are the dialect's
// messages ("sql: ...").
Result<Statement> Parse(std::string_view text);

}  // namespace vorn::sql
