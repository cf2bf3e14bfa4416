// The staging record of one rows write or batch: the row deltas it will append in one call,
// the revisions it drew (pending until it ends), one feed mark per delta, which rows it wrote
// or deleted and their constrained values; and the staging of INSERT, UPDATE and DELETE into
// it and into the write's unique transaction. Staging writes nothing to the store; its caller
// holds the write lock of every table it stages.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "dbm/dbm.h"
#include "prof/prof.h"
#include "record/record.h"
#include "rows/table.h"
#include "sql/sql.h"

namespace vorn::rows {

// "sql: v_rev CAS precondition no longer holds": a compare-and-set on v_rev failed.
inline const Error errCASMiss = Error::Sentinel("sql: v_rev CAS precondition no longer holds");

// One row written, as the row revision index takes it.
struct feedSet {
  uint32_t table = 0;
  std::string_view entity;  // the row id, borrowed from the staged delta
  int64_t rev = 0;
  bool del = false;
};

// The write key of a row: the table id in decimal, a zero byte, the row id.
std::string wroteKey(uint32_t table, std::string_view id);

class rowsWrite {
 public:
  rowsWrite() = default;
  rowsWrite(const rowsWrite&) = delete;
  rowsWrite& operator=(const rowsWrite&) = delete;
  ~rowsWrite() { release(); }

  // Gives back every drawn revision, the last drawn first. Runs once; later calls do nothing.
  void release();
  // The highest revision staged, 0 when nothing is.
  int64_t batchRev() const;
  // The feed entry of the i-th staged delta.
  feedSet feed(size_t i) const { return {rds[i].Table, rds[i].Entity, marks[i].rev, marks[i].del}; }

  // Adds a finished delta with its revision (its release already in releases).
  void stage(record::RowDelta&& d, int64_t rev, bool del);

  std::vector<record::RowDelta> rds;
  std::vector<dbm::RevRelease> releases;  // in drawing order
  struct mark {
    int64_t rev = 0;
    bool del = false;
  };
  std::vector<mark> marks;  // one per delta of rds
  // Rows written or deleted by this write, by write key. A single INSERT of fresh ids never
  // looks its own rows up again, so it leaves them out (trackInserts false).
  absl::flat_hash_set<std::string> wrote;
  absl::flat_hash_set<std::string> deleted;
  bool trackInserts = true;
  // For rows of enrolled tables this write inserted or updated: the values of their
  // constrained columns as the write leaves them, by write key.
  absl::flat_hash_map<std::string, std::vector<record::Channel>> uvals;
};

// INSERT: every row staged with a fresh id (or its entry of st.IDs), its revision, v_rev and
// v_deleted = 0. allowBirth lets a FLEXIBLE table gain the columns the statement names.
vorn::Result<sql::Result> prepareInsert(dbm::DB& db, const catalog::Table& t, const sql::Insert& st,
                                        dbm::UniqueTxn& u, rowsWrite& w, bool allowBirth, prof::Span* sp);
// UPDATE by vid or unique key; errCASMiss when AND v_rev = n does not hold.
vorn::Result<sql::Result> prepareUpdate(dbm::DB& db, const catalog::Table& t, const sql::Update& st,
                                        dbm::UniqueTxn& u, rowsWrite& w, prof::Span* sp);
// The SET list of an UPDATE for one known row.
Error prepareUpdateRow(dbm::DB& db, const catalog::Table& t, const std::vector<sql::SetCol>& sets,
                       std::string_view id, dbm::UniqueTxn& u, rowsWrite& w, const syncCols& sc);
// DELETE by vid or unique key: v_deleted = 1 with a new revision; errCASMiss as UPDATE.
vorn::Result<sql::Result> prepareDelete(dbm::DB& db, const catalog::Table& t, const sql::Delete& st,
                                        dbm::UniqueTxn& u, rowsWrite& w, prof::Span* sp);

// ---- The unique constraints of an enrolled table, seen through the write's transaction

// The constraint ON CONFLICT (cols) names (any order; empty: the table's only constraint),
// or -1.
int conflictConstraint(const dbm::UniqueTxn& u, uint32_t table, std::span<const std::string> cols);
// The columns of every constraint of the table, each once, in constraint then column order.
std::vector<catalog::Channel> constrainedCols(const dbm::UniqueTxn& u, const catalog::Table& t);
// The row's current values of those columns: this write's own first, else the store's.
vorn::Result<std::vector<record::Channel>> rowUniqueVals(dbm::DB& db, const catalog::Table& t,
                                                         const dbm::UniqueTxn& u, const rowsWrite& w,
                                                         std::string_view id);

}  // namespace vorn::rows
