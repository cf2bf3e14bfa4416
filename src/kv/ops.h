// The key/value engine's operations behind its tableEngine face: SET, UPDATE and DEL
// (write.cc), and SELECT with its key lookups, point, multi-point, scan and count plans
// (read.cc).
#pragma once

#include "catalog/catalog.h"
#include "sql/sql.h"

namespace vorn::dbm {
class DB;
}

namespace vorn::kv {

using sql::Cell;
using sql::execCtx;
using sql::Result;
using sql::Row;

// "sql: a kv table filters on the key only (WHERE key = '...')"
inline constexpr std::string_view kKeyOnly = "sql: a kv table filters on the key only (WHERE key = '...')";

vorn::Result<Result> kvInsert(dbm::DB& db, const catalog::Table& t, const sql::Insert& in, prof::Span* sp);
vorn::Result<Result> kvUpdate(dbm::DB& db, const catalog::Table& t, const sql::Update& up, prof::Span* sp);
vorn::Result<Result> kvDelete(dbm::DB& db, const catalog::Table& t, const sql::Delete& del, prof::Span* sp);
vorn::Result<Result> kvSelect(dbm::DB& db, const catalog::Table& t, const sql::Select& sel, const execCtx& ctx);

// The result column type of a value column: the catalog's flags first, then its kind.
uint32_t colOID(const catalog::Channel& ch);
// The column of t named name, or null.
const catalog::Channel* findCol(const catalog::Table& t, std::string_view name);

}  // namespace vorn::kv
