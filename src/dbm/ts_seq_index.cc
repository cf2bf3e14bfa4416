// The ts sequence index of synced time-series tables: per table id, in memory only, the
// committed rows above a floor ordered by their write sequence number, so that a drain finds
// the rows after its cursor without scanning.
#include <algorithm>

#include "dbm/dbm.h"

namespace vorn::dbm {
namespace detail {

struct tsSeqIndex {
  Mutex mu;
  bool primed ABSL_GUARDED_BY(mu) = false;
  int64_t floor ABSL_GUARDED_BY(mu) = 0;  // entries at or below it are not kept
  std::vector<TsSeqEntry> entries ABSL_GUARDED_BY(mu);  // ascending Seq
};

}  // namespace detail

void DB::TsSeqIndexAdd(uint32_t table, std::vector<TsSeqEntry> entries) {
  if (entries.empty()) return;
  std::shared_ptr<detail::tsSeqIndex> ix = tsSeqIdx_.getOrMake(table);
  MutexLock l(ix->mu);
  if (!ix->primed) {
    int64_t lo = entries[0].Seq;
    for (const auto& e : entries) lo = std::min(lo, e.Seq);
    ix->floor = lo - 1;
    ix->primed = true;
  }
  // A batch arrives in Seq order (it was numbered in order); concurrent batches interleave,
  // so the batch is merged with the tail of the index it overlaps.
  auto bySeq = [](const TsSeqEntry& a, const TsSeqEntry& b) { return a.Seq < b.Seq; };
  if (!std::is_sorted(entries.begin(), entries.end(), bySeq)) {
    std::stable_sort(entries.begin(), entries.end(), bySeq);
  }
  auto first = std::upper_bound(entries.begin(), entries.end(), ix->floor,
                                [](int64_t s, const TsSeqEntry& x) { return s < x.Seq; });
  if (first == entries.end()) return;
  auto& v = ix->entries;
  auto at = std::upper_bound(v.begin(), v.end(), first->Seq,
                             [](int64_t s, const TsSeqEntry& x) { return s < x.Seq; });
  if (at == v.end()) {
    v.insert(v.end(), std::make_move_iterator(first), std::make_move_iterator(entries.end()));
  } else {
    // Equal numbers keep the existing entry first.
    std::vector<TsSeqEntry> tail(std::make_move_iterator(at), std::make_move_iterator(v.end()));
    v.erase(at, v.end());
    std::merge(std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()),
               std::make_move_iterator(first), std::make_move_iterator(entries.end()),
               std::back_inserter(v), bySeq);
  }
  if (v.size() > TsSeqIndexCap) {
    size_t drop = v.size() / 2;
    ix->floor = v[drop - 1].Seq;
    v.erase(v.begin(), v.begin() + ptrdiff_t(drop));
  }
}

bool DB::TsSeqIndexPage(uint32_t table, int64_t cursor, int64_t watermark, size_t limit,
                        std::vector<TsSeqEntry>& out) const {
  out.clear();
  std::shared_ptr<detail::tsSeqIndex> ix = tsSeqIdx_.find(table);
  if (ix == nullptr) return false;
  MutexLock l(ix->mu);
  if (!ix->primed || cursor < ix->floor) return false;
  auto it = std::upper_bound(ix->entries.begin(), ix->entries.end(), cursor,
                             [](int64_t s, const TsSeqEntry& x) { return s < x.Seq; });
  for (; it != ix->entries.end() && out.size() < limit && it->Seq <= watermark; ++it) out.push_back(*it);
  return true;
}

void DB::ResetTsSeqIndex(uint32_t table) { tsSeqIdx_.erase(table); }

void DB::TsSeqIndexDropEntity(uint32_t table, std::string_view entity, int64_t uptoTS) {
  std::shared_ptr<detail::tsSeqIndex> ix = tsSeqIdx_.find(table);
  if (ix == nullptr) return;
  MutexLock l(ix->mu);
  std::erase_if(ix->entries, [&](const TsSeqEntry& e) { return e.TS <= uptoTS && e.Entity == entity; });
}

}  // namespace vorn::dbm
