// Geo cells: a point (latitude, longitude in degrees) as one int64 on a Z-order curve, its
// "lat,lon" text, the cell-id ranges covering boxes, the boxes of a radius search and the
// great-circle distance.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace vorn::geo {

// The largest cell: both 31-bit axis indexes at their maximum, 2^62 - 1.
inline constexpr int64_t MaxCell = 4611686018427387903;

// An axis-aligned box in degrees that never crosses the antimeridian.
struct BBox {
  double MinLat = 0, MinLon = 0, MaxLat = 0, MaxLon = 0;
  // All four bounds inclusive.
  bool Contains(double lat, double lon) const {
    return MinLat <= lat && lat <= MaxLat && MinLon <= lon && lon <= MaxLon;
  }
};

// An inclusive range of cell ids.
struct Range {
  int64_t Lo = 0, Hi = 0;
  bool operator==(const Range&) const = default;
};

struct LatLon {
  double Lat = 0, Lon = 0;
};

// The cell of a point: each axis quantised to 31 bits (truncated, clamped to the last index),
// longitude in the even bits, latitude in the odd bits. NaN or a coordinate outside
// lat [-90,90] lon [-180,180] is an error.
Result<int64_t> Encode(double lat, double lon);
// The centre of a cell.
LatLon Decode(int64_t cell);
// "lat,lon" of the cell's centre, seven decimals each.
std::string Format(int64_t cell);
void AppendFormat(std::string& out, int64_t cell);
// A "lat,lon" text (white space around each number allowed) as a cell.
Result<int64_t> Parse(std::string_view s);

// Cell-id ranges covering every cell of the boxes (and possibly some around them), sorted,
// disjoint, not adjacent, at most maxRanges (at least 1) of them.
std::vector<Range> Cover(std::span<const BBox> boxes, int maxRanges);
// The one or two boxes holding every point within meters of (lat, lon).
std::vector<BBox> DWithinBoxes(double lat, double lon, double meters);
// The great-circle distance in metres on a sphere of radius 6371008.8 m.
double Haversine(double lat1, double lon1, double lat2, double lon2);

// A floating-point text as the SQL dialect writes numbers in strings: decimal with optional
// sign, fraction and exponent, digits optionally separated by single underscores;
// hexadecimal with a binary exponent (0x1.8p3); NaN, Inf and Infinity with an optional sign
// in any letter case. Fails on anything else and on values beyond the double range.
Result<double> ParseFloat(std::string_view s);
// A float in its shortest form that reads back ("%v"): exponent notation when the decimal
// exponent is below -4 or at least 6 (2.5, 1e+06, 1e-05); NaN, +Inf, -Inf.
std::string FormatShortest(double v);

}  // namespace vorn::geo
