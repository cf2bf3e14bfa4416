// Top-K of parallel sweeps: each worker's bounded heap of its best rows (time order or a
// window order), the floor on a sorted window's first key that all workers share, and the
// merge of all workers' heaps into the run's K rows.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ts/sweep.h"

namespace vorn::ts {

bool topKHeap::worse(const entRow& a, const entRow& b) const {
  if (less_ != nullptr) return (*less_)(b, a);
  if (!desc_) return a.ts > b.ts || (a.ts == b.ts && a.seq > b.seq);
  return a.ts < b.ts || (a.ts == b.ts && a.seq < b.seq);
}

bool topKHeap::rejects(int64_t ts, int64_t seq) const {
  if (int64_t(rs_.size()) < k_) return false;
  entRow probe{{}, ts, 0, seq, {}};
  return !worse(rs_.front(), probe);
}

bool topKHeap::offer(entRow&& r) {
  if (int64_t(rs_.size()) < k_) {
    rs_.push_back(std::move(r));
    size_t i = rs_.size() - 1;
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!worse(rs_[i], rs_[parent])) break;
      std::swap(rs_[i], rs_[parent]);
      i = parent;
    }
    return true;
  }
  if (!worse(rs_.front(), r)) return false;
  rs_.front() = std::move(r);
  size_t i = 0;
  const size_t n = rs_.size();
  for (;;) {
    size_t worst = i;
    size_t l = 2 * i + 1, rt = 2 * i + 2;
    if (l < n && worse(rs_[l], rs_[worst])) worst = l;
    if (rt < n && worse(rs_[rt], rs_[worst])) worst = rt;
    if (worst == i) break;
    std::swap(rs_[i], rs_[worst]);
    i = worst;
  }
  return true;
}

namespace {

double asF64(int64_t bits) { return std::bit_cast<double>(bits); }

}  // namespace

std::optional<keyFloor::source> keyFloor::sourceOf(const catalog::Channel& ch) {
  if (ch.Geo || ch.Bool) return std::nullopt;
  if (ch.Kind == record::KindF64 && !ch.Int) return source::f64;
  if (ch.Kind == record::KindI64) return source::i64;
  return std::nullopt;
}

bool keyFloor::better(int64_t a, int64_t b) const {
  if (src_ == source::f64) return desc_ ? asF64(a) > asF64(b) : asF64(a) < asF64(b);
  return desc_ ? a > b : a < b;
}

std::optional<int64_t> keyFloor::keyOf(int64_t ts, sweepCells cells) const {
  if (src_ == source::ts) return ts;
  const engine::NullValue& c = cells[size_t(cell_)];
  if (!c.Valid) return std::nullopt;
  if (src_ == source::i64) {
    if (c.Val.Kind != record::KindI64) return std::nullopt;
    return c.Val.I64;
  }
  if (c.Val.Kind != record::KindF64 || std::isnan(c.Val.F64)) return std::nullopt;
  return std::bit_cast<int64_t>(c.Val.F64 == 0 ? 0.0 : c.Val.F64);  // one zero: -0 equals +0
}

bool keyFloor::rejects(int64_t ts, sweepCells cells) const {
  const std::optional<int64_t> f = current();
  if (!f) return false;
  if (src_ == source::ts) return better(*f, ts);
  const engine::NullValue& c = cells[size_t(cell_)];
  if (!c.Valid) return true;  // NULL comes after every value, and the floor holds k values
  if (src_ == source::i64) return c.Val.Kind == record::KindI64 && better(*f, c.Val.I64);
  // A value of another kind renders as another cell type, which compares equal to the floor;
  // NaN compares equal to everything: neither is dropped here.
  if (c.Val.Kind != record::KindF64) return false;
  const double v = c.Val.F64, fl = asF64(*f);
  return desc_ ? v < fl : v > fl;
}

void keyFloor::note(int64_t ts, sweepCells cells) {
  const std::optional<int64_t> key = keyOf(ts, cells);
  if (!key) return;
  if (const std::optional<int64_t> f = current(); f && !better(*key, *f)) return;
  // With better as the order, the heap's front is the worst key kept.
  auto order = [this](int64_t a, int64_t b) { return better(a, b); };
  MutexLock l(mu_);
  if (best_.size() < size_t(k_)) {
    best_.push_back(*key);
    std::push_heap(best_.begin(), best_.end(), order);
  } else if (better(*key, best_.front())) {
    std::pop_heap(best_.begin(), best_.end(), order);
    best_.back() = *key;
    std::push_heap(best_.begin(), best_.end(), order);
  } else {
    return;
  }
  if (best_.size() == size_t(k_)) {
    floor_.store(best_.front(), std::memory_order_relaxed);
    ready_.store(true, std::memory_order_release);
  }
}

