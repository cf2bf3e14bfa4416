// SELECT ... ORDER BY an indexed text column LIMIT n: a bounded page of the ordered text index.
#include "rows/read_plans.h"

namespace vorn::rows {

vorn::Result<sql::Result> orderedRowsSelect(dbm::DB&, const catalog::Table&, const sql::Select&,
                                            const sql::execCtx&) {
  return Error::New("sql: indexed TEXT order is not available on this node yet");
}

}  // namespace vorn::rows
