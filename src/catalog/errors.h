// The catalog's messages shared by its table, column and settings changes.
#pragma once

#include <string_view>

#include "base/base.h"

namespace vorn::catalog {

inline Error noTable(std::string_view table) { return Errorf("catalog: no table {}", Quote(table)); }
inline Error noColumn(std::string_view column, std::string_view table) {
  return Errorf("catalog: no column {} in {}", Quote(column), Quote(table));
}

// Names are kept in catalog.json, whose strings are UTF-8: a name that is not would come back
// altered (U+FFFD) after a reload, so it is refused where it is created.
inline Error checkName(std::string_view what, std::string_view name) {
  if (ValidUTF8(name)) return {};
  return Errorf("catalog: {} name {} is not valid UTF-8", what, Quote(name));
}

}  // namespace vorn::catalog
