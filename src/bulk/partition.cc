// Table packages of rows tables: EXPORT TABLE writes the table's sealed runs as one package
// file, ATTACH PARTITION adds a package's segments to a table as a read-only part, DETACH
// PARTITION takes it out again and SHOW PARTITIONS lists the attached packages.
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <map>

#include "bulk/statements.h"
#include "bundle/bundle.h"
#include "catalog/catalog.h"
#include "dbm/dbm.h"
#include "engine/engine.h"
#include "fsutil/fsutil.h"
#include "segment/segment.h"

namespace vorn::bulk {
namespace {

// A run that compaction replaced between choosing and extracting it is chosen again, this
// many times at most.
constexpr int kExtractAttempts = 8;

// The store's lowest part id of an attached package; the catalog counts up from it.
constexpr int64_t kAttachPartBase = 1000000;

Error noTable(std::string_view name) { return Errorf("sql: no table {}", Quote(name)); }

// The rights and kind check of EXPORT, ATTACH and DETACH; returns the table.
vorn::Result<catalog::Table> partitionGate(const sql::Session& sess, dbm::DB& db, std::string_view table) {
  if (!sess.Admin && !sess.Owner) {
    return Error::New("sql: partition and export statements need an admin or the database owner");
  }
  auto t = db.Cat().TableByName(table);
  if (!t.has_value()) return noTable(table);
  if (!t->IsRows()) return Errorf("sql: {} is not a rows table — packages are rows-table business", Quote(table));
  return std::move(*t);
}

// EXPORT and ATTACH read and write files the client names: only an administrator may.
Error needAdmin(const sql::Session& sess, std::string_view what) {
  if (sess.Admin) return {};
  return Errorf("sql: {} needs an administrator (it reads and writes files of the node)", what);
}

// The exclusive table lock with the dropped-table re-check, and the table as it is under it.
struct lockedTable {
  dbm::TableLock lock;
  catalog::Table t;
};
vorn::Result<lockedTable> lockTable(dbm::DB& db, const catalog::Table& t) {
  auto lock = db.LockTableWrite(t);
  if (!lock.has_value()) {
    if (lock.error().Is(dbm::ErrTableDropped)) return noTable(t.Name);
    return lock.error();
  }
  auto again = db.Cat().TableByName(t.Name);
  if (!again.has_value()) return noTable(t.Name);
  return lockedTable{std::move(*lock), std::move(*again)};
}

// The highest revision the table holds or has handed out, its vacuum horizon included.
vorn::Result<int64_t> revisionTop(dbm::DB& db, const catalog::Table& t) {
  ASSIGN_OR_RETURN(int64_t top, db.StoredRowRevTop(t));
  ASSIGN_OR_RETURN(int64_t current, db.RowRevCurrent(t.ID, [top]() -> vorn::Result<int64_t> { return top; }));
  return std::max(top, current);
}

// After the table's rows changed wholesale: the revision counter is seeded again from the rows
// on its next draw, and the vacuum horizon rises above every revision held before, so that a
// follower of the sync feed is told to resync instead of missing rows.
Error renumberAfterSwap(dbm::DB& db, const catalog::Table& t, int64_t topBefore) {
  db.ResetRowRev(t.ID);
  db.RowRevIndexReset(t.ID);
  db.UniqueReset(t.ID);
  return db.Cat().SetVacuumRev(t.Name, topBefore + 1);
}

// Extracts channel ch's sealed run to dest. False when the channel has no sealed data. A run
// that a compaction retired meanwhile is chosen again; one that stays chosen and yet cannot be
// read fails the export, which never leaves a column out silently.
vorn::Result<bool> extractSealed(dbm::DB& db, const catalog::Table& t, const catalog::Channel& ch,
                                 const std::string& dest) {
  std::optional<int64_t> run = db.Store().SealedRun(t.ID, ch.ID);
  for (int attempt = 0; run.has_value(); attempt++) {
    Error err = db.Store().ExtractChannelSegment(t.ID, ch.ID, *run, dest);
    if (err.ok()) return true;
    std::optional<int64_t> again = db.Store().SealedRun(t.ID, ch.ID);
    if (!fsutil::IsNotExist(err) || again == run || attempt + 1 >= kExtractAttempts) {
      return Wrapf(err, "sql: export {} channel {}: {}", Quote(t.Name), Quote(ch.Name), err.message());
    }
    run = again;
  }
  return false;
}

sql::Result oneRow(std::vector<sql::ResultCol> cols, sql::Row row, std::string tag) {
  sql::Result res;
  res.Cols = std::move(cols);
  res.Rows.push_back(std::move(row));
  res.Tag = std::move(tag);
  return res;
}

// The room left on the file system of dir: the most an unpacked package may take there.
int64_t roomIn(const std::string& dir) {
  struct statvfs vs{};
  if (::statvfs(dir.c_str(), &vs) != 0) return bundle::kMaxUnpackBytes;
  return std::min<int64_t>(int64_t(vs.f_bavail) * int64_t(vs.f_frsize), bundle::kMaxUnpackBytes);
}

}  // namespace

vorn::Result<sql::Result> execExportTable(const Statements::env& env, const sql::ExportTable& st) {
  ASSIGN_OR_RETURN(catalog::Table t, partitionGate(env.sess, env.db, st.Table));
  RETURN_IF_ERROR(needAdmin(env.sess, "EXPORT TABLE"));
  if (!t.Attached.empty()) {
    return Errorf("sql: {} carries attached packages — export runs on a producer table only", Quote(st.Table));
  }
  RETURN_IF_ERROR(checkNewFile(env.guard, st.Path, "EXPORT"));
  RETURN_IF_ERROR(env.db.Store().MergeNow());
  RETURN_IF_ERROR(env.db.Store().CompactTable(t.ID));
  // The columns as they are now: the merge may have added none, but a concurrent write may.
  if (auto now = env.db.Cat().TableByName(st.Table); now.has_value() && now->ID == t.ID) t = std::move(*now);
  ASSIGN_OR_RETURN(stagingDir staging, stagingDir::Make("vorn-export-"));

  bundle::Manifest m;
  m.Table = t.Name;
  m.Kind = "rows";
  m.Channels.reserve(t.Channels.size());
  std::map<std::string, std::string> files;
  for (const catalog::Channel& ch : t.Channels) {
    m.Channels.push_back(bundle::Channel{ch.Name, ch.KindStr, "", ""});
    std::string dest = fmt::format("{}/c{}.seg", staging.path(), ch.ID);
    ASSIGN_OR_RETURN(bool got, extractSealed(env.db, t, ch, dest));
    if (got) files[ch.Name] = std::move(dest);
  }
  if (files.empty()) return Errorf("sql: {} has no sealed data to export", Quote(st.Table));
  RETURN_IF_ERROR(bundle::Write(st.Path, m, files));
  struct stat fst{};
  int64_t size = ::stat(st.Path.c_str(), &fst) == 0 ? int64_t(fst.st_size) : 0;
  return oneRow({{"path", sql::OidText}, {"bytes", sql::OidInt8}, {"channels", sql::OidInt8}},
                sql::Row{sql::Cell(st.Path), sql::Cell(size), sql::Cell(int64_t(files.size()))}, "EXPORT TABLE");
}

vorn::Result<sql::Result> execAttachPartition(const Statements::env& env, const sql::AttachPartition& st) {
  dbm::DB& db = env.db;
  ASSIGN_OR_RETURN(catalog::Table first, partitionGate(env.sess, db, st.Table));
  RETURN_IF_ERROR(needAdmin(env.sess, "ATTACH PARTITION"));
  RETURN_IF_ERROR(checkSourceFile(env.guard, st.Path, "ATTACH"));
  ASSIGN_OR_RETURN(lockedTable lt, lockTable(db, first));
  const catalog::Table& t = lt.t;

  ASSIGN_OR_RETURN(stagingDir staging, stagingDir::Make("vorn-attach-"));
  ASSIGN_OR_RETURN(bundle::Manifest m, bundle::Unpack(st.Path, staging.path(), roomIn(staging.path())));
  RETURN_IF_ERROR(bundle::CheckFiles(m));
  if (m.Kind != "rows") return Errorf("sql: bundle holds a {} table — only rows bundles attach", Quote(m.Kind));

  // Only the files the manifest names move on, renamed for this table's column ids: other
  // entries of the archive stay behind in the staging directory.
  const std::string partDir = staging.path() + "/part";
  RETURN_IF_ERROR(fsutil::MkdirAll(partDir));
  int placed = 0;
  for (const bundle::Channel& c : m.Channels) {
    if (c.File.empty()) continue;
    std::optional<catalog::Channel> col = t.Channel(c.Name);
    if (!col.has_value()) {
      return Errorf("sql: bundle channel {} is not in {} — schemas disagree", Quote(c.Name), Quote(st.Table));
    }
    if (col->KindStr != c.Type) {
      return Errorf("sql: bundle channel {} is {}, this table declares {}", Quote(c.Name), c.Type, col->KindStr);
    }
    const std::string seg = fmt::format("{}/c{}.seg", partDir, col->ID);
    RETURN_IF_ERROR(fsutil::RenameNoReplace(staging.path() + "/" + c.File, seg));
    // The exporting node numbered its table and columns its own way: the segment takes this
    // table's ids, matched by column name and type.
    if (Error err = segment::RewriteHeaderIDs(seg, t.ID, col->ID); !err.ok()) {
      return Wrapf(err, "sql: bundle channel {}: {}", Quote(c.Name), err.message());
    }
    placed++;
  }
  if (placed == 0) return Error::New("sql: bundle carries no data");

  ASSIGN_OR_RETURN(int64_t topBefore, revisionTop(db, t));
  ASSIGN_OR_RETURN(int64_t part, db.Cat().AttachPartition(t.Name, st.Name, kAttachPartBase));
  if (Error err = db.Store().AttachPartitionDir(t.ID, part, partDir); !err.ok()) {
    (void)db.Cat().DetachPartition(t.Name, st.Name);
    return err;
  }
  db.RowRevIndexReset(t.ID);
  db.UniqueReset(t.ID);
  if (!t.Uniques.empty()) {
    dbm::UniqueTxn txn = db.BeginUniqueTxn();
    catalog::Table now = db.Cat().TableByName(t.Name).value_or(t);
    if (Error err = txn.Enroll(now); !err.ok()) {
      (void)db.Store().DetachPartition(t.ID, part);
      (void)db.Cat().DetachPartition(t.Name, st.Name);
      db.UniqueReset(t.ID);
      return Wrapf(err, "sql: ATTACH refused — bundle would violate a unique constraint: {}", err.message());
    }
  }
  RETURN_IF_ERROR(renumberAfterSwap(db, t, topBefore));
  db.NoteData(t.Name, 1);
  return oneRow({{"partition", sql::OidText}, {"id", sql::OidInt8}}, sql::Row{sql::Cell(st.Name), sql::Cell(part)},
                "ATTACH PARTITION");
}

vorn::Result<sql::Result> execDetachPartition(const Statements::env& env, const sql::DetachPartition& st) {
  dbm::DB& db = env.db;
  ASSIGN_OR_RETURN(catalog::Table first, partitionGate(env.sess, db, st.Table));
  ASSIGN_OR_RETURN(lockedTable lt, lockTable(db, first));
  const catalog::Table& t = lt.t;
  auto it = t.Attached.find(st.Name);
  if (it == t.Attached.end()) return Errorf("catalog: no partition {} on {}", Quote(st.Name), Quote(st.Table));
  ASSIGN_OR_RETURN(int64_t topBefore, revisionTop(db, t));
  // The store first: should the catalog step fail, the package is still listed and a second
  // DETACH (which finds no part in the store) finishes the job.
  RETURN_IF_ERROR(db.Store().DetachPartition(t.ID, it->second));
  ASSIGN_OR_RETURN(int64_t part, db.Cat().DetachPartition(t.Name, st.Name));
  (void)part;
  RETURN_IF_ERROR(renumberAfterSwap(db, t, topBefore));
  db.NoteData(t.Name, 1);
  return sql::Result{.Cols = {}, .Rows = {}, .Tag = "DETACH PARTITION"};
}

vorn::Result<sql::Result> execShowPartitions(const Statements::env& env, const sql::ShowPartitions& st) {
  auto t = env.db.Cat().TableByName(st.Table);
  if (!t.has_value()) return noTable(st.Table);
  std::vector<std::pair<int64_t, std::string>> parts;
  parts.reserve(t->Attached.size());
  for (const auto& [name, id] : t->Attached) parts.emplace_back(id, name);
  std::sort(parts.begin(), parts.end());
  sql::Result res;
  res.Cols = {{"partition", sql::OidText}, {"id", sql::OidInt8}};
  for (auto& [id, name] : parts) res.Rows.push_back(sql::Row{sql::Cell(std::move(name)), sql::Cell(id)});
  res.Tag = "SHOW";
  return res;
}

}  // namespace vorn::bulk
