// Time-series INSERT and DELETE: every VALUES row typed into one row delta before anything is
// written, then written in one time-series write of the database (v_seq stamped on synced
// tables, one store append); DELETE writes one tombstone for an entity.
#include <fmt/format.h>

#include <chrono>

#include "dbm/dbm.h"
#include "ts/feed.h"
#include "ts/names.h"
#include "ts/ts.h"
#include "ts/write.h"

namespace vorn::ts {
namespace {

bool reservedTsCol(std::string_view name) { return name.starts_with("v_") || name.starts_with("_"); }

// The row deltas of the statements of one task, kept between statements so that their
// entity strings and channel lists keep their capacity.
struct deltaScratch {
  std::vector<record::RowDelta> rows;
  // Gives back the memory of an unusually large statement.
  void trim() {
    constexpr size_t kKeepRows = 1 << 16;
    if (rows.capacity() > kKeepRows) std::vector<record::RowDelta>().swap(rows);
  }
};
thread_local deltaScratch scratch;

// What each position of the column list is.
struct insertCols {
  int entity = -1;
  int ts = -1;
  std::vector<catalog::Channel> chans;  // by position; unused at entity and ts
};

vorn::Result<insertCols> resolveCols(dbm::TsWrite& w, const catalog::Table& t, const Insert& in) {
  insertCols ic;
  ic.chans.resize(in.Cols.size());
  for (size_t i = 0; i < in.Cols.size(); ++i) {
    const std::string& name = in.Cols[i];
    if (name == "ts") {
      ic.ts = int(i);
      continue;
    }
    if (name == "entity") {
      ic.entity = int(i);
      continue;
    }
    if (reservedTsCol(name)) {
      return Errorf("sql: {} is reserved — the v prefix is the engine's (v_seq rides every synced table)",
                    Quote(name));
    }
    if (auto ch = t.Channel(name)) {
      ic.chans[i] = std::move(*ch);
      continue;
    }
    ASSIGN_OR_RETURN(catalog::ChannelSpec spec, autoColumnSpec(t, name, in.Rows, i));
    ASSIGN_OR_RETURN(ic.chans[i], w.EnsureChannel(spec));
  }
  if (ic.entity < 0 || ic.ts < 0) return Error::New("sql: INSERT needs entity and ts columns");
  return ic;
}

// Types every VALUES row into out (one delta per row).
Error buildDeltas(const catalog::Table& t, const Insert& in, const insertCols& ic,
                  std::vector<record::RowDelta>& out) {
  const size_t n = in.Rows.size();
  out.resize(n);
  for (size_t r = 0; r < n; ++r) {
    std::span<const Lit> row = in.Rows[r];
    record::RowDelta& d = out[r];
    const Lit& ent = row[size_t(ic.entity)];
    if (ent.Kind != litStr) return Error::New("sql: entity must be a string");
    if (t.EntityUUID && !vorn::IsUUID(ent.S)) {
      return Errorf(
          "sql: entity {} is not a UUID — the table declares ENTITY UUID; register the device and use its id",
          Quote(ent.S));
    }
    ASSIGN_OR_RETURN(d.TS, tsMillis(row[size_t(ic.ts)]));
    d.Table = t.ID;
    d.Entity.assign(ent.S);
    d.Tombstone = false;
    d.Channels.clear();
    for (size_t j = 0; j < row.size(); ++j) {
      if (int(j) == ic.entity || int(j) == ic.ts || row[j].Kind == litNull) continue;
      ASSIGN_OR_RETURN(record::Value v, litValue(ic.chans[j], row[j]));
      d.Channels.push_back(record::Channel{ic.chans[j].ID, std::move(v)});
    }
  }
  return {};
}

Error horizonRefusal(std::string_view entity, int64_t horizon) {
  return Errorf("sql: entity {} was deleted up to ts {}; write rows after it", Quote(entity), horizon);
}

// A row of a mutable table at or before its entity's tombstone horizon would be stored and
// never shown: refuse the statement before anything of it is written.
Error checkHorizons(dbm::DB& db, const catalog::Table& t, std::span<const record::RowDelta> deltas) {
  if (!t.Mutable) return {};
  const std::string* last = nullptr;
  int64_t horizon = engine::kMinTS;
  for (const record::RowDelta& d : deltas) {
    if (last == nullptr || d.Entity != *last) {
      last = &d.Entity;
      horizon = db.Store().TombstoneHorizon(t.ID, d.Entity);
    }
    if (horizon != engine::kMinTS && d.TS <= horizon) return horizonRefusal(d.Entity, horizon);
  }
  return {};
}

Result tagOnly(std::string tag) {
  Result r;
  r.Tag = std::move(tag);
  return r;
}

}  // namespace

vorn::Result<Result> tsInsert(dbm::DB& db, const catalog::Table& t, const Insert& in,
                              prof::Span* sp) {
  ASSIGN_OR_RETURN(dbm::TsWrite w, dbm::TsWrite::Begin(db, t));
  ASSIGN_OR_RETURN(insertCols ic, resolveCols(w, t, in));

  std::vector<record::RowDelta>& deltas = scratch.rows;
  struct trimAtEnd {
    ~trimAtEnd() { scratch.trim(); }
  } trim;
  RETURN_IF_ERROR(buildDeltas(t, in, ic, deltas));
  RETURN_IF_ERROR(checkHorizons(db, t, deltas));

  prof::Span* ap = prof::Child(sp, "wal-append");
  RETURN_IF_ERROR(w.Commit(deltas));
  prof::End(ap);
  prof::Add(ap, "rows", int64_t(deltas.size()));
  return tagOnly(fmt::format("INSERT 0 {}", in.Rows.size()));
}

vorn::Result<Result> tsDelete(dbm::DB& db, const catalog::Table& t, const Delete& del,
                              prof::Span*) {
  // Only the entity form addresses a time-series row set; a key comparison (WHERE key = 'k'
  // included) would otherwise delete whichever entity the key's text names.
  if (del.IsID || del.ByKey || del.KeyForm) {
    return Errorf("sql: timeseries tables delete by entity — DELETE FROM {} WHERE entity = '...'",
                  del.Table);
  }
  ASSIGN_OR_RETURN(dbm::TableLock lock, db.LockTableShared(t));
  record::RowDelta d;
  d.Table = t.ID;
  d.Entity = del.Entity;
  d.TS = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  d.Tombstone = true;
  RETURN_IF_ERROR(db.Store().Append(d));
  if (t.SyncOn) {
    // The drain's sources list the rows just hidden; left there, every later page would read
    // them again only to drop them.
    db.TsSeqIndexDropEntity(t.ID, d.Entity, d.TS);
    evictColdIndex(db, t.ID);
  }
  return tagOnly("DELETE 1");
}

}  // namespace vorn::ts
