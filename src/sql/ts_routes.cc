// The plans of SAMPLE BY and of the sync drain as the planner reaches them.
#include "sql/ts_select.h"

namespace vorn::sql {

Error routeSampleRows(dbm::DB&, const catalog::Table&, const std::vector<colspec>&, const Select&,
                      Result&, const cancelFn&) {
  return errNotBuilt("SAMPLE BY");
}

vorn::Result<Result> routeFeed(dbm::DB&, const catalog::Table&, const std::vector<colspec>&,
                               const Select&, prof::Span*, const cancelFn&) {
  return errNotBuilt("the sync feed");
}

}  // namespace vorn::sql
