// The data root and its databases: the Manager locks the root and creates, opens, lists and
// drops the databases under dbs/; a DB is one open database (store, catalog, revision journal)
// with the per-table runtime state every session shares (table locks, revision counters,
// key/value clocks, data notices), and the write path of time-series tables.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/read_mostly_mutex.h"
#include "base/str_hash.h"
#include "catalog/catalog.h"
#include "dbm/spread_ptr.h"
#include "engine/engine.h"
#include "record/record.h"

namespace vorn::bus {
class Bus;
}
namespace vorn::obs {
class Log;
}
namespace vorn::revision {
class Journal;
}

namespace vorn::dbm {

// "dbm: no such database"
inline const Error ErrNoDB = Error::Sentinel("dbm: no such database");
// "dbm: database is migrating"
inline const Error ErrMigrating = Error::Sentinel("dbm: database is migrating");
// "dbm: table was dropped"
inline const Error ErrTableDropped = Error::Sentinel("dbm: table was dropped");

// How far a synced table's stored sequence floor runs ahead of the numbers a write used.
inline constexpr int64_t TsSeqFloorMargin = 65536;
// The most entries a table's ts sequence index keeps before it drops its older half.
inline constexpr size_t TsSeqIndexCap = 524288;

// One committed row of a synced time-series table in its ts sequence index.
struct TsSeqEntry {
  int64_t Seq = 0;
  int64_t TS = 0;  // Unix ms
  std::string Entity;
  friend bool operator==(const TsSeqEntry&, const TsSeqEntry&) = default;
};

// The watermark of a table with nothing pending.
inline constexpr int64_t kNoWatermark = std::numeric_limits<int64_t>::max();

// Runs with the serial of every open database that is closed, dropped or destroyed (possibly
// more than once for one database), so that side state kept outside a database by its serial
// can be let go. Register hooks before databases open; hooks must not block.
using CloseHook = void (*)(uint64_t serial);
void AddCloseHook(CloseHook hook);

// Database (and snapshot) names: 1 to 64 bytes of [a-z0-9_-], the first not '_' or '-'.
bool ValidName(std::string_view name);

class DB;
class Manager;

namespace detail {
struct rowRevCounter;
struct kvClock;
struct tsSeqIndex;
struct tableLock;
}  // namespace detail

// One held side of a table's read/write lock; released by Release or when destroyed. It may
// be released on another thread than the one that took it.
class TableLock {
 public:
  TableLock() = default;
  TableLock(TableLock&& o) noexcept { *this = std::move(o); }
  TableLock& operator=(TableLock&& o) noexcept;
  ~TableLock() { Release(); }
  // The lock is taken in one function and let go in another, maybe on another thread: the
  // analysis does not follow it (RowWriteLock, TableSharedLock).
  void Release() ABSL_NO_THREAD_SAFETY_ANALYSIS;
  bool held() const { return lock_ != nullptr; }

 private:
  friend class DB;
  std::shared_ptr<detail::tableLock> lock_;
  bool shared_ = false;
  size_t slot_ = 0;
};

// Gives one drawn revision back; Release (or the destructor) runs once, later calls do nothing.
class RevRelease {
 public:
  RevRelease() = default;
  RevRelease(RevRelease&& o) noexcept { *this = std::move(o); }
  RevRelease& operator=(RevRelease&& o) noexcept;
  ~RevRelease() { Release(); }
  void Release();

