// The data root and its databases: the Manager locks the root and creates, opens, lists and
// drops the databases under dbs/; a DB is one open database (store, catalog, revision journal)
// with the per-table runtime state every session shares (table locks, revision counters,
// key/value clocks, data notices), and the write path of time-series tables.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// Returned by the fold hook on a thread that holds its database's fold barrier: the fold
// is put off until the hold is released (FoldHold).
inline const Error ErrFoldPutOff = Error::Sentinel("dbm: fold put off until the writer commits");
// Every unique-key refusal Is() this; its text is "duplicate key value violates unique
// constraint %q" and its SQLSTATE "23505".
inline const Error ErrUniqueViolation = Error::Sentinel("duplicate key value violates unique constraint");
// The refusal of a key that another row owns, naming the constraint (Constraint()); the
// table engine adds the table's name (WithTable) before it reaches the client.
Error UniqueViolation(std::string_view constraint);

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
class UniqueTxn;

// ---- side indexes and unique keys: the types of their calls

// The unique key of a constraint's values: per value (its Str), the 4-byte little-endian
// length and the bytes; with ci, 'A'..'Z' are lowered first and nothing else changes.
std::string FoldKey(std::span<const record::Value> values, bool ci);

// The cells of one row as a writer knows them (in any order; the last cell of a channel
// wins). A constraint whose columns are not all among them gives the row no key for it.
using RowCells = std::span<const record::Channel>;

// One entry of an ordered text index: ordered by Value, ties by ID, bytewise.
struct OrderedRow {
  std::string Value;
  std::string ID;
  friend bool operator==(const OrderedRow&, const OrderedRow&) = default;
};
// A bound on OrderedRow::Value only.
struct TextBound {
  std::string Value;
  bool Inclusive = false;
};
// One page of an ordered text index. visited counts the tree nodes the walk touched;
// scanned the rows a build in this call read (0 when the index existed); stopped is set when
// canceled reported true (then rows is empty when the build was cut short).
struct OrderedPage {
  std::vector<OrderedRow> Rows;
  int64_t Visited = 0;
  int64_t Scanned = 0;
  bool Stopped = false;
};
// Polled at every row of a build and every node of a walk; true stops the call.
using CancelFn = absl::FunctionRef<bool()>;

// A row of the rows sync feed, and the form in which a feed's seed hands rows in.
struct RevCandidate {
  std::string ID;
  int64_t Rev = 0;
  bool Del = false;
  friend bool operator==(const RevCandidate&, const RevCandidate&) = default;
};
// Reads (vid, v_rev, v_deleted) of every row of the table (one aligned scan).
using RevSeedFn = absl::FunctionRef<Result<std::vector<RevCandidate>>()>;
struct RevFeedPage {
  std::vector<RevCandidate> Rows;  // ascending Rev; soft-deleted rows with Del set
  int64_t Highest = 0;             // the highest current revision of the index, 0 when empty
};

// The result of one unique-index maintenance pass.
struct UniqueMaintenance {
  int Evicted = 0;
  int Flushed = 0;
  int Compacted = 0;
  int64_t Resident = 0;  // bytes, after the evictions
  int Errors = 0;
};

// Process-wide settings of every unique index: the delta size at which a commit flushes an
// index in the background (default 4 MiB) and the run count above which it is compacted
// (default 8). Values not above 0 are ignored.
void SetUniqueFlushBytes(int64_t n);
void SetUniqueMaxRuns(int n);
int64_t UniqueFlushBytes();
int UniqueMaxRuns();

// Holds a database's fold barrier shared: while any hold is alive, the fold hook waits, so
// no frozen generation is folded between a writer's append and the Commit that records its
// keys. Re-entrant on one thread (a nested hold is free). A fold that would start on the
// holding thread itself (the store's write stall merges in the writer's task) is put off
// and run when the outermost hold is released. Take it after every table lock the write
// needs and never wait for a table lock while holding it.
class FoldHold {
 public:
  FoldHold() = default;
  FoldHold(FoldHold&& o) noexcept { *this = std::move(o); }
  FoldHold& operator=(FoldHold&& o) noexcept;
  ~FoldHold() { Release(); }
  // Releases the barrier, then runs a fold put off meanwhile (its error is dropped: the
  // merge worker retries); a hold moves between scopes, past what lock analysis follows.
  void Release() ABSL_NO_THREAD_SAFETY_ANALYSIS;
  bool held() const { return db_ != nullptr; }

