// Adding up per-source entity records: rows of different sources at different timestamps are
// different rows, so where the sources' kept timestamps show that no timestamp is shared
// their rows add up.
#include "engine/count_records.h"

#include <algorithm>

namespace vorn::engine {

void sourceRecs::add(std::string_view name, int64_t rows, int64_t min, int64_t max, bool strict, bool allChans,
                     std::span<const int64_t> head, std::span<const int64_t> tail) {
  entRec r;
  r.nameOff = uint32_t(names.size());
  r.nameLen = uint32_t(name.size());
  names.append(name);
  r.rows = rows;
  r.min = min;
  r.max = max;
  r.strict = strict;
  r.allChans = allChans;
  if (strict) {
    r.edgeOff = uint32_t(edges.size());
    edges.insert(edges.end(), head.begin(), head.end());
    edges.insert(edges.end(), tail.begin(), tail.end());
    r.edgeN = uint32_t(head.size() + tail.size());
  }
  ents.push_back(r);
}

namespace {

// The kept timestamps of a strict record: all of them, or a head and a tail.
struct kept {
  std::span<const int64_t> head, tail;
  bool all;
};

kept keptOf(const recRef& x) {
  const entRec& r = *x.r;
  std::span<const int64_t> e(x.edges + r.edgeOff, r.edgeN);
  if (int64_t(r.edgeN) == r.rows) return {e, {}, true};
  const size_t h = r.edgeN / 2;
  return {e.first(h), e.subspan(h), false};
}

size_t below(std::span<const int64_t> s, int64_t v) { return size_t(std::lower_bound(s.begin(), s.end(), v) - s.begin()); }
size_t atOrBelow(std::span<const int64_t> s, int64_t v) {
  return size_t(std::upper_bound(s.begin(), s.end(), v) - s.begin());
}

}  // namespace

std::optional<int64_t> rowsWithin(const recRef& x, int64_t lo, int64_t hi) {
  const entRec& r = *x.r;
  if (r.max < lo || r.min > hi) return int64_t(0);
  if (r.min >= lo && r.max <= hi) return r.rows;
  if (!r.strict || r.edgeN == 0) return std::nullopt;
  const kept k = keptOf(x);
  int64_t under = 0, over = 0;
  if (lo > r.min) {
    if (k.all) {
      under = int64_t(below(k.head, lo));
    } else if (lo <= k.head.back()) {
      under = int64_t(below(k.head, lo));  // every timestamp before lo is kept in the head
    } else if (lo >= k.tail.front()) {
      under = r.rows - int64_t(k.tail.size() - below(k.tail, lo));
    } else {
      return std::nullopt;
    }
  }
  if (hi < r.max) {
    if (k.all) {
      over = int64_t(k.head.size() - atOrBelow(k.head, hi));
    } else if (hi >= k.tail.front()) {
      over = int64_t(k.tail.size() - atOrBelow(k.tail, hi));
    } else if (hi <= k.head.back()) {
      over = r.rows - int64_t(atOrBelow(k.head, hi));
    } else {
      return std::nullopt;
    }
  }
  return r.rows - under - over;
}

namespace {

// Appends the record's timestamps within [a, b] to out; false when some of them are not kept.
bool timestampsWithin(const recRef& x, int64_t a, int64_t b, std::vector<int64_t>& out) {
  const kept k = keptOf(x);
  std::span<const int64_t> s;
  if (k.all || b <= k.head.back()) {
    s = k.head;
  } else if (a >= k.tail.front()) {
    s = k.tail;
  } else {
    return false;
  }
  out.insert(out.end(), s.begin() + ptrdiff_t(below(s, a)), s.begin() + ptrdiff_t(atOrBelow(s, b)));
  return true;
}

}  // namespace

std::optional<int64_t> combineRows(std::span<recRef> recs, int64_t lo, int64_t hi, std::vector<int64_t>& scratch) {
  if (lo > hi) return int64_t(0);
  std::sort(recs.begin(), recs.end(), [](const recRef& a, const recRef& b) { return a.r->min < b.r->min; });
  int64_t rows = 0;
  for (size_t j = 0; j < recs.size(); j++) {
    const entRec& b = *recs[j].r;
    std::optional<int64_t> n = rowsWithin(recs[j], lo, hi);
    if (!n.has_value()) return std::nullopt;
    rows += *n;
    if (*n == 0) continue;
    for (size_t i = 0; i < j; i++) {
      const entRec& a = *recs[i].r;
      const int64_t zlo = std::max({a.min, b.min, lo}), zhi = std::min({a.max, b.max, hi});
      if (zlo > zhi) continue;
      // Both reach into [zlo, zhi]: only kept timestamps can show that they share none there.
      if (!a.strict || !b.strict || a.edgeN == 0 || b.edgeN == 0) return std::nullopt;
      scratch.clear();
      if (!timestampsWithin(recs[i], zlo, zhi, scratch)) return std::nullopt;
      const size_t mid = scratch.size();
      if (!timestampsWithin(recs[j], zlo, zhi, scratch)) return std::nullopt;
      auto split = scratch.begin() + ptrdiff_t(mid);
      // Both halves ascend: a shared timestamp shows in one merge walk.
      for (auto p = scratch.begin(), q = split; p != split && q != scratch.end();) {
        if (*p == *q) return std::nullopt;
        if (*p < *q) {
          ++p;
        } else {
          ++q;
        }
      }
    }
  }
  return rows;
}

}  // namespace vorn::engine
