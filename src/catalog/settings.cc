// Per-table settings, restore and partitions: the flexible flag, retention, the vacuum
// horizon, the sync switch, epoch and sequence floor, attached packages and RestoreTable.
// Each holds saveMu_ then mu_ exclusively, saves strictly, undoes itself exactly when the save
// fails, and saves nothing when there is nothing to change.
#include <shared_mutex>

#include "catalog/catalog.h"
#include "catalog/errors.h"
#include "catalog/format.h"

namespace vorn::catalog {

// Returns success without a save when the flag already has the wanted value. Unlike SetRetention,
// it leaves the published definitions alone.
Error Catalog::SetFlexible(std::string_view table, bool on) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  if (rec->t.Flexible == on) return {};
  return setAndSaveLocked(rec->t.Flexible, on);
}

Error Catalog::SetRetention(std::string_view table, int64_t days) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  if (rec->t.RetentionDays == days) return {};
  // The rebuild comes after the save, so a failed save returns here and the new retention is never
  // published.
  RETURN_IF_ERROR(setAndSaveLocked(rec->t.RetentionDays, days));
  rebuildDef(*rec);
  publishDefsLocked();
  return {};
}

Error Catalog::SetVacuumRev(std::string_view table, int64_t rev) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  // The horizon only moves up here. With 50 recorded, a call with 40 or 50 succeeds and leaves 50.
  if (rev <= rec->t.VacuumRev) return {};
  return setAndSaveLocked(rec->t.VacuumRev, rev);
}

// Takes the horizon back to 0, which SetVacuumRev refuses because it ignores lower values.
Error Catalog::ResetVacuumRev(std::string_view table) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  if (rec->t.VacuumRev == 0) return {};
  return setAndSaveLocked(rec->t.VacuumRev, int64_t(0));
}

Result<catalog::Table> Catalog::SetSync(std::string_view table, bool on) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  // Repeating the current state hands back the table as it is, so a second switch-on does not take
  // a new epoch.
  if (rec->t.SyncOn == on) return snapshot(*rec);
  bool oldOn = rec->t.SyncOn;
  int64_t oldEpoch = rec->t.SyncEpoch;
  rec->t.SyncOn = on;
  // Each change from off to on takes a new epoch. Switching off keeps the old number, from which
  // the next switch-on continues.
  if (on) rec->t.SyncEpoch = nextEpochLocked(rec->t.Name, rec->t.SyncEpoch);
  if (Error err = saveLocked(); !err.ok()) {
    // Two fields may have changed under a single save, so both go back together.
    rec->t.SyncOn = oldOn;
    rec->t.SyncEpoch = oldEpoch;
    return err;
  }
  return snapshot(*rec);
}

// The highest epoch known from three places: the base, the floors kept by name and the live
// tables. With base 5, a floor of 9 and a table at 7 the result is 9.
int64_t Catalog::SyncEpochTop() const {
  ReaderLock l(mu_);
  int64_t top = epochBase_;
  for (const auto& [name, floor] : epochFloors_) top = std::max(top, floor);
  for (const TableRec& rec : tables_) top = std::max(top, rec.t.SyncEpoch);
  return top;
}

// Changes memory only and saves nothing itself. A lower top has no effect.
void Catalog::RaiseSyncEpochTop(int64_t top) {
  changeLock l(*this);
  epochBase_ = std::max(epochBase_, top);
}

void Catalog::RaiseRowsRevFloor(int64_t horizon) {
  changeLock l(*this);
  revBase_ = std::max(revBase_, horizon);
}

// Takes the maximum of the base and the floors by name. Unlike SyncEpochTop, it does not look at
// the tables.
int64_t Catalog::RowsRevFloorTop() const {
  ReaderLock l(mu_);
  int64_t top = revBase_;
  for (const auto& [name, floor] : revFloors_) top = std::max(top, floor);
  return top;
}

Error Catalog::BumpSyncEpoch(std::string_view table) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  // Epoch 0 stays 0. The test is on the epoch and not on SyncOn, so a table switched off after
  // having an epoch is still bumped.
  if (rec->t.SyncEpoch == 0) return {};
  return setAndSaveLocked(rec->t.SyncEpoch, nextEpochLocked(rec->t.Name, rec->t.SyncEpoch));
}

