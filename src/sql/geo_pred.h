// The geo predicate of one statement: the WHERE clause's GEO_BBOX or GEO_DWITHIN resolved
// against the table's geo column, with the cell-id ranges that prune stored blocks and the
// exact test of a stored cell.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/base.h"
#include "catalog/catalog.h"
#include "geo/geo.h"
#include "record/record.h"
#include "segment/segment.h"
#include "sql/parse/parse.h"

namespace vorn::sql {

// The most cell ranges one geo predicate prunes with.
inline constexpr int coverRanges = 16;

struct geoPred {
  catalog::Channel ch;                 // the geo column
  GeoFilter gf;                        // the predicate as parsed
  std::vector<geo::BBox> boxes;        // one or two search boxes
  std::vector<segment::I64Range> ranges;  // covering cell ranges, sorted, disjoint
  int64_t skipped = 0;                 // stored blocks ruled out by the ranges
  int64_t partsSkipped = 0;            // store parts ruled out by the ranges

  // Whether a stored value satisfies the predicate, decided on the centre of its cell.
  bool match(const record::Value& v) const;
  // Metres from the dwithin centre ((0, 0) for a box) to the centre of the value's cell.
  double distance(const record::Value& v) const;
};

// The statement's geo predicate resolved against tab; null (and no error) when it has none.
vorn::Result<std::unique_ptr<geoPred>> resolveGeo(const catalog::Table& tab, const Select& sel);

}  // namespace vorn::sql
