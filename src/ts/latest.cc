// Latest values of a time-series table: one row per entity built from each channel's newest
// sample (LATEST ON, and every non-aggregating SELECT on a MUTABLE table). Every entity of the
// table, or a long list of them, is answered from one read of every channel's newest values as
// entity-sorted columns; other entity lists are read by several workers, each over a contiguous
// range with its own read session. The rows come back in entity order either way.
#include <atomic>
#include <mutex>
#include <thread>

#include "dbm/dbm.h"
#include "ts/names.h"
#include "ts/sweep.h"

namespace vorn::ts {
namespace {

// Below this many entities per worker the reads stay on the statement's task.
constexpr size_t kLatestPerWorker = 64;

// One entity's newest samples: vals[i] belongs to channel chans[i], null where it has none.
struct shadowView {
  std::span<const uint32_t> chans;
  std::span<const engine::Sample* const> vals;
  const engine::Sample* find(uint32_t id) const {
    for (size_t i = 0; i < chans.size(); i++) {
      if (chans[i] == id) return vals[i];
    }
    return nullptr;
  }
};

struct latestRun {
  dbm::DB& db;
  const catalog::Table& tab;
  const std::vector<colspec>& cols;
  const geoPred* gp;
  const std::vector<boundFilter>& fchs;
  const cancelFn& canceled;
  // A mutable table answers as its merged form, which keeps only each channel's newest
  // sample: with a ts window, an entity is listed only when one of those lies inside it.
  bool windowed = false;
  tsWindow window;
  std::atomic<int64_t> held;  // rows held by all workers
  std::atomic<bool> stop;
  std::mutex mu;
  Error err;  // guarded by mu; the first failure

  void fail(const Error& e) {
    {
      std::lock_guard l(mu);
      if (err.ok()) err = e;
    }
    stop.store(true, std::memory_order_release);
  }

  bool newestInWindow(std::span<const engine::Sample* const> vals) const {
    for (const engine::Sample* v : vals) {
      if (v != nullptr && v->TS >= window.from && v->TS <= window.to) return true;
    }
    return false;
  }

  // The entity's row from its newest samples, appended to out unless a predicate misses;
  // false when the run is to stop (cancelled, over the memory guard, another failure).
  bool entity(const std::string& e, const shadowView& sh, std::vector<Row>& out) {
    static const record::Value kNoValue;
    if (windowed && !newestInWindow(sh.vals)) return true;
    if (gp != nullptr) {
      const engine::Sample* g = sh.find(gp->ch.ID);
      if (g == nullptr || !gp->match(g->Val)) return true;
    }
    for (const boundFilter& bf : fchs) {
      const engine::Sample* v = sh.find(bf.ch.ID);
      if (!filterHit(bf, v != nullptr, v != nullptr ? v->Val : kNoValue)) return true;
    }
    int64_t ts = kMinTS;
    for (const engine::Sample* v : sh.vals) {
      if (v != nullptr) ts = std::max(ts, v->TS);
    }
    // Whenever the rows held by all workers reach a multiple of 1024 (0 included), the
    // cancel test and the memory guard decide whether another row may be held.
    const int64_t before = held.fetch_add(1, std::memory_order_relaxed);
    if (before % 1024 == 0) {
      if (Error err = cancelOrMemory(canceled, overBudget(before, int64_t(cols.size()))); !err.ok()) {
        fail(err);
        return false;
      }
    }
    Row& row = out.emplace_back();
    row.reserve(cols.size());
    for (const colspec& c : cols) {
      if (c.isEntity) {
        row.emplace_back(e);
      } else if (c.isTS) {
        row.emplace_back(ts);
      } else if (const engine::Sample* v = sh.find(c.ch.ID); v != nullptr) {
        row.push_back(cellVal(c.ch, v->Val));
      } else {
        row.emplace_back();
      }
    }
    return true;
  }

  // The rows of one contiguous range of entities, appended to out in entity order.
  void range(std::span<const std::string> ents, std::vector<Row>& out) {
    std::unique_ptr<engine::ReadSession> rs = db.Store().NewReadSession();
    std::vector<uint32_t> ids;
    std::vector<const engine::Sample*> vals;
    for (const std::string& e : ents) {
      if (stop.load(std::memory_order_acquire)) break;
      auto shadow = rs->Shadow(tab.ID, e);
      if (!shadow.has_value()) {
        fail(shadow.error());
        break;
      }
      if (shadow->empty()) continue;
      ids.clear();
      vals.clear();
      for (const auto& [id, v] : *shadow) ids.push_back(id), vals.push_back(&v);
      if (!entity(e, shadowView{ids, vals}, out)) break;
    }
    rs->Close();
  }

