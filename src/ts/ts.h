// The time-series table engine: the engine a node serves its time-series tables with.
#pragma once

#include <chrono>

#include "sql/sql.h"

namespace vorn::ts {

// The engine of every table whose kind is neither "rows" nor "kv". Stateless: one serves
// every database of the process.
const sql::tableEngine& Engine();

// For tests only: every entity of a parallel row sweep first waits this long (0, the default,
// waits not at all) while it keeps polling the statement's cancel test, so that a statement
// runs long on purpose and its cancellation can be seen.
void SetSweepEntityPause(std::chrono::milliseconds pause);

}  // namespace vorn::ts
