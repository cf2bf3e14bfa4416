// Latest values of a time-series table: one row per entity built from each channel's newest
// sample (LATEST ON, and every non-aggregating SELECT on a MUTABLE table).
#include "dbm/dbm.h"
#include "sql/sql.h"
#include "sql/ts_select.h"

namespace vorn::sql {

Error latestRows(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                 const Select& sel, geoPred* gp, const std::vector<boundFilter>& fchs, Result& res,
                 const cancelFn& canceled) {
  ASSIGN_OR_RETURN(std::vector<std::string> ents, selEntities(db, tab, sel));
  std::unique_ptr<engine::ReadSession> rs = db.Store().NewReadSession();
  struct closer {
    engine::ReadSession* rs;
    ~closer() { rs->Close(); }
  } close{rs.get()};
  const int64_t ncols = int64_t(cols.size());
  static const record::Value kNoValue;
  for (std::string& e : ents) {
    ASSIGN_OR_RETURN(auto shadow, rs->Shadow(tab.ID, e));
    if (shadow.empty()) continue;
    if (gp != nullptr) {
      auto it = shadow.find(gp->ch.ID);
      if (it == shadow.end() || !gp->match(it->second.Val)) continue;
    }
    bool hit = true;
    for (const boundFilter& bf : fchs) {
      auto it = shadow.find(bf.ch.ID);
      const bool present = it != shadow.end();
      if (!filterHit(bf, present, present ? it->second.Val : kNoValue)) {
        hit = false;
        break;
      }
    }
    if (!hit) continue;
    int64_t ts = kMinTS;
    for (const auto& [id, s] : shadow) ts = std::max(ts, s.TS);
    const size_t held = res.Rows.size();
    if (held % 1024 == 0) {
      if (canceled()) return ErrCanceled;
      if (overBudget(int64_t(held), ncols)) return ErrQueryMemory;
    }
    Row row;
    row.reserve(cols.size());
    for (const colspec& c : cols) {
      if (c.isEntity) {
        row.emplace_back(e);
      } else if (c.isTS) {
        row.emplace_back(ts);
      } else if (auto it = shadow.find(c.ch.ID); it != shadow.end()) {
        row.push_back(cellVal(c.ch, it->second.Val));
      } else {
        row.emplace_back();
      }
    }
    res.Rows.push_back(std::move(row));
  }
  return {};
}

}  // namespace vorn::sql
