// What every rows write and read needs of a rows table: its two engine columns, revisions
// drawn from the table's counter, whether a row is live, and the vacuum-horizon check.
#pragma once

#include <cstdint>
#include <string_view>

#include "catalog/catalog.h"
#include "dbm/dbm.h"
#include "sql/sql.h"

namespace vorn::rows {

// The catalog records of v_rev and v_deleted.
struct syncCols {
  catalog::Channel rev;
  catalog::Channel del;
};

// Makes sure the table has both engine columns (created with the strict save when missing)
// and returns them.
vorn::Result<syncCols> syncChans(dbm::DB& db, const catalog::Table& t);

// The table's next revision; the caller releases it once its write is finished or abandoned.
// The counter is seeded on first use from the highest stored v_rev and the vacuum horizon.
vorn::Result<dbm::DrawnRev> nextRev(dbm::DB& db, const catalog::Table& t, const catalog::Channel& revCh);

// The seed of the revision counter: max(VacuumRev, the highest v_rev any row holds).
vorn::Result<int64_t> revSeed(dbm::DB& db, const catalog::Table& t, const catalog::Channel& revCh);

// A row is live when its newest v_deleted is 0, or, without any v_deleted, when any column
// holds a value for it.
vorn::Result<bool> rowLive(dbm::DB& db, const catalog::Table& t, const catalog::Channel& delCh,
                           std::string_view id);

// Refuses a v_rev cursor below the table's vacuum horizon.
Error checkVacuumHorizon(const catalog::Table& t, const sql::Select& st);

// The newest stored value of the row's column, without an upper time bound.
vorn::Result<std::optional<engine::Sample>> latestOf(dbm::DB& db, const catalog::Table& t, uint32_t col,
                                                      std::string_view id);

}  // namespace vorn::rows
