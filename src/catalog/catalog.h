// One database's schema, kept in memory and saved whole to catalog.json after every change:
// its tables and columns, the requests that create them, the changes of tables, columns and
// per-table settings, and the store's view of a table (the catalog is the store's SchemaSource).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/read_mostly_mutex.h"
#include "engine/engine.h"
#include "record/record.h"

namespace vorn::catalog {

// One unique constraint: its name, its columns (lower case, in the order written) and
// whether it compares case-insensitively.
struct UniqueSpec {
  std::string Name;
  std::vector<std::string> Columns;
  bool CI = false;
  friend bool operator==(const UniqueSpec&, const UniqueSpec&) = default;
};

// The request to create one column: everything a column is but its id.
struct ChannelSpec {
  std::string Name;
  record::Kind Kind = record::KindF64;
  bool Bool = false;  // boolean column, stored as a float
  bool Int = false;   // integer column
  bool Geo = false;   // geo point, stored as an int64 cell
  bool Hidden = false;  // engine-owned (the v_ columns)
  engine::FillPolicy Fill = engine::FillNone;
  int64_t StalenessMs = 0;  // how long a held value stays valid in sweeps; 0 = no limit
  bool Indexed = false;
  bool Calculated = false;
  friend bool operator==(const ChannelSpec&, const ChannelSpec&) = default;
};

// One column as handed out: the ChannelSpec it was made from (as altered since), its id and the
// texts of its type and fill. Kind, Bool, Int and Geo follow from the type word KindStr, Fill
// from FillStr.
struct Channel : ChannelSpec {
  uint32_t ID = 0;
  std::string KindStr;  // "float64", "bool", "int64", "geo", "string" or "bytes"
  std::string FillStr;  // "hold" or "none"
  friend bool operator==(const Channel&, const Channel&) = default;
};

// The options of a new table. KV wins over Rows; TTLMs is taken only for kv tables.
struct TableSpec {
  bool Mutable = false;
  int64_t RetentionDays = 0;
  bool Rows = false;
  bool KV = false;
  int64_t TTLMs = 0;
  bool EntityUUID = false;
  bool Flexible = false;
  bool Sync = false;
  std::vector<UniqueSpec> Uniques;
};

// One table, always a copy that shares nothing with the catalog.
struct Table {
  uint32_t ID = 0;
  std::string Name;
  std::string Kind;  // "" time series, "rows", "kv"
  bool EntityUUID = false;
  bool Mutable = false;
  int64_t RetentionDays = 0;
  uint32_t NextChanID = 0;   // one more than the last column id handed out
  uint32_t ChanIDFloor = 0;  // lowest id a new column may take
  int64_t VacuumRev = 0;
  int64_t TTLMs = 0;
  bool Flexible = false;
  bool SyncOn = false;
  int64_t SyncEpoch = 0;
  int64_t SyncSeqFloor = 0;
  std::map<std::string, int64_t> Attached;  // package name to part id
  std::vector<UniqueSpec> Uniques;
  std::vector<catalog::Channel> Channels;  // creation order, hidden ones included
  // A table that has never had a column has no column list (written as null); once it has
  // had one, an empty list is written as [].
  bool HasChannelList = false;

  bool IsRows() const { return Kind == "rows"; }
  bool IsKV() const { return Kind == "kv"; }
  // A copy of the first column named exactly name.
  std::optional<catalog::Channel> Channel(std::string_view name) const;
  // The name of the first unique constraint that lists col.
  std::optional<std::string> ColumnInUnique(std::string_view col) const;
  friend bool operator==(const Table&, const Table&) = default;
};

// One table's entry as catalog.json holds it (a snapshot keeps the schema it was taken with),
// and the entry read back; errors of the decoding are "catalog: ..." texts.
void WriteTableJSON(JSONWriter& w, const Table& t);
Result<Table> TableFromJSON(const nlohmann::json& entry);

// Distance between a newly allocated column id and the table's new ChanIDFloor.
inline constexpr uint32_t kChanIDBank = 64;

namespace detail {
// The in-memory column record: the column plus what only the catalog knows of it.
struct ColumnRec {
  catalog::Channel c;
  bool durable = false;  // known to be in the file
  uint64_t serial = 0;   // identity of the record, unique within the catalog
};
// The in-memory table record. t.Channels is unused; the columns live in cols.
struct TableRec {
  Table t;
  std::vector<ColumnRec> cols;
  // The store's view as of the last committed change (see Catalog::Table).
  std::shared_ptr<const engine::TableDef> def;
  // The shared snapshot TableRef hands out and the catalog's change count it was made at
  // (guarded by the catalog's snapMu_).
  mutable std::shared_ptr<const Table> shared;
  mutable uint64_t sharedAt = 0;
};
struct CatalogTesting;
}  // namespace detail

class Catalog final : public engine::SchemaSource {
 public:
  // Reads path (a missing file is an empty catalog).
  // Fills a catalog no other thread sees yet, so it holds no lock.
  static Result<std::shared_ptr<Catalog>> Load(std::string path) ABSL_NO_THREAD_SAFETY_ANALYSIS;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Makes sure every column created by EnsureChannel so far is in the file.
  Error Flush();

