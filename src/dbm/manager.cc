// The manager of the data root: the LOCK file, the databases under dbs/ (create, open, list,
// drop, close), the storage sweep of dropped tables and the fold hook.
//
// <root>/LOCK holds the decimal process id of the node that holds its flock, no newline.
// <root>/dbs/<name>/ is one database: catalog.json, settings.json, revisions.json, CHECKPOINT,
// wal/, data/t<id>/, snapshots/t<id>/, unique/t<id>/ and restore intents.
// <root>/sync-epochs.json keeps the sync epochs of dropped databases (epoch_floors.cc).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <shared_mutex>
#include <system_error>

#include "base/clock.h"
#include "dbm/dbm.h"
#include "dbm/epoch_floors.h"
#include "dbm/services.h"
#include "dbm/settings.h"
#include "dbm/side_index.h"
#include "fsutil/fsutil.h"
#include "revision/revision.h"

namespace vorn::dbm {

namespace fs = std::filesystem;

namespace {

Error fsError(const std::error_code& ec, std::string_view op, const std::string& path) {
  return Error::FromErrno(ec.value(), fmt::format("{} {}", op, path));
}

bool examinable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// "t<id>" exactly as the id formats back (t12.old, t007 and t4294967296 are not table dirs).
bool tableDirName(std::string_view name, uint32_t* id) {
  if (name.size() < 2 || name[0] != 't') return false;
  auto [p, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), *id);
  if (ec != std::errc() || p != name.data() + name.size()) return false;
  return name == fmt::format("t{}", *id);
}

// The table directories under dir/<sub>; a missing directory has none.
Result<std::vector<std::pair<uint32_t, std::string>>> tableDirs(const std::string& dir) {
  std::vector<std::pair<uint32_t, std::string>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fsError(ec, "list", dir);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    if (!it->is_directory(tec)) continue;
    std::string name = it->path().filename().string();
    uint32_t id;
    if (tableDirName(name, &id)) out.emplace_back(id, it->path().string());
  }
  if (ec) return fsError(ec, "list", dir);
  return out;
}

constexpr std::string_view kTableStorage[] = {"data", "snapshots", "unique"};

// Removes the storage of tables the catalog no longer holds. A database whose catalog.json is
// missing while table storage exists is refused rather than emptied.
Error sweepOrphanTableStorage(const std::string& name, const std::string& dir, const catalog::Catalog& cat,
                              bool haveCatalog) {
  for (std::string_view sub : kTableStorage) {
    std::string path = fmt::format("{}/{}", dir, sub);
    ASSIGN_OR_RETURN(auto entries, tableDirs(path));
    for (const auto& [id, p] : entries) {
      if (!haveCatalog) {
        return Errorf("dbm: database {} has no catalog.json but {} holds table storage — refusing to open it; "
                      "put its catalog.json back or remove the storage",
                      Quote(name), p);
      }
      if (cat.Table(id) != nullptr) continue;
      RETURN_IF_ERROR(fsutil::RemoveAll(p));
    }
  }
  return {};
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

Result<std::unique_ptr<Manager>> NewManager(std::string root, engine::Options opts) {
  std::string dbs = root + "/dbs";
  RETURN_IF_ERROR(fsutil::MkdirAllSync(dbs, 0755));

  std::string lockPath = root + "/LOCK";
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(lockPath, O_RDWR | O_CREAT, 0644));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    auto text = fsutil::ReadFile(lockPath);
    ::close(fd);
    return Errorf("dbm: data root {} is already in use by another process (pid {})", Quote(root),
                  text.has_value() ? *text : std::string());
  }
  // The pid is for people reading a refusal; failing to write it changes nothing else.
  if (fsutil::Truncate(fd, 0, lockPath).ok()) {
    Error err = fsutil::WriteAll(fd, std::to_string(::getpid()), lockPath);
    (void)err;
  }

  auto floors = loadEpochFloors(root);
  if (!floors.has_value()) {
    ::close(fd);
    return floors.error();
  }
  auto revs = loadRevFloors(root);
  if (!revs.has_value()) {
    ::close(fd);
    return revs.error();
  }
  std::unique_ptr<Manager> m(new Manager(std::move(root), std::move(opts), fd));
  {
    MutexLock l(m->mu_);
    m->epochFloors_ = std::move(*floors);
    m->revFloors_ = std::move(*revs);
  }
  if (Error err = m->recoverMigrations(); !err.ok()) {
    MutexLock l(m->mu_);
    ::close(m->lockFd_);
    m->lockFd_ = -1;
    return err;
  }
  return m;
}

