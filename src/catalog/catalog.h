// One database's schema, saved to catalog.json. (Being built; for now the unique constraint
// request that the SQL grammar produces.)
#pragma once

#include <string>
#include <vector>

namespace vorn::catalog {

// One unique constraint: its name, its columns (lower case, in the order written) and
// whether it compares case-insensitively.
struct UniqueSpec {
  std::string Name;
  std::vector<std::string> Columns;
  bool CI = false;
  friend bool operator==(const UniqueSpec&, const UniqueSpec&) = default;
};

}  // namespace vorn::catalog