 private:
  friend class DB;
  std::shared_ptr<detail::rowRevCounter> c_;
  int64_t v_ = 0;
  size_t shard_ = 0;
};

struct DrawnRev {
  int64_t Rev = 0;
  RevRelease Release;
};

// The first value of a counter's life: the largest value already used.
using SeedFn = absl::FunctionRef<Result<int64_t>()>;

// A concurrent map from table id to a per-table object made on first use; racing first uses
// share one object. Lookups take the read side of a read-mostly lock and copy a pointer.
template <class T>
class tableMap {
 public:
  std::shared_ptr<T> find(uint32_t id) const {
    ReaderLock l(mu_);
    auto it = m_.find(id);
    return it == m_.end() ? nullptr : it->second.get();
  }
  // The object without taking a reference: valid while the map holds it.
  template <class F>
  auto with(uint32_t id, F f) const {
    ReaderLock l(mu_);
    auto it = m_.find(id);
    return f(it == m_.end() ? nullptr : it->second.raw());
  }
  std::shared_ptr<T> getOrMake(uint32_t id) {
    if (auto p = find(id)) return p;
    UniqueLock l(mu_);
    auto [it, fresh] = m_.try_emplace(id);
    if (fresh) it->second = spreadPtr<T>(std::make_shared<T>());
    return it->second.get();
  }
  void erase(uint32_t id) {
    spreadPtr<T> gone;  // destroyed after the lock is released
    UniqueLock l(mu_);
    auto it = m_.find(id);
    if (it == m_.end()) return;
    gone = std::move(it->second);
    m_.erase(it);
  }

 private:
  mutable ReadMostlyMutex mu_;
  absl::flat_hash_map<uint32_t, spreadPtr<T>> m_ ABSL_GUARDED_BY(mu_);
};

// One snapshot of a rows table as its meta.json describes it.
struct SnapshotMeta {
  std::string Name;
  std::string Note;
  std::string By;
  int64_t CreatedAt = 0;  // Unix ms
  catalog::Table Schema;  // the table's definition when it was taken
};

// One open database, shared by every session that opened it. Name, Dir, Store, Cat and Rev
// never change once it is open. After Drop or Close of the manager its store is closed and
// every store operation through it fails.
class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Dir() const { return dir_; }
  // Names this open database for the life of the process: never given to another one, also
  // not to the same database opened again.
  uint64_t Serial() const { return serial_; }
  engine::Store& Store() const { return *store_; }
  catalog::Catalog& Cat() const { return *cat_; }
  revision::Journal& Rev() const { return *rev_; }
  // The node bus, or null (a migration's copy publishes nothing).
  bus::Bus* Bus() const { return bus_.load(std::memory_order_acquire); }

  // "relaxed" when the store's log is asynchronous, else "strict".
  std::string Durability() const;
  // Saves settings.json, then switches the store's log mode; on a failed save nothing changes.
  Error SetDurability(bool relaxed);

  // Table locks. The Lock* forms check, once the lock is held, that the catalog still has the
  // table under its name and id (ErrTableDropped otherwise, with the lock released).
  TableLock RowWriteLock(uint32_t table) ABSL_NO_THREAD_SAFETY_ANALYSIS;  // held by the TableLock
  TableLock TableSharedLock(uint32_t table) ABSL_NO_THREAD_SAFETY_ANALYSIS;
  Result<TableLock> LockTableWrite(const catalog::Table& t);
  Result<TableLock> LockTableShared(const catalog::Table& t);

  // Revision counters (row revisions of rows tables, write sequence numbers of synced
  // time-series tables). seed runs once per counter life (until it succeeds); concurrent
  // callers wait for it.
  Result<DrawnRev> NextRowRev(uint32_t table, SeedFn seed);
  // The highest value below every unreleased one (kNoWatermark when none is pending).
  int64_t RowRevWatermark(uint32_t table) const;
  Result<int64_t> RowRevCurrent(uint32_t table, SeedFn seed);
  void ResetRowRev(uint32_t table);
  // Forgets every per-table object of a dropped table; holders of them keep theirs.
  void ForgetTable(uint32_t table);
  // Stores the idle counters as the tables' sync sequence floors (at close).
  Error SettleSyncSeqFloors();

  // The ts sequence index of a synced time-series table (in memory only; empty after every
  // open). The first add primes the floor at the smallest Seq - 1; entries at or below the
  // floor are dropped; past TsSeqIndexCap entries the older half goes and the floor rises.
  void TsSeqIndexAdd(uint32_t table, std::vector<TsSeqEntry> entries);
  // Into out, ascending: at most limit entries with cursor < Seq <= watermark. False when the
  // table has no primed index or the cursor lies below its floor.
  bool TsSeqIndexPage(uint32_t table, int64_t cursor, int64_t watermark, size_t limit,
                      std::vector<TsSeqEntry>& out) const;
  void ResetTsSeqIndex(uint32_t table);