namespace {

std::atomic<uint64_t> lastSerial{0};

struct closeHooks {
  Mutex mu;
  std::vector<CloseHook> hooks ABSL_GUARDED_BY(mu);
};
closeHooks& theCloseHooks() {
  static closeHooks h;
  return h;
}

void runCloseHooks(uint64_t serial) {
  closeHooks& h = theCloseHooks();
  std::vector<CloseHook> hooks;
  {
    MutexLock l(h.mu);
    hooks = h.hooks;
  }
  for (CloseHook fn : hooks) fn(serial);
}

}  // namespace

void AddCloseHook(CloseHook hook) {
  closeHooks& h = theCloseHooks();
  MutexLock l(h.mu);
  h.hooks.push_back(hook);
}

DB::DB(std::string name, std::string dir)
    : name_(std::move(name)), dir_(std::move(dir)), serial_(lastSerial.fetch_add(1) + 1) {}

DB::~DB() {
  stopNotices();
  // The store's worker calls BeforeFold on this DB: it stops before the members go.
  store_.reset();
  runCloseHooks(serial_);
}

Manager::Manager(std::string root, engine::Options opts, int lockFd)
    : root_(std::move(root)), opts_(std::move(opts)), lockFd_(lockFd) {
  opts_.PutOffWriterMerge = [] { return detail::putOffWriterMerge(); };
  // Every database of the node reads through one set of caches under one budget.
  if (!opts_.Caches) opts_.Caches = engine::NewReadCaches(engine::kDefaultBlockCacheBytes);
}

Manager::~Manager() {
  Error err = Close();
  (void)err;
}

std::string Manager::dbDir(std::string_view name) const { return fmt::format("{}/dbs/{}", root_, name); }

std::vector<std::shared_ptr<DB>> Manager::openSnapshot() const {
  std::vector<std::shared_ptr<DB>> out;
  ReaderLock l(viewMu_);
  out.reserve(open_.size());
  for (const auto& [name, db] : open_) out.push_back(db.master());
  return out;
}

void Manager::setOpenLocked(const std::string& name, std::shared_ptr<DB> db) {
  spreadPtr<DB> gone;  // released after viewMu_
  UniqueLock l(viewMu_);
  openGen_.fetch_add(1, std::memory_order_acq_rel);
  if (db != nullptr) {
    open_[name] = spreadPtr<DB>(std::move(db));
    return;
  }
  auto it = open_.find(name);
  if (it == open_.end()) return;
  gone = std::move(it->second);
  open_.erase(it);
}

Result<std::shared_ptr<DB>> Manager::Open(std::string_view name) {
  {
    ReaderLock l(viewMu_);
    auto it = open_.find(name);
    if (it != open_.end()) return it->second.get();
  }
  MutexLock l(mu_);
  std::string key(name);
  if (migrating_.contains(key)) return ErrMigrating;
  if (auto it = open_.find(key); it != open_.end()) return it->second.get();  // opened meanwhile
  if (!ValidName(name)) return ErrNoDB;
  std::string dir = dbDir(name);
  if (!examinable(dir)) return ErrNoDB;
  ASSIGN_OR_RETURN(std::shared_ptr<DB> db, openAt(key, dir));
  setOpenLocked(key, db);
  return db;
}

Error Manager::openError(const Error& err, std::string_view file) const {
  std::string msg = err.message();
  const std::string under = root_ + "/";
  for (size_t at; (at = msg.find(under)) != std::string::npos;) msg.erase(at, under.size());
  if (!file.empty() && msg.find(file) == std::string::npos) msg = fmt::format("{}: {}", file, msg);
  return Error::Wrap(err, std::move(msg));
}

