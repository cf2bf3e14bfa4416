// The sync drain, its cold indexes and dry sentinels, and SHOW SYNC.
//
// A drain page is found in the cheapest source that answers it: the database's in-memory ts
// sequence index (rows written since the database opened), else a cold index (every stored
// row's v_seq, ts and entity from one scan of each entity's v_seq channel, sorted, shared by
// the table's consumers until one reads it to its end), else nothing at all when a dry
// sentinel says the last consumer already drained everything and no number was drawn since.
// The page's cells are then read per entity with one sweep that carries the v_seq channel,
// so every row gets its own cells even when two rows of an entity share a ts. On a mutable
// table a DELETE hides rows that the index and a cold index built earlier still list, so
// there each batch of numbers is checked against the store and hidden rows are passed over.
#include "ts/feed.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "dbm/dbm.h"
#include "ts/names.h"
#include "ts/select.h"
#include "ts/ts.h"
#include "ts/write.h"

namespace vorn::ts {
namespace {

constexpr int64_t kScanCancelEvery = 8192;
constexpr size_t kFillWorkers = 8;
constexpr size_t kMinEntitiesPerWorker = 32;

// The process-wide caches are keyed by the open database's serial, which no other database
// object is ever given, and the table id.
struct tsColdKey {
  uint64_t db = 0;
  uint32_t table = 0;
  friend bool operator==(const tsColdKey&, const tsColdKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const tsColdKey& k) {
    return H::combine(std::move(h), k.db, k.table);
  }
};

struct tsColdEntry {
  int64_t seq = 0;
  int64_t ts = 0;
  uint32_t ent = 0;  // index into the list's entities
};

// One build of a cold index: never changed once built, so a page may keep it without a lock.
struct coldList {
  std::vector<std::string> ents;
  std::vector<tsColdEntry> entries;  // ascending by seq
};

struct tsColdIndexCache {
  std::mutex mu;  // held for a whole rebuild
  int64_t gen = 0;                          // guarded by mu
  int64_t epoch = 0;                        // guarded by mu
  std::shared_ptr<const coldList> list;     // guarded by mu
  int64_t builtCur = 0;                     // guarded by mu
  int64_t builtWM = 0;                      // guarded by mu
};

struct coldPage {
  std::shared_ptr<const coldList> list;
  int64_t builtCur = 0;
  int64_t builtWM = 0;
  std::shared_ptr<tsColdIndexCache> ci;
  int64_t gen = 0;
};

struct tsColdDry {
  int64_t epoch = 0;
  int64_t cur = 0;
  int64_t top = 0;
};

class coldMaps {
 public:
  std::shared_ptr<tsColdIndexCache> index(tsColdKey k) {
    std::lock_guard l(mu_);
    auto& p = idx_[k];
    if (p == nullptr) p = std::make_shared<tsColdIndexCache>();
    return p;
  }
  // Removes the key's cache when it is still ci.
  void evictIndexIf(tsColdKey k, const tsColdIndexCache* ci) {
    std::shared_ptr<tsColdIndexCache> gone;  // destroyed after the lock is released
    std::lock_guard l(mu_);
    auto it = idx_.find(k);
    if (it == idx_.end() || (ci != nullptr && it->second.get() != ci)) return;
    gone = std::move(it->second);
    idx_.erase(it);
  }
  std::optional<tsColdDry> dry(tsColdKey k) const {
    std::lock_guard l(mu_);
    auto it = dry_.find(k);
    if (it == dry_.end()) return std::nullopt;
    return it->second;
  }
  void setDry(tsColdKey k, tsColdDry d) {
    std::lock_guard l(mu_);
    dry_[k] = d;
  }
  void evictDry(tsColdKey k) {
    std::lock_guard l(mu_);
    dry_.erase(k);
  }
  void forgetDB(uint64_t db) {
    std::vector<std::shared_ptr<tsColdIndexCache>> gone;
    std::lock_guard l(mu_);
    for (auto it = idx_.begin(); it != idx_.end();) {
      if (it->first.db == db) {
        gone.push_back(std::move(it->second));
        idx_.erase(it++);
      } else {
        ++it;
      }
    }
    absl::erase_if(dry_, [db](const auto& kv) { return kv.first.db == db; });
  }
  size_t sizeForTesting() const {
    std::lock_guard l(mu_);
    return idx_.size() + dry_.size();
  }