  // The rows of the entities ents (every entity of the table when null) from one read of
  // every channel's newest values, which come as entity-sorted columns.
  void wholeTable(const std::vector<std::string>* ents, std::vector<Row>& out) {
    if (Error err = cancelOrMemory(canceled); !err.ok()) {
      fail(err);
      return;
    }
    const std::vector<uint32_t> ids = db.Store().TableChannels(tab.ID);
    auto got = db.Store().LatestColumns(tab.ID, ids);
    if (!got.has_value()) {
      fail(got.error());
      return;
    }
    engine::NewestColumns& nc = *got;
    // Per result column the position of its channel among ids (-1: entity, ts or a channel
    // without values).
    std::vector<ptrdiff_t> colChan(cols.size(), -1);
    for (size_t c = 0; c < cols.size(); c++) {
      if (cols[c].isEntity || cols[c].isTS) continue;
      auto it = std::find(ids.begin(), ids.end(), cols[c].ch.ID);
      if (it != ids.end()) colChan[c] = it - ids.begin();
    }
    const bool predicates = gp != nullptr || !fchs.empty();
    std::vector<const engine::Sample*> vals(ids.size());
    // The row of entity k of the columns; false when the run is to stop.
    auto rowOf = [&](size_t k) {
      int64_t ts = kMinTS;
      for (size_t i = 0; i < ids.size(); i++) {
        const bool has = nc.Chans[i].Has[k] != 0;
        vals[i] = has ? &nc.Chans[i].Vals[k] : nullptr;
        if (has) ts = std::max(ts, nc.Chans[i].Vals[k].TS);
      }
      if (predicates || windowed) return entity(nc.Entities[k], shadowView{ids, vals}, out);
      const int64_t before = held.fetch_add(1, std::memory_order_relaxed);
      if (before % 1024 == 0) {
        if (Error err = cancelOrMemory(canceled, overBudget(before, int64_t(cols.size()))); !err.ok()) {
          fail(err);
          return false;
        }
      }
      Row& row = out.emplace_back(cols.size());
      for (size_t c = 0; c < cols.size(); c++) {
        if (cols[c].isEntity) {
          row[c] = std::move(nc.Entities[k]);  // each entity is rendered once
        } else if (cols[c].isTS) {
          row[c] = ts;
        } else if (colChan[c] >= 0 && vals[size_t(colChan[c])] != nullptr) {
          cellValInto(row[c], cols[c].ch, vals[size_t(colChan[c])]->Val);
        }
      }
      return true;
    };
    // Every entity of the columns has a value in some channel.
    if (ents == nullptr) {
      out.reserve(nc.Entities.size());
      for (size_t k = 0; k < nc.Entities.size(); k++) {
        if (!rowOf(k)) return;
      }
      return;
    }
    // Both lists are sorted: an entity of ents without a value has no row.
    size_t k = 0;
    for (const std::string& e : *ents) {
      while (k < nc.Entities.size() && nc.Entities[k] < e) k++;
      if (k == nc.Entities.size()) break;
      if (nc.Entities[k] != e) continue;
      if (!rowOf(k++)) return;
    }
  }
};

}  // namespace

Error latestRows(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                 const Select& sel, geoPred* gp, const std::vector<boundFilter>& fchs, Result& res,
                 const cancelFn& canceled) {
  latestRun run{db, tab, cols, gp, fchs, canceled, tab.Mutable && (sel.HasFrom || sel.HasTo), windowOf(sel),
                {}, {}, {}, {}};
  // Without WHERE entity and a ts window every entity of the table is asked for: one read of
  // the channels' newest values gives them all, in order.
  if (!sel.Unsatisfiable && !sel.HasEnt && !sel.HasFrom && !sel.HasTo) {
    run.wholeTable(nullptr, res.Rows);
    if (!run.err.ok()) {
      res.Rows.clear();
      return run.err;
    }
    return {};
  }
  ASSIGN_OR_RETURN(std::vector<std::string> ents, selEntities(db, tab, sel));
  const size_t n = ents.size();
  // A point read (fewer than two workers' worth) asks nothing of the system.
  const size_t p = n / kLatestPerWorker < 2
                       ? 1
                       : std::max<size_t>(1, std::min<size_t>(size_t(processorCount()), n / kLatestPerWorker));
  std::span<const std::string> all(ents);
  // A ts window only chooses the entities (their newest values are shown, also those outside
  // it): the table-wide read pays while they are a good share of the table's entities.
  bool everyEntity = !sel.HasEnt && n >= kLatestPerWorker;
  if (everyEntity) {
    const engine::TableStats st = db.Store().TableStats(tab.ID);
    everyEntity = st.Entities >= 0 && int64_t(n) * 8 >= st.Entities;
  }
  if (everyEntity) {
    run.wholeTable(&ents, res.Rows);
  } else if (p == 1) {
    run.range(all, res.Rows);
  } else {
    std::vector<std::vector<Row>> parts(p);
    std::vector<std::thread> threads;
    threads.reserve(p);
    for (size_t w = 0; w < p; w++) {
      threads.emplace_back([&, w] { run.range(all.subspan(w * n / p, (w + 1) * n / p - w * n / p), parts[w]); });
    }
    for (auto& t : threads) t.join();
    if (run.err.ok()) {
      for (auto& part : parts) {
        for (Row& r : part) res.Rows.push_back(std::move(r));
      }
    }
  }
  if (!run.err.ok()) {
    res.Rows.clear();
    return run.err;
  }
  return {};
}

}  // namespace vorn::ts
