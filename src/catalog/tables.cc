// Table and column changes: creating and dropping tables, table and column ids, adding,
// altering, renaming, dropping and ensuring columns, unique constraints. Every change but
// EnsureTable and the column creation of ensureChannel holds saveMu_ then mu_ exclusively,
// saves strictly and undoes itself exactly when the save fails (counters stay advanced).
#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "catalog/catalog.h"
#include "catalog/errors.h"
#include "catalog/format.h"

namespace vorn::catalog {

// Starts at nextID_ and steps past the id of every table present, so a counter that lags behind
// the tables cannot give out a used id. With nextID_ at 3 and tables 2 and 7 it returns 8 and
// leaves nextID_ at 9. Callers do not take the counter back when their save fails.
uint32_t Catalog::nextTableID() {
  uint32_t id = nextID_;
  for (const TableRec& rec : tables_) {
    if (id <= rec.t.ID) id = rec.t.ID + 1;
  }
  // A zero counter with no tables yields 1, so 0 is not handed out as a table id.
  if (id == 0) id = 1;
  nextID_ = id + 1;
  return id;
}

// Steps past the id of every column in the record: with a counter of 2, a zero floor and columns 1
// and 5 it returns 6. It reads only the record, so it also works on one that is not in tables_
// yet.
uint32_t Catalog::allocChanID(TableRec& rec) {
  catalog::Table& t = rec.t;
  uint32_t id = t.NextChanID == 0 ? 1 : t.NextChanID;
  if (t.ChanIDFloor > id) id = t.ChanIDFloor;
  for (const ColumnRec& c : rec.cols) {
    if (id <= c.c.ID) id = c.c.ID + 1;
  }
  t.NextChanID = id + 1;
  if (t.ChanIDFloor <= id) t.ChanIDFloor = id + kChanIDBank;
  return id;
}

// The caller allocates the id first. The serial gives the record an identity apart from its name
// and its place in the vector, which ensureChannel relies on to recognise its own column after the
// lock was released.
detail::ColumnRec Catalog::newColumn(const ChannelSpec& spec, uint32_t id, bool durable) {
  catalog::Channel c{spec, id, std::string(detail::specKindStr(spec.Kind, spec.Bool, spec.Int, spec.Geo)),
                     std::string(detail::fillStr(spec.Fill))};
  return ColumnRec{std::move(c), durable, nextSerial_++};
}

namespace {

// Returns a pointer into rec.cols, or null when the name is absent. An insert or erase on that
// vector invalidates it, so callers that change the list keep an index or look the column up
// again.
const detail::ColumnRec* findColumn(const detail::TableRec& rec, std::string_view name) {
  for (const detail::ColumnRec& c : rec.cols) {
    if (c.c.Name == name) return &c;
  }
  return nullptr;
}

detail::ColumnRec* findColumn(detail::TableRec& rec, std::string_view name) {
  for (detail::ColumnRec& c : rec.cols) {
    if (c.c.Name == name) return &c;
  }
  return nullptr;
}

bool isText(record::Kind k) { return k == record::KindString || k == record::KindBytes; }

}  // namespace

// Looks only at the column list. Whether the constraint's name is valid and unused is for the
// caller to check. The columns must already be in rec, and the first failure found is returned.
Error Catalog::checkUnique(const TableRec& rec, const UniqueSpec& u) {
  if (u.Columns.empty()) return Error::New("catalog: UNIQUE needs at least one column");
  for (size_t i = 0; i < u.Columns.size(); i++) {
    const std::string& name = u.Columns[i];
    // Searches just the entries before i, so a, b, a fails at the second a.
    if (std::find(u.Columns.begin(), u.Columns.begin() + ptrdiff_t(i), name) != u.Columns.begin() + ptrdiff_t(i)) {
      return Errorf("catalog: column {} listed twice in unique constraint", Quote(name));
    }
    const ColumnRec* col = findColumn(rec, name);
    if (col == nullptr) return Errorf("catalog: no column {} for unique constraint {}", Quote(name), Quote(u.Name));
    if (col->c.Hidden) return Errorf("catalog: {} is engine-owned", Quote(name));
    if (!isText(col->c.Kind)) {
      return Errorf("catalog: UNIQUE applies to text/bytes columns ({} is {})", Quote(name), detail::specKindStr(col->c));
    }
  }
  return {};
}

// The record is built outside tables_, so a failed check after the lock is taken leaves the table
// list as it was and needs no undo.
Result<catalog::Table> Catalog::CreateTableSpec(std::string_view name, const TableSpec& spec,
                                                const std::vector<ChannelSpec>& channels) {
  RETURN_IF_ERROR(checkName("table", name));
  for (const ChannelSpec& cs : channels) RETURN_IF_ERROR(checkName("column", cs.Name));
  for (const UniqueSpec& u : spec.Uniques) RETURN_IF_ERROR(checkName("unique constraint", u.Name));
  MutexLock save(saveMu_);
  changeLock l(*this);
  if (findName(name) != nullptr) return Errorf("catalog: table {} already exists", Quote(name));
  TableRec rec;
  catalog::Table& t = rec.t;
  t.ID = nextTableID();
  t.Name = std::string(name);
  t.Mutable = spec.Mutable;
  t.RetentionDays = spec.RetentionDays;
  t.EntityUUID = spec.EntityUUID;
  t.Flexible = spec.Flexible;
  if (spec.Sync) {
    t.SyncOn = true;
    t.SyncEpoch = nextEpochLocked(name, 0);
  }
  // KV wins when both Rows and KV are set, and the revision floor is then not applied.
  if (spec.Rows && !spec.KV) {
    t.Kind = "rows";
    t.Mutable = true;
    t.VacuumRev = revBase_;
    // A rows table recreated under a dropped table's name must not start below the revision
    // DropTable kept for it: with revBase_ 100 and a kept floor of 250, VacuumRev starts at 250.
    if (auto it = revFloors_.find(name); it != revFloors_.end()) t.VacuumRev = std::max(t.VacuumRev, it->second);
  }
  if (spec.KV) {
    t.Kind = "kv";
    t.Mutable = true;
    t.TTLMs = spec.TTLMs;
  }
  t.Uniques = spec.Uniques;  // a deep copy: UniqueSpec holds its own column list
  t.HasChannelList = !channels.empty();
  for (const ChannelSpec& cs : channels) {
    uint32_t id = allocChanID(rec);
    // Marked durable before the save because the record becomes visible only if that save
    // succeeds; both locks are held until then.
    rec.cols.push_back(newColumn(cs, id, true));
  }
  // Runs after the columns are in place, since checkUnique looks them up in rec. Comparing with
  // the earlier constraints alone finds each duplicate name once.
  for (size_t i = 0; i < spec.Uniques.size(); i++) {
    const UniqueSpec& u = spec.Uniques[i];
    for (size_t j = 0; j < i; j++) {
      if (spec.Uniques[j].Name == u.Name) return Errorf("catalog: duplicate unique constraint {}", Quote(u.Name));
    }
    RETURN_IF_ERROR(checkUnique(rec, u));
  }
  tables_.push_back(std::move(rec));
  if (Error err = saveLocked(); !err.ok()) {
    tables_.pop_back();
    return err;
  }
  // rec was moved from, so the stored record is used from here. Definitions are built and
  // published only after the save, so a failed create publishes none.
  TableRec& added = tables_.back();
  rebuildDef(added);
  publishDefsLocked();
  return snapshot(added);
}

Result<catalog::Table> Catalog::CreateTable(std::string_view name, bool isMutable, int64_t retentionDays,
                                            const std::vector<ChannelSpec>& channels) {
  TableSpec spec;
  spec.Mutable = isMutable;
  spec.RetentionDays = retentionDays;
  return CreateTableSpec(name, spec, channels);
}

// Another caller may create the table between the lookup and CreateTable, which then fails with
// "already exists". The second lookup turns that into success, and the error is returned only if
// the table is still absent. A table made here is immutable and has no columns.
Result<catalog::Table> Catalog::EnsureTable(std::string_view name) {
  if (auto t = TableByName(name)) return std::move(*t);
  auto created = CreateTable(name, false, 0, {});
  if (created.has_value()) return created;
  if (auto t = TableByName(name)) return std::move(*t);
  return created.error();
}

// The snapshot is taken before the record is moved out, because it is both the result and the
// source of the floors. The record itself is kept aside so that a failed save can put it back at
// its old index.
Result<catalog::Table> Catalog::DropTable(std::string_view name) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(name);
  if (rec == nullptr) return noTable(name);
  size_t at = size_t(rec - tables_.data());
  catalog::Table dropped = snapshot(*rec);
  TableRec kept = std::move(tables_[at]);
  tables_.erase(tables_.begin() + ptrdiff_t(at));
  // The name keeps the dropped table's epoch as its floor.
  const auto oldFloors = epochFloors_;
  if (dropped.SyncEpoch > 0) {
    // A new entry starts at 0, and max keeps an older, higher floor: a floor of 7 stays when the
    // dropped table's epoch is 5.
    int64_t& floor = epochFloors_[dropped.Name];
    floor = std::max(floor, dropped.SyncEpoch);
  }
  // The whole map is copied because the lookup below may insert an entry, which a failed save must
  // remove again.
  const auto oldRevFloors = revFloors_;
  if (dropped.IsRows() && dropped.VacuumRev > 0) {
    int64_t& floor = revFloors_[dropped.Name];
    floor = std::max(floor, dropped.VacuumRev);
  }
  if (Error err = saveLocked(); !err.ok()) {
    tables_.insert(tables_.begin() + ptrdiff_t(at), std::move(kept));
    epochFloors_ = oldFloors;
    revFloors_ = oldRevFloors;
    return err;
  }
  publishDefsLocked();
  return dropped;
}

