// SELECT ... WHERE col = 'text' on a single-column unique constraint: one index lookup, one point read.
#include "rows/read_plans.h"

namespace vorn::rows {

std::optional<sql::ColFilter> uniqueReadFilter(const catalog::Table&, const sql::Select&) { return std::nullopt; }

vorn::Result<sql::Result> uniqueRowsSelect(dbm::DB&, const catalog::Table&, const sql::Select&, const sql::execCtx&) {
  return Error::New("sql: the unique point read is not available on this node yet");
}

}  // namespace vorn::rows
