// The rows sync feed: WHERE v_rev > c LIMIT n from the row revision index, other feed shapes by a scan of the engine columns.
#include "rows/read_plans.h"

namespace vorn::rows {

vorn::Result<sql::Result> rowsFeed(dbm::DB&, const catalog::Table&, const sql::Select&, const sql::execCtx&,
                                   const std::vector<proj>&, std::vector<sql::ResultCol>) {
  return Error::New("sql: the rows sync feed is not available on this node yet");
}

}  // namespace vorn::rows
