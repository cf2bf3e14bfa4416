// The time-series table engine: the engine a node serves its time-series tables with.
#pragma once

#include "sql/sql.h"

namespace vorn::ts {

// The engine of every table whose kind is neither "rows" nor "kv". Stateless: one serves
// every database of the process.
const sql::tableEngine& Engine();

}  // namespace vorn::ts
