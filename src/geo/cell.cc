// Geo cells, their text form, radius-search boxes and great-circle distances.
//
// A cell is an int64 below 2^62: x = (lon + 180) / 360 * 2^31 and y = (lat + 90) / 180 * 2^31,
// each computed in that order in double precision, truncated toward zero and clamped into
// [0, 2^31 - 1]; bit 2i of the cell is bit i of x, bit 2i+1 is bit i of y. A cell stands for
// one index step of each axis; its centre is ((y + 0.5) * 180 / 2^31 - 90,
// (x + 0.5) * 360 / 2^31 - 180).
#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "base/base.h"
#include "geo/geo_internal.h"

namespace vorn::geo {

using namespace detail;

namespace detail {

uint32_t quantise(double v, double min, double span) {
  double idx = std::trunc((v - min) / span * kAxisCells);
  if (!(idx > 0)) return 0;  // NaN too
  if (idx >= kAxisCells - 1) return uint32_t(kAxisCells - 1);
  return uint32_t(idx);
}

namespace {
uint64_t spread(uint32_t v) {
  uint64_t x = v;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x << 2)) & 0x3333333333333333ull;
  x = (x | (x << 1)) & 0x5555555555555555ull;
  return x;
}
uint32_t compact(uint64_t x) {
  x &= 0x5555555555555555ull;
  x = (x | (x >> 1)) & 0x3333333333333333ull;
  x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
  x = (x | (x >> 16)) & 0x00000000FFFFFFFFull;
  return uint32_t(x);
}
}  // namespace

uint64_t interleave(uint32_t x, uint32_t y) { return spread(x) | (spread(y) << 1); }

}  // namespace detail

Result<int64_t> Encode(double lat, double lon) {
  if (std::isnan(lat) || std::isnan(lon) || lat < -90 || lat > 90 || lon < -180 || lon > 180) {
    return Errorf("geo: point ({}, {}) is outside lat [-90,90] lon [-180,180]",
                  FormatShortest(lat), FormatShortest(lon));
  }
  return int64_t(interleave(quantise(lon, -180, 360), quantise(lat, -90, 180)));
}

LatLon Decode(int64_t cell) {
  uint64_t c = uint64_t(cell);
  uint32_t x = compact(c), y = compact(c >> 1);
  return LatLon{(double(y) + 0.5) * (180.0 / kAxisCells) - 90,
                (double(x) + 0.5) * (360.0 / kAxisCells) - 180};
}

void AppendFormat(std::string& out, int64_t cell) {
  LatLon p = Decode(cell);
  fmt::format_to(std::back_inserter(out), "{:.7f},{:.7f}", p.Lat, p.Lon);
}

std::string Format(int64_t cell) {
  std::string out;
  AppendFormat(out, cell);
  return out;
}

Result<int64_t> Parse(std::string_view s) {
  size_t comma = s.find(',');
  auto bad = [s] { return Errorf("geo: {} is not \"lat,lon\"", Quote(s)); };
  if (comma == std::string_view::npos) return bad();
  auto lat = ParseFloat(TrimSpace(s.substr(0, comma)));
  auto lon = ParseFloat(TrimSpace(s.substr(comma + 1)));
  if (!lat.has_value() || !lon.has_value()) return bad();
  return Encode(*lat, *lon);
}

std::vector<BBox> DWithinBoxes(double lat, double lon, double meters) {
  double dLat = meters / kMetersPerDegree;
  double minLat = lat - dLat, maxLat = lat + dLat;
  if (minLat <= -90 || maxLat >= 90) {
    return {BBox{std::max(minLat, -90.0), -180, std::min(maxLat, 90.0), 180}};
  }
  double dLon = meters / (kMetersPerDegree * std::min(std::cos(std::numbers::pi * minLat / 180),
                                                      std::cos(std::numbers::pi * maxLat / 180)));
  if (dLon >= 180) return {BBox{minLat, -180, maxLat, 180}};
  double minLon = lon - dLon, maxLon = lon + dLon;
  if (minLon < -180) return {BBox{minLat, -180, maxLat, maxLon}, BBox{minLat, minLon + 360, maxLat, 180}};
  if (maxLon > 180) return {BBox{minLat, minLon, maxLat, 180}, BBox{minLat, -180, maxLat, maxLon - 360}};
  return {BBox{minLat, minLon, maxLat, maxLon}};
}

double Haversine(double lat1, double lon1, double lat2, double lon2) {
  constexpr double r = 0.017453292519943295;
  double a = std::sin((lat2 - lat1) * r * 0.5);
  double b = std::sin((lon2 - lon1) * r * 0.5);
  double h = a * a + std::cos(lat1 * r) * std::cos(lat2 * r) * b * b;
  return kEarthDiameter * std::asin(std::min(1.0, std::sqrt(h)));
}

}  // namespace vorn::geo
