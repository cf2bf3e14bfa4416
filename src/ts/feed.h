// The sync feed of synced time-series tables: the drain SELECT (WHERE v_seq > N LIMIT k), its
// process-wide cold indexes and dry sentinels.
#pragma once

#include <cstdint>
#include <vector>

#include "base/base.h"
#include "catalog/catalog.h"
#include "prof/prof.h"
#include "ts/names.h"

namespace vorn::dbm {
class DB;
}

namespace vorn::ts {

struct colspec;

// The drain: the rows stamped above the cursor in ascending v_seq, never one above a number
// still in flight. cols are the resolved select list (for SELECT * with "v_seq" appended).
// Always materialised; the tag is set.
vorn::Result<Result> tsFeed(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                            const Select& sel, const execCtx& ctx);

// Forgets the table's cached cold index (DROP TABLE and TRUNCATE, after their storage work).
void evictColdIndex(dbm::DB& db, uint32_t table);
// Forgets the table's dry sentinel as well (DROP TABLE).
void evictDrySentinel(dbm::DB& db, uint32_t table);

// Tests: the cold indexes and dry sentinels held for all databases.
size_t coldCacheEntriesForTesting();

}  // namespace vorn::ts
