// The table window's time-series modes inside the package, and the cut of an unfiltered
// walk's time range at the store's bucket windows.
#pragma once

#include <vector>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "ts/names.h"

namespace vorn::dbm {
class DB;
}

namespace vorn::ts {

// The 28-day windows of the table's packs, ascending (the time-ordered passes cut there too).
std::vector<segment::I64Range> bucketWindows(dbm::DB& db, const catalog::Table& tab);
// At most 12 inclusive ranges of [from, to] cut at the bucket windows; none when one will do.
std::vector<segment::I64Range> naturalWalkSlices(dbm::DB& db, const catalog::Table& tab, engine::ReadSession& rs,
                                                 int64_t from, int64_t to);
// One page: sorted, latest (mutable tables) or sweep (immutable tables).
vorn::Result<sql::WindowPage> tsWindowPage(dbm::DB& db, const catalog::Table& tab, const sql::WindowReq& req,
                                           int limit, const cancelFn& canceled);

}  // namespace vorn::ts
