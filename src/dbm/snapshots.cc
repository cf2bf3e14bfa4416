// Table snapshots and restores of rows tables: a named, copy-free checkpoint of a table (its
// segment files hard-linked beside the schema it had), the restore that swaps one back in,
// and the replay at open of a restore a crash interrupted.
//
// Inside the database directory:
//   snapshots/t<id>/<name>/data/...       hard links to the table's files, at their paths
//                                         below data/t<id> (p<part>/pack.seg, p<part>/c<ch>.seg)
//   snapshots/t<id>/<name>/meta.json      two-space indented, keys in this order:
//     {"name": "s", "note": "x" (left out when empty), "by": "ann", "created_at": <Unix ms>,
//      "schema": <the table's entry as catalog.json holds it>}
//   t<id>.restore-intent.json             a restore in progress, compact, no newline:
//     {"table":<id>,"snapshot":"s","vacuum_rev":<int64>}
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "dbm/dbm.h"
#include "fsutil/fsutil.h"

namespace vorn::dbm {

void ToJSON(JSONWriter& w, const SnapshotMeta& m) {
  w.BeginObject();
  w.Key("name");
  w.String(m.Name);
  if (!m.Note.empty()) {
    w.Key("note");
    w.String(m.Note);
  }
  w.Key("by");
  w.String(m.By);
  w.Key("created_at");
  w.Int(m.CreatedAt);
  w.Key("schema");
  catalog::WriteTableJSON(w, m.Schema);
  w.EndObject();
}

namespace {

constexpr std::string_view kIntentSuffix = ".restore-intent.json";
constexpr std::string_view kPreRestore = "v_pre_restore_";
constexpr int kRestoreSnapshotKeep = 3;  // automatic snapshots kept per table besides the target

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool examinable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error invalidName(std::string_view name) {
  return Errorf("dbm: invalid snapshot name {} — lowercase letters, digits, - and _", Quote(name));
}

Result<SnapshotMeta> readMeta(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, fsutil::ReadFile(path));
  ASSIGN_OR_RETURN(nlohmann::json doc, fsutil::ParseJSON(text, path));
  if (!doc.is_object()) return Errorf("dbm: {}: not a snapshot description", path);
  SnapshotMeta m;
  auto str = [&](const char* key, std::string& out) -> bool {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto created = doc.find("created_at");
  auto schema = doc.find("schema");
  if (!str("name", m.Name) || !str("note", m.Note) || !str("by", m.By) || created == doc.end() ||
      !created->is_number_integer() || schema == doc.end()) {
    return Errorf("dbm: {}: not a snapshot description", path);
  }
  m.CreatedAt = created->get<int64_t>();
  ASSIGN_OR_RETURN(m.Schema, catalog::TableFromJSON(*schema));
  return m;
}

int64_t nowUnixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string DB::snapshotsDir(uint32_t table) const { return fmt::format("{}/snapshots/t{}", dir_, table); }

Result<catalog::Table> DB::rowsTable(std::string_view table) const {
  auto t = cat_->TableByName(table);
  if (!t.has_value()) return Errorf("dbm: no table {}", Quote(table));
  if (!t->IsRows()) return Errorf("dbm: {} is a timeseries table; snapshots are for rows tables", Quote(table));
  return *t;
}

Error DB::SnapshotTable(std::string_view table, std::string_view name, std::string_view note, std::string_view by) {
  ASSIGN_OR_RETURN(catalog::Table t, rowsTable(table));
  TableLock lock = RowWriteLock(t.ID);
  // The schema as it is under the lock.
  if (auto now = cat_->TableByName(table); now.has_value() && now->ID == t.ID) t = *now;
  return snapshotTableLocked(t, name, note, by);
}

Error DB::snapshotTableLocked(const catalog::Table& t, std::string_view name, std::string_view note,
                              std::string_view by) {
  if (!ValidName(name)) return invalidName(name);
  const std::string dir = fmt::format("{}/{}", snapshotsDir(t.ID), name);
  if (examinable(dir)) return Errorf("dbm: snapshot {} of {} already exists", Quote(name), Quote(t.Name));
  RETURN_IF_ERROR(store_->Checkpoint());  // every row of the table in segment files
  auto fail = [&](Error err) {
    (void)fsutil::RemoveAll(dir);
    return err;
  };
  if (Error err = store_->LinkTableData(t.ID, dir + "/data"); !err.ok()) return fail(err);
  SnapshotMeta meta{std::string(name), std::string(note), std::string(by), NowUnixMs(), t};
  if (Error err = fsutil::SaveJSON(dir + "/meta.json", meta, 0644); !err.ok()) return fail(err);
  return fsutil::SyncDir(snapshotsDir(t.ID));
}

Result<std::vector<SnapshotMeta>> DB::ListSnapshots(std::string_view table) const {
  ASSIGN_OR_RETURN(catalog::Table t, rowsTable(table));
  bool missing = false;
  ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ListDir(snapshotsDir(t.ID), &missing));
  std::vector<SnapshotMeta> out;
  for (const fsutil::DirEntry& e : entries) {
    if (!e.IsDir) continue;
    auto m = readMeta(fmt::format("{}/{}/meta.json", snapshotsDir(t.ID), e.Name));
    if (m.has_value()) out.push_back(std::move(*m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SnapshotMeta& a, const SnapshotMeta& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

Error DB::RestoreTable(std::string_view table, std::string_view name, std::string_view by) {
  ASSIGN_OR_RETURN(catalog::Table t, rowsTable(table));
  TableLock lock = RowWriteLock(t.ID);
  if (!ValidName(name)) return invalidName(name);
  const std::string snapDir = fmt::format("{}/{}", snapshotsDir(t.ID), name);
  auto target = readMeta(snapDir + "/meta.json");
  if (!target.has_value()) return Errorf("dbm: no snapshot {} of {}", Quote(name), Quote(table));
  if (auto now = cat_->TableByName(table); now.has_value() && now->ID == t.ID) t = *now;

  const std::string automatic = fmt::format("{}{}", kPreRestore, nowUnixNs());
  RETURN_IF_ERROR(snapshotTableLocked(t, automatic, fmt::format("before restore to {}", name), by));
  pruneRestoreSnapshotsLocked(t.ID, kRestoreSnapshotKeep, name);
  RETURN_IF_ERROR(store_->Checkpoint());

  ASSIGN_OR_RETURN(int64_t top, RowRevHandedOut(t));
  RETURN_IF_ERROR(writeRestoreIntent(t.ID, name, top + 1));
  if (restoreHook_) restoreHook_("intent");
  RETURN_IF_ERROR(applyRestoreLocked(*target, snapDir, top + 1));
  return clearRestoreIntent(t.ID);
}

Result<int64_t> DB::StoredRowRevTop(const catalog::Table& t) const {
  int64_t top = t.VacuumRev;
  if (auto rev = t.Channel("v_rev"); rev.has_value()) {
    ASSIGN_OR_RETURN(std::optional<int64_t> stored, store_->MaxInt(t.ID, rev->ID));
    top = std::max(top, stored.value_or(top));
  }
  return top;
}

Result<int64_t> DB::RowRevHandedOut(const catalog::Table& t) {
  // The counter, which may have drawn more than the rows hold, and the vacuum revision, which
  // stands for rows VACUUM removed. A counter not seeded yet is seeded as the rows engine
  // seeds it, from the parts' block indexes.
  auto storedTop = [&]() { return StoredRowRevTop(t); };
  ASSIGN_OR_RETURN(int64_t current, RowRevCurrent(t.ID, storedTop));
  return std::max(t.VacuumRev, current);
}

Result<int64_t> DB::RowsRevHorizon(bool countersOnly) {
  int64_t horizon = cat_->RowsRevFloorTop();
  for (const catalog::Table& t : cat_->Tables()) {
    if (!t.IsRows()) continue;
    int64_t top = t.VacuumRev;
    if (countersOnly) {
      if (auto drawn = RowRevCurrent(t.ID, [&]() -> Result<int64_t> { return t.VacuumRev; }); drawn.has_value()) {
        top = std::max(top, *drawn);
      }
    } else {
      auto lock = LockTableWrite(t);
      if (!lock.has_value()) {
        if (lock.error().Is(ErrTableDropped)) continue;  // its name's horizon is counted above
        return lock.error();
      }
      ASSIGN_OR_RETURN(top, RowRevHandedOut(t));
    }
    if (top > 0) horizon = std::max(horizon, top + 1);
  }
  return horizon;
}

Error DB::applyRestoreLocked(const SnapshotMeta& target, const std::string& snapDir, int64_t vacuumRev) {
  const uint32_t id = target.Schema.ID;
  RETURN_IF_ERROR(store_->RestoreTableData(id, snapDir + "/data"));
  if (restoreHook_) restoreHook_("data");
  // Every revision the restored rows hold lies below vacuumRev: the counter starts there
  // rather than from a read of every row at the next write.
  ResetRowRev(id);
  if (auto seeded = RowRevCurrent(id, [vacuumRev]() -> Result<int64_t> { return vacuumRev; }); !seeded.has_value()) {
    return seeded.error();
  }
  // Unique keys and ordered indexes name the rows that were just replaced.
  UniqueReset(id);
  RETURN_IF_ERROR(cat_->RestoreTable(target.Schema));
  if (restoreHook_) restoreHook_("catalog");
  return cat_->SetVacuumRev(target.Schema.Name, vacuumRev);
}

Error DB::writeRestoreIntent(uint32_t table, std::string_view snapshot, int64_t vacuumRev) {
  JSONWriter w(0);
  w.BeginObject();
  w.Key("table");
  w.Uint(table);
  w.Key("snapshot");
  w.String(snapshot);
  w.Key("vacuum_rev");
  w.Int(vacuumRev);
  w.EndObject();
  RETURN_IF_ERROR(fsutil::WriteFileSync(fmt::format("{}/t{}{}", dir_, table, kIntentSuffix), w.str(), 0644));
  return fsutil::SyncDir(dir_);
}

Error DB::clearRestoreIntent(uint32_t table) {
  RETURN_IF_ERROR(fsutil::RemoveFile(fmt::format("{}/t{}{}", dir_, table, kIntentSuffix)));
  return fsutil::SyncDir(dir_);
}

Error DB::recoverRestoreIntents() {
  ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ListDir(dir_));
  for (const fsutil::DirEntry& e : entries) {
    if (e.IsDir || !e.Name.ends_with(kIntentSuffix)) continue;
    const std::string path = dir_ + "/" + e.Name;
    ASSIGN_OR_RETURN(std::string text, fsutil::ReadFile(path));
    ASSIGN_OR_RETURN(nlohmann::json doc, fsutil::ParseJSON(text, path));
    auto table = doc.is_object() ? doc.find("table") : doc.end();
    auto snap = doc.is_object() ? doc.find("snapshot") : doc.end();
    auto vac = doc.is_object() ? doc.find("vacuum_rev") : doc.end();
    if (table == doc.end() || !table->is_number_unsigned() || table->get<uint64_t>() > UINT32_MAX ||
        snap == doc.end() || !snap->is_string() || vac == doc.end() || !vac->is_number_integer()) {
      return Errorf("dbm: {}: not a restore intent", path);
    }
    const uint32_t id = table->get<uint32_t>();
    const std::string name = snap->get<std::string>();
    // The name becomes a path: the same rule as every snapshot name.
    if (!ValidName(name)) return Errorf("dbm: {}: {}", path, invalidName(name).message());
    const std::string snapDir = fmt::format("{}/{}", snapshotsDir(id), name);
    auto target = readMeta(snapDir + "/meta.json");
    if (!target.has_value()) {
      return Wrapf(target.error(), "dbm: restore recovery: snapshot {} of t{} is gone: {}", Quote(name), id,
                   target.error().message());
    }
    if (target->Schema.ID != id) return Errorf("dbm: {}: snapshot {} is of another table", path, Quote(name));
    RETURN_IF_ERROR(applyRestoreLocked(*target, snapDir, vac->get<int64_t>()));
    RETURN_IF_ERROR(clearRestoreIntent(id));
  }
  return {};
}

void DB::pruneRestoreSnapshotsLocked(uint32_t table, int keep, std::string_view spare) {
  bool missing = false;
  auto entries = fsutil::ListDir(snapshotsDir(table), &missing);
  if (!entries.has_value()) return;
  std::vector<std::pair<int64_t, std::string>> autos;
  for (const fsutil::DirEntry& e : *entries) {
    if (!e.IsDir || !e.Name.starts_with(kPreRestore) || e.Name == spare) continue;
    auto m = readMeta(fmt::format("{}/{}/meta.json", snapshotsDir(table), e.Name));
    autos.emplace_back(m.has_value() ? m->CreatedAt : 0, e.Name);
  }
  if (autos.size() <= size_t(keep)) return;
  // Newest first; equal times by name, which holds the time in nanoseconds.
  std::sort(autos.begin(), autos.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    if (a.second.size() != b.second.size()) return a.second.size() > b.second.size();
    return a.second > b.second;
  });
  for (size_t i = size_t(keep); i < autos.size(); i++) {
    (void)fsutil::RemoveAll(fmt::format("{}/{}", snapshotsDir(table), autos[i].second));
  }
  (void)fsutil::SyncDir(snapshotsDir(table));
}

Error DB::DropSnapshot(std::string_view table, std::string_view name) {
  ASSIGN_OR_RETURN(catalog::Table t, rowsTable(table));
  if (!ValidName(name)) return invalidName(name);
  // Not while a snapshot or a restore of the table writes or reads it.
  TableLock lock = RowWriteLock(t.ID);
  const std::string dir = fmt::format("{}/{}", snapshotsDir(t.ID), name);
  if (!examinable(dir)) return Errorf("dbm: no snapshot {} of {}", Quote(name), Quote(table));
  RETURN_IF_ERROR(fsutil::RemoveAll(dir));
  return fsutil::SyncDir(snapshotsDir(t.ID));
}

Error DB::DropTableSnapshots(uint32_t table) {
  RETURN_IF_ERROR(fsutil::RemoveAll(snapshotsDir(table)));
  if (!isDir(dir_ + "/snapshots")) return {};
  return fsutil::SyncDir(dir_ + "/snapshots");
}

}  // namespace vorn::dbm
