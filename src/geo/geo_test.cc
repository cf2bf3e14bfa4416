// Geo cells: the constants and examples of the cell layout, the text form, covers, radius
// boxes and distances as tables, and a property test that a cover never misses a point.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "geo/geo.h"
#include "geo/geo_internal.h"
#include "testing/testing.h"

namespace vorn::geo {
namespace {

using detail::coverOne;
using detail::mergeRanges;

// A refused point records a failure and gives -1, which lies below the smallest cell, 0, so it
// can't be mistaken for a real one.
int64_t enc(double lat, double lon) {
  auto c = Encode(lat, lon);
  EXPECT_OK(c) << lat << "," << lon;
  return c.value_or(-1);
}

TEST(GeoCell, EncodeAndFormatExamples) {
  EXPECT_EQ(MaxCell, (int64_t(1) << 62) - 1);
  // Zero sits halfway along each axis: (0 + 90) / 180 * 2^31 is 2^30, the top bit of an axis
  // index, and the two top bits land at 60 and 61, hence 3 << 60. The upper corner would give 2^31
  // and is clamped to the last index, so all 62 bits are set. The texts match cell centres: a
  // longitude cell is about 1.68e-7 degrees wide, so half of one prints as 0.0000001.
  struct Case {
    double lat, lon;
    int64_t cell;
    std::string text;
  } cases[] = {
      {0, 0, int64_t(3) << 60, "0.0000000,0.0000001"},
      {90, 180, MaxCell, "90.0000000,179.9999999"},
      {-90, -180, 0, "-90.0000000,-179.9999999"},
      {52.52, 13.405, int64_t(0x38327290AE972C2D), "52.5200000,13.4050000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc(c.lat, c.lon), c.cell) << c.lat << "," << c.lon;
    EXPECT_EQ(Format(c.cell), c.text);
    auto back = Parse(c.text);
    ASSERT_OK(back);
    // The text must lead back to the same cell. For the top corner this leans on the clamp, as
    // "90.0000000" is the upper edge itself.
    EXPECT_EQ(*back, c.cell) << c.text;
  }
  // Longitude in the even bits, latitude in the odd ones.
  EXPECT_EQ(detail::interleave(1, 0), 1u);
  EXPECT_EQ(detail::interleave(0, 1), 2u);
  // All 31 longitude bits spread to positions 0, 2, ... 60, which leaves each latitude position
  // clear.
  EXPECT_EQ(detail::interleave(0x7fffffff, 0), 0x1555555555555555u);
  LatLon p = Decode(enc(52.52, 13.405));
  // The tolerance exceeds half a cell on both axes, about 0.42e-7 degrees of latitude and 0.84e-7
  // of longitude.
  EXPECT_NEAR(p.Lat, 52.52, 1e-7);
  EXPECT_NEAR(p.Lon, 13.405, 1e-7);
}

TEST(GeoCell, OutOfRangePointsAndBadTexts) {
  // Two kinds of failure are kept apart. Text that parses as two numbers but names no point on the
  // globe, "nan" and "-Inf" included, gets the range message with the numbers printed back;
  // anything else gets the syntax message with the text quoted. "1e400" belongs to the second kind
  // because it overflows while being read.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"90.0000001,0", "geo: point (90.0000001, 0) is outside lat [-90,90] lon [-180,180]"},
      {"0,-180.5", "geo: point (0, -180.5) is outside lat [-90,90] lon [-180,180]"},
      {"nan,0", "geo: point (NaN, 0) is outside lat [-90,90] lon [-180,180]"},
      {"91,0", "geo: point (91, 0) is outside lat [-90,90] lon [-180,180]"},
      {"0,-Inf", "geo: point (0, -Inf) is outside lat [-90,90] lon [-180,180]"},
      {"52.52", "geo: \"52.52\" is not \"lat,lon\""},
      {"52.52,13.405,7", "geo: \"52.52,13.405,7\" is not \"lat,lon\""},
      {"north,13", "geo: \"north,13\" is not \"lat,lon\""},
      {",", "geo: \",\" is not \"lat,lon\""},
      {"1e400,0", "geo: \"1e400,0\" is not \"lat,lon\""},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Encode refuses NaN by itself, with no Parse in front of it.
  auto e = Encode(std::nan(""), 0);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "geo: point (NaN, 0) is outside lat [-90,90] lon [-180,180]");

  // Blanks around either number are dropped, and the number syntax is that of ParseFloat: "5_2.52"
  // reads as 52.52 and "1.3405e1" as 13.405.
  for (std::string ok : {"52.52 , 13.405", " 52.52,13.405 ", "\t52.52 ,\t13.405\n", "5_2.52,13.405",
                         "+52.52,1.3405e1"}) {
    auto r = Parse(ok);
    ASSERT_OK(r) << ok;
    EXPECT_EQ(*r, enc(52.52, 13.405)) << ok;
  }
}

// An underscore must stand between digits or right after the hex prefix, so "0X_1P-2" is 1 * 2^-2
// = 0.25 while "1_.5" fails. A hex number needs its p exponent. Overflow is an error, but
// underflow quietly gives 0, as "1e-400" shows.
TEST(GeoFloat, NumberSyntax) {
  struct Case {
    std::string text;
    bool ok;
    double want;
  } cases[] = {
      {"1.5", true, 1.5},          {"-2", true, -2},           {"+3e2", true, 300},
      {".5", true, 0.5},           {"5.", true, 5},            {"1_000.25", true, 1000.25},
      {"1e1_0", true, 1e10},       {"0x1.8p1", true, 3},       {"0X_1P-2", true, 0.25},
      {"-Infinity", true, -HUGE_VAL}, {"INF", true, HUGE_VAL}, {"1e-400", true, 0},
      {"1__0", false, 0},          {"_1", false, 0},           {"1_", false, 0},
      {"1_.5", false, 0},          {"0x1.8", false, 0},        {"1e", false, 0},
      {".", false, 0},             {"", false, 0},             {"1e400", false, 0},
      {"nan(1)", false, 0},        {"1.2.3", false, 0},        {"0x1g", false, 0},
      {"infinit", false, 0},       {"- 1", false, 0},
  };
  for (const Case& c : cases) {
    auto r = ParseFloat(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // The second test keeps a wrongly refused text from being dereferenced; the mismatch has been
    // reported by then.
    if (c.ok && r.has_value()) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  // NaN is unequal to itself, so it can't be a row of the table above.
  auto nan = ParseFloat("-nAn");
  ASSERT_OK(nan);
  EXPECT_TRUE(std::isnan(*nan));

  // The rows pin where the exponent form takes over: 123456 and 0.0001 stay plain, 1e6 and 1e-5 do
  // not. Positive infinity carries its sign.
  struct Shortest {
    double v;
    std::string want;
  } forms[] = {{2.5, "2.5"},          {1e6, "1e+06"},       {1e-5, "1e-05"},    {123456, "123456"},
               {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {-180.5, "-180.5"}, {0, "0"},
               {1e100, "1e+100"},     {HUGE_VAL, "+Inf"},   {90.0000001, "90.0000001"}};
  for (const Shortest& f : forms) EXPECT_EQ(FormatShortest(f.v), f.want) << f.want;
}

TEST(GeoCover, Examples) {
  std::vector<Range> world = Cover(std::vector<BBox>{{-90, -180, 90, 180}}, 16);
  EXPECT_EQ(world, (std::vector<Range>{{0, MaxCell}}));
  EXPECT_EQ(coverOne({-90, -180, 90, 180}).size(), 1u);

  int64_t c = enc(52.52, 13.405);
  // A box without extent still covers the one cell that holds its point; Lo and Hi are both
  // inclusive.
  std::vector<Range> point = coverOne({52.52, 13.405, 52.52, 13.405});
  EXPECT_EQ(point, (std::vector<Range>{{c, c}}));

  // The exact count pins the quadtree walk, so a change to its split order or to kCoverBudget may
  // show up here first.
  std::vector<Range> raw = coverOne({0, 0, 1, 1});
  EXPECT_EQ(raw.size(), 1399u);
  std::vector<Range> merged = Cover(std::vector<BBox>{{0, 0, 1, 1}}, 16);
  ASSERT_EQ(merged.size(), 16u);
  EXPECT_EQ(merged.front().Lo, enc(0, 0));
  // The + 1 demands at least one uncovered cell between neighbours: ranges that merely touch
  // should have been joined.
  for (size_t i = 1; i < merged.size(); i++) EXPECT_GT(merged[i].Lo, merged[i - 1].Hi + 1);
  // Every raw range stays covered.
  for (const Range& r : raw) {
    bool in = false;
    for (const Range& m : merged) in |= m.Lo <= r.Lo && r.Hi <= m.Hi;
    EXPECT_TRUE(in) << r.Lo;
  }
  // The raw ranges come in walk order, so the hull is found by scanning them all. A limit of 0 or
  // below acts like 1 and gives that hull.
  int64_t lo = raw[0].Lo, hi = raw[0].Hi;
  for (const Range& r : raw) lo = std::min(lo, r.Lo), hi = std::max(hi, r.Hi);
  EXPECT_EQ(Cover(std::vector<BBox>{{0, 0, 1, 1}}, 0), (std::vector<Range>{{lo, hi}}));
  EXPECT_EQ(Cover(std::vector<BBox>{{0, 0, 1, 1}}, -3), (std::vector<Range>{{lo, hi}}));
  EXPECT_TRUE(Cover(std::vector<BBox>{}, 16).empty());
}

TEST(GeoCover, MergeRanges) {
  // The input is unsorted on purpose. {0, 5} and {6, 8} touch and join whatever the limit, leaving
  // three ranges; a limit of 2 then closes the narrower gap, 8 to 10, and keeps the one from 20 to
  // 30.
  std::vector<Range> in = {{10, 20}, {0, 5}, {6, 8}, {30, 40}};
  EXPECT_EQ(mergeRanges(in, 16), (std::vector<Range>{{0, 8}, {10, 20}, {30, 40}}));
  EXPECT_EQ(mergeRanges(in, 2), (std::vector<Range>{{0, 20}, {30, 40}}));
  EXPECT_EQ(mergeRanges(in, 1), (std::vector<Range>{{0, 40}}));
  // Ties join the first pair; nested and overlapping ranges fold into one.
  EXPECT_EQ(mergeRanges({{0, 1}, {5, 6}, {10, 11}}, 2), (std::vector<Range>{{0, 6}, {10, 11}}));
  EXPECT_EQ(mergeRanges({{0, 100}, {5, 6}, {50, 120}}, 4), (std::vector<Range>{{0, 120}}));
  // Gaps keep their sizes as neighbours join: the three gaps of 3 go, the gap of 10 stays;
  // among equal gaps the first pairs join.
  EXPECT_EQ(mergeRanges({{0, 0}, {3, 3}, {6, 6}, {16, 16}, {19, 19}}, 2),
            (std::vector<Range>{{0, 6}, {16, 19}}));
  EXPECT_EQ(mergeRanges({{0, 0}, {3, 3}, {6, 6}, {9, 9}}, 2), (std::vector<Range>{{0, 6}, {9, 9}}));
  EXPECT_TRUE(mergeRanges({}, 3).empty());
}

TEST(GeoDWithin, BoxesAndDistances) {
  // 50 km is about 0.45 degrees at the equator, so the circle runs from 179.45 to 180.35. The part
  // beyond 180 becomes a second box that ends at 360 less, about -179.65.
  std::vector<BBox> wrap = DWithinBoxes(0, 179.9, 50000);
  ASSERT_EQ(wrap.size(), 2u);
  EXPECT_EQ(wrap[0].MaxLon, 180);
  EXPECT_EQ(wrap[1].MinLon, -180);
  EXPECT_NEAR(wrap[1].MaxLon, -179.65, 0.01);
  EXPECT_NEAR(wrap[0].MinLon, 179.45, 0.01);

  // Mirrored at the other edge: in both cases the box on the centre's own side comes first.
  std::vector<BBox> west = DWithinBoxes(0, -179.9, 50000);
  ASSERT_EQ(west.size(), 2u);
  EXPECT_EQ(west[0].MinLon, -180);
  EXPECT_EQ(west[1].MaxLon, 180);

  // 89.9 + 0.45 passes the pole, so the latitude stops at 90 and every longitude is within reach.
  std::vector<BBox> pole = DWithinBoxes(89.9, 0, 50000);
  ASSERT_EQ(pole.size(), 1u);
  EXPECT_NEAR(pole[0].MinLat, 89.45, 0.01);
  EXPECT_EQ(pole[0].MaxLat, 90);
  EXPECT_EQ(pole[0].MinLon, -180);
  EXPECT_EQ(pole[0].MaxLon, 180);

  // The radius is about 8.99 degrees, so the circle ends near 88.99, short of the pole. A degree
  // of longitude there is only about 1/57 of one at the equator, and the box is expected to take
  // the full circle of longitudes.
  std::vector<BBox> wide = DWithinBoxes(80, 0, 1000000);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_NEAR(wide[0].MinLat, 71.0, 0.05);
  EXPECT_NEAR(wide[0].MaxLat, 89.0, 0.05);
  EXPECT_EQ(wide[0].MinLon, -180);
  EXPECT_EQ(wide[0].MaxLon, 180);

  std::vector<BBox> city = DWithinBoxes(52.52, 13.405, 500);
  ASSERT_EQ(city.size(), 1u);
  // 500 / 111195.08 is about 0.0045 degrees.
  EXPECT_NEAR(city[0].MaxLat - 52.52, 0.0045, 0.0001);
  EXPECT_NEAR(52.52 - city[0].MinLat, 0.0045, 0.0001);
  EXPECT_GT(city[0].MaxLon - 13.405, 0.0045);  // wider in longitude away from the equator

  // On a sphere one degree along the equator and one along a meridian have the same length,
  // diameter * pi / 360.
  EXPECT_NEAR(Haversine(0, 0, 0, 1), 111195.0802335329, 1e-6);
  EXPECT_NEAR(Haversine(0, 0, 1, 0), 111195.0802335329, 1e-6);
  EXPECT_EQ(Haversine(52.52, 13.405, 52.52, 13.405), 0);
  // Opposite points are half a circumference apart, the largest distance there is.
  EXPECT_NEAR(Haversine(0, 0, 0, 180), 12742017.6 * std::numbers::pi / 2, 1e-6);
}

// Points within the radius, scattered around random centres (near the poles and the
// antimeridian too): each point's cell lies in the cover of the search boxes.
TEST(GeoDWithin, CoverNeverMissesAPointInTheCircle) {
  // The fixed seed makes a failing point come up again on the next run.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> lat(-89.99, 89.99), lon(-180, 180), unit(-1, 1);
  std::vector<std::pair<double, double>> centres = {{0, 179.99}, {0, -179.99}, {89.5, 10}, {-89.9, -170}};
  for (int i = 0; i < 40; i++) centres.push_back({lat(rng), lon(rng)});
  for (auto [clat, clon] : centres) {
    for (double meters : {25.0, 5000.0, 300000.0}) {
      std::vector<BBox> boxes = DWithinBoxes(clat, clon, meters);
      std::vector<Range> cover = Cover(boxes, 16);
      ASSERT_LE(cover.size(), 16u);
      // The sampled area reaches 1% beyond the radius, so points close to the rim are drawn too;
      // those outside the circle are skipped below.
      double dLat = meters / 111195.0802335329 * 1.01;
      int inside = 0;
      for (int k = 0; k < 400; k++) {
        double plat = std::clamp(clat + unit(rng) * dLat, -90.0, 90.0);
        // Longitude spreads by the cosine of the point's own latitude. The floor of 0.01 avoids a
        // division by zero at the poles, and the cap of 180 keeps the point within one turn, so a
        // single step of 360 brings it back into range.
        double spanLon = dLat / std::max(0.01, std::cos(plat * std::numbers::pi / 180));
        double plon = clon + unit(rng) * std::min(spanLon, 180.0);
        if (plon > 180) plon -= 360;
        if (plon < -180) plon += 360;
        if (Haversine(clat, clon, plat, plon) > meters) continue;
        inside++;
        int64_t cell = enc(plat, plon);
        bool covered = false;
        for (const Range& r : cover) covered |= r.Lo <= cell && cell <= r.Hi;
        ASSERT_TRUE(covered) << clat << "," << clon << " r=" << meters << " misses " << plat << ","
                             << plon;
      }
      // Without a point inside the circle the loop above would pass without checking anything.
      EXPECT_GT(inside, 0);
    }
  }
}

}  // namespace
}  // namespace vorn::geo
