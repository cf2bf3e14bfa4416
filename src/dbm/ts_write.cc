// The write path of time-series tables that INSERT and the line-protocol ingest share: the
// table's shared lock, its new columns, the sync sequence numbers (v_seq) of synced tables
// drawn per row from the database's per-table counter with the stored floor kept ahead of
// every number in use, one store append, the record of the appended rows in the ts sequence
// index and the data notice.
#include "dbm/dbm.h"

namespace vorn::dbm {

const catalog::ChannelSpec TsSeqChanSpec = [] {
  catalog::ChannelSpec s;
  s.Name = "v_seq";
  s.Kind = record::KindI64;
  s.Int = true;
  s.Hidden = true;
  s.Fill = engine::FillNone;
  return s;
}();

// ---- sequence numbers

TsSeqRelease::TsSeqRelease() = default;
TsSeqRelease::TsSeqRelease(TsSeqRelease&&) noexcept = default;
TsSeqRelease& TsSeqRelease::operator=(TsSeqRelease&& o) noexcept {
  if (this != &o) {
    Release();
    revs_ = std::move(o.revs_);
    seqCol_ = o.seqCol_;
  }
  return *this;
}
TsSeqRelease::~TsSeqRelease() { Release(); }

void TsSeqRelease::Release() {
  for (auto& r : revs_) r.Release();
  revs_.clear();
}

Result<int64_t> TsSeqSeed(DB& db, std::string_view table) {
  auto t = db.Cat().TableByName(table);
  if (!t.has_value()) return Errorf("sql: no table {}", Quote(table));
  return t->SyncSeqFloor;
}

Result<TsSeqRelease> StampTSSeq(DB& db, const catalog::Table& t, std::span<record::RowDelta> batch) {
  ASSIGN_OR_RETURN(catalog::Channel seqCol, db.Cat().EnsureChannel(t.Name, TsSeqChanSpec));
  auto seed = [&db, &t]() { return TsSeqSeed(db, t.Name); };
  TsSeqRelease rel;  // releases what it holds on every early return
  rel.seqCol_ = seqCol.ID;
  rel.revs_.reserve(batch.size());
  int64_t last = 0;
  for (record::RowDelta& d : batch) {
    ASSIGN_OR_RETURN(DrawnRev drawn, db.NextRowRev(t.ID, seed));
    rel.revs_.push_back(std::move(drawn.Release));
    d.Channels.push_back(record::Channel{seqCol.ID, record::Value::OfI64(drawn.Rev)});
    last = drawn.Rev;
  }
  // Before any of these numbers reaches the log, the stored floor must lie above all of them,
  // so that a crash never hands them out again.
  if (auto now = db.Cat().TableByName(t.Name); now.has_value() && last >= now->SyncSeqFloor) {
    RETURN_IF_ERROR(db.Cat().RaiseSyncSeqFloor(t.Name, last + TsSeqFloorMargin));
  }
  return rel;
}

namespace {

void commitSeq(DB& db, uint32_t table, uint32_t seqCol, std::span<const record::RowDelta> batch) {
  std::vector<TsSeqEntry> entries;
  entries.reserve(batch.size());
  for (const record::RowDelta& d : batch) {
    for (const record::Channel& c : d.Channels) {
      if (c.ID == seqCol) {
        entries.push_back(TsSeqEntry{c.Val.I64, d.TS, d.Entity});
        break;
      }
    }
  }
  db.TsSeqIndexAdd(table, std::move(entries));
}

}  // namespace

void CommitTSSeq(DB& db, const catalog::Table& t, std::span<const record::RowDelta> batch) {
  auto seqCol = t.Channel("v_seq");
  if (!seqCol.has_value()) return;
  commitSeq(db, t.ID, seqCol->ID, batch);
}

// ---- the write

namespace {

// A write's error goes to the client: the files it names (a full disk, a fold that keeps
// failing) are shown under the data root instead of by the node's absolute paths.
Error underDataRoot(const DB& db, const Error& err) {
  const std::string& dir = db.Dir();  // <root>/dbs/<name>
  const std::string tail = "dbs/" + db.Name();
  if (!dir.ends_with(tail) || dir.size() == tail.size()) return err;
  const std::string_view root = std::string_view(dir).substr(0, dir.size() - tail.size());  // with its '/'
  std::string msg = err.message();
  bool changed = false;
  for (size_t at; (at = msg.find(root)) != std::string::npos; changed = true) msg.erase(at, root.size());
  return changed ? Error::Wrap(err, std::move(msg)) : err;
}

}  // namespace

Result<TsWrite> TsWrite::Begin(DB& db, const catalog::Table& t) {
  TsWrite w;
  ASSIGN_OR_RETURN(w.lock_, db.LockTableShared(t));
  w.db_ = &db;
  w.t_ = &t;
  return w;
}

Result<catalog::Channel> TsWrite::EnsureChannel(const catalog::ChannelSpec& spec, NewColumn wait) {
  catalog::Catalog& cat = db_->Cat();
  if (wait == NewColumn::AsLogged && db_->Store().Async()) return cat.EnsureChannelRelaxed(t_->Name, spec);
  return cat.EnsureChannel(t_->Name, spec);
}

Error TsWrite::Commit(std::span<record::RowDelta> rows) {
  Error err;
  {
    // Declared inside the lock's hold: the numbers go back before the lock does.
    TsSeqRelease seq;
    if (t_->SyncOn) {
      auto stamped = StampTSSeq(*db_, *t_, rows);
      if (stamped.has_value()) {
        seq = std::move(*stamped);
      } else {
        err = stamped.error();
      }
    }
    if (err.ok()) err = db_->Store().AppendBatch(rows);
    // The stamp's own v_seq column: the table copy may predate it.
    if (err.ok() && t_->SyncOn) commitSeq(*db_, t_->ID, seq.seqCol_, rows);
  }
  if (err.ok()) db_->NoteData(t_->Name, int64_t(rows.size()));
  if (!err.ok()) err = underDataRoot(*db_, err);
  Release();
  return err;
}

void TsWrite::Release() {
  lock_.Release();
  db_ = nullptr;
  t_ = nullptr;
}

}  // namespace vorn::dbm