  // Strictly increasing write timestamps of a key/value or rows table, max(now, last + 1),
  // starting above everything the table already stores (values and tombstone horizons), so
  // that a clock stepping back never stamps a write older than what it overwrites.
  int64_t NextKvTS(uint32_t table);
  // The wall clock NextKvTS and key/value expiry read, in Unix ms (null: the system clock).
  // Tests step it back.
  void SetClock(int64_t (*now)()) { clock_.store(now, std::memory_order_release); }
  int64_t KvNow() const {
    int64_t (*clock)() = clock_.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : NowUnixMs();
  }

  // Notes changed rows; summed per table and published on v_data.<db> at most 250 ms later.
  void NoteData(std::string_view table, int64_t rows);

  // Flushes the database's unique indexes.
  Error FlushUniqueAll();

  // Snapshots of rows tables (snapshots.cc). A snapshot hard-links the table's files beside
  // its schema; a restore first takes an automatic snapshot ("v_pre_restore_<ns>", the newest
  // three kept), then swaps the snapshot's data and schema in under the table's lock and
  // raises its vacuum revision above every revision the table had. Snapshot names follow the
  // database name pattern, checked before any path is formed from them.
  Error SnapshotTable(std::string_view table, std::string_view name, std::string_view note, std::string_view by);
  // Newest first; snapshots whose meta.json cannot be read are left out.
  Result<std::vector<SnapshotMeta>> ListSnapshots(std::string_view table) const;
  Error RestoreTable(std::string_view table, std::string_view name, std::string_view by);
  Error DropSnapshot(std::string_view table, std::string_view name);
  // Every snapshot of the table id (DROP TABLE, with the table's lock held).
  Error DropTableSnapshots(uint32_t table);

 private:
  friend class Manager;
  friend struct DBTesting;
  DB(std::string name, std::string dir);

  Result<TableLock> lockChecked(const catalog::Table& t, bool shared);
  static Error seed(detail::rowRevCounter& c, SeedFn seed);
  int64_t kvFloor(uint32_t table) const;
  // Finishes restores a crash interrupted (at open, before the database is handed out).
  Error recoverRestoreIntents();
  std::string snapshotsDir(uint32_t table) const;
  Result<catalog::Table> rowsTable(std::string_view table) const;
  Error snapshotTableLocked(const catalog::Table& t, std::string_view name, std::string_view note,
                            std::string_view by);
  void pruneRestoreSnapshotsLocked(uint32_t table, int keep, std::string_view spare);
  Error applyRestoreLocked(const SnapshotMeta& target, const std::string& snapDir, int64_t vacuumRev);
  Error writeRestoreIntent(uint32_t table, std::string_view snapshot, int64_t vacuumRev);
  Error clearRestoreIntent(uint32_t table);
  // Publishes what is pending and stops the notice timer; no notice is published afterwards.
  void stopNotices();
  void flushNotices();
  void noticeTimer(std::stop_token st);

  const std::string name_;
  const std::string dir_;
  const uint64_t serial_;
  std::unique_ptr<engine::Store> store_;
  std::shared_ptr<catalog::Catalog> cat_;
  std::unique_ptr<revision::Journal> rev_;
  std::atomic<bus::Bus*> bus_{nullptr};
  std::atomic<int64_t (*)()> clock_{nullptr};

  Mutex durMu_;  // one settings.json writer at a time, its save and switch together
  // Test seam: called at the steps of a restore after its intent ("intent", "data", "catalog").
  std::function<void(std::string_view step)> restoreHook_;

  tableMap<detail::tableLock> rowWrites_;
  tableMap<detail::rowRevCounter> rowRevs_;
  tableMap<detail::kvClock> kvClocks_;
  tableMap<detail::tsSeqIndex> tsSeqIdx_;