 private:
  friend class DB;
  DB* db_ = nullptr;
  size_t slot_ = 0;
  bool outer_ = false;
};

namespace detail {
struct uniqIndex;
struct orderedRows;
struct rowRevIndex;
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
  // Runs f on every object, under the map's read lock: f must not reach the map.
  template <class F>
  void forEach(F f) const {
    std::vector<std::shared_ptr<T>> all;
    {
      ReaderLock l(mu_);
      all.reserve(m_.size());
      for (const auto& [id, p] : m_) all.push_back(p.get());
    }
    for (const auto& p : all) f(*p);
  }
  // The (id, object) pairs held now.
  std::vector<std::pair<uint32_t, std::shared_ptr<T>>> snapshot() const {
    std::vector<std::pair<uint32_t, std::shared_ptr<T>>> all;
    ReaderLock l(mu_);
    all.reserve(m_.size());
    for (const auto& [id, p] : m_) all.emplace_back(id, p.get());
    return all;
  }
  // Removes id's entry when it still holds obj.
  bool eraseIf(uint32_t id, const T* obj) {
    spreadPtr<T> gone;
    UniqueLock l(mu_);
    auto it = m_.find(id);
    if (it == m_.end() || it->second.raw() != obj) return false;
    gone = std::move(it->second);
    m_.erase(it);
    return true;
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
  // The highest revision the rows table has handed out: its vacuum revision, the highest
  // stored v_rev and what its counter drew. Caller holds the table's exclusive lock.
  Result<int64_t> RowRevHandedOut(const catalog::Table& t);
  // One above every revision a rows table of this database handed out or a rows table
  // dropped from it had handed out; 0 when none did. With countersOnly no row is read: a
  // table whose counter is not seeded counts its vacuum horizon only (after the store closed,
  // to catch what was drawn since a full pass seeded every counter).
  Result<int64_t> RowsRevHorizon(bool countersOnly);
  // The seed of a rows table's counter: its vacuum revision or the highest v_rev stored, also
  // in a row's older version or a row a tombstone hides. Read from the parts' block indexes,
  // not from the rows.
  Result<int64_t> StoredRowRevTop(const catalog::Table& t) const;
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
  // A DELETE of the entity up to uptoTS: its entries at or before that time leave the index.
  void TsSeqIndexDropEntity(uint32_t table, std::string_view entity, int64_t uptoTS);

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

  // ---- ordered text indexes (ordered_rows.cc)

  // One page of the (value, row id) index of a text column of a rows table, made on the
  // first call for the column: loaded from the index saved at the last close when the
  // table's highest stored revision is still the one it was saved at, else built by one
  // aligned scan (a cancelled or failed build keeps nothing). lo and hi bound values; desc
  // walks downwards; limit <= 0 gives nothing. Caller holds the table's shared (or
  // exclusive) lock.
  Error OrderedRowsPage(const catalog::Table& t, const catalog::Channel& col, const TextBound* lo,
                        const TextBound* hi, bool desc, int limit, std::optional<CancelFn> canceled,
                        OrderedPage& out);
  // Brings the built indexes of the deltas' tables up to date. Call after the append is
  // durable, before releasing the table's exclusive lock, with the deltas as appended.
  void OrderedRowsApply(std::span<const record::RowDelta> deltas);
  // Forgets the table's ordered indexes and their saved files (DROP COLUMN, TRUNCATE, unique
  // reset); the next ordered read builds again. Caller holds the table's exclusive lock.
  void OrderedRowsReset(uint32_t table);
  // Saves every ordered index changed since it was loaded or saved (the close of the
  // database), each under the highest revision it has taken in.
  Error SaveOrderedIndexes();

  // ---- row revision index (row_rev_index.cc)

  // Records a row's current revision once the index is built (before that it does nothing:
  // the first feed's seed reads the store). A revision at or below the row's current one
  // changes nothing. Call after the append is durable, under the table's exclusive lock.
  void RowRevIndexSet(uint32_t table, std::string_view id, int64_t rev, bool deleted);
  // Unbuilds the index (ATTACH, DETACH, VACUUM); the counter is untouched.
  void RowRevIndexReset(uint32_t table);
  // The current rows with cursor < Rev <= watermark, ascending, at most limit. Builds the
  // index from seed on first use (the index's own mutex is held across the seed; revision
  // draws do not wait for it). A failing seed is returned and nothing is built.
  Result<RevFeedPage> RowRevFeed(uint32_t table, RevSeedFn seed, int64_t cursor, int64_t watermark, int limit);

  // ---- unique constraints (unique.cc, unique_txn.cc)

  // An empty staging for one write; see UniqueTxn.
  UniqueTxn BeginUniqueTxn();
  // The row owning val under the first constraint whose only column is col, answered from
  // the index (opening it by seed or recovery on first use). seedRows is the number of keys
  // a seed run by this call wrote. Caller holds the table's shared lock.
  struct UniqueHit {
    std::string Entity;
    bool Found = false;
    int64_t SeedRows = 0;
  };
  Result<UniqueHit> UniqueLookup(const catalog::Table& t, std::string_view col, const record::Value& val);
  // The row the index names for val, without reading the row: a run may still name a row
  // that has given the key up (or been deleted) since, so the caller answers only from a read
  // of the row that tests v_deleted and compares col with val itself. Saves the row check of
  // UniqueLookup when the caller reads the row anyway. Caller holds the table's shared lock.
  Result<UniqueHit> UniqueCandidate(const catalog::Table& t, std::string_view col, const record::Value& val);
  // Whether the table's unique state exists and is broken (then DELETE by vid may proceed
  // without enforcement and call UniqueReset).
  bool UniqueBroken(uint32_t table);
  // Forgets the table's unique state, deletes its unique directory and its ordered indexes:
  // the next use seeds from the rows. Caller holds the table's exclusive lock.
  void UniqueReset(uint32_t table);
  // Flushes every open unique index of the database (the fold hook and the close). Takes the
  // fold barrier exclusively: waits for writers between append and Commit.
  Error FlushUniqueAll();
  // The hook the database's store calls before every fold: FlushUniqueAll, once the database
  // is open. The store kicks a fold of its replayed rows from within its own Open; the unique
  // states those rows need are recovered before the database is handed out, and that fold
  // waits for them (see recoverUniqueAtOpen).
  Error BeforeFold();
  // Holds the fold barrier shared (see FoldHold). UniqueTxn takes one itself.
  FoldHold HoldFoldBarrier() ABSL_NO_THREAD_SAFETY_ANALYSIS;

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
  friend class UniqueTxn;
  friend class FoldHold;
  friend UniqueMaintenance SweepUniqueIndexes(std::span<const std::shared_ptr<DB>> dbs,
                                              std::chrono::system_clock::time_point now,
                                              std::chrono::nanoseconds idle, int64_t budget, int64_t flushBytes,
                                              int maxRuns);
  std::shared_ptr<detail::uniqIndex> uniqState(const catalog::Table& t, bool* ranSeed, int64_t* seedN);
  // Under the state's mutex (the analysis cannot name it across the detail type).
  Error openUniqueLocked(detail::uniqIndex& s, const catalog::Table& t, bool* ranSeed, int64_t* seedN)
      ABSL_NO_THREAD_SAFETY_ANALYSIS;
  Error seedUniqueLocked(detail::uniqIndex& s, int64_t* seedN) ABSL_NO_THREAD_SAFETY_ANALYSIS;
  Error recoverUniqueLocked(detail::uniqIndex& s) ABSL_NO_THREAD_SAFETY_ANALYSIS;
  // At open, before any fold: recovers the state of every table whose index recovery would
  // open and that has unmerged rows.
  void recoverUniqueAtOpen();
  // Lets BeforeFold go on (the end of the opening).
  void openedForFolds();
  Result<int64_t> currentRowRev(const catalog::Table& t);
  void forgetUnique(uint32_t table);
  // Closes every unique state (the manager's close, after FlushUniqueAll).
  void closeUnique();
  void removeOrderedFiles(uint32_t table) const;
  Result<std::optional<std::string>> resolveCommitted(const detail::uniqIndex& s, size_t ci, std::string_view key);
  // UniqueLookup and UniqueCandidate: the index's answer for val, the row read to confirm it
  // when checkRow is set.
  Result<UniqueHit> uniqueIndexHit(const catalog::Table& t, std::string_view col, const record::Value& val,
                                   bool checkRow);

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
  tableMap<detail::orderedRows> ordered_;
  tableMap<detail::rowRevIndex> rowRevIdx_;
  tableMap<detail::uniqIndex> uniq_;
  // Shared by writers from before their append to after their Commit; exclusive in the fold
  // hook. Comes after every table lock and after every unique state's mutex is released.
  ReadMostlyMutex foldBarrier_;
  std::atomic<int64_t> foldWaits_{0};  // fold hooks that went for the barrier (tests, benchmarks)
  std::atomic<bool> foldReady_{false};  // opened: BeforeFold may go on
  bool foldBarrierOff_ = false;        // tests only: shows what the barrier prevents

  Mutex dataMu_;
  std::condition_variable_any dataCv_;
  absl::flat_hash_map<std::string, int64_t, StringHash, StringEq> dataPending_ ABSL_GUARDED_BY(dataMu_);
  bool dataArmed_ ABSL_GUARDED_BY(dataMu_) = false;
  bool dataStopped_ ABSL_GUARDED_BY(dataMu_) = false;
  std::chrono::steady_clock::time_point dataDue_ ABSL_GUARDED_BY(dataMu_);
  std::jthread dataTimer_;                                 // started on the first notice
};

// The unique-key staging of one write (a statement, an ATOMIC block or a transaction
// commit). Order of a write: take the exclusive lock of every table it touches (ascending
// table id); Enroll each table (a table without unique constraints is not enrolled and every
// later call for it does nothing); stage with StageInsert, StageUpdate, StageDeleteKeys and
// ResolveKey while the rows are built; append the rows; only when the append succeeded,
// Commit with the highest revision used; then release the table locks. A UniqueTxn dropped
// without Commit leaves no trace. The first Enroll of a table with constraints takes the
// database's fold barrier (FoldHold), which Commit or the destructor releases, and pins the
// table's state so the sweeper cannot close it meanwhile. Not shared between tasks.
class UniqueTxn {
 public:
  UniqueTxn();
  UniqueTxn(UniqueTxn&&) noexcept;
  UniqueTxn& operator=(UniqueTxn&&) noexcept;
  ~UniqueTxn();

