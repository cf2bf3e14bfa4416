// The cell arithmetic behind the public routines, open to the package's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "geo/geo.h"

namespace vorn::geo::detail {

inline constexpr int kAxisBits = 31;                  // bits per axis
inline constexpr double kAxisCells = 2147483648.0;    // 2^31 cells per axis
inline constexpr int kCoverBudget = 1024;             // quad splits per box
inline constexpr double kMetersPerDegree = 111195.0802335329;
inline constexpr double kEarthDiameter = 12742017.6;

uint64_t interleave(uint32_t x, uint32_t y);
// The axis index of a coordinate: (v - min) / span * 2^31, truncated and clamped.
uint32_t quantise(double v, double min, double span);
// The ranges of one box in the order the quadtree walk emits them.
std::vector<Range> coverOne(const BBox& b);
std::vector<Range> mergeRanges(std::vector<Range> rs, int maxRanges);

}  // namespace vorn::geo::detail