 private:
  mutable std::mutex mu_;
  absl::flat_hash_map<tsColdKey, std::shared_ptr<tsColdIndexCache>> idx_;  // guarded by mu_
  absl::flat_hash_map<tsColdKey, tsColdDry> dry_;                          // guarded by mu_
};

coldMaps& cold() {
  static coldMaps* m = new coldMaps;  // never destroyed: close hooks may run at exit
  return *m;
}

void forgetClosedDB(uint64_t serial) { cold().forgetDB(serial); }
[[maybe_unused]] const bool closeHookAdded = (dbm::AddCloseHook(&forgetClosedDB), true);

tsColdKey keyOf(const dbm::DB& db, uint32_t table) { return tsColdKey{db.Serial(), table}; }

Error errShape() {
  return Error::New(
      "sql: the drain is WHERE v_seq > N LIMIT k — ascending, time-unfiltered (filter after the pull)");
}

// The cold index of the table: reused while it still has entries above the cursor under the
// table's epoch, else rebuilt under the cache's mutex (concurrent drains wait for one build).
vorn::Result<coldPage> coldIndex(dbm::DB& db, const catalog::Table& tab, uint32_t seqCh, int64_t cursor,
                                 int64_t cur, int64_t wm, const cancelFn& canceled) {
  std::shared_ptr<tsColdIndexCache> ci = cold().index(keyOf(db, tab.ID));
  std::lock_guard l(ci->mu);
  if (ci->list != nullptr && !ci->list->entries.empty() && ci->epoch == tab.SyncEpoch &&
      ci->list->entries.back().seq > cursor) {
    return coldPage{ci->list, ci->builtCur, ci->builtWM, ci, ci->gen};
  }
  ASSIGN_OR_RETURN(std::vector<std::string> ents, db.Store().Entities(tab.ID));
  auto list = std::make_shared<coldList>();
  if (ci->list != nullptr) list->entries.reserve(ci->list->entries.size());
  int64_t scanned = 0;
  for (uint32_t i = 0; i < ents.size(); i++) {
    RETURN_IF_ERROR(db.Store().ScanChannel(tab.ID, seqCh, ents[i], kMinTS, kMaxTS,
                                           [&](const engine::Sample& s) -> Error {
                                             if (++scanned % kScanCancelEvery == 0 && canceled && canceled()) {
                                               return ErrCanceled;
                                             }
                                             if (s.Val.I64 <= wm) list->entries.push_back({s.Val.I64, s.TS, i});
                                             return {};
                                           }));
  }
  std::sort(list->entries.begin(), list->entries.end(),
            [](const tsColdEntry& a, const tsColdEntry& b) { return a.seq < b.seq; });
  list->ents = std::move(ents);
  ci->list = std::move(list);
  ci->epoch = tab.SyncEpoch;
  ci->builtCur = cur;
  ci->builtWM = wm;
  ci->gen++;
  return coldPage{ci->list, ci->builtCur, ci->builtWM, ci, ci->gen};
}

// Forgets the page's cache when no rebuild happened since the page was taken.
void evictColdIndexGen(dbm::DB& db, uint32_t table, const coldPage& pg) {
  std::lock_guard l(pg.ci->mu);
  if (pg.ci->gen == pg.gen) cold().evictIndexIf(keyOf(db, table), pg.ci.get());
}

// One row of the page: its entity (owned by the page's source), ts and number.
struct cand {
  std::string_view ent;
  int64_t ts = 0;
  int64_t seq = 0;
};

uint32_t feedOid(const colspec& c) {
  if (c.isEntity) return OidText;
  if (c.isTS) return OidInt8;
  if (c.ch.Bool) return OidBool;
  if (c.ch.Geo) return OidText;
  if (c.ch.Int) return OidInt8;
  if (c.ch.Kind == record::KindF64) return OidFloat8;
  if (c.ch.Kind == record::KindBytes) return OidBytea;
  return OidText;
}

// The cursor of the statement's first comparison.
vorn::Result<int64_t> cursorOf(const Select& sel) {
  int64_t lit = 0;
  if (sel.EqVal.Kind == litNum && sel.EqVal.IsInt) {
    lit = sel.EqVal.I;
  } else {
    auto v = tsMillis(sel.EqVal);
    if (!v.has_value()) return Error::New("sql: v_seq cursor must be an integer");
    lit = *v;
  }
  if (sel.EqOp == ">") return lit;
  if (sel.EqOp == ">=") return lit == std::numeric_limits<int64_t>::min() ? lit : lit - 1;
  return Error::New("sql: the drain cursor is v_seq > N (or >=)");
}

// Keeps, of cands[start..], the rows whose v_seq value the store still shows at their entity
// and ts (a tombstone hides the rows of its entity at or before its time).
Error keepVisible(dbm::DB& db, uint32_t table, uint32_t seqCh, std::vector<cand>& cands, size_t start,
                  const cancelFn& canceled) {
  struct tsSpan {
    int64_t lo, hi;
  };
  absl::flat_hash_map<std::string_view, tsSpan> ents;
  absl::flat_hash_map<int64_t, size_t> bySeq;
  for (size_t i = start; i < cands.size(); i++) {
    bySeq.emplace(cands[i].seq, i);
    auto [it, fresh] = ents.try_emplace(cands[i].ent, tsSpan{cands[i].ts, cands[i].ts});
    if (!fresh) {
      it->second.lo = std::min(it->second.lo, cands[i].ts);
      it->second.hi = std::max(it->second.hi, cands[i].ts);
    }
  }
  std::vector<char> seen(cands.size() - start, 0);
  int64_t scanned = 0;
  for (const auto& [ent, span] : ents) {
    RETURN_IF_ERROR(db.Store().ScanChannel(table, seqCh, ent, span.lo, span.hi, [&](const engine::Sample& s) -> Error {
      if (++scanned % kScanCancelEvery == 0 && canceled && canceled()) return ErrCanceled;
      auto it = bySeq.find(s.Val.I64);
      if (it != bySeq.end() && cands[it->second].ts == s.TS && cands[it->second].ent == ent) seen[it->second - start] = 1;
      return {};
    }));
  }
  size_t w = start;
  for (size_t i = start; i < cands.size(); i++) {
    if (seen[i - start]) cands[w++] = cands[i];
  }
  cands.resize(w);
  return {};
}

// Two stored values are one value of a group (NaN equals NaN).
bool sameValue(const record::Value& a, const record::Value& b) {
  if (a.Kind == record::KindF64 && b.Kind == record::KindF64 && std::isnan(a.F64) && std::isnan(b.F64)) return true;
  return a == b;
}

// The cells of the page's rows: per entity one sweep over the span of its rows' timestamps
// with the v_seq channel first, each row taking the cells of the swept row with its number.
//
// The store keeps values per channel, not per row: at a ts held by several rows of an entity
// a channel holds its distinct values in write order, and the sweep lines the k-th value of
// every channel up as its k-th row. That is each row's own value only when the channel has
// one value per row there. When it has fewer (a row lacks the column, or rows share a value)
// nothing stored tells which row holds which value, so every row at that ts gets the same
// cell of that channel, the one of the sweep's last row (null for a FillNone channel, the
// newest value of the ts for a held one), as rows sharing a ts always did before they could
// be told apart; channels with one value per row keep their own cells.
Error fillRows(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols, uint32_t seqCh,
               const std::vector<cand>& cands, std::vector<Row>& rows, const cancelFn& canceled) {
  std::vector<uint32_t> chans{seqCh};
  std::vector<size_t> pos;
  for (size_t i = 0; i < cols.size(); i++) {
    if (cols[i].isEntity || cols[i].isTS || cols[i].ch.ID == seqCh) continue;
    chans.push_back(cols[i].ch.ID);
    pos.push_back(i);
  }
  if (pos.empty()) return {};
  struct entGroup {
    std::string_view ent;
    std::vector<size_t> rows;
  };
  std::vector<entGroup> groups;
  absl::flat_hash_map<std::string_view, size_t> byEnt;
  for (size_t r = 0; r < cands.size(); r++) {
    auto [it, fresh] = byEnt.try_emplace(cands[r].ent, groups.size());
    if (fresh) groups.push_back(entGroup{cands[r].ent, {}});
    groups[it->second].rows.push_back(r);
  }
  engine::SweepOpts opts;
  if (canceled) opts.Canceled = canceled;
  // Fills the rows of groups [a, b) through one read session.
  auto fillGroups = [&](size_t a, size_t b) -> Error {
    std::unique_ptr<engine::ReadSession> rs = db.Store().NewReadSession();
    absl::flat_hash_map<int64_t, size_t> bySeq;
    std::vector<std::vector<engine::NullValue>> atTS;  // the swept rows of one ts
    std::vector<char> shared(pos.size(), 0);
    // Gives the row numbered in own[0] its cells: its own ones, or those of last for the
    // channels marked in shared.
    auto fillOne = [&](int64_t ts, std::span<const engine::NullValue> own, std::span<const engine::NullValue> last,
                       std::span<const char> sharedCh, size_t& remaining) {
      if (!own[0].Valid) return;
      auto it = bySeq.find(own[0].Val.I64);
      if (it == bySeq.end() || cands[it->second].ts != ts) return;
      Row& row = rows[it->second];
      for (size_t j = 0; j < pos.size(); j++) {
        const engine::NullValue& c = !sharedCh.empty() && sharedCh[j] ? last[j + 1] : own[j + 1];
        if (c.Valid) row[pos[j]] = cellVal(cols[pos[j]].ch, c.Val);
      }
      bySeq.erase(it);
      remaining--;
    };
    Error err;
    for (size_t gi = a; gi < b && err.ok(); gi++) {
      const entGroup& g = groups[gi];
      int64_t lo = kMaxTS, hi = kMinTS;
      bySeq.clear();
      for (size_t r : g.rows) {
        lo = std::min(lo, cands[r].ts);
        hi = std::max(hi, cands[r].ts);
        bySeq.emplace(cands[r].seq, r);
      }
      size_t left = g.rows.size();
      err = rs->SweepEach(tab.ID, chans, g.ent, lo, hi, opts,
                          [&](int64_t ts, int ord, int width, std::span<const engine::NullValue> cells) {
                            if (width == 1) {
                              fillOne(ts, cells, cells, {}, left);
                              return left > 0;
                            }
                            // Rows sharing the ts: decided once all of them are in.
                            if (ord == 0) atTS.clear();
                            atTS.emplace_back(cells.begin(), cells.end());
                            if (ord + 1 < width) return true;
                            const std::vector<engine::NullValue>& last = atTS.back();
                            const std::vector<engine::NullValue>& prev = atTS[atTS.size() - 2];
                            for (size_t j = 0; j < pos.size(); j++) {
                              const engine::NullValue& l = last[j + 1];
                              const engine::NullValue& p = prev[j + 1];
                              shared[j] = cols[pos[j]].ch.Fill == engine::FillNone
                                              ? !l.Valid
                                              : l.Valid == p.Valid && (!l.Valid || sameValue(l.Val, p.Val));
                            }
                            for (const std::vector<engine::NullValue>& own : atTS) {
                              fillOne(ts, own, last, shared, left);
                            }
                            return left > 0;
                          });
    }
    rs->Close();
    if (err.Is(engine::ErrReadCanceled)) return ErrCanceled;
    return err;
  };
  // A page spread over many entities is filled by several tasks, each owning a contiguous
  // run of the entities (and so of distinct rows).
  size_t workers = std::min<size_t>({kFillWorkers, size_t(std::max(1u, std::thread::hardware_concurrency())),
                                     groups.size() / kMinEntitiesPerWorker});
  if (workers < 2) return fillGroups(0, groups.size());
  std::vector<Error> errs(workers);
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(workers);
    const size_t per = (groups.size() + workers - 1) / workers;
    for (size_t w = 0; w < workers; w++) {
      size_t a = std::min(groups.size(), w * per), b = std::min(groups.size(), a + per);
      tasks.emplace_back([&, w, a, b] { errs[w] = fillGroups(a, b); });
    }
  }
  for (const Error& e : errs) RETURN_IF_ERROR(e);
  return {};
}

}  // namespace

