// What the rows SELECT and the rows count share: the deduplicated list of columns a scan asks
// the store for, the candidate lists of geo and text-equality pruning, the deleted and
// liveness tests of a row and the cancel poll of a long read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "dbm/dbm.h"
#include "engine/engine.h"
#include "prof/prof.h"
#include "rows/read_plans.h"
#include "sql/sql.h"

namespace vorn::rows {

// Rows between two cancel polls of a scan or a count.
inline constexpr int64_t kCancelEvery = 1024;

// The channel ids a scan reads, each once, and where each role finds its column.
struct scanList {
  std::vector<uint32_t> ids;
  int presence = -1;  // v_rev; -1 without one
  int del = -1;       // v_deleted; -1 without one
  int geo = -1;       // the geo predicate's column; -1 without one
  std::vector<int> proj;     // per projected item: its position, -1 for vid and geo_distance
  std::vector<int> filters;  // per bound filter, in WHERE order

  // The position of the channel, added at the end when it is new.
  int add(uint32_t id);
};

// The scan list of a SELECT (projection given) or of a count (projection empty): projected
// columns, the presence column (every column when the table has no v_rev), v_deleted, the
// filter columns and the geo column.
scanList buildScanList(const catalog::Table& t, std::span<const proj> projection,
                       std::span<const sql::boundFilter> filters, const sql::geoPred* gp);

// Whether a stored v_deleted value marks the row deleted: anything but exactly 0 (NaN too).
inline bool deletedValue(const record::Value& v) { return !(sql::numOf(v) == 0); }

// The statement's only comparison is on v_rev or v_deleted: the sync-feed form.
bool isFeedForm(const sql::Select& st);

// The candidate ids of a scan: none (every row is read), or an ascending list.
struct candidates {
  bool restricted = false;
  std::vector<std::string> ids;
};

// How the pruning before a scan ended: read the candidates, or answer no rows at once.
enum class pruneOutcome { read, empty };

// Geo candidates (a "geo-candidates" span of stmtSpan) and, with textPruning, text-equality
// candidates of the statement, both cut after st.IDAfter and intersected. stmtSpan gets
// "str_absent" when a text value cannot be held by any row.
vorn::Result<pruneOutcome> pruneCandidates(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                                           std::span<const sql::boundFilter> filters, sql::geoPred* gp,
                                           prof::Span* stmtSpan, bool textPruning, candidates& out);

// Drops every id not above after from an ascending list.
void cutAfter(std::vector<std::string>& ids, std::string_view after);
// The ids in both ascending lists, ascending.
std::vector<std::string> intersectSorted(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Counts a row and polls the cancel test on the first row and every kCancelEvery-th after.
inline Error pollRow(int64_t& seen, const sql::cancelFn& canceled) {
  if (seen++ % kCancelEvery == 0 && canceled && canceled()) return sql::ErrCanceled;
  return {};
}

// The result column of a table column, typed by its flags (Bool, Geo, Int) and then its kind.
sql::ResultCol resultColOf(const catalog::Channel& ch);

}  // namespace vorn::rows