  Mutex dataMu_;
  std::condition_variable_any dataCv_;
  absl::flat_hash_map<std::string, int64_t, StringHash, StringEq> dataPending_ ABSL_GUARDED_BY(dataMu_);
  bool dataArmed_ ABSL_GUARDED_BY(dataMu_) = false;
  bool dataStopped_ ABSL_GUARDED_BY(dataMu_) = false;
  std::chrono::steady_clock::time_point dataDue_ ABSL_GUARDED_BY(dataMu_);
  std::jthread dataTimer_;                                 // started on the first notice
};

// ---- The time-series write path (ts_write.cc)

// The hidden int64 write sequence column of synced time-series tables, v_seq.
extern const catalog::ChannelSpec TsSeqChanSpec;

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
  friend class TsWrite;
  friend Result<TsSeqRelease> StampTSSeq(DB&, const catalog::Table&, std::span<record::RowDelta>);
  std::vector<RevRelease> revs_;
  uint32_t seqCol_ = 0;  // the v_seq column the batch was stamped with
};

// Numbers every delta of a synced table's batch with the next write sequence numbers (each
// delta's Channels gains one v_seq value), raising the table's stored floor past them
// before returning. Call under the table's shared lock; append the batch, CommitTSSeq it,
// then release. On error nothing is left drawn.
Result<TsSeqRelease> StampTSSeq(DB& db, const catalog::Table& t, std::span<record::RowDelta> batch);
// Records the appended stamped deltas in the table's ts sequence index. A table copy without
// a v_seq column records nothing.
void CommitTSSeq(DB& db, const catalog::Table& t, std::span<const record::RowDelta> batch);
// The first value of a synced table's write sequence: its stored floor.
Result<int64_t> TsSeqSeed(DB& db, std::string_view table);

// How a write waits for a column it creates or finds being created.
enum class NewColumn {
  Saved,     // returned only once a completed save holds it
  AsLogged,  // on a store whose log is asynchronous, taken before its creator confirmed it
};

// One write of rows to a time-series table, the path INSERT and the line-protocol ingest
// share. Begin takes the table's shared lock; while it is held the caller builds its rows,
// creating the columns they lack with EnsureChannel; Commit stamps a synced table's rows
// with v_seq, appends them in one store call, records them in the ts sequence index, notes
// them for the data notices and releases the lock, giving the sequence numbers back first.
// Not shared between tasks.
class TsWrite {
 public:
  TsWrite() = default;  // holds nothing
  // ErrTableDropped when t is no longer in the catalog. t is kept by reference until Commit
  // or Release.
  static Result<TsWrite> Begin(DB& db, const catalog::Table& t);
  // The column of that name on the table, created when missing.
  Result<catalog::Channel> EnsureChannel(const catalog::ChannelSpec& spec, NewColumn wait = NewColumn::Saved);
  // Writes rows (of this table, built under the lock), then releases the lock whatever the
  // outcome; nothing is noted on an error.
  Error Commit(std::span<record::RowDelta> rows);
  // Lets the lock go without writing.
  void Release();
  bool held() const { return lock_.held(); }

 private:
  DB* db_ = nullptr;
  const catalog::Table* t_ = nullptr;
  TableLock lock_;
};

// One open migration: the working copy of a database, open under the database's name on
// <root>/dbs/<name>.shadow without a bus. Held by the session that began it; ended by
// CommitMigration or AbortMigration of the manager.
class Migration {
 public:
  const std::string& Name() const { return name_; }
  const std::string& ShadowDir() const { return shadowDir_; }
  const std::shared_ptr<DB>& Copy() const { return db_; }

 private:
  friend class Manager;
  Migration(std::string name, std::string shadowDir, std::shared_ptr<DB> db)
      : name_(std::move(name)), shadowDir_(std::move(shadowDir)), db_(std::move(db)) {}
  const std::string name_;
  const std::string shadowDir_;
  std::shared_ptr<DB> db_;
  bool ended_ = false;  // committed or aborted
};

// Creates <root>/dbs, takes <root>/LOCK (refusing a root another process holds) and repairs
// what an interrupted migration left. opts.BeforeFold is replaced by the hook that flushes the
// unique indexes of every open database; Dir, Async and Debug are set per database.
Result<std::unique_ptr<Manager>> NewManager(std::string root, engine::Options opts);

