// Geo predicates: resolving GEO_BBOX / GEO_DWITHIN to search boxes and covering ranges, and the
// exact test on cell centres.
#include "sql/geo_pred.h"

namespace vorn::sql {

// Resolves a statement's geo predicate once, then tests stored cells against it. resolveGeo checks
// the column, builds the search boxes and derives from them the covering ranges used for pruning.
// The ranges only narrow the search; match gives the exact answer, by distance for dwithin and by
// the box otherwise.
bool geoPred::match(const record::Value& v) const {
  if (v.Kind != record::KindI64) return false;
  geo::LatLon c = geo::Decode(v.I64);
  if (gf.Op == "dwithin") return geo::Haversine(gf.Lat, gf.Lon, c.Lat, c.Lon) <= gf.Meters;
  // Testing the first box is enough here, because every operator but dwithin is resolved to
  // exactly one box.
  return !boxes.empty() && boxes.front().Contains(c.Lat, c.Lon);
}

double geoPred::distance(const record::Value& v) const {
  geo::LatLon c = geo::Decode(v.I64);
  return geo::Haversine(gf.Lat, gf.Lon, c.Lat, c.Lon);
}

vorn::Result<std::unique_ptr<geoPred>> resolveGeo(const catalog::Table& tab, const Select& sel) {
  if (!sel.Geo.has_value()) return std::unique_ptr<geoPred>();
  const GeoFilter& gf = *sel.Geo;
  const catalog::Channel* ch = nullptr;
  for (const auto& c : tab.Channels) {
    if (c.Name == gf.Col) {
      ch = &c;
      break;
    }
  }
  if (ch == nullptr) return Errorf("sql: no column {} in {}", Quote(gf.Col), Quote(tab.Name));
  if (!ch->Geo) return Errorf("sql: {} is not a geo column", Quote(gf.Col));
  auto gp = std::make_unique<geoPred>();
  gp->ch = *ch;
  gp->gf = gf;
  if (gf.Op == "dwithin") {
    gp->boxes = geo::DWithinBoxes(gf.Lat, gf.Lon, gf.Meters);
  } else {
    gp->boxes = {geo::BBox{gf.MinLat, gf.MinLon, gf.MaxLat, gf.MaxLon}};
  }
  for (const geo::Range& r : geo::Cover(gp->boxes, coverRanges)) gp->ranges.push_back({r.Lo, r.Hi});
  return gp;
}

}  // namespace vorn::sql