  // Opens the table's unique state (seeding or recovering it on first use). Fails with
  // "sql: <reason>" when the state is broken, "sql: unique index unavailable for %q" when it
  // could not be opened.
  Error Enroll(const catalog::Table& t);
  bool Enrolled(uint32_t table) const;
  int NumConstraints(uint32_t table) const;
  // Column names of constraint ci; empty when not enrolled.
  std::vector<std::string> ConstraintCols(uint32_t table, int ci) const;
  // The first constraint whose only column is col; -1 when none or not enrolled.
  int SingleColConstraint(uint32_t table, std::string_view col) const;

  // Claims a new row's keys: UniqueViolation when another row owns one (nothing of the call
  // is staged). A key the same row id owns is no violation.
  Error StageInsert(uint32_t table, std::string_view entity, RowCells row);
  // Moves a row's keys from its old cells to its new ones (a key this write released is
  // free; an unchanged key is left alone).
  Error StageUpdate(uint32_t table, std::string_view entity, RowCells oldRow, RowCells newRow);
  // Releases every key this write staged for the row and the keys of row (its current cells,
  // may be empty) that the row owns. For DELETE, and before an INSERT replaces a row.
  Error StageDeleteKeys(uint32_t table, std::string_view entity, RowCells row);
  // The row owning constraint ci's key of values (the constraint's columns in order), seen
  // through this write's staging; nullopt when nobody or not enrolled.
  Result<std::optional<std::string>> ResolveKey(uint32_t table, int ci, std::span<const record::Value> values);