// The data root: holds its LOCK for as long as it lives, and every open database.
class Manager {
 public:
  ~Manager();  // closes what Close did not
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Set by the start-up before any database opens; a database takes the values current when
  // it opens. Both may stay null. They must outlive the manager's open databases.
  void SetBus(bus::Bus* b) { bus_.store(b, std::memory_order_release); }
  void SetOps(obs::Log* l) { ops_.store(l, std::memory_order_release); }

  // The open database, opening it on first use. An already-open database costs one lookup
  // without the manager mutex (the line-protocol server calls this for every line).
  Result<std::shared_ptr<DB>> Open(std::string_view name);
  Error Create(std::string_view name);
  bool Exists(std::string_view name) const;
  Error Drop(std::string_view name);
  Result<std::vector<std::string>> List() const;
  // Closes every open database (the first failure is returned after all ran) and releases
  // LOCK. Open afterwards opens databases again.
  Error Close();
  // Serialises the statements that create or remove databases and the users bound to them.
  [[nodiscard]] std::unique_lock<std::mutex> LockLifecycle() { return std::unique_lock(lifecycleMu_); }

  // Migrations (migration.cc). Begin marks the name migrating (Open answers ErrMigrating),
  // checkpoints and closes the live database, copies its directory to <name>.shadow and opens
  // the copy. Commit checkpoints and closes the copy and swaps it in through <name>.old; on a
  // failure the migration stays open. Abort deletes the copy; it never fails.
  Result<std::shared_ptr<Migration>> BeginMigration(std::string_view name);
  Error CommitMigration(Migration& m);
  Error AbortMigration(Migration& m);
  std::string shadowDir(std::string_view name) const { return dbDir(name) + ".shadow"; }
  std::string oldDir(std::string_view name) const { return dbDir(name) + ".old"; }

  // Copies of the open databases, taken without the manager mutex (the unique-index sweeper).
  std::vector<std::shared_ptr<DB>> openSnapshot() const;

  const std::string& root() const { return root_; }
  std::string dbDir(std::string_view name) const;

 private:
  friend Result<std::unique_ptr<Manager>> NewManager(std::string root, engine::Options opts);
  friend struct ManagerTesting;
  Manager(std::string root, engine::Options opts, int lockFd);
  // Keeps in sync-epochs.json the highest sync epoch of the database about to be dropped.
  Error keepEpochFloorLocked(const std::string& name, const std::string& dir, const DB* open)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Result<std::shared_ptr<DB>> openAt(const std::string& name, const std::string& dir)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Error foldHook() const;
  // Finishes or undoes the swap of a migration a crash interrupted and removes unfinished
  // copies (once, before any database opens).
  Error recoverMigrations();
  void unmarkMigrating(const std::string& name);
  // Null removes.
  void setOpenLocked(const std::string& name, std::shared_ptr<DB> db) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Error closeDB(DB& db);

  const std::string root_;
  engine::Options opts_;
  std::atomic<bus::Bus*> bus_{nullptr};
  std::atomic<obs::Log*> ops_{nullptr};

  Mutex mu_;   // the manager mutex: open_ changes, migrating_, lockFd_
  int lockFd_ ABSL_GUARDED_BY(mu_) = -1;
  // The open databases. Changed under mu_ and viewMu_ (exclusive); read under either, so the
  // fold hook and the Open fast path never wait for mu_.
  mutable ReadMostlyMutex viewMu_;
  absl::flat_hash_map<std::string, spreadPtr<DB>, StringHash, StringEq> open_;
  absl::flat_hash_map<std::string, bool, StringHash, StringEq> migrating_ ABSL_GUARDED_BY(mu_);  // filled by migrations
  // Per name, the highest sync epoch of the databases dropped under it (sync-epochs.json);
  // a catalog opened for the name is raised above it.
  std::map<std::string, int64_t> epochFloors_ ABSL_GUARDED_BY(mu_);

  std::mutex lifecycleMu_;  // held by the callers of LockLifecycle
};

}  // namespace vorn::dbm
