// Latest values of a time-series table: one row per entity built from each channel's newest
// sample (LATEST ON, and every non-aggregating SELECT on a MUTABLE table). Long entity lists
// are read by several workers, each over a contiguous range with its own read session; the
// rows come back in entity order either way.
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

  // The rows of one contiguous range of entities, appended to out in entity order.
  void range(std::span<const std::string> ents, std::vector<Row>& out) {
    static const record::Value kNoValue;
    std::unique_ptr<engine::ReadSession> rs = db.Store().NewReadSession();
    const int64_t ncols = int64_t(cols.size());
    for (const std::string& e : ents) {
      if (stop.load(std::memory_order_acquire)) break;
      auto shadow = rs->Shadow(tab.ID, e);
      if (!shadow.has_value()) {
        fail(shadow.error());
        break;
      }
      if (shadow->empty()) continue;
      if (gp != nullptr) {
        auto it = shadow->find(gp->ch.ID);
        if (it == shadow->end() || !gp->match(it->second.Val)) continue;
      }
      bool hit = true;
      for (const boundFilter& bf : fchs) {
        auto it = shadow->find(bf.ch.ID);
        const bool present = it != shadow->end();
        if (!filterHit(bf, present, present ? it->second.Val : kNoValue)) {
          hit = false;
          break;
        }
      }
      if (!hit) continue;
      int64_t ts = kMinTS;
      for (const auto& [id, s] : *shadow) ts = std::max(ts, s.TS);
      // Whenever the rows held by all workers reach a multiple of 1024 (0 included), the
      // cancel test and the memory guard decide whether another row may be held.
      const int64_t before = held.fetch_add(1, std::memory_order_relaxed);
      if (before % 1024 == 0) {
        if (canceled()) {
          fail(ErrCanceled);
          break;
        }
        if (overBudget(before, ncols)) {
          fail(ErrQueryMemory);
          break;
        }
      }
      Row row;
      row.reserve(cols.size());
      for (const colspec& c : cols) {
        if (c.isEntity) {
          row.emplace_back(e);
        } else if (c.isTS) {
          row.emplace_back(ts);
        } else if (auto it = shadow->find(c.ch.ID); it != shadow->end()) {
          row.push_back(cellVal(c.ch, it->second.Val));
        } else {
          row.emplace_back();
        }
      }
      out.push_back(std::move(row));
    }
    rs->Close();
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
  if (p == 1) {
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