Result<std::shared_ptr<DB>> Manager::openAt(const std::string& name, const std::string& dir) {
  std::string catPath = dir + "/catalog.json";
  bool haveCatalog = examinable(catPath);
  auto loaded = catalog::Catalog::Load(catPath);
  if (!loaded.has_value()) return openError(loaded.error(), fmt::format("dbs/{}/catalog.json", name));
  std::shared_ptr<catalog::Catalog> cat = std::move(*loaded);
  RETURN_IF_ERROR(sweepOrphanTableStorage(name, dir, *cat, haveCatalog));
  if (auto it = epochFloors_.find(name); it != epochFloors_.end()) cat->RaiseSyncEpochTop(it->second);
  if (auto it = revFloors_.find(name); it != revFloors_.end()) cat->RaiseRowsRevFloor(it->second);

  engine::Options o = opts_;
  o.Dir = dir;
  o.Async = loadSettings(dir) == "relaxed";
  if (obs::Log* ops = ops_.load(std::memory_order_acquire)) {
    o.Debug = [ops, prefix = "engine " + name + ": "](const std::string& line) { opsDebug(ops, prefix + line); };
    o.Warn = [ops, prefix = "engine " + name + ": "](std::string_view line) {
      opsWarn(ops, prefix + std::string(line));
    };
  }
  std::unique_ptr<DB> db(new DB(name, dir));
  // A fold of this store moves only this database's rows: it flushes this database's indexes.
  // No store outlives its DB: every path closes it before the DB goes (~DB as well).
  o.BeforeFold = [raw = db.get()] { return raw->BeforeFold(); };
  auto store = engine::Store::Open(std::move(o), cat);
  if (!store.has_value()) return openError(store.error(), "");
  db->store_ = std::move(*store);
  db->cat_ = std::move(cat);
  db->recoverUniqueAtOpen();
  db->openedForFolds();
  auto rev = revision::Journal::Load(dir + "/revisions.json");
  if (!rev.has_value()) {
    Error cerr = db->store_->Close();
    (void)cerr;
    return rev.error();
  }
  db->rev_ = std::move(*rev);
  db->bus_.store(bus_.load(std::memory_order_acquire), std::memory_order_release);
  db->SetClock(clock_.load(std::memory_order_acquire));
  if (Error err = db->recoverRestoreIntents(); !err.ok()) {
    db->stopNotices();
    Error cerr = db->store_->Close();
    (void)cerr;
    return err;
  }
  return std::shared_ptr<DB>(std::move(db));
}

Error Manager::Create(std::string_view name) {
  if (!ValidName(name)) return Errorf("dbm: invalid database name {}", Quote(name));
  std::string dir = dbDir(name);
  if (examinable(dir)) return Errorf("dbm: database {} already exists", Quote(name));
  return fsutil::MkdirAllSync(dir, 0755);  // syncs dbs/ once the directory is made
}

bool Manager::Exists(std::string_view name) const { return ValidName(name) && examinable(dbDir(name)); }

Error Manager::Drop(std::string_view name) {
  MutexLock l(mu_);
  if (!ValidName(name)) return ErrNoDB;
  std::string dir = dbDir(name);
  if (!examinable(dir)) return ErrNoDB;
  std::string key(name);
  std::shared_ptr<DB> db;
  {
    ReaderLock v(viewMu_);
    if (auto it = open_.find(key); it != open_.end()) db = it->second.master();
  }
  // Revisions a database made again under the name hands out lie above every one this one
  // did, so a follower's cursor into this one is refused instead of skipping rows.
  ASSIGN_OR_RETURN(int64_t horizon, revHorizonLocked(key, dir, db.get()));
  if (db != nullptr) {
    setOpenLocked(key, nullptr);
    db->stopNotices();
    Error err = db->store_->Close();  // a failed close changes nothing: the tree goes anyway
    (void)err;
    runCloseHooks(db->Serial());
    // Writers that drew revisions after the first pass did so before the close.
    if (auto late = db->RowsRevHorizon(true); late.has_value()) horizon = std::max(horizon, *late);
  }
  RETURN_IF_ERROR(keepRevFloorLocked(key, horizon));
  RETURN_IF_ERROR(keepEpochFloorLocked(key, dir, db.get()));
  RETURN_IF_ERROR(fsutil::RemoveAll(dir));
  return fsutil::SyncDir(root_ + "/dbs");
}

