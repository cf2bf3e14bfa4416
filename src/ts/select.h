// The time-series SELECT inside the package: the resolved output columns, the ts window and
// entity list of a statement, and the plans the planner hands a statement to (DISTINCT
// entity, count(*), latest values, row sweeps; SAMPLE BY and the sync drain live beside them).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/base.h"
#include "catalog/catalog.h"
#include "prof/prof.h"
#include "ts/names.h"

namespace vorn::dbm {
class DB;
}

namespace vorn::ts {

inline constexpr int64_t kMinTS = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kMaxTS = std::numeric_limits<int64_t>::max();

// The guard a plan polls as it holds rows: ErrCanceled once the statement is cancelled
// (canceled may be empty), else ErrQueryMemory when memoryOver; no error otherwise.
inline Error cancelOrMemory(const cancelFn& canceled, bool memoryOver = false) {
  if (canceled && canceled()) return ErrCanceled;
  if (memoryOver) return ErrQueryMemory;
  return {};
}

// The command tag of a SELECT that answered n rows: "SELECT n" (formatted by hand: the tag
// of every point read is made on its hot path).
std::string selectTag(size_t n);

// One resolved output column of a time-series SELECT.
struct colspec {
  bool isEntity = false;  // the entity column
  bool isTS = false;      // the ts column
  catalog::Channel ch;    // the channel of a channel column (zero for entity and ts)
  std::string agg;        // the aggregate's name; empty for a plain column
  std::string name;       // the result column's name
  // The column's PostgreSQL type OID.
  uint32_t oid() const;
};

// The inclusive ts window of a statement: [From or the smallest int64, To or the largest].
struct tsWindow {
  int64_t from = kMinTS;
  int64_t to = kMaxTS;
};
tsWindow windowOf(const Select& sel);

// The select list as output columns: SELECT * is entity, ts and every visible channel in
// catalog order; otherwise each column in order ("sql: no column %q").
vorn::Result<std::vector<colspec>> resolveCols(const catalog::Table& tab, const Select& sel);
// The result columns of resolved columns.
std::vector<ResultCol> resultCols(const std::vector<colspec>& cols);
// The entities a statement reads: the WHERE entity value alone, else the table's entities
// with data in the ts window, in byte order; none for a WHERE that can match nothing.
vorn::Result<std::vector<std::string>> selEntities(dbm::DB& db, const catalog::Table& tab,
                                                   const Select& sel);

// The planner: every SELECT on a time-series table.
vorn::Result<Result> tsSelect(dbm::DB& db, const catalog::Table& tab, const Select& sel,
                              const execCtx& ctx);

// SELECT DISTINCT entity and SELECT count(DISTINCT entity).
vorn::Result<Result> tsDistinctEntity(dbm::DB& db, const catalog::Table& tab, const Select& sel,
                                      const execCtx& ctx);
// SELECT count(*) with the ts window and column filters.
vorn::Result<Result> tsCount(dbm::DB& db, const catalog::Table& tab, const Select& sel,
                             const execCtx& ctx);
// One row per entity from each channel's newest value (LATEST ON, MUTABLE tables).
Error latestRows(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                 const Select& sel, geoPred* gp, const std::vector<boundFilter>& fchs, Result& res,
                 const cancelFn& canceled);

// One sort key of a sorted table window: a projected column index and its direction.
struct windowKey {
  int col = 0;
  bool desc = false;
};

// The row sweep of "sweep" mode: streamed to sink when one is given, else collected into
// res. windowSort (may be null) carries a sorted window's keys.
Error sweepRows(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                const Select& sel, geoPred* gp, const std::vector<boundFilter>& fchs, int64_t from,
                int64_t to, Result& res, const cancelFn& canceled, streamWriter* sink,
                const std::vector<windowKey>* windowSort = nullptr);

// SAMPLE BY buckets and the sync drain, each answered by its own plan.
Error routeSampleRows(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                      const Select& sel, Result& res, const cancelFn& canceled);
vorn::Result<Result> routeFeed(dbm::DB& db, const catalog::Table& tab,
                               const std::vector<colspec>& cols, const Select& sel,
                               const execCtx& ctx);

}  // namespace vorn::ts
