// The catalog's messages shared by its table, column and settings changes.
#pragma once

#include <string_view>

#include "base/base.h"

namespace vorn::catalog {

inline Error noTable(std::string_view table) { return Errorf("catalog: no table {}", Quote(table)); }
inline Error noColumn(std::string_view column, std::string_view table) {
  return Errorf("catalog: no column {} in {}", Quote(column), Quote(table));
}

}  // namespace vorn::catalog
