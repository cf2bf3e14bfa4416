// The result columns of the bulk-data statements that answer one row, for a describe that
// must not run them.
#include "sql/table_engine.h"

namespace vorn::sql {

std::vector<ResultCol> BulkResultCols(const Statement& st) {
  if (std::holds_alternative<Import>(st)) return {{"job", OidText}};
  if (std::holds_alternative<ExportTable>(st)) return {{"path", OidText}, {"bytes", OidInt8}, {"channels", OidInt8}};
  if (std::holds_alternative<AttachPartition>(st)) return {{"partition", OidText}, {"id", OidInt8}};
  return {};
}

}  // namespace vorn::sql