Error Catalog::RaiseSyncSeqFloor(std::string_view table, int64_t floor) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  if (floor <= rec->t.SyncSeqFloor) return {};
  return setAndSaveLocked(rec->t.SyncSeqFloor, floor);
}

// Sets floors to the exact values given, so unlike RaiseSyncSeqFloor it can also lower them. Names
// without a table are skipped, and all changes share one save: they are kept or undone together.
Error Catalog::SettleSyncSeqFloors(const std::map<std::string, int64_t>& floors) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  std::vector<std::pair<TableRec*, int64_t>> changed;  // the record and its old floor
  for (const auto& [name, value] : floors) {
    TableRec* rec = findName(name);
    if (rec == nullptr || rec->t.SyncSeqFloor == value) continue;
    changed.emplace_back(rec, rec->t.SyncSeqFloor);
    rec->t.SyncSeqFloor = value;
  }
  if (changed.empty()) return {};
  if (Error err = saveLocked(); !err.ok()) {
    for (auto& [rec, old] : changed) rec->t.SyncSeqFloor = old;
    return err;
  }
  return {};
}

// Replaces the whole record of the table with the same id, its name included. The replacement is
// built on the side first, so an unknown type or fill word returns before the catalog is touched.
Error Catalog::RestoreTable(const catalog::Table& t) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec fresh;
  fresh.t = t;
  fresh.t.Channels.clear();
  // A record that holds columns has had one, whatever the caller's copy says: once they are
  // all dropped the file must say [] rather than null.
  fresh.t.HasChannelList = t.HasChannelList || !t.Channels.empty();
  fresh.cols.reserve(t.Channels.size());
  for (const catalog::Channel& c : t.Channels) {
    ColumnRec col{c, true, 0};
    RETURN_IF_ERROR(detail::rebuildColumn(col.c));
    fresh.cols.push_back(std::move(col));
  }
  TableRec* rec = nullptr;
  for (TableRec& r : tables_) {
    if (r.t.ID == t.ID) {
      rec = &r;
      break;
    }
  }
  if (rec == nullptr) return Errorf("catalog: no table with id {} to restore", t.ID);
  // Serials are drawn only once the table is found. A failed save does not give them back, so
  // numbers may be skipped but not reused.
  for (ColumnRec& c : fresh.cols) c.serial = nextSerial_++;
  std::swap(*rec, fresh);  // fresh now holds the previous record
  if (Error err = saveLocked(); !err.ok()) {
    std::swap(*rec, fresh);
    return err;
  }
  rebuildDef(*rec);
  publishDefsLocked();
  return {};
}

// Gives the package the larger of base and one past the highest attached id. With base 10 and ids
// 3, 10 and 12 the result is 13: the gap at 11 is not filled. With no ids at or above base, it is
// base itself.
Result<int64_t> Catalog::AttachPartition(std::string_view table, std::string_view package, int64_t base) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  auto& attached = rec->t.Attached;
  std::string name(package);
  if (attached.contains(name)) {
    return Errorf("catalog: partition {} already attached to {}", Quote(package), Quote(table));
  }
  int64_t part = base;
  for (const auto& [_, id] : attached) {
    // Wrapping add: a recorded id of the largest int64 cannot overflow into undefined behaviour.
    if (id >= part) part = int64_t(uint64_t(id) + 1);
  }
  attached.emplace(name, part);
  if (Error err = saveLocked(); !err.ok()) {
    attached.erase(name);
    return err;
  }
  return part;
}

Result<int64_t> Catalog::DetachPartition(std::string_view table, std::string_view package) {
  MutexLock save(saveMu_);
  changeLock l(*this);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  auto& attached = rec->t.Attached;
  auto it = attached.find(std::string(package));
  if (it == attached.end()) return Errorf("catalog: no partition {} on {}", Quote(package), Quote(table));
  // Extracting keeps the key and id together in the node, so a failed save can put back the very
  // same entry.
  auto node = attached.extract(it);
  int64_t part = node.mapped();
  if (Error err = saveLocked(); !err.ok()) {
    attached.insert(std::move(node));
    return err;
  }
  return part;
}

}  // namespace vorn::catalog
