// The catalog's own helpers for catalog.json: type and fill words, and the encoding and
// decoding of the whole file (format.cc holds the layout).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"

namespace vorn::catalog::detail {

// The type word of a column request or record: bool, geo, int64, string, bytes, float64.
std::string_view specKindStr(record::Kind kind, bool isBool, bool isInt, bool isGeo);
inline std::string_view specKindStr(const Channel& c) { return specKindStr(c.Kind, c.Bool, c.Int, c.Geo); }
std::string_view fillStr(engine::FillPolicy fill);

// Sets Kind, Bool, Int, Geo from c.KindStr and Fill from c.FillStr, and rewrites both words
// in their canonical form ("int" becomes "int64", "" fill becomes "none"). Fails with
// "catalog: unknown type %q" or "catalog: unknown fill %q".
Error rebuildColumn(Channel& c);

// The whole file: tables in catalog order, next_table_id, sync_epoch_top, sync_epoch_floors and
// rev_floors, two-space indented, no newline at the end.
std::string encodeCatalog(const std::vector<TableRec>& tables, uint32_t nextID, int64_t epochBase,
                          const std::map<std::string, int64_t, std::less<>>& epochFloors,
                          const std::map<std::string, int64_t, std::less<>>& revFloors);

struct decodedCatalog {
  std::vector<catalog::Table> tables;  // columns carry the words as read
  uint32_t nextID = 0;
  int64_t epochBase = 0;
  std::map<std::string, int64_t> epochFloors;
  std::map<std::string, int64_t> revFloors;
};
// Decodes the file; errors are "catalog: ..." texts.
Result<decodedCatalog> decodeCatalog(std::string_view text, const std::string& path);

}  // namespace vorn::catalog::detail
