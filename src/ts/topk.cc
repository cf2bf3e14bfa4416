// Top-K of parallel sweeps: each worker's bounded heap of its best rows (time order or a
// window order) and the merge of all workers' heaps into the run's K rows.
#include <algorithm>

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

void topKHeap::offer(entRow&& r) {
  if (int64_t(rs_.size()) < k_) {
    rs_.push_back(std::move(r));
    size_t i = rs_.size() - 1;
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!worse(rs_[i], rs_[parent])) break;
      std::swap(rs_[i], rs_[parent]);
      i = parent;
    }
    return;
  }
  if (!worse(rs_.front(), r)) return;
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
