// The plan choice of a rows SELECT, its projection, the point read by vid and the scan.
#include "rows/read_plans.h"

namespace vorn::rows {

vorn::Result<sql::Result> rowsSelect(dbm::DB&, const catalog::Table&, const sql::Select&, const sql::execCtx&) {
  return Error::New("sql: SELECT on rows tables is not available on this node yet");
}

}  // namespace vorn::rows