  // The store's view of a table; null when there is none. The definition reflects every
  // committed change (and columns being created by EnsureChannel) and never changes
  // afterwards; the lookup copies one shared pointer.
  std::shared_ptr<const engine::TableDef> Table(uint32_t id) const override;
  std::optional<catalog::Table> TableByName(std::string_view name) const;
  // The named table as TableByName gives it, shared instead of copied: the same object until
  // the catalog next changes, never changed itself. Null when there is no such table. For
  // the statement path, which looks a table up on every statement.
  std::shared_ptr<const catalog::Table> TableRef(std::string_view name) const;
  // Counts the changes so far: while it stays the same, so do every table and column.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }
  // Copies of all tables sorted by name bytewise.
  std::vector<catalog::Table> Tables() const;

  // Table and column changes.
  Result<catalog::Table> CreateTableSpec(std::string_view name, const TableSpec& spec,
                                         const std::vector<ChannelSpec>& channels);
  Result<catalog::Table> CreateTable(std::string_view name, bool isMutable, int64_t retentionDays,
                                     const std::vector<ChannelSpec>& channels);
  Result<catalog::Table> EnsureTable(std::string_view name);
  Result<catalog::Table> DropTable(std::string_view name);
  Result<Channel> AddChannel(std::string_view table, const ChannelSpec& spec);
  // The column of that name (whatever its type), created when missing; returned only once a
  // completed save holds it.
  Result<Channel> EnsureChannel(std::string_view table, const ChannelSpec& spec) {
    return ensureChannel(table, spec, true);
  }
  // As EnsureChannel, but an existing column that a completed save holds is taken before
  // its creator has confirmed it.
  Result<Channel> EnsureChannelRelaxed(std::string_view table, const ChannelSpec& spec) {
    return ensureChannel(table, spec, false);
  }
  Result<Channel> AlterChannel(std::string_view table, std::string_view column, std::optional<engine::FillPolicy> fill,
                               std::optional<int64_t> stalenessMs, std::optional<bool> indexed,
                               std::optional<bool> calculated);
  Error RenameChannel(std::string_view table, std::string_view from, std::string_view to);
  Result<Channel> DropChannel(std::string_view table, std::string_view column);
  Error AddUnique(std::string_view table, const UniqueSpec& u);
  Error DropUnique(std::string_view table, std::string_view name);

  // Per-table settings, restore and partitions.
  Error SetFlexible(std::string_view table, bool on);
  Error SetRetention(std::string_view table, int64_t days);
  Error SetVacuumRev(std::string_view table, int64_t rev);
  Error ResetVacuumRev(std::string_view table);
  Result<catalog::Table> SetSync(std::string_view table, bool on);
  Error BumpSyncEpoch(std::string_view table);
  // The highest sync epoch this catalog handed out (to a table it holds or dropped) or was
  // raised to.
  int64_t SyncEpochTop() const;
  // Every epoch handed out later, under any name, lies above top. Kept in memory; a later save
  // writes it. The database manager raises a new database's catalog to the epochs of the
  // databases dropped under the same name, so that a follower of one of those never meets an
  // (epoch, seq) pair again.
  void RaiseSyncEpochTop(int64_t top);
  // Every rows table made later starts with at least this vacuum horizon, so its revisions
  // number above it. Kept in memory: the database manager raises a new database's catalog to
  // the horizon of the databases dropped under the same name at every open.
  void RaiseRowsRevFloor(int64_t horizon);
  // The highest horizon kept for the names of dropped rows tables, or raised to.
  int64_t RowsRevFloorTop() const;
  Error RaiseSyncSeqFloor(std::string_view table, int64_t floor);
  Error SettleSyncSeqFloors(const std::map<std::string, int64_t>& floors);
  Error RestoreTable(const catalog::Table& t);
  Result<int64_t> AttachPartition(std::string_view table, std::string_view package, int64_t base);
  Result<int64_t> DetachPartition(std::string_view table, std::string_view package);

 private:
  friend struct detail::CatalogTesting;
  using TableRec = detail::TableRec;
  using ColumnRec = detail::ColumnRec;
  explicit Catalog(std::string path);

