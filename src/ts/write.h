// The write side of time-series tables: INSERT (one store append per statement) and DELETE by
// entity.
#pragma once

#include "base/base.h"
#include "catalog/catalog.h"
#include "prof/prof.h"
#include "ts/names.h"

namespace vorn::dbm {
class DB;
}

namespace vorn::ts {

vorn::Result<Result> tsInsert(dbm::DB& db, const catalog::Table& t, const Insert& in,
                              prof::Span* sp);
vorn::Result<Result> tsDelete(dbm::DB& db, const catalog::Table& t, const Delete& del,
                              prof::Span* sp);

}  // namespace vorn::ts
