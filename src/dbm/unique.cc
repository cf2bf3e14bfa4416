// The unique-index state of rows tables: opened on first use by seeding every constraint's
// index from the table's rows or, when runs exist, by recovering the delta from the rows the
// store has not folded yet; point reads by a unique column; reset; the flush of every index
// before a fold, behind the database's fold barrier.
//
// On disk, table T's state is the directory unique/t<T> of the database: one index directory
// c<i> per constraint (run files, see uniqidx) and the file "seeded", the 9 bytes "seeded 1\n",
// written (through a temporary file, fsynced, renamed, directory fsynced) once a seed's runs
// are durable. It says that the runs hold the key change of every row the store has folded,
// which the fold hook keeps true from then on. Without it (a directory written before the
// file existed, or a seed cut short) the next opening seeds again instead of recovering.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <thread>

#include "base/quote.h"
#include "dbm/dbm.h"
#include "dbm/side_index.h"
#include "fsutil/fsutil.h"

namespace vorn::dbm {

namespace {

std::atomic<int64_t> gFlushBytes{uniqidx::DefaultFlushBytes};
std::atomic<int> gMaxRuns{uniqidx::DefaultMaxRuns};

// The wall clock in Unix ns to the kernel's tick (a few ms): the idle and grace times the
// sweeper compares it with are seconds, and every write stamps it, where the precise clock
// costs several times more.
int64_t nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// "Deleted" is any value other than 0; a NaN counts as deleted.
bool delValue(const record::Value& v) { return std::isnan(v.F64) || v.F64 != 0; }

std::string uniqueDir(const std::string& dbDir, uint32_t table) { return fmt::format("{}/unique/t{}", dbDir, table); }
std::string seededPath(const std::string& dbDir, uint32_t table) { return uniqueDir(dbDir, table) + "/seeded"; }
constexpr std::string_view kSeededMark = "seeded 1\n";

// The thread's held fold barrier, so that a nested hold is free and a fold starting on the
// holding thread is put off instead of waiting for itself.
thread_local DB* tHeld = nullptr;
thread_local bool tFoldPutOff = false;

}  // namespace

void detail::uniqIndex::touch() { lastUse.store(nowNs(), std::memory_order_relaxed); }

Error UniqueViolation(std::string_view constraint) {
  return Error::Wrap(ErrUniqueViolation,
                     fmt::format("duplicate key value violates unique constraint {}", Quote(constraint)))
      .WithSQLState("23505")
      .WithConstraint(std::string(constraint));
}

std::string FoldKey(std::span<const record::Value> values, bool ci) {
  std::string key;
  for (const record::Value& v : values) uniqidx::AppendKeyPart(key, v.Str, ci);
  return key;
}

void SetUniqueFlushBytes(int64_t n) {
  if (n > 0) gFlushBytes.store(n, std::memory_order_relaxed);
}
void SetUniqueMaxRuns(int n) {
  if (n > 0) gMaxRuns.store(n, std::memory_order_relaxed);
}
int64_t UniqueFlushBytes() { return gFlushBytes.load(std::memory_order_relaxed); }
int UniqueMaxRuns() { return gMaxRuns.load(std::memory_order_relaxed); }

// ---- the fold barrier

FoldHold& FoldHold::operator=(FoldHold&& o) noexcept {
  if (this != &o) {
    Release();
    db_ = std::exchange(o.db_, nullptr);
    slot_ = o.slot_;
    outer_ = o.outer_;
  }
  return *this;
}

void FoldHold::Release() {
  if (db_ == nullptr) return;
  DB* db = std::exchange(db_, nullptr);
  if (!outer_) return;
  db->foldBarrier_.unlockSharedAt(slot_);
  tHeld = nullptr;
  if (std::exchange(tFoldPutOff, false)) (void)db->Store().MergeIfStalled();
}

bool detail::putOffWriterMerge() {
  if (tHeld == nullptr) return false;
  tFoldPutOff = true;
  return true;
}

FoldHold DB::HoldFoldBarrier() {
  FoldHold h;
  h.db_ = this;
  if (tHeld != nullptr) return h;  // nested: the outer hold covers it
  h.slot_ = foldBarrier_.lockSharedSlot();
  h.outer_ = true;
  tHeld = this;
  return h;
}

// ---- opening a state

namespace {

// Newest value per row of the table's channels, each read once per seed.
struct colLoader {
  const engine::Store& store;
  uint32_t table;
  // Boxed: the maps handed out stay where they are while more are loaded.
  absl::flat_hash_map<uint32_t, std::unique_ptr<absl::flat_hash_map<std::string, engine::Sample>>> maps;

