// SELECT count(*) on a rows table: the same WHERE as a SELECT of rows, nothing but a counter held.
#include "rows/read_plans.h"

namespace vorn::rows {

vorn::Result<sql::Result> rowsCount(dbm::DB&, const catalog::Table&, const sql::Select&) {
  return Error::New("sql: count(*) on rows tables is not available on this node yet");
}

}  // namespace vorn::rows