  // Applies the staged keys to the indexes, unpins and releases the fold barrier. Cannot fail.
  void Commit(int64_t rev);

 private:
  friend class DB;
  struct table;
  explicit UniqueTxn(DB* db);
  table* find(uint32_t id);
  const table* find(uint32_t id) const;
  void releaseAll();
  Result<std::optional<std::string>> lookup(table& t, size_t ci, std::string_view key);
  Error stageClaims(table& t, std::string_view entity);
  DB* db_ = nullptr;
  // Per constraint, the keys of the row being staged (reused across calls).
  std::vector<std::string> keys_, oldKeys_;
  std::vector<char> has_, oldHas_;
  std::vector<table> tables_;  // a write touches few tables: a short list
  FoldHold hold_;
};

// One maintenance pass over the unique states of dbs: flushes deltas past flushBytes,
// compacts indexes past maxRuns, then evicts (flushes and closes) states idle longer than
// idle or, while the resident total is above budget, the least recently used ones not used
// in the last 5 s. Busy, pinned, broken and unseeded states are left alone; <= 0 turns each
// limit off.
UniqueMaintenance SweepUniqueIndexes(std::span<const std::shared_ptr<DB>> dbs,
                                     std::chrono::system_clock::time_point now, std::chrono::nanoseconds idle,
                                     int64_t budget, int64_t flushBytes, int maxRuns);

// How often the sweeper ticks for an idle limit: every 60 s, or every half of a shorter idle
// limit (never below 100 ms), so an index idle for `idle` closes within 1.5 × idle.
std::chrono::nanoseconds UniqueSweepEvery(std::chrono::nanoseconds idle);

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
// what an interrupted migration left. Dir, Async, Debug and BeforeFold are set per database
// (BeforeFold to the database's own DB::BeforeFold).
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
  // The wall clock of the databases opened from now on (DB::SetClock; null: the system's).
  void SetClock(int64_t (*now)()) { clock_.store(now, std::memory_order_release); }
  void SetOps(obs::Log* l) { ops_.store(l, std::memory_order_release); }