Result<Channel> Catalog::AddChannel(std::string_view table, const ChannelSpec& spec) {
  RETURN_IF_ERROR(checkName("column", spec.Name));
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  if (findColumn(*rec, spec.Name) != nullptr) return Errorf("catalog: column {} already exists", Quote(spec.Name));
  // The first column turns the flag on, so the undo needs its earlier value.
  bool hadList = rec->t.HasChannelList;
  uint32_t id = allocChanID(*rec);
  rec->cols.push_back(newColumn(spec, id, true));
  rec->t.HasChannelList = true;
  if (Error err = saveLocked(); !err.ok()) {
    rec->cols.pop_back();
    rec->t.HasChannelList = hadList;
    return err;
  }
  rebuildDef(*rec);
  publishDefsLocked();
  return rec->cols.back().c;
}

// Strict callers need a column marked durable. Relaxed callers may also use one whose id lies
// below the table's entry in floorDur_: with an entry of 64, id 63 is usable and 64 is not. No
// entry means not usable.
bool Catalog::usable(const TableRec& rec, const ColumnRec& col, bool strict) const {
  if (col.durable) return true;
  if (strict) return false;
  auto it = floorDur_.find(rec.t.ID);
  return it != floorDur_.end() && col.c.ID < it->second;
}

// Looks under the shared lock, then again under the exclusive one, where a missing column is
// created. The save is awaited with neither held, after which the column is looked up afresh. The
// loop repeats only when the save succeeded but the column had gone.
Result<Channel> Catalog::ensureChannel(std::string_view table, const ChannelSpec& spec, bool strict) {
  for (;;) {
    // The common case: the column exists and is usable; no save, no allocation.
    {
      ReaderLock l(mu_);
      if (const TableRec* rec = findName(table)) {
        const ColumnRec* col = findColumn(*rec, spec.Name);
        if (col != nullptr && usable(*rec, *col, strict)) return col->c;
      }
    }

    uint64_t serial;
    bool created = false;
    bool hadList = false;
    int64_t gen;
    {
      changeLock l(*this);
      TableRec* rec = findName(table);
      if (rec == nullptr) return noTable(table);
      if (const ColumnRec* col = findColumn(*rec, spec.Name)) {
        if (usable(*rec, *col, strict)) return col->c;
        // Someone else's column that is not usable yet: wait for a save as well, but leave created
        // false so that a failure here does not remove it.
        serial = col->serial;
      } else {
        RETURN_IF_ERROR(checkName("column", spec.Name));
        uint32_t id = allocChanID(*rec);
        rec->cols.push_back(newColumn(spec, id, false));
        hadList = std::exchange(rec->t.HasChannelList, true);
        serial = rec->cols.back().serial;
        created = true;
        saveGen_++;
        // The store must know the column before any writer can be handed it.
        rebuildDef(*rec);
        publishDefsLocked();
      }
      // Read under the same lock as the lookup or insert, so the generation awaited is not older
      // than the column.
      gen = saveGen_;
    }

    if (created && afterCreateFn_) afterCreateFn_();
    Error err = saveBarrier(gen);

    changeLock l(*this);
    // The record is looked up again by table name and column name; it must be the same
    // record (dropped, renamed or replaced meanwhile means gone).
    TableRec* rec = findName(table);
    ColumnRec* col = rec != nullptr ? findColumn(*rec, spec.Name) : nullptr;
    // A different serial means another column has taken the name, and marking that one durable
    // would be wrong.
    if (col != nullptr && col->serial != serial) col = nullptr;
    if (err.ok()) {
      if (col == nullptr) continue;  // gone meanwhile: start over
      col->durable = true;
      return col->c;
    }
    if (created && rec != nullptr) {
      // Found by identity alone: a rename meanwhile does not save it from the undo.
      col = nullptr;
      for (ColumnRec& c : rec->cols) {
        if (c.serial == serial) col = &c;
      }
    }
    // Only the creator undoes, and only while no other caller has marked the column durable.
    if (created && col != nullptr && !col->durable) {
      if (usable(*rec, *col, false)) {
        // Another completed save holds the column (floorDur is above its id), so relaxed
        // callers may already be writing it: keep it rather than orphan their data.
        col->durable = true;
        return col->c;
      }
      rec->cols.erase(rec->cols.begin() + (col - rec->cols.data()));
      // The flag is cleared only if this call set it and no other column has joined since.
      if (rec->cols.empty() && !hadList) rec->t.HasChannelList = false;
      rebuildDef(*rec);
      publishDefsLocked();
    }
    return err;
  }
}

