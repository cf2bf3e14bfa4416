// Per-table settings, restore and partitions: the flexible flag, retention, the vacuum
// horizon, the sync switch, epoch and sequence floor, attached packages and RestoreTable.
// Each holds saveMu_ then mu_ exclusively, saves strictly, undoes itself exactly when the save
// fails, and saves nothing when there is nothing to change.
#include <shared_mutex>

#include "catalog/catalog.h"
#include "catalog/errors.h"
#include "catalog/format.h"

namespace vorn::catalog {

namespace {

// Sets field to value and saves; puts the old value back when the save fails.
template <class T, class Save>
Error setAndSave(T& field, T value, Save save) {
  T old = field;
  field = value;
  Error err = save();
  if (!err.ok()) field = old;
  return err;
}

}  // namespace

Error Catalog::SetFlexible(std::string_view table, bool on) {
  std::lock_guard save(saveMu_);
  std::unique_lock l(mu_);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  if (rec->t.Flexible == on) return {};
  return setAndSave(rec->t.Flexible, on, [&] { return saveLocked(); });
}

Error Catalog::SetRetention(std::string_view table, int64_t days) {
  std::lock_guard save(saveMu_);
  std::unique_lock l(mu_);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  if (rec->t.RetentionDays == days) return {};
  RETURN_IF_ERROR(setAndSave(rec->t.RetentionDays, days, [&] { return saveLocked(); }));
  rebuildDef(*rec);
  publishDefsLocked();
  return {};
}

Error Catalog::SetVacuumRev(std::string_view table, int64_t rev) {
  std::lock_guard save(saveMu_);
  std::unique_lock l(mu_);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  if (rev <= rec->t.VacuumRev) return {};
  return setAndSave(rec->t.VacuumRev, rev, [&] { return saveLocked(); });
}

Error Catalog::ResetVacuumRev(std::string_view table) {
  std::lock_guard save(saveMu_);
  std::unique_lock l(mu_);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  if (rec->t.VacuumRev == 0) return {};
  return setAndSave(rec->t.VacuumRev, int64_t(0), [&] { return saveLocked(); });
}

Result<catalog::Table> Catalog::SetSync(std::string_view table, bool on) {
  std::lock_guard save(saveMu_);
  std::unique_lock l(mu_);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  if (rec->t.SyncOn == on) return snapshot(*rec);
  bool oldOn = rec->t.SyncOn;
  int64_t oldEpoch = rec->t.SyncEpoch;
  rec->t.SyncOn = on;
  if (on) rec->t.SyncEpoch = nextEpochLocked(rec->t.SyncEpoch);
  if (Error err = saveLocked(); !err.ok()) {
    rec->t.SyncOn = oldOn;
    rec->t.SyncEpoch = oldEpoch;
    return err;
  }
  return snapshot(*rec);
}

int64_t Catalog::SyncEpochTop() const {
  std::shared_lock l(mu_);
  return epochTop_;
}

void Catalog::RaiseSyncEpochTop(int64_t top) {
  std::unique_lock l(mu_);
  epochTop_ = std::max(epochTop_, top);
}

Error Catalog::BumpSyncEpoch(std::string_view table) {
  std::lock_guard save(saveMu_);
  std::unique_lock l(mu_);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  if (rec->t.SyncEpoch == 0) return {};
  return setAndSave(rec->t.SyncEpoch, nextEpochLocked(rec->t.SyncEpoch), [&] { return saveLocked(); });
}

Error Catalog::RaiseSyncSeqFloor(std::string_view table, int64_t floor) {
  std::lock_guard save(saveMu_);
  std::unique_lock l(mu_);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  if (floor <= rec->t.SyncSeqFloor) return {};
  return setAndSave(rec->t.SyncSeqFloor, floor, [&] { return saveLocked(); });
}

Error Catalog::SettleSyncSeqFloors(const std::map<std::string, int64_t>& floors) {
  std::lock_guard save(saveMu_);
  std::unique_lock l(mu_);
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

Error Catalog::RestoreTable(const catalog::Table& t) {
  std::lock_guard save(saveMu_);
  std::unique_lock l(mu_);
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

Result<int64_t> Catalog::AttachPartition(std::string_view table, std::string_view package, int64_t base) {
  std::lock_guard save(saveMu_);
  std::unique_lock l(mu_);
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
  std::lock_guard save(saveMu_);
  std::unique_lock l(mu_);
  TableRec* rec = findName(table);
  if (rec == nullptr) return noTable(table);
  auto& attached = rec->t.Attached;
  auto it = attached.find(std::string(package));
  if (it == attached.end()) return Errorf("catalog: no partition {} on {}", Quote(package), Quote(table));
  auto node = attached.extract(it);
  int64_t part = node.mapped();
  if (Error err = saveLocked(); !err.ok()) {
    attached.insert(std::move(node));
    return err;
  }
  return part;
}

}  // namespace vorn::catalog
