// The batch runner of ATOMIC ... END ATOMIC and of transaction commits: rows INSERT, UPDATE
// and DELETE over one or more rows tables, staged together and appended in one atomic call,
// so that every statement takes effect or none does.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "dbm/dbm.h"
#include "prof/prof.h"
#include "sql/sql.h"

namespace vorn::rows {

// The cap on the row deltas of one batch; 0 or less turns it off.
inline std::atomic<int64_t> MaxAtomicRecords{100000};

// The table an INSERT, UPDATE or DELETE names.
std::string_view stmtTableName(const sql::DataStatement& st);

// Runs the statements as one batch: "ATOMIC %d" with the number of row deltas written. db is
// null when the session is bound to no database.
vorn::Result<sql::Result> runRowsBatch(dbm::DB* db, std::span<const sql::DataStatement> stmts, prof::Span* sp);

}  // namespace vorn::rows