vorn::Result<Result> tsFeed(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                            const Select& sel, const execCtx& ctx) {
  prof::Span* sp = ctx.span;
  const cancelFn& canceled = ctx.canceled;
  if (!tab.SyncOn) {
    return Errorf("sql: {} has no sync feed — ALTER TABLE {} SET SYNC first", Quote(tab.Name), tab.Name);
  }
  for (const colspec& c : cols) {
    if (!c.agg.empty()) return Error::New("sql: aggregates do not combine with the v_seq drain");
  }
  if (sel.SampleBy > 0 || sel.Latest || sel.Desc || sel.HasFrom || sel.HasTo || sel.Geo.has_value()) {
    return errShape();
  }
  if (sel.Limit <= 0) return Error::New("sql: the drain pages — LIMIT is required");
  if (sel.HasEpoch && sel.Epoch != tab.SyncEpoch) {
    return Errorf("sql: sync epoch is now {} (cursor holds {}) — the table was rebuilt; resync in full",
                  tab.SyncEpoch, sel.Epoch);
  }
  if (!sel.HasEq || sel.EqCol != "v_seq") return Error::New("sql: the drain needs a cursor — WHERE v_seq > N");
  ASSIGN_OR_RETURN(int64_t cursor, cursorOf(sel));
  auto seqCol = tab.Channel("v_seq");
  if (!seqCol.has_value()) return Errorf("sql: {} has no v_seq channel", Quote(tab.Name));
  const uint32_t seqCh = seqCol->ID;
  const std::string name = tab.Name;
  ASSIGN_OR_RETURN(int64_t cur, db.RowRevCurrent(tab.ID, [&db, &name]() { return dbm::TsSeqSeed(db, name); }));
  if (cursor > cur) {
    return Errorf("sql: cursor {} is beyond the table's write sequence — the table was rebuilt; resync in full",
                  cursor);
  }

  prof::Span* pick = prof::Child(sp, "feed-pick");
  const int64_t wm = db.RowRevWatermark(tab.ID);
  int64_t want64 = 0;
  if (__builtin_add_overflow(sel.Limit, std::max<int64_t>(sel.Offset, 0), &want64)) want64 = kMaxTS;
  const size_t want = size_t(want64);
  std::vector<cand> cands;
  // The sources the candidates' entity texts point into.
  std::list<std::vector<dbm::TsSeqEntry>> fromIndex;
  std::shared_ptr<const coldList> fromCold;
  if (cursor < cur) {
    const tsColdKey key = keyOf(db, tab.ID);
    if (!sel.HasEnt) {
      enum class source { none, index, cold } src = source::none;
      std::vector<dbm::TsSeqEntry> batch;
      std::optional<coldPage> pg;
      if (db.TsSeqIndexPage(tab.ID, cursor, wm, want, batch)) {
        src = source::index;
        prof::Add(pick, "index", 1);
      } else if (auto d = cold().dry(key); d.has_value() && d->epoch == tab.SyncEpoch && d->cur == cur &&
                                           cursor >= d->top) {
        prof::Add(pick, "cold_dry", 1);
      } else {
        auto got = coldIndex(db, tab, seqCh, cursor, cur, wm, canceled);
        if (!got.has_value()) {
          prof::End(pick);
          return got.error();
        }
        pg = std::move(*got);
        fromCold = pg->list;
        src = source::cold;
        prof::Add(pick, "cold_index", 1);
      }
      // Appends up to n rows above from; false when the source holds no further row.
      auto take = [&](int64_t from, size_t n, bool first) -> bool {
        if (src == source::index) {
          if (!first && !db.TsSeqIndexPage(tab.ID, from, wm, n, batch)) return false;
          fromIndex.push_back(std::move(batch));
          for (const dbm::TsSeqEntry& e : fromIndex.back()) cands.push_back(cand{e.Entity, e.TS, e.Seq});
          return fromIndex.back().size() == n;
        }
        const std::vector<tsColdEntry>& es = fromCold->entries;
        auto it = std::upper_bound(es.begin(), es.end(), from,
                                   [](int64_t c, const tsColdEntry& e) { return c < e.seq; });
        for (size_t taken = 0;; ++it, ++taken) {
          if (it == es.end()) {  // consumed
            evictColdIndexGen(db, tab.ID, *pg);
            if (pg->builtWM >= pg->builtCur) {
              cold().setDry(key, tsColdDry{tab.SyncEpoch, pg->builtCur, es.empty() ? 0 : es.back().seq});
            }
            return false;
          }
          if (it->seq > wm) return false;
          if (taken >= n) return true;
          cands.push_back(cand{fromCold->ents[it->ent], it->ts, it->seq});
        }
      };
      // A DELETE on a mutable table hides rows that the ts sequence index, and a cold index
      // built before it, still list: each batch of such a table is checked against the store
      // and the hidden rows are replaced by the source's next ones.
      int64_t from = cursor;
      for (bool first = true, more = src != source::none; more; first = false) {
        const size_t start = cands.size();
        more = take(from, want - start, first);
        if (cands.size() == start || !tab.Mutable) break;
        prof::Add(pick, "visibility_batches", 1);
        from = cands.back().seq;
        if (Error err = keepVisible(db, tab.ID, seqCh, cands, start, canceled); !err.ok()) {
          prof::End(pick);
          return err;
        }
        if (cands.size() >= want) break;
      }
    } else {
      int64_t scanned = 0;
      Error err = db.Store().ScanChannel(tab.ID, seqCh, sel.Entity, kMinTS, kMaxTS,
                                         [&](const engine::Sample& s) -> Error {
                                           if (++scanned % kScanCancelEvery == 0 && canceled && canceled()) {
                                             return ErrCanceled;
                                           }
                                           if (s.Val.I64 > cursor && s.Val.I64 <= wm) {
                                             cands.push_back(cand{sel.Entity, s.TS, s.Val.I64});
                                           }
                                           return {};
                                         });
      if (!err.ok()) {
        prof::End(pick);
        return err;
      }
      std::sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) { return a.seq < b.seq; });
      prof::Add(pick, "fragments_scanned", scanned);
    }
  }
  if (sel.Offset > 0) cands.erase(cands.begin(), cands.begin() + std::min<size_t>(size_t(sel.Offset), cands.size()));
  if (cands.size() > size_t(sel.Limit)) cands.resize(size_t(sel.Limit));
  prof::End(pick);

  prof::Span* fill = prof::Child(sp, "feed-fill");
  Result res;
  res.Cols.reserve(cols.size());
  for (const colspec& c : cols) res.Cols.push_back(ResultCol{c.name, feedOid(c)});
  res.Rows.reserve(cands.size());
  for (const cand& c : cands) {
    Row row(cols.size());
    for (size_t i = 0; i < cols.size(); i++) {
      if (cols[i].isEntity) row[i] = std::string(c.ent);
      else if (cols[i].isTS) row[i] = c.ts;
      else if (cols[i].ch.ID == seqCh) row[i] = c.seq;
    }
    res.Rows.push_back(std::move(row));
  }
  Error err = fillRows(db, tab, cols, seqCh, cands, res.Rows, canceled);
  prof::End(fill);
  if (!err.ok()) return err;
  prof::Add(fill, "rows", int64_t(res.Rows.size()));
  res.Tag = fmt::format("SELECT {}", res.Rows.size());
  return res;
}

void evictColdIndex(dbm::DB& db, uint32_t table) { cold().evictIndexIf(keyOf(db, table), nullptr); }
void evictDrySentinel(dbm::DB& db, uint32_t table) { cold().evictDry(keyOf(db, table)); }

size_t coldCacheEntriesForTesting() { return cold().sizeForTesting(); }


}  // namespace vorn::ts