// An absent optional leaves its setting alone, while one holding false or 0 is applied.
Result<Channel> Catalog::AlterChannel(std::string_view table, std::string_view column,
                                      std::optional<engine::FillPolicy> fill, std::optional<int64_t> stalenessMs,
                                      std::optional<bool> indexed, std::optional<bool> calculated) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  ColumnRec* col = findColumn(*rec, column);
  if (col == nullptr) return noColumn(column, table);
  catalog::Channel& c = col->c;
  // Only switching the index on is checked; switching it off works for every kind. Geo columns are
  // refused even when their kind is text or bytes.
  if (indexed.value_or(false) && (!isText(c.Kind) || c.Geo)) {
    return Errorf("catalog: INDEX applies to text/bytes columns \u2014 {} is {}", Quote(column), detail::specKindStr(c));
  }
  catalog::Channel before = c;
  if (fill) {
    c.Fill = *fill;
    c.FillStr = detail::fillStr(*fill);
  }
  if (stalenessMs) c.StalenessMs = *stalenessMs;
  if (indexed) c.Indexed = *indexed;
  if (calculated) c.Calculated = *calculated;
  if (Error err = saveLocked(); !err.ok()) {
    c = std::move(before);
    return err;
  }
  rebuildDef(*rec);
  publishDefsLocked();
  return c;
}

