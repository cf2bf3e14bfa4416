// Automatic columns: a FLEXIBLE table gains the columns an INSERT names that it lacks, typed
// from the first non-NULL literal at that position.
#include "sql/typing.h"

namespace vorn::sql {

bool inferColSpec(std::string_view name, const LitRows& rows, size_t colIdx,
                  catalog::ChannelSpec& out) {
  if (colIdx >= rows.Width()) return false;
  for (size_t r = 0; r < rows.size(); ++r) {
    const Lit& l = rows[r][colIdx];
    if (l.Kind == litNull) continue;
    out = catalog::ChannelSpec{};
    out.Name = std::string(name);
    if (l.Kind == litStr) {
      out.Kind = record::KindString;
    } else if (l.IsInt) {
      out.Kind = record::KindI64;
      out.Int = true;
    } else {
      out.Kind = record::KindF64;  // TRUE and FALSE too: a float column, not a bool one
    }
    return true;
  }
  return false;
}

vorn::Result<catalog::ChannelSpec> autoColumnSpec(const catalog::Table& tab, std::string_view col,
                                                  const LitRows& rows, size_t colIdx) {
  if (!tab.Flexible) return Errorf("sql: no column {} in {}", Quote(col), Quote(tab.Name));
  if (col == "vid" || col.starts_with("v_") || col.starts_with("_")) {
    return Errorf("sql: {} is reserved — the v prefix is the engine's", Quote(col));
  }
  catalog::ChannelSpec spec;
  if (!inferColSpec(col, rows, colIdx, spec)) {
    return Errorf(
        "sql: cannot infer a type for new column {} from a NULL value — add it explicitly",
        Quote(col));
  }
  return spec;
}

vorn::Result<catalog::Channel> autoAddColumn(catalog::Catalog& cat, const catalog::Table& tab,
                                             std::string_view col, const LitRows& rows,
                                             size_t colIdx) {
  ASSIGN_OR_RETURN(catalog::ChannelSpec spec, autoColumnSpec(tab, col, rows, colIdx));
  return cat.EnsureChannel(tab.Name, spec);
}

}  // namespace vorn::sql