Error Manager::keepEpochFloorLocked(const std::string& name, const std::string& dir, const DB* open) {
  int64_t top = 0;
  if (open != nullptr) {
    top = open->Cat().SyncEpochTop();
  } else if (auto cat = catalog::Catalog::Load(dir + "/catalog.json"); cat.has_value()) {
    top = (*cat)->SyncEpochTop();
  } else {
    // An unreadable catalog hides its epochs: the clock in milliseconds lies above any count
    // of epochs a database can have handed out.
    top = NowUnixMs();
  }
  auto it = epochFloors_.find(name);
  int64_t kept = it == epochFloors_.end() ? 0 : it->second;
  if (top <= kept) return {};
  std::map<std::string, int64_t> next = epochFloors_;
  next[name] = top;
  RETURN_IF_ERROR(saveEpochFloors(root_, next));
  epochFloors_ = std::move(next);
  return {};
}

Result<int64_t> Manager::revHorizonLocked(const std::string& name, const std::string& dir, DB* open) {
  if (open != nullptr) return open->RowsRevHorizon(false);
  // An unreadable database hides its revisions: the clock in milliseconds lies above any
  // count of revisions its tables can have handed out.
  auto cat = catalog::Catalog::Load(dir + "/catalog.json");
  if (!cat.has_value()) return NowUnixMs();
  bool rows = false;
  for (const catalog::Table& t : (*cat)->Tables()) rows = rows || t.IsRows();
  if (!rows) return (*cat)->RowsRevFloorTop();
  auto opened = openAt(name, dir);
  if (!opened.has_value()) return NowUnixMs();
  std::shared_ptr<DB> db = std::move(*opened);
  auto horizon = db->RowsRevHorizon(false);
  db->stopNotices();
  Error err = db->store_->Close();
  (void)err;
  if (!horizon.has_value()) return NowUnixMs();
  return *horizon;
}

Error Manager::keepRevFloorLocked(const std::string& name, int64_t horizon) {
  auto it = revFloors_.find(name);
  if (horizon <= (it == revFloors_.end() ? 0 : it->second)) return {};
  std::map<std::string, int64_t> next = revFloors_;
  next[name] = horizon;
  RETURN_IF_ERROR(saveRevFloors(root_, next));
  revFloors_ = std::move(next);
  return {};
}

Result<std::vector<std::string>> Manager::List() const {
  std::string dbs = root_ + "/dbs";
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dbs, ec);
  if (ec) return fsError(ec, "list", dbs);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec)) out.push_back(it->path().filename().string());
  }
  if (ec) return fsError(ec, "list", dbs);
  std::sort(out.begin(), out.end());
  return out;
}

Error Manager::closeDB(DB& db) {
  Error first;
  auto keep = [&](Error err) {
    if (first.ok() && !err.ok()) first = err;
  };
  keep(db.FlushUniqueAll());
  db.closeUnique();  // waits for the compactions the flush started
  keep(db.SaveOrderedIndexes());
  keep(db.SettleSyncSeqFloors());
  keep(db.Cat().Flush());
  db.stopNotices();
  keep(db.store_->Close());
  runCloseHooks(db.Serial());
  return first;
}

Error Manager::Close() {
  StopUniqueSweeper();  // a pass racing the close would flush or close indexes of closing databases
  MutexLock l(mu_);
  Error first;
  for (const std::shared_ptr<DB>& db : openSnapshot()) {
    Error err = closeDB(*db);
    if (first.ok() && !err.ok()) first = err;
    setOpenLocked(db->Name(), nullptr);
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
  return first;
}

}  // namespace vorn::dbm
