// Sync sequence stamping: the write sequence numbers (v_seq) of synced time-series tables,
// drawn per row from the database's per-table counter with the stored floor kept ahead of
// every number in use, and the record of appended rows in the ts sequence index.
#include "dbm/dbm.h"
#include "ts/ts.h"
#include "ts/write.h"

namespace vorn::ts {

TsSeqRelease::TsSeqRelease() = default;
TsSeqRelease::TsSeqRelease(TsSeqRelease&&) noexcept = default;
TsSeqRelease& TsSeqRelease::operator=(TsSeqRelease&& o) noexcept {
  if (this != &o) {
    Release();
    revs_ = std::move(o.revs_);
  }
  return *this;
}
TsSeqRelease::~TsSeqRelease() { Release(); }

void TsSeqRelease::Release() {
  for (auto& r : revs_) r.Release();
  revs_.clear();
}

vorn::Result<TsSeqRelease> StampTSSeq(dbm::DB& db, const catalog::Table& t,
                                      std::span<record::RowDelta> batch) {
  ASSIGN_OR_RETURN(catalog::Channel seqCol, db.Cat().EnsureChannel(t.Name, tsSeqChanSpec));
  auto seed = [&db, &t]() { return tsSeqSeed(db, t.Name); };
  TsSeqRelease rel;  // releases what it holds on every early return
  rel.revs_.reserve(batch.size());
  int64_t last = 0;
  for (record::RowDelta& d : batch) {
    ASSIGN_OR_RETURN(dbm::DrawnRev drawn, db.NextRowRev(t.ID, seed));
    rel.revs_.push_back(std::move(drawn.Release));
    d.Channels.push_back(record::Channel{seqCol.ID, record::Value::OfI64(drawn.Rev)});
    last = drawn.Rev;
  }
  // Before any of these numbers reaches the log, the stored floor must lie above all of them,
  // so that a crash never hands them out again.
  if (auto now = db.Cat().TableByName(t.Name); now.has_value() && last >= now->SyncSeqFloor) {
    RETURN_IF_ERROR(db.Cat().RaiseSyncSeqFloor(t.Name, last + dbm::TsSeqFloorMargin));
  }
  return rel;
}

void CommitTSSeq(dbm::DB& db, const catalog::Table& t, std::span<const record::RowDelta> batch) {
  auto seqCol = t.Channel("v_seq");
  if (!seqCol.has_value()) return;
  std::vector<dbm::TsSeqEntry> entries;
  entries.reserve(batch.size());
  for (const record::RowDelta& d : batch) {
    for (const record::Channel& c : d.Channels) {
      if (c.ID == seqCol->ID) {
        entries.push_back(dbm::TsSeqEntry{c.Val.I64, d.TS, d.Entity});
        break;
      }
    }
  }
  db.TsSeqIndexAdd(t.ID, std::move(entries));
}

}  // namespace vorn::ts
