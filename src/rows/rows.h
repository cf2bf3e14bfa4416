// The rows table engine: mutable records addressed by engine-made ids (vid), versioned by
// v_rev and soft-deleted through v_deleted, written whole or not at all.
#pragma once

#include "sql/sql.h"

namespace vorn::rows {

// The engine of every table whose kind is "rows". Stateless: one serves every database of the
// process.
const sql::tableEngine& Engine();

}  // namespace vorn::rows
