// The row revision index of rows tables: each row's current revision and deleted flag in
// revision order, built from one scan on the first sync-feed read and kept current by every
// rows commit, so that the feed pages the rows changed after a cursor without a scan.
#include <algorithm>

#include "dbm/dbm.h"
#include "dbm/side_index.h"

namespace vorn::dbm {

namespace {

bool byRev(const detail::revEntry& a, const detail::revEntry& b) { return a.rev < b.rev; }

void compactLocked(detail::rowRevIndex& x) ABSL_EXCLUSIVE_LOCKS_REQUIRED(x.mu) {
  x.order.clear();
  x.order.reserve(x.cur.size());
  for (const auto& [id, e] : x.cur) x.order.push_back(e);
  std::sort(x.order.begin(), x.order.end(), byRev);
  x.sorted = true;
}

}  // namespace

void DB::RowRevIndexSet(uint32_t table, std::string_view id, int64_t rev, bool deleted) {
  std::shared_ptr<detail::rowRevIndex> x = rowRevIdx_.find(table);
  if (x == nullptr) return;
  MutexLock l(x->mu);
  if (!x->seeded) return;
  // One current entry per row: a revision the index already holds for the row (the seed saw
  // the write in the store) or an older one changes nothing.
  auto it = x->cur.find(id);
  if (it != x->cur.end()) {
    if (it->second.rev >= rev) return;
    it->second.rev = rev;
    it->second.del = deleted;
  } else {
    it = x->cur.emplace(std::string(id), detail::revEntry{rev, std::string(id), deleted}).first;
  }
  if (!x->order.empty() && x->order.back().rev > rev) x->sorted = false;
  x->order.push_back(it->second);
  if (x->order.size() > 2 * x->cur.size() + 16) compactLocked(*x);
}

void DB::RowRevIndexReset(uint32_t table) {
  std::shared_ptr<detail::rowRevIndex> x = rowRevIdx_.find(table);
  if (x == nullptr) return;
  MutexLock l(x->mu);
  x->seeded = false;
  x->sorted = true;
  x->order = {};
  x->cur = {};
}

Result<RevFeedPage> DB::RowRevFeed(uint32_t table, RevSeedFn seed, int64_t cursor, int64_t watermark, int limit) {
  std::shared_ptr<detail::rowRevIndex> x = rowRevIdx_.getOrMake(table);
  MutexLock l(x->mu);
  if (!x->seeded) {
    ASSIGN_OR_RETURN(std::vector<RevCandidate> rows, seed());
    x->cur.clear();
    for (RevCandidate& c : rows) {
      auto [it, fresh] = x->cur.try_emplace(c.ID);
      if (!fresh && it->second.rev > c.Rev) continue;  // the newest revision of a row is current
      it->second = detail::revEntry{c.Rev, std::move(c.ID), c.Del};
    }
    compactLocked(*x);
    x->seeded = true;
  } else if (!x->sorted) {
    std::stable_sort(x->order.begin(), x->order.end(), byRev);
    x->sorted = true;
  }
  auto current = [&](const detail::revEntry& e) ABSL_EXCLUSIVE_LOCKS_REQUIRED(x->mu) {
    auto it = x->cur.find(e.id);
    return it != x->cur.end() && it->second.rev == e.rev;
  };
  RevFeedPage page;
  for (auto it = x->order.rbegin(); it != x->order.rend(); ++it) {
    if (current(*it)) {
      page.Highest = it->rev;
      break;
    }
  }
  auto from = std::upper_bound(x->order.begin(), x->order.end(), cursor,
                               [](int64_t c, const detail::revEntry& e) { return c < e.rev; });
  for (auto it = from; it != x->order.end() && int(page.Rows.size()) < limit; ++it) {
    if (it->rev > watermark) break;
    if (!current(*it)) continue;
    page.Rows.push_back(RevCandidate{it->id, it->rev, it->del});
  }
  return page;
}

}  // namespace vorn::dbm
