// The write side of time-series tables: INSERT (one store append per statement) and DELETE by
// entity, the sync sequence stamping of synced tables that INSERT and the line-protocol
// ingest share, and the two checks of their rows (the timestamp of a literal, the entity of
// an ENTITY UUID table).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "catalog/catalog.h"
#include "prof/prof.h"
#include "record/record.h"
#include "sql/result.h"
#include "sql/statements.h"

namespace vorn::dbm {
class DB;
class RevRelease;
}  // namespace vorn::dbm

namespace vorn::sql {

// The literal as Unix milliseconds: a number truncated toward zero (refused at or beyond
// 2^63 in magnitude and when NaN), a text as a base-10 int64.
vorn::Result<int64_t> tsMillis(const Lit& l);
// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits of either case joined by hyphens.
bool IsUUID(std::string_view s);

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
// The first value of a synced table's write sequence: its stored floor.
vorn::Result<int64_t> tsSeqSeed(dbm::DB& db, std::string_view table);

// The hidden int64 write sequence column of synced time-series tables, v_seq.
extern const catalog::ChannelSpec tsSeqChanSpec;

// The time-series engine's INSERT and DELETE.
vorn::Result<Result> tsInsert(dbm::DB& db, const catalog::Table& t, const Insert& in,
                              prof::Span* sp);
vorn::Result<Result> tsDelete(dbm::DB& db, const catalog::Table& t, const Delete& del,
                              prof::Span* sp);

}  // namespace vorn::sql