Error Catalog::RenameChannel(std::string_view table, std::string_view from, std::string_view to) {
  RETURN_IF_ERROR(checkName("column", to));
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  ColumnRec* target = nullptr;
  // The scan continues after finding the source, because the new name may belong to a later
  // column. Renaming a column to its own name also ends in "already exists".
  for (ColumnRec& c : rec->cols) {
    if (c.c.Name == to) return Errorf("catalog: column {} already exists", Quote(to));
    if (target == nullptr && c.c.Name == from) target = &c;
  }
  if (target == nullptr) return noColumn(from, table);
  std::string old = std::exchange(target->c.Name, std::string(to));
  if (Error err = saveLocked(); !err.ok()) {
    target->c.Name = std::move(old);
    return err;
  }
  return {};
}

// The offset is taken before the erase so that a failed save restores the column order. The id
// counter is not moved back, and HasChannelList stays set even when the last column goes.
Result<Channel> Catalog::DropChannel(std::string_view table, std::string_view column) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  ColumnRec* col = findColumn(*rec, column);
  if (col == nullptr) return noColumn(column, table);
  ptrdiff_t at = col - rec->cols.data();
  ColumnRec kept = std::move(*col);
  rec->cols.erase(rec->cols.begin() + at);
  if (Error err = saveLocked(); !err.ok()) {
    rec->cols.insert(rec->cols.begin() + at, std::move(kept));
    return err;
  }
  rebuildDef(*rec);
  publishDefsLocked();
  return kept.c;
}

Error Catalog::AddUnique(std::string_view table, const UniqueSpec& u) {
  RETURN_IF_ERROR(checkName("unique constraint", u.Name));
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  if (rec->t.Kind != "rows") return Error::New("catalog: UNIQUE applies to rows tables only");
  for (const UniqueSpec& have : rec->t.Uniques) {
    if (have.Name == u.Name) return Errorf("catalog: unique constraint {} already exists", Quote(u.Name));
  }
  // Checked before the push, so the save is the only step that needs an undo.
  RETURN_IF_ERROR(checkUnique(*rec, u));
  rec->t.Uniques.push_back(u);
  if (Error err = saveLocked(); !err.ok()) {
    rec->t.Uniques.pop_back();
    return err;
  }
  return {};
}

Error Catalog::DropUnique(std::string_view table, std::string_view name) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  auto& list = rec->t.Uniques;
  auto it = std::find_if(list.begin(), list.end(), [&](const UniqueSpec& u) { return u.Name == name; });
  if (it == list.end()) return Errorf("catalog: no unique constraint {}", Quote(name));
  // Copying the list lets a failed save restore the constraint at its old position.
  std::vector<UniqueSpec> previous = list;
  list.erase(list.begin() + (it - list.begin()));
  if (Error err = saveLocked(); !err.ok()) {
    list = std::move(previous);
    return err;
  }
  return {};
}

}  // namespace vorn::catalog