int64_t keyFloor::rank(std::string_view entity) const {
  constexpr int64_t top = std::numeric_limits<int64_t>::max(), none = std::numeric_limits<int64_t>::min();
  if (!bounds_) return top;
  if (std::binary_search(bounds_->Unmerged.begin(), bounds_->Unmerged.end(), entity)) return top;
  constexpr double inf = std::numeric_limits<double>::infinity();
  int64_t best = none;
  for (const std::vector<engine::Store::ChannelBounds::Block>& part : bounds_->Parts) {
    // Blocks are in entity order: the first whose last entity is not below the entity, then
    // every block that still starts at or before it.
    auto it = std::partition_point(part.begin(), part.end(),
                                   [&](const engine::Store::ChannelBounds::Block& b) { return b.Last < entity; });
    for (; it != part.end() && it->First <= entity; ++it) {
      if (!it->Val) return top;
      const segment::I64Range v = *it->Val;
      int64_t r;
      if (src_ == source::f64 && (desc_ ? v.Lo < segment::F64OrderKey(-inf) : v.Hi > segment::F64OrderKey(inf))) {
        return top;  // a NaN, which compares equal to every key
      }
      r = desc_ ? v.Hi : ~v.Lo;  // ~ turns the smallest value into the largest rank
      best = std::max(best, r);
    }
  }
  return best;
}

bool keyFloor::mayBeat(int64_t rank) const {
  const std::optional<int64_t> f = current();
  if (!f || rank == std::numeric_limits<int64_t>::max()) return true;
  if (src_ == source::i64) return rank >= (desc_ ? *f : ~*f);
  const double fd = asF64(*f);
  // Block bounds are order keys, in which -0 lies below +0: a block of either zero may tie.
  if (desc_) return rank >= segment::F64OrderKey(fd == 0 ? -0.0 : fd);
  return rank >= ~segment::F64OrderKey(fd == 0 ? 0.0 : fd);
}

vorn::Result<std::vector<engine::TSInterval>> keyFloor::narrow(engine::ReadSession& rs, uint32_t table,
                                                               std::string_view entity,
                                                               std::vector<engine::TSInterval> walk) const {
  const std::optional<int64_t> f = current();
  if (!f || walk.empty()) return walk;
  if (src_ == source::ts) {
    const engine::TSInterval keep = desc_ ? engine::TSInterval{*f, kMaxTS} : engine::TSInterval{kMinTS, *f};
    return engine::IntersectIntervals(walk, std::span<const engine::TSInterval>(&keep, 1));
  }
  if (!narrow_) return walk;
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
  engine::PruneHint hint;
  const int64_t fi = *f;
  const double fd = asF64(*f);
  if (src_ == source::i64) {
    hint.Ranges.push_back(desc_ ? segment::I64Range{fi, highest} : segment::I64Range{lowest, fi});
  } else {
    // Block bounds are order keys, in which -0 lies below +0 and NaNs of either sign lie
    // beyond the infinities: blocks holding a zero of either sign or a NaN are never passed over.
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (desc_) {
      hint.Ranges.push_back({lowest, segment::F64OrderKey(-inf) - 1});
      hint.Ranges.push_back({segment::F64OrderKey(fd == 0 ? -0.0 : fd), highest});
    } else {
      hint.Ranges.push_back({lowest, segment::F64OrderKey(fd == 0 ? 0.0 : fd)});
      hint.Ranges.push_back({segment::F64OrderKey(inf) + 1, highest});
    }
  }
  auto pred = [&](const record::Value& v) {
    if (src_ == source::i64) {
      if (v.Kind != record::KindI64) return true;
      return desc_ ? v.I64 >= fi : v.I64 <= fi;
    }
    if (v.Kind != record::KindF64 || std::isnan(v.F64)) return true;
    return desc_ ? v.F64 >= fd : v.F64 <= fd;
  };
  ASSIGN_OR_RETURN(std::vector<engine::TSInterval> ivs,
                   rs.CandidateIntervals(table, ch_, entity, walk.front().Lo, walk.back().Hi, pred, &hint, nullptr));
  ivs = engine::IntersectIntervals(walk, ivs);
  if (ivs.size() > collapseIntervalsAt) ivs = {{ivs.front().Lo, ivs.back().Hi}};
  return ivs;
}

std::vector<entRow> mergeTopK(std::vector<std::vector<entRow>>& perWorker, int64_t k, bool desc,
                              const rowLessFn& less) {
  struct wRow {
    entRow* r;
    int w;
  };
  std::vector<wRow> all;
  for (size_t w = 0; w < perWorker.size(); w++) {
    for (entRow& r : perWorker[w]) all.push_back(wRow{&r, int(w)});
  }
  size_t lo = 0, hi = all.size();
  if (less) {
    std::stable_sort(all.begin(), all.end(), [&](const wRow& a, const wRow& b) { return less(*a.r, *b.r); });
    hi = std::min(all.size(), size_t(k));
  } else {
    std::sort(all.begin(), all.end(), [](const wRow& a, const wRow& b) {
      if (a.r->ts != b.r->ts) return a.r->ts < b.r->ts;
      if (a.w != b.w) return a.w < b.w;
      return a.r->seq < b.r->seq;
    });
    if (all.size() > size_t(k)) {
      if (desc) {
        lo = all.size() - size_t(k);
      } else {
        hi = size_t(k);
      }
    }
  }
  std::vector<entRow> out;
  out.reserve(hi - lo);
  for (size_t i = lo; i < hi; i++) out.push_back(std::move(*all[i].r));
  return out;
}

}  // namespace vorn::ts