  // The strict save: the caller holds saveMu_ and mu_ exclusively.
  Error saveLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(saveMu_, mu_);
  // Sets field to value and saves strictly; puts the old value back when the save fails.
  template <class T>
  Error setAndSaveLocked(T& field, T value) ABSL_EXCLUSIVE_LOCKS_REQUIRED(saveMu_, mu_) {
    T old = field;
    field = value;
    Error err = saveLocked();
    if (!err.ok()) field = old;
    return err;
  }
  // The generation save: the caller holds neither lock.
  Error saveBarrier(int64_t wanted);
  Error writeFile(std::string_view data);
  Result<Channel> ensureChannel(std::string_view table, const ChannelSpec& spec, bool strict);

  // mu_ held exclusively for a change: when it ends, every shared snapshot TableRef handed
  // out is stale and the next call makes a new one.
  class ABSL_SCOPED_LOCKABLE changeLock {
   public:
    explicit changeLock(Catalog& c) ABSL_EXCLUSIVE_LOCK_FUNCTION(c.mu_) : c_(c) { c_.mu_.lock(); }
    ~changeLock() ABSL_UNLOCK_FUNCTION() {
      c_.changes_.fetch_add(1, std::memory_order_release);
      c_.mu_.unlock();
    }
    changeLock(const changeLock&) = delete;
    changeLock& operator=(const changeLock&) = delete;

   private:
    Catalog& c_;
  };

  TableRec* findName(std::string_view name) ABSL_SHARED_LOCKS_REQUIRED(mu_);
  const TableRec* findName(std::string_view name) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  uint32_t nextTableID() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static uint32_t allocChanID(TableRec& rec);
  static Error checkUnique(const TableRec& rec, const UniqueSpec& u);
  ColumnRec newColumn(const ChannelSpec& spec, uint32_t id, bool durable);
  static catalog::Table snapshot(const TableRec& rec);
  // Rebuilds rec.def from the record; then publishDefsLocked makes it visible.
  static void rebuildDef(TableRec& rec);
  void publishDefsLocked() ABSL_SHARED_LOCKS_REQUIRED(mu_);
  bool usable(const TableRec& rec, const ColumnRec& col, bool strict) const ABSL_SHARED_LOCKS_REQUIRED(mu_);

  const std::string path_;
  std::function<void()> afterCreateFn_;  // tests: run when ensureChannel created a column, no lock held

  mutable ReadMostlyMutex mu_;
  std::vector<TableRec> tables_ ABSL_GUARDED_BY(mu_);
  std::atomic<uint64_t> changes_{1};  // exclusive sections of mu_ ended (changeLock)
  mutable Mutex snapMu_;              // guards TableRec::shared and sharedAt; inside mu_
  uint32_t nextID_ ABSL_GUARDED_BY(mu_) = 0;
  // Per table name, the highest sync epoch a dropped table of that name had: a table created
  // again under the name starts above it, so a follower's cursor never meets a (name, epoch)
  // pair twice. A name without a synced predecessor starts at 1.
  std::map<std::string, int64_t, std::less<>> epochFloors_ ABSL_GUARDED_BY(mu_);
  // Per table name, the vacuum horizon a dropped rows table of that name had when it went (its
  // drop raises it above every revision the table handed out): a rows table created again
  // under the name starts with that horizon, so its revisions continue above the old ones and
  // a follower's cursor into the old table is refused ("resync in full") instead of skipping
  // the new table's first rows.
  std::map<std::string, int64_t, std::less<>> revFloors_ ABSL_GUARDED_BY(mu_);
  // A floor under every name: the epochs of the databases dropped under this database's name
  // (raised by the database manager), or the top a catalog of an older layout kept.
  int64_t epochBase_ ABSL_GUARDED_BY(mu_) = 0;
  // The horizon of the databases dropped under this database's name (RaiseRowsRevFloor).
  int64_t revBase_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t nextEpochLocked(std::string_view name, int64_t current) ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    int64_t floor = std::max(epochBase_, current);
    if (auto it = epochFloors_.find(name); it != epochFloors_.end()) floor = std::max(floor, it->second);
    return floor + 1;
  }
  absl::flat_hash_map<uint32_t, uint32_t> floorDur_ ABSL_GUARDED_BY(mu_);
  int64_t saveGen_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t nextSerial_ = 1;

  Mutex saveMu_;  // serialises saves and strict changes; taken before mu_
  int64_t saveDone_ = 0;

  // The store's view: table id to its definition, swapped whole on each committed change.
  mutable ReadMostlyMutex defsMu_;
  absl::flat_hash_map<uint32_t, std::shared_ptr<const engine::TableDef>> defs_ ABSL_GUARDED_BY(defsMu_);
};

}  // namespace vorn::catalog
