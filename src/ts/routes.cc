// The plans of SAMPLE BY and of the sync drain as the planner reaches them.
#include "ts/feed.h"
#include "ts/sample.h"
#include "ts/select.h"

namespace vorn::ts {

Error routeSampleRows(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                      const Select& sel, Result& res, const cancelFn& canceled) {
  return sampleRows(db, tab, cols, sel, res, canceled);
}

vorn::Result<Result> routeFeed(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                               const Select& sel, const execCtx& ctx) {
  return tsFeed(db, tab, cols, sel, ctx);
}

}  // namespace vorn::ts
