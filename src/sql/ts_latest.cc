// Latest values of a time-series table: one row per entity built from each channel's newest
// sample (LATEST ON, and every non-aggregating SELECT on a MUTABLE table). Every entity of the
// table is answered from one table-wide newest-value read per channel (the channels read in
// parallel); other long entity lists are read by several workers, each over a contiguous range
// with its own read session. The rows come back in entity order either way.
#include <atomic>
#include <mutex>
#include <thread>

#include "dbm/dbm.h"
#include "sql/sql.h"
#include "sql/ts_sweep.h"

namespace vorn::sql {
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

  // The entity's row from its newest samples, appended to out unless a predicate misses;
  // false when the run is to stop (cancelled, over the memory guard, another failure).
  bool entity(const std::string& e, const shadowView& sh, std::vector<Row>& out) {
    static const record::Value kNoValue;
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
      if (canceled()) {
        fail(ErrCanceled);
        return false;
      }
      if (overBudget(before, int64_t(cols.size()))) {
        fail(ErrQueryMemory);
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

  // The rows of every entity of ents from per-channel columns in entity order: has[i][k]
  // whether channel i holds a value of entity k, tss[i][k] its ts, colCells[c][k] the cell of
  // result column c (taken).
  void columnRows(std::span<const std::string> ents, size_t nch, const std::vector<std::vector<int64_t>>& tss,
                  const std::vector<std::vector<uint8_t>>& has, std::vector<std::vector<Cell>>& colCells,
                  std::vector<Row>& out) {
    for (size_t k = 0; k < ents.size(); k++) {
      bool any = false;
      int64_t ts = kMinTS;
      for (size_t i = 0; i < nch; i++) {
        if (!has[i][k]) continue;
        any = true;
        ts = std::max(ts, tss[i][k]);
      }
      if (!any) continue;
      const int64_t before = held.fetch_add(1, std::memory_order_relaxed);
      if (before % 1024 == 0) {
        if (canceled()) {
          fail(ErrCanceled);
          return;
        }
        if (overBudget(before, int64_t(cols.size()))) {
          fail(ErrQueryMemory);
          return;
        }
      }
      Row& row = out.emplace_back();
      row.reserve(cols.size());
      for (size_t c = 0; c < cols.size(); c++) {
        if (cols[c].isEntity) {
          row.emplace_back(ents[k]);
        } else if (cols[c].isTS) {
          row.emplace_back(ts);
        } else if (!colCells[c].empty()) {
          row.push_back(std::move(colCells[c][k]));
        } else {
          row.emplace_back();
        }
      }
    }
  }

  // The rows of every entity of ents from one table-wide newest-value read per channel.
  void wholeTable(std::span<const std::string> ents, std::vector<Row>& out) {
    if (canceled()) {
      fail(ErrCanceled);
      return;
    }
    const std::vector<uint32_t> ids = db.Store().TableChannels(tab.ID);
    std::vector<absl::flat_hash_map<std::string, engine::Sample>> newest(ids.size());
    // Without predicates each channel's reader also looks every entity up and renders its
    // cells in entity order while its map is still in its cache; the rows are then put
    // together from those columns in sequence.
    const bool plain = gp == nullptr && fchs.empty();
    std::vector<std::vector<Cell>> colCells(plain ? cols.size() : 0);
    std::vector<std::vector<int64_t>> tss(plain ? ids.size() : 0);
    std::vector<std::vector<uint8_t>> has(plain ? ids.size() : 0);
    auto read = [&](size_t i) {
      auto m = db.Store().LatestByEntity(tab.ID, ids[i]);
      if (!m.has_value()) {
        fail(m.error());
        return;
      }
      newest[i] = std::move(*m);
      if (!plain) return;
      const auto& got = newest[i];
      std::vector<int64_t>& ts = tss[i];
      std::vector<uint8_t>& in = has[i];
      ts.assign(ents.size(), 0);
      in.assign(ents.size(), 0);
      std::vector<size_t> mine;
      for (size_t c = 0; c < cols.size(); c++) {
        if (!cols[c].isEntity && !cols[c].isTS && cols[c].ch.ID == ids[i]) mine.push_back(c);
      }
      for (size_t c : mine) colCells[c].resize(ents.size());
      for (size_t k = 0; k < ents.size(); k++) {
        auto it = got.find(ents[k]);
        if (it == got.end()) continue;
        in[k] = 1;
        ts[k] = it->second.TS;
        for (size_t c : mine) cellValInto(colCells[c][k], cols[c].ch, it->second.Val);
      }
    };
    const size_t p = std::min<size_t>(ids.size(), size_t(processorCount()));
    if (p <= 1) {
      for (size_t i = 0; i < ids.size(); i++) read(i);
    } else {
      std::atomic<size_t> next{0};
      std::vector<std::thread> threads;
      threads.reserve(p);
      for (size_t w = 0; w < p; w++) {
        threads.emplace_back([&] {
          for (size_t i; (i = next.fetch_add(1)) < ids.size();) read(i);
        });
      }
      for (auto& t : threads) t.join();
    }
    if (stop.load(std::memory_order_acquire)) return;
    if (plain) {
      columnRows(ents, ids.size(), tss, has, colCells, out);
      return;
    }
    std::vector<const engine::Sample*> vals(ids.size());
    for (const std::string& e : ents) {
      bool any = false;
      for (size_t i = 0; i < ids.size(); i++) {
        auto it = newest[i].find(e);
        vals[i] = it != newest[i].end() ? &it->second : nullptr;
        any = any || vals[i] != nullptr;
      }
      if (!any) continue;
      if (!entity(e, shadowView{ids, vals}, out)) break;
    }
  }
};

}  // namespace

Error latestRows(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                 const Select& sel, geoPred* gp, const std::vector<boundFilter>& fchs, Result& res,
                 const cancelFn& canceled) {
  ASSIGN_OR_RETURN(std::vector<std::string> ents, selEntities(db, tab, sel));
  latestRun run{db, tab, cols, gp, fchs, canceled, {}, {}, {}, {}};
  const size_t n = ents.size();
  const size_t p = std::max<size_t>(1, std::min<size_t>(size_t(processorCount()), n / kLatestPerWorker));
  std::span<const std::string> all(ents);
  // The statement lists every entity of the table, or many: a table-wide read per channel
  // costs what one newest-first pass over the files costs, not a point read per entity and
  // channel.
  // A ts window only chooses the entities (their newest values are shown, also those outside
  // it): the table-wide read pays while they are a good share of the table's entities.
  bool everyEntity = !sel.HasEnt && n >= kLatestPerWorker;
  if (everyEntity && (sel.HasFrom || sel.HasTo)) {
    const engine::TableStats st = db.Store().TableStats(tab.ID);
    everyEntity = st.Entities >= 0 && int64_t(n) * 8 >= st.Entities;
  }
  if (everyEntity) {
    run.wholeTable(all, res.Rows);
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

}  // namespace vorn::sql
