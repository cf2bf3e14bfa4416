// The time-series table engine: the engine a node serves its time-series tables with, and
// the sync sequence stamping of synced tables that INSERT and the line-protocol ingest share.
#pragma once

#include <span>
#include <vector>

#include "base/base.h"
#include "catalog/catalog.h"
#include "record/record.h"
#include "sql/sql.h"

namespace vorn::dbm {
class DB;
class RevRelease;
}  // namespace vorn::dbm

namespace vorn::ts {

// The engine of every table whose kind is neither "rows" nor "kv". Stateless: one serves
// every database of the process.
const sql::tableEngine& Engine();

// The sequence numbers drawn for one stamped batch. Release (or the destructor) gives them
// all back in draw order; it must run after the batch is appended (or has failed) and
// before the table lock is released.
class TsSeqRelease {
 public:
  TsSeqRelease();
  TsSeqRelease(TsSeqRelease&&) noexcept;
  TsSeqRelease& operator=(TsSeqRelease&&) noexcept;
  ~TsSeqRelease();
  void Release();

 private:
  friend vorn::Result<TsSeqRelease> StampTSSeq(dbm::DB&, const catalog::Table&,
                                               std::span<record::RowDelta>);
  std::vector<dbm::RevRelease> revs_;
};

// Numbers every delta of a synced table's batch with the next write sequence numbers (each
// delta's Channels gains one v_seq value), raising the table's stored floor past them
// before returning. Call under the table's shared lock; append the batch, CommitTSSeq it,
// then release. On error nothing is left drawn.
vorn::Result<TsSeqRelease> StampTSSeq(dbm::DB& db, const catalog::Table& t,
                                      std::span<record::RowDelta> batch);
// Records the appended stamped deltas in the table's ts sequence index. A table copy without
// a v_seq column records nothing.
void CommitTSSeq(dbm::DB& db, const catalog::Table& t, std::span<const record::RowDelta> batch);

}  // namespace vorn::ts