  Result<const absl::flat_hash_map<std::string, engine::Sample>*> load(uint32_t ch) {
    auto it = maps.find(ch);
    if (it == maps.end()) {
      ASSIGN_OR_RETURN(auto m, store.LatestByEntity(table, ch));
      it = maps.emplace(ch, std::make_unique<absl::flat_hash_map<std::string, engine::Sample>>(std::move(m))).first;
    }
    return it->second.get();
  }
};

}  // namespace

// The state of t's table, opened when it is neither seeded nor broken; mu is not held on
// return. ranSeed/seedN report a seed this call ran.
std::shared_ptr<detail::uniqIndex> DB::uniqState(const catalog::Table& t, bool* ranSeed, int64_t* seedN) {
  for (;;) {
    std::shared_ptr<detail::uniqIndex> s = uniq_.getOrMake(t.ID);
    MutexLock l(s->mu);
    if (s->gone) continue;  // evicted or reset meanwhile: the map holds its successor
    s->touch();
    if (!s->seeded && s->broken.empty()) {
      bool seeded = false;
      int64_t n = 0;
      Error err = openUniqueLocked(*s, t, &seeded, &n);
      if (!err.ok() && s->broken.empty()) s->broken = err.message();
      if (ranSeed != nullptr) *ranSeed = seeded;
      if (seedN != nullptr) *seedN = n;
    }
    return s;
  }
}

Error DB::openUniqueLocked(detail::uniqIndex& s, const catalog::Table& t, bool* ranSeed, int64_t* seedN) {
  s.tab = t;
  s.cons.clear();
  if (auto del = t.Channel("v_deleted")) {
    s.delCh = del->ID;
    s.hasDel = true;
  }
  for (const catalog::UniqueSpec& u : t.Uniques) {
    detail::uniqCons c;
    c.name = u.Name;
    c.ci = u.CI;
    for (const std::string& col : u.Columns) {
      std::optional<catalog::Channel> ch = t.Channel(col);
      if (!ch.has_value()) {
        s.cons.clear();
        s.broken = fmt::format("unique {} references missing column {}", Quote(u.Name), Quote(col));
        return {};
      }
      c.chans.push_back(ch->ID);
      c.cols.push_back(col);
    }
    s.cons.push_back(std::move(c));
  }
  auto closeAll = [&] {
    for (detail::uniqCons& c : s.cons) {
      if (c.ix) (void)c.ix->Close();
      c.ix.reset();
    }
  };
  std::string base = uniqueDir(dir_, t.ID);
  for (size_t i = 0; i < s.cons.size(); i++) {
    std::string d = fmt::format("{}/c{}", base, i);
    auto ix = uniqidx::Open(d);
    if (!ix.has_value()) {
      (void)uniqidx::Remove(d);
      ix = uniqidx::Open(d);
    }
    if (!ix.has_value()) {
      closeAll();
      s.broken = "unique index: " + ix.error().message();
      return {};
    }
    s.cons[i].ix = std::move(*ix);
  }
  // Recovery trusts the runs only where a seed of this layout vouches for them.
  bool seed = s.cons.empty() || !fsutil::PathExists(seededPath(dir_, t.ID));
  for (const detail::uniqCons& c : s.cons) seed = seed || c.ix->Runs() == 0;
  Error err = seed ? seedUniqueLocked(s, seedN) : recoverUniqueLocked(s);
  if (err.ok() && seed && !s.cons.empty()) err = fsutil::WriteFileSync(seededPath(dir_, t.ID), kSeededMark, 0644);
  if (!err.ok()) {
    closeAll();
    if (s.broken.empty()) s.broken = "unique seed: " + err.message();
    return {};
  }
  *ranSeed = seed;
  s.seeded = true;
  return {};
}

Result<int64_t> DB::currentRowRev(const catalog::Table& t) {
  std::optional<catalog::Channel> rev = t.Channel("v_rev");
  if (!rev.has_value()) return int64_t(0);
  return RowRevCurrent(t.ID, [&]() { return StoredRowRevTop(t); });
}

Error DB::seedUniqueLocked(detail::uniqIndex& s, int64_t* seedN) {
  colLoader ld{*store_, s.tab.ID, {}};
  const absl::flat_hash_map<std::string, engine::Sample>* dels = nullptr;
  if (s.hasDel) {
    ASSIGN_OR_RETURN(dels, ld.load(s.delCh));
  }
  ASSIGN_OR_RETURN(int64_t rev, currentRowRev(s.tab));
  s.seedN = 0;
  std::vector<const absl::flat_hash_map<std::string, engine::Sample>*> cols;
  std::vector<std::string_view> parts;
  for (detail::uniqCons& c : s.cons) {
    cols.clear();
    for (uint32_t ch : c.chans) {
      ASSIGN_OR_RETURN(auto m, ld.load(ch));
      cols.push_back(m);
    }
    absl::flat_hash_map<std::string, std::string_view, uniqidx::StringHash, uniqidx::StringEq> owners;
    std::string key;
    for (const auto& [id, first] : *cols[0]) {
      if (dels != nullptr) {
        auto d = dels->find(id);
        if (d != dels->end() && delValue(d->second.Val)) continue;
      }
      key.clear();
      bool all = true;
      for (size_t i = 0; i < cols.size() && all; i++) {
        auto v = cols[i]->find(id);
        if (v == cols[i]->end()) {
          all = false;
        } else {
          uniqidx::AppendKeyPart(key, v->second.Val.Str, c.ci);
        }
      }
      if (!all) continue;
      auto [it, fresh] = owners.try_emplace(key, id);
      if (!fresh) {
        s.broken = fmt::format("unique constraint {} already violated by rows {} and {} (resolve before writes resume)",
                               Quote(c.name), it->second, id);
        return Error::New(s.broken);
      }
    }
    std::vector<uniqidx::Entry> entries;
    entries.reserve(owners.size());
    for (auto& [k, id] : owners) entries.push_back(uniqidx::Entry{k, std::string(id)});
    std::sort(entries.begin(), entries.end(),
              [](const uniqidx::Entry& a, const uniqidx::Entry& b) { return a.Key < b.Key; });
    s.seedN += int64_t(entries.size());
    RETURN_IF_ERROR(c.ix->Bulk(entries, rev));
  }
  *seedN = s.seedN;
  return {};
}

Error DB::recoverUniqueLocked(detail::uniqIndex& s) {
  const uint32_t tab = s.tab.ID;
  absl::flat_hash_map<std::string, engine::Sample> dels;
  if (s.hasDel) dels = store_->UnmergedLatest(tab, s.delCh);
  for (detail::uniqCons& c : s.cons) {
    std::vector<absl::flat_hash_map<std::string, engine::Sample>> cols;
    absl::flat_hash_map<std::string, bool, StringHash, StringEq> redo;
    for (uint32_t ch : c.chans) {
      cols.push_back(store_->UnmergedLatest(tab, ch));
      for (const auto& [id, v] : cols.back()) redo.emplace(id, true);
    }
    for (const auto& [id, v] : dels) redo.emplace(id, true);
    uniqidx::KeyMap changes;
    std::string key;
    for (const auto& [id, unused] : redo) {
      key.clear();
      bool all = true;
      for (size_t i = 0; i < c.chans.size() && all; i++) {
        auto v = cols[i].find(id);
        if (v != cols[i].end()) {
          uniqidx::AppendKeyPart(key, v->second.Val.Str, c.ci);
          continue;
        }
        ASSIGN_OR_RETURN(auto got, store_->Latest(tab, c.chans[i], id, engine::kMaxTS));
        if (!got.has_value()) {
          all = false;
        } else {
          uniqidx::AppendKeyPart(key, got->Val.Str, c.ci);
        }
      }
      if (!all) continue;
      bool deleted = false;
      if (auto d = dels.find(id); d != dels.end()) {
        deleted = delValue(d->second.Val);
      } else if (s.hasDel) {
        ASSIGN_OR_RETURN(auto got, store_->Latest(tab, s.delCh, id, engine::kMaxTS));
        deleted = got.has_value() && delValue(got->Val);
      }
      // A deleted row claims nothing and releases nothing: its key may belong to a row that
      // took it after the delete (here or in a run), and a run's entry naming the deleted
      // row fails the ownership check anyway.
      if (!deleted) changes.insert_or_assign(key, id);
    }
    if (!changes.empty()) c.ix->Apply(std::move(changes), 0);
  }
  return {};
}

// ---- committed owners

namespace {

// The owner of key as the index found it (f): a key from a delta stands; a run may hold a key
// its row has given up in an unmerged change, so the row's current values decide. Reads only
// the store: the caller need not hold the state's mutex (cons, tab, delCh and hasDel do not
// change once seeded).
Result<std::optional<std::string>> settledOwner(engine::Store& store, const detail::uniqIndex& s, size_t ci,
                                                std::string_view key, uniqidx::Found f) {
  const detail::uniqCons& c = s.cons[ci];
  if (f.Src == uniqidx::Source::FromNowhere || f.Entity.empty()) return std::optional<std::string>();
  if (f.Src == uniqidx::Source::FromDelta) return std::optional<std::string>(std::move(f.Entity));
  // v_deleted first (when the table has it), then the constraint's columns in order, all
  // read through one session.
  std::vector<uint32_t> chans;
  chans.reserve(c.chans.size() + 1);
  if (s.hasDel) chans.push_back(s.delCh);
  chans.insert(chans.end(), c.chans.begin(), c.chans.end());
  std::vector<engine::Sample> vals(chans.size());
  std::unique_ptr<bool[]> present(new bool[chans.size()]());
  {
    std::unique_ptr<engine::ReadSession> rs = store.NewReadSession();
    Error err = rs->RowInto(s.tab.ID, f.Entity, chans, vals, std::span<bool>(present.get(), chans.size()));
    rs->Close();
    RETURN_IF_ERROR(err);
  }
  size_t at = 0;
  if (s.hasDel) {
    if (present[0] && delValue(vals[0].Val)) return std::optional<std::string>();
    at = 1;
  }
  std::string folded;
  for (; at < chans.size(); at++) {
    if (!present[at]) return std::optional<std::string>();
    uniqidx::AppendKeyPart(folded, vals[at].Val.Str, c.ci);
  }
  if (folded != key) return std::optional<std::string>();
  return std::optional<std::string>(std::move(f.Entity));
}

}  // namespace

Result<std::optional<std::string>> DB::resolveCommitted(const detail::uniqIndex& s, size_t ci, std::string_view key) {
  ASSIGN_OR_RETURN(uniqidx::Found f, s.cons[ci].ix->Lookup(key));
  return settledOwner(*store_, s, ci, key, std::move(f));
}

Result<DB::UniqueHit> DB::uniqueIndexHit(const catalog::Table& t, std::string_view col, const record::Value& val,
                                         bool checkRow) {
  bool ranSeed = false;
  int64_t seedN = 0;
  std::shared_ptr<detail::uniqIndex> s;
  std::string key;
  uniqidx::Found found;
  size_t ci = 0;
  for (;;) {
    s = uniqState(t, &ranSeed, &seedN);
    {
      MutexLock l(s->mu);
      if (s->gone) continue;  // evicted since uniqState let it go: its successor answers
      if (!s->broken.empty()) return Error::New("sql: " + s->broken);
      if (!s->seeded) return Errorf("sql: unique index unavailable for {}", Quote(t.Name));
    }
    // cons does not change once the state is seeded. The index is asked without the state's
    // mutex, so that concurrent reads of the table do not queue on it; an index the sweeper
    // closed meanwhile says so, and the read asks the state that replaced it. The rows it
    // names are checked after the lookup, without any lock.
    for (ci = 0; ci < s->cons.size(); ci++) {
      const detail::uniqCons& c = s->cons[ci];
      if (c.cols.size() == 1 && c.cols[0] == col) break;
    }
    if (ci == s->cons.size()) return Errorf("sql: no single-column unique constraint for {}", col);
    key.clear();
    uniqidx::AppendKeyPart(key, val.Str, s->cons[ci].ci);
    auto got = s->cons[ci].ix->LookupOpen(key);
    if (!got.has_value() && got.error().Is(uniqidx::ErrClosed)) continue;
    if (!got.has_value()) return got.error();
    found = std::move(*got);
    break;
  }
  UniqueHit hit;
  hit.SeedRows = ranSeed ? seedN : 0;
  std::optional<std::string> owner;
  if (checkRow) {
    ASSIGN_OR_RETURN(owner, settledOwner(*store_, *s, ci, key, std::move(found)));
  } else if (found.Src != uniqidx::Source::FromNowhere && !found.Entity.empty()) {
    owner = std::move(found.Entity);
  }
  if (owner.has_value()) {
    hit.Found = true;
    hit.Entity = std::move(*owner);
  }
  return hit;
}

Result<DB::UniqueHit> DB::UniqueLookup(const catalog::Table& t, std::string_view col, const record::Value& val) {
  return uniqueIndexHit(t, col, val, /*checkRow=*/true);
}

Result<DB::UniqueHit> DB::UniqueCandidate(const catalog::Table& t, std::string_view col, const record::Value& val) {
  return uniqueIndexHit(t, col, val, /*checkRow=*/false);
}

bool DB::UniqueBroken(uint32_t table) {
  std::shared_ptr<detail::uniqIndex> s = uniq_.find(table);
  if (s == nullptr) return false;
  MutexLock l(s->mu);
  return !s->broken.empty();
}

void DB::forgetUnique(uint32_t table) {
  std::shared_ptr<detail::uniqIndex> s = uniq_.find(table);
  uniq_.erase(table);
  if (s == nullptr) return;
  MutexLock l(s->mu);
  s->gone = true;
  for (detail::uniqCons& c : s->cons) {
    if (c.ix) (void)c.ix->CloseAndWait();
  }
}

void DB::closeUnique() {
  for (auto& [table, s] : uniq_.snapshot()) forgetUnique(table);
}

void DB::UniqueReset(uint32_t table) {
  forgetUnique(table);
  (void)uniqidx::Remove(uniqueDir(dir_, table));
  OrderedRowsReset(table);
}

void DB::openedForFolds() {
  foldReady_.store(true, std::memory_order_release);
  foldReady_.notify_all();
}

Error DB::BeforeFold() {
  if (tHeld != nullptr) {
    // A writer between its append and its Commit: see FlushUniqueAll.
    tFoldPutOff = true;
    return ErrFoldPutOff;
  }
  while (!foldReady_.load(std::memory_order_acquire)) foldReady_.wait(false, std::memory_order_acquire);
  return FlushUniqueAll();
}

// After a restart the deltas are gone and recovery rebuilds them from the unmerged rows. A fold
// before the table's first use would move those rows into packs unseen and the recovery after
// it would miss their keys, so every table with such rows is recovered now, while nothing else
// can reach the database, and the first fold's flush writes its keys. A table whose index
// would be seeded is left alone: a seed reads every row wherever it lies.
void DB::recoverUniqueAtOpen() {
  for (const catalog::Table& t : cat_->Tables()) {
    if (!t.IsRows() || t.Uniques.empty() || !fsutil::PathExists(seededPath(dir_, t.ID))) continue;
    std::vector<uint32_t> chans;
    if (auto del = t.Channel("v_deleted")) chans.push_back(del->ID);
    for (const catalog::UniqueSpec& u : t.Uniques) {
      for (const std::string& col : u.Columns) {
        if (auto ch = t.Channel(col)) chans.push_back(ch->ID);
      }
    }
    bool unmerged = false;
    for (size_t i = 0; i < chans.size() && !unmerged; i++) unmerged = !store_->UnmergedLatest(t.ID, chans[i]).empty();
    // A state that fails to open stays broken until its reset, which seeds it again.
    if (unmerged) (void)uniqState(t, nullptr, nullptr);
  }
}

Error DB::FlushUniqueAll() {
  if (tHeld != nullptr) {
    // A fold on a thread between its append and its Commit (the write stall merges in the
    // writer's task): waiting here would wait for itself. The hold runs the merge later.
    tFoldPutOff = true;
    return ErrFoldPutOff;
  }
  // Every writer that appended to the generation about to fold has committed its keys once
  // the barrier drains; writers that take it afterwards append to the next generation, so
  // the flush itself runs without it.
  foldWaits_.fetch_add(1, std::memory_order_relaxed);
  foldBarrier_.lock();
  foldBarrier_.unlock();
  std::vector<std::shared_ptr<uniqidx::Index>> all;
  uniq_.forEach([&](detail::uniqIndex& s) {
    MutexLock l(s.mu);
    if (!s.seeded || s.gone) return;
    for (const detail::uniqCons& c : s.cons) all.push_back(c.ix);
  });
  Error first;
  for (const auto& ix : all) {
    Error err = ix->FlushAll();
    if (first.ok() && !err.ok()) first = err;
  }
  if (!first.ok()) return first;
  int maxRuns = UniqueMaxRuns();
  for (auto& ix : all) {
    if (ix->Runs() > maxRuns) {
      std::thread([ix, maxRuns] { (void)ix->Compact(maxRuns); }).detach();
    }
  }
  return {};
}

}  // namespace vorn::dbm