  // The open database, opening it on first use. An already-open database costs one lookup
  // without the manager mutex (the line-protocol server calls this for every line).
  Result<std::shared_ptr<DB>> Open(std::string_view name);
  // Moves on whenever a database is opened, replaced or closed (never 0): a handle Open gave
  // while it read g is still the current one of its name as long as it reads g.
  uint64_t OpenGeneration() const { return openGen_.load(std::memory_order_acquire); }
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

  // Starts the unique-index sweeper: a task that runs SweepUniqueIndexes over the open
  // databases every `every` and reports through logf (may be empty). every <= 0 starts
  // nothing. Stop it (StopUniqueSweeper, or the destructor) before Close.
  void StartUniqueSweeper(std::chrono::nanoseconds every, std::chrono::nanoseconds idle, int64_t budget,
                          int64_t flushBytes, int maxRuns, std::function<void(const std::string&)> logf);
  // Stops and joins the sweeper; nothing when none runs.
  void StopUniqueSweeper();

  const std::string& root() const { return root_; }
  std::string dbDir(std::string_view name) const;
  // An error met opening a database, with every path below the data root written relative to
  // it, and naming file (relative too) when its message names no file yet.
  Error openError(const Error& err, std::string_view file) const;

 private:
  friend Result<std::unique_ptr<Manager>> NewManager(std::string root, engine::Options opts);
  friend struct ManagerTesting;
  Manager(std::string root, engine::Options opts, int lockFd);
  // Keeps in sync-epochs.json the highest sync epoch of the database about to be dropped.
  Error keepEpochFloorLocked(const std::string& name, const std::string& dir, const DB* open)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The rows revision horizon of the database about to be dropped (open: its handle, else
  // null and the database is opened for the reading), before its store closes.
  Result<int64_t> revHorizonLocked(const std::string& name, const std::string& dir, DB* open)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Keeps horizon in rev-floors.json for name when it lies above what is kept.
  Error keepRevFloorLocked(const std::string& name, int64_t horizon) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Result<std::shared_ptr<DB>> openAt(const std::string& name, const std::string& dir)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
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
  std::atomic<int64_t (*)()> clock_{nullptr};

  Mutex mu_;   // the manager mutex: open_ changes, migrating_, lockFd_
  int lockFd_ ABSL_GUARDED_BY(mu_) = -1;
  // The open databases. Changed under mu_ and viewMu_ (exclusive); read under either, so the
  // fold hook and the Open fast path never wait for mu_.
  mutable ReadMostlyMutex viewMu_;
  absl::flat_hash_map<std::string, spreadPtr<DB>, StringHash, StringEq> open_;
  std::atomic<uint64_t> openGen_{1};  // moved on under viewMu_ (exclusive) with each change of open_
  absl::flat_hash_map<std::string, bool, StringHash, StringEq> migrating_ ABSL_GUARDED_BY(mu_);  // filled by migrations
  // Per name, the highest sync epoch of the databases dropped under it (sync-epochs.json);
  // a catalog opened for the name is raised above it.
  std::map<std::string, int64_t> epochFloors_ ABSL_GUARDED_BY(mu_);
  // Per name, one above every row revision the databases dropped under it handed out
  // (rev-floors.json); a catalog opened for the name starts new rows tables there.
  std::map<std::string, int64_t> revFloors_ ABSL_GUARDED_BY(mu_);

  std::mutex lifecycleMu_;  // held by the callers of LockLifecycle
  std::jthread sweeper_;
};

}  // namespace vorn::dbm
