// VACUUM of rows tables: soft-deleted rows removed for good, and the vacuum horizon.
#pragma once

#include "catalog/catalog.h"
#include "dbm/dbm.h"
#include "sql/sql.h"

namespace vorn::rows {

// "VACUUM %d" with the number of rows removed. Holds the table's write lock throughout.
vorn::Result<sql::Result> rowsVacuum(dbm::DB& db, const catalog::Table& t);

}  // namespace vorn::rows
