// Covers of boxes by cell-id ranges. A breadth-first walk of the quadtree over the index
// space emits every square inside the box (or at the finest level, or once 1024 splits are
// spent) as one range, since the cells of a square at level L share their top 2L bits. The
// ranges are then sorted, merged where they touch, and the smallest gaps joined until at most
// maxRanges remain; joining only adds cells, so the cover never misses a cell of a box.
#include <algorithm>
#include <deque>

#include "geo/geo_internal.h"

namespace vorn::geo {

using namespace detail;

namespace detail {

namespace {
struct quadNode {
  uint32_t x, y;
  int level;
};
}  // namespace

std::vector<Range> coverOne(const BBox& b) {
  const uint64_t xMin = quantise(b.MinLon, -180, 360), xMax = quantise(b.MaxLon, -180, 360);
  const uint64_t yMin = quantise(b.MinLat, -90, 180), yMax = quantise(b.MaxLat, -90, 180);
  std::vector<Range> out;
  std::deque<quadNode> queue{{0, 0, 0}};
  int splits = 0;
  while (!queue.empty()) {
    quadNode n = queue.front();
    queue.pop_front();
    const uint64_t s = uint64_t(1) << (kAxisBits - n.level);
    const uint64_t x = n.x, y = n.y;
    if (x > xMax || x + s - 1 < xMin || y > yMax || y + s - 1 < yMin) continue;
    bool inside = x >= xMin && x + s - 1 <= xMax && y >= yMin && y + s - 1 <= yMax;
    if (inside || n.level == kAxisBits || splits >= kCoverBudget) {
      int64_t lo = int64_t(interleave(n.x, n.y));
      out.push_back(Range{lo, lo + int64_t((uint64_t(1) << (62 - 2 * n.level)) - 1)});
      continue;
    }
    const uint32_t h = uint32_t(s / 2);
    const int l = n.level + 1;
    queue.push_back({n.x, n.y, l});
    queue.push_back({n.x + h, n.y, l});
    queue.push_back({n.x, n.y + h, l});
    queue.push_back({n.x + h, n.y + h, l});
    splits++;
  }
  return out;
}

std::vector<Range> mergeRanges(std::vector<Range> rs, int maxRanges) {
  if (rs.empty()) return rs;
  std::stable_sort(rs.begin(), rs.end(), [](const Range& a, const Range& b) { return a.Lo < b.Lo; });
  std::vector<Range> out{rs[0]};
  for (size_t i = 1; i < rs.size(); i++) {
    Range& last = out.back();
    if (rs[i].Lo <= last.Hi + 1) {
      last.Hi = std::max(last.Hi, rs[i].Hi);
    } else {
      out.push_back(rs[i]);
    }
  }
  if (maxRanges < 1) maxRanges = 1;
  if (out.size() <= size_t(maxRanges)) return out;
  // Joining two neighbours leaves every other gap as it was, so repeatedly joining the
  // smallest gap (the first on a tie) joins exactly the smallest gaps, ties by position.
  struct gap {
    int64_t size;
    size_t at;  // between out[at] and out[at + 1]
  };
  std::vector<gap> gaps;
  gaps.reserve(out.size() - 1);
  for (size_t i = 0; i + 1 < out.size(); i++) gaps.push_back({out[i + 1].Lo - out[i].Hi, i});
  size_t join = out.size() - size_t(maxRanges);
  std::nth_element(gaps.begin(), gaps.begin() + ptrdiff_t(join - 1), gaps.end(),
                   [](const gap& a, const gap& b) { return a.size != b.size ? a.size < b.size : a.at < b.at; });
  std::vector<bool> joined(out.size(), false);
  for (size_t i = 0; i < join; i++) joined[gaps[i].at] = true;
  std::vector<Range> merged;
  merged.reserve(size_t(maxRanges));
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0 && joined[i - 1]) {
      merged.back().Hi = out[i].Hi;
    } else {
      merged.push_back(out[i]);
    }
  }
  return merged;
}

}  // namespace detail

std::vector<Range> Cover(std::span<const BBox> boxes, int maxRanges) {
  std::vector<Range> all;
  for (const BBox& b : boxes) {
    std::vector<Range> one = coverOne(b);
    all.insert(all.end(), one.begin(), one.end());
  }
  return mergeRanges(std::move(all), maxRanges <= 0 ? 1 : maxRanges);
}

}  // namespace vorn::geo
