// The key/value table engine: one record per text key, value columns written and read by
// key, by a list of keys or by a whole-table scan, with an optional time to live.
#pragma once

#include "sql/sql.h"

namespace vorn::kv {

// The engine of every table whose catalog kind is "kv". Stateless: one serves every
// database of the process.
const sql::tableEngine& Engine();

}  // namespace vorn::kv
