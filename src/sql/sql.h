// The SQL layer's public interface: the parser of the node's SQL dialect (one statement text
// to one typed statement record, sql/parse/parse.h), the result model and row streaming
// (result.h), the parse tree's column definitions as the catalog's specs (col_specs.h), the
// interfaces a server implements for its sessions (ports.h), the cancel model (cancel.h),
// sessions and their entry points (session.h), and what a table engine implements and is
// written in: the engine interface and set (table_engine.h), literal typing and column
// filters (typing.h), the geo predicates of a WHERE (geo_pred.h).
#pragma once

#include <string>
#include <string_view>

#include "base/base.h"
#include "sql/cancel.h"        // IWYU pragma: export
#include "sql/col_specs.h"     // IWYU pragma: export
#include "sql/geo_pred.h"      // IWYU pragma: export
#include "sql/parse/parse.h"   // IWYU pragma: export
#include "sql/ports.h"         // IWYU pragma: export
#include "sql/result.h"        // IWYU pragma: export
#include "sql/session.h"       // IWYU pragma: export
#include "sql/table_engine.h"  // IWYU pragma: export
#include "sql/typing.h"        // IWYU pragma: export
#include "sql/window.h"        // IWYU pragma: export

namespace vorn::sql {

// The cancellation error of every statement whose cancel test reported true.
inline const Error ErrCanceled = Error::Sentinel("canceling statement due to user request");

}  // namespace vorn::sql
