// Adding up per-source entity records: rows of different sources at different timestamps are
// different rows, so where the sources' kept timestamps show that no timestamp is shared
// their rows add up.
#include "engine/count_records.h"

#include <algorithm>
#include <bit>

namespace vorn::engine {

void sourceRecs::add(std::string_view name, int64_t rows, int64_t min, int64_t max, bool strict, bool allChans,
                     std::span<const int64_t> head, std::span<const int64_t> tail, const tsGrid& grid) {
  entRec r;
  r.nameOff = uint32_t(names.size());
  r.nameLen = uint32_t(name.size());
  names.append(name);
  r.rows = rows;
  r.min = min;
  r.max = max;
  r.strict = strict;
  r.allChans = allChans;
  if (strict && grid.step != 0) {
    r.step = grid.step;
    r.bitN = grid.bitN;
    r.bitOff = uint32_t(bits.size());
    bits.insert(bits.end(), grid.words.begin(), grid.words.end());
  } else if (strict) {
    r.edgeOff = uint32_t(edges.size());
    edges.insert(edges.end(), head.begin(), head.end());
    edges.insert(edges.end(), tail.begin(), tail.end());
    r.edgeN = uint32_t(head.size() + tail.size());
  }
  ents.push_back(r);
}

void gridBuilder::start(int64_t min, int64_t max, int64_t rows) {
  g_ = 0;
  min_ = min;
  span_ = uint64_t(max) - uint64_t(min);
  limit_ = std::min<uint64_t>(std::max<uint64_t>(64, uint64_t(rows) * kGridBitsPerRow), uint64_t(1) << 31);
}

bool gridBuilder::plan() {
  if (g_ == 0) g_ = 1;  // a single timestamp
  if (span_ / g_ >= limit_) {
    g_ = 0;
    return false;
  }
  bitN_ = uint32_t(span_ / g_ + 1);
  words_.assign((bitN_ + 63) / 64, 0);
  return true;
}

void gridBuilder::setRun(int64_t first, uint64_t step, size_t n) {
  const uint64_t k0 = (uint64_t(first) - uint64_t(min_)) / g_, dk = n > 1 ? step / g_ : 0;
  for (size_t i = 0; i < n; i++) {
    const uint64_t k = k0 + i * dk;
    words_[k / 64] |= uint64_t(1) << (k % 64);
  }
}

namespace {

// The kept timestamps of a strict record without a grid: all of them, or a head and a tail.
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

const uint64_t* gridWords(const recRef& x) { return x.bits + x.r->bitOff; }

// The grid bits of timestamps within [lo, hi] of a record that reaches into it: [first, last].
std::pair<uint64_t, uint64_t> gridRange(const entRec& r, int64_t lo, int64_t hi) {
  const uint64_t d = uint64_t(lo) - uint64_t(r.min);
  const uint64_t first = lo <= r.min ? 0 : d / r.step + (d % r.step != 0);
  const uint64_t last = hi >= r.max ? r.bitN - 1 : (uint64_t(hi) - uint64_t(r.min)) / r.step;
  return {first, last};
}

// The 64 bits of w (n bits) from bit k on; bits outside [0, n) read as 0.
uint64_t bitsFrom(const uint64_t* w, uint64_t n, int64_t k) {
  if (k <= -64 || k >= int64_t(n)) return 0;
  const uint64_t words = (n + 63) / 64;
  if (k < 0) return w[0] << uint64_t(-k);
  const uint64_t i = uint64_t(k) / 64, s = uint64_t(k) % 64;
  uint64_t v = w[i] >> s;
  if (s != 0 && i + 1 < words) v |= w[i + 1] << (64 - s);
  return v;
}

// The set bits of w in [first, last].
int64_t bitsSet(const uint64_t* w, uint64_t first, uint64_t last) {
  if (first > last) return 0;
  int64_t n = 0;
  for (uint64_t i = first / 64; i <= last / 64; i++) {
    uint64_t v = w[i];
    if (i == first / 64) v &= ~uint64_t(0) << (first % 64);
    if (i == last / 64 && last % 64 != 63) v &= (uint64_t(1) << (last % 64 + 1)) - 1;
    n += std::popcount(v);
  }
  return n;
}

bool gridHas(const recRef& x, int64_t t) {
  const entRec& r = *x.r;
  if (t < r.min || t > r.max) return false;
  const uint64_t d = uint64_t(t) - uint64_t(r.min);
  if (d % r.step != 0) return false;
  const uint64_t k = d / r.step;
  return (gridWords(x)[k / 64] >> (k % 64)) & 1;
}

uint64_t gcdOf(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Whether two records with grids share a timestamp within [lo, hi], where both reach.
bool gridsShare(const recRef& a, const recRef& b, int64_t lo, int64_t hi) {
  const entRec& ra = *a.r;
  const entRec& rb = *b.r;
  const uint64_t g = gcdOf(ra.step, rb.step);
  const uint64_t apart = ra.min <= rb.min ? uint64_t(rb.min) - uint64_t(ra.min) : uint64_t(ra.min) - uint64_t(rb.min);
  if (apart % g != 0) return false;  // no timestamp lies on both grids
  if (ra.step != rb.step) {
    // Each set timestamp of the record with fewer bits in range, looked up in the other.
    const auto [af, al] = gridRange(ra, lo, hi);
    const auto [bf, bl] = gridRange(rb, lo, hi);
    if (af > al || bf > bl) return false;  // one holds no timestamp there
    const bool aFewer = al - af <= bl - bf;
    const recRef& x = aFewer ? a : b;
    const recRef& y = aFewer ? b : a;
    const auto [f, l] = aFewer ? std::pair{af, al} : std::pair{bf, bl};
    const uint64_t* w = gridWords(x);
    for (uint64_t i = f / 64; i <= l / 64; i++) {
      uint64_t v = w[i];
      if (i == f / 64) v &= ~uint64_t(0) << (f % 64);
      if (i == l / 64 && l % 64 != 63) v &= (uint64_t(1) << (l % 64 + 1)) - 1;
      for (; v != 0; v &= v - 1) {
        const uint64_t k = i * 64 + uint64_t(std::countr_zero(v));
        if (gridHas(y, int64_t(uint64_t(x.r->min) + k * x.r->step))) return true;
      }
    }
    return false;
  }
  // One grid: b's bit k + off stands for a's bit k.
  // Both reach into [lo, hi], so they lie less than a record's span apart.
  const int64_t off = ra.min <= rb.min ? int64_t(apart / ra.step) : -int64_t(apart / ra.step);
  const auto [f, l] = gridRange(ra, lo, hi);
  const uint64_t* wa = gridWords(a);
  const uint64_t* wb = gridWords(b);
  for (uint64_t k = f - f % 64; k <= l; k += 64) {
    uint64_t v = wa[k / 64] & bitsFrom(wb, rb.bitN, int64_t(k) - off);
    if (k < f) v &= ~uint64_t(0) << (f - k);
    if (l - k < 63) v &= (uint64_t(1) << (l - k + 1)) - 1;
    if (v != 0) return true;
  }
  return false;
}

}  // namespace

std::optional<int64_t> rowsWithin(const recRef& x, int64_t lo, int64_t hi) {
  const entRec& r = *x.r;
  if (r.max < lo || r.min > hi) return int64_t(0);
  if (r.min >= lo && r.max <= hi) return r.rows;
  if (r.strict && r.step != 0) {
    const auto [f, l] = gridRange(r, lo, hi);
    return bitsSet(gridWords(x), f, l);
  }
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
  const entRec& r = *x.r;
  if (r.step != 0) {
    if (r.max < a || r.min > b) return true;
    const auto [f, l] = gridRange(r, a, b);
    const uint64_t* w = gridWords(x);
    for (uint64_t i = f / 64; i <= l / 64 && f <= l; i++) {
      uint64_t v = w[i];
      if (i == f / 64) v &= ~uint64_t(0) << (f % 64);
      if (i == l / 64 && l % 64 != 63) v &= (uint64_t(1) << (l % 64 + 1)) - 1;
      for (; v != 0; v &= v - 1) {
        out.push_back(int64_t(uint64_t(r.min) + (i * 64 + uint64_t(std::countr_zero(v))) * r.step));
      }
    }
    return true;
  }
  if (r.edgeN == 0) return false;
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
      if (!a.strict || !b.strict) return std::nullopt;
      if (a.step != 0 && b.step != 0) {
        if (gridsShare(recs[i], recs[j], zlo, zhi)) return std::nullopt;
        continue;
      }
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
