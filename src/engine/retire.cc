// Deferred deletion of part files: retiring files that left the registry, the chain of view
// gates that keeps them until no view lists them, and their deletion.
#include "engine/retire.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "engine/store.h"
#include "fsutil/fsutil.h"

namespace vorn::engine {

// Runs on whichever thread drops the last reference, usually a reader letting go of an old view.
// The result is dropped because a destructor has nobody to report to; a failed removal leaves the
// retire record in place, so the next open can retry.
retiredFiles::~retiredFiles() {
  // A null owner means releaseRetired has already done the deletion, or the set was never filled
  // in.
  if (!owner) return;
  MutexLock l(owner->mu);
  // s is guarded by mu, and the lock is held through the whole reap, so the store pointer and the
  // closed flag cannot change underneath it.
  if (owner->s == nullptr) return;
  (void)(owner->closed ? owner->s->reapClosed(*this) : owner->s->reap(*this));
}

viewGate::~viewGate() {
  // Letting go of this gate's own sets first may delete their files right here, before the walk
  // reaches any newer gate.
  sets.clear();
  // Unlink the chain of newer gates iteratively: an old view released after many publications
  // would otherwise free a long chain by recursion. A gate held only here can be reached by
  // nobody else, so taking its successor is safe.
  std::shared_ptr<viewGate> n = next.exchange(nullptr, std::memory_order_acq_rel);
  // Example: gates A, B, C, with a view still holding C. Destroying A takes B (count 1), moves C
  // out of B, frees B with an empty next, then stops at C (count 2). If the other holder lets go
  // just after the check, dropping n runs that gate's own destructor, which walks on from there.
  while (n && n.use_count() == 1) {
    std::shared_ptr<viewGate> after = n->next.exchange(nullptr, std::memory_order_acq_rel);
    n.reset();
    n = std::move(after);
  }
}

// Only registers the files and touches nothing on disk. The retire records must already be
// written, since their paths are passed in. The returned pointer is a holder in its own right, so
// the set cannot be reaped before the caller gives it up.
std::shared_ptr<retiredFiles> storeImpl::retireLocked(std::vector<std::pair<uint32_t, int64_t>> dirs,
                                                  std::vector<std::string> files, std::vector<std::string> records,
                                                  std::vector<std::string> trees) {
  auto rf = std::make_shared<retiredFiles>();
  rf->owner = retireOwner_;
  rf->dirs = std::move(dirs);
  rf->files = std::move(files);
  rf->records = std::move(records);
  rf->trees = std::move(trees);
  {
    MutexLock l(retireMu_);
    // Reserves the ids at once, so that reservedParts reports them while the directories still
    // exist.
    for (const auto& [t, p] : rf->dirs) retiring_.insert(partKey{t, p});
    // The list holds weak pointers so that it does not itself delay a deletion. Sweeping on each
    // call keeps dead entries from piling up; detachRetiredOf walks the ones still alive.
    std::erase_if(pendingSets_, [](const std::weak_ptr<retiredFiles>& w) { return w.expired(); });
    pendingSets_.push_back(rf);
  }
  // Every view published so far may list these files; the current one is the newest of them
  // and its gate is kept alive by every older gate.
  if (gate_) gate_->sets.push_back(rf);
  return rf;
}

// The caller has to move its pointer in: a copy kept outside makes the count at least 2, and the
// deletion then falls to the destructor, where its error is lost.
Error storeImpl::releaseRetired(std::shared_ptr<retiredFiles> held) {
  if (!held) return {};
  // Sole holder: no view lists the files any more (gates only let go), so delete them here
  // and report how it went.
  if (held.use_count() == 1) {
    Error err;
    {
      MutexLock l(retireOwner_->mu);
      err = retireOwner_->closed ? reapClosed(*held) : reap(*held);
    }
    // Without this the destructor of held would reap the same set a second time on return.
    held->owner = nullptr;
    return err;
  }
  // Success here means only that the deletion was handed on to the remaining holders, not that the
  // files are gone.
  return {};
}

// Deletes by path, so it is for an open store only, and the caller holds the owner's mu. One
// failure does not stop the rest: the first error is remembered and returned, and the other
// removals still run.
Error storeImpl::reap(retiredFiles& rf) {
  MutexLock swapping(swapMu_);  // a restore's directory swap is not interleaved
  Error first;
  auto keep = [&](Error err) {
    if (first.ok() && !err.ok()) first = err;
  };
  std::set<std::string> syncDirs;
  std::vector<partKey> freed;
  std::vector<uint32_t> moved;
  {
    // Copied out so that movedMu is not held during the file work below.
    MutexLock l(rf.movedMu);
    moved = rf.moved;
  }
  auto movedAway = [&](uint32_t t) { return std::find(moved.begin(), moved.end(), t) != moved.end(); };
  for (const std::string& tree : rf.trees) {
    keep(fsutil::RemoveAll(tree));
    syncDirs.insert(fsutil::DirName(tree));
  }
  for (const auto& [t, p] : rf.dirs) {
    // A restore took the directory away with the table's previous contents (in rf.trees or
    // an earlier set's) and gave up its reservation; the path now holds a restored part.
    if (movedAway(t)) continue;
    Error err = fsutil::RemoveAll(partDir(t, p));
    keep(err);
    syncDirs.insert(tableDir(t));
    // Whatever was cached for the part described the file just deleted.
    forgetPart(t, p);
    // An id whose directory could not be removed stays reserved, because a new part formed there
    // would share the directory with old files.
    if (err.ok()) freed.push_back(partKey{t, p});
  }
  for (const std::string& f : rf.files) {
    // A path from which no table number can be read is not taken as moved, and is removed.
    if (uint32_t t; tableOfPath(f, &t) && movedAway(t)) continue;
    keep(fsutil::RemoveFile(f));
    syncDirs.insert(f.substr(0, f.find_last_of('/')));
  }
  // A record outlives a failed removal, so that the next open tries again.
  if (first.ok()) {
    for (const std::string& r : rf.records) {
      keep(fsutil::RemoveFile(r));
      syncDirs.insert(fsutil::DirName(r));
    }
  }
  for (const std::string& d : syncDirs) {
    // A directory noted above may itself have been deleted by a later step, which is no error.
    if (fsutil::PathExists(d)) keep(fsutil::SyncDir(d));
  }
  MutexLock l(retireMu_);
  // Before any freed id can be formed again (a new part takes an id only once it has left
  // retiring_).
  if (!freed.empty()) partIdEpoch_.fetch_add(1, std::memory_order_acq_rel);
  for (const partKey& k : freed) retiring_.erase(k);
  return first;
}

// Example: for "<data>/t12/retire-0.json" the prefix "<data>/t" is cut, the slash is found at 2
// and "12" gives table 12. A bare "<data>/t12" has no slash left and gives false, as does "t12x/",
// where parsing stops short of the slash. *table is meaningful only on true.
bool storeImpl::tableOfPath(std::string_view path, uint32_t* table) const {
  const std::string data = dataDir() + "/t";
  if (!path.starts_with(data)) return false;
  path.remove_prefix(data.size());
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(path.data(), path.data() + slash, *table);
  return ec == std::errc() && p == path.data() + slash;
}

// Marks the table as moved in each set still alive, whether or not the set names files of it, then
// frees the table's reserved ids. reap and this method meet through the moved list: a marked
// table's directories and files are skipped there.
std::vector<std::shared_ptr<retiredFiles>> storeImpl::detachRetiredOf(uint32_t table) {
  std::vector<std::shared_ptr<retiredFiles>> held;
  MutexLock l(retireMu_);
  for (const std::weak_ptr<retiredFiles>& w : pendingSets_) {
    // An empty result means the last holder has let go, so that set is being reaped or already
    // was.
    std::shared_ptr<retiredFiles> rf = w.lock();
    if (!rf) continue;
    {
      MutexLock m(rf->movedMu);
      rf->moved.push_back(table);
    }
    // The reference goes to the caller instead of ending here: if it were the last one, its
    // destructor would run reap, which locks retireMu_, already held by this thread.
    held.push_back(std::move(rf));
  }
  absl::erase_if(retiring_, [&](const partKey& k) { return k.table == table; });
  return held;
}

std::vector<int64_t> storeImpl::reservedParts(uint32_t table) const {
  std::vector<int64_t> out;
  MutexLock l(retireMu_);
  for (const partKey& k : retiring_) {
    if (k.table == table) out.push_back(k.part);
  }
  return out;
}

// Clears the table directory except for reserved part directories and retire records. It goes on
// after a failure and returns the first error.
Error storeImpl::removeUnreserved(uint32_t table) {
  bool missing = false;
  ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ListDir(tableDir(table), &missing));
  std::vector<int64_t> reserved = reservedParts(table);
  Error first;
  for (const fsutil::DirEntry& e : entries) {
    int64_t part;
    // "p12" is checked as part 12; "p" or "p12x" is no part name and is removed like other
    // leftovers.
    if (e.IsDir && e.Name.size() > 1 && e.Name[0] == 'p') {
      auto [ptr, ec] = std::from_chars(e.Name.data() + 1, e.Name.data() + e.Name.size(), part);
      if (ec == std::errc() && ptr == e.Name.data() + e.Name.size() &&
          std::find(reserved.begin(), reserved.end(), part) != reserved.end()) {
        continue;
      }
    }
    if (!e.IsDir && isRetireRecord(e.Name)) continue;  // goes with the parts it names
    Error err = fsutil::RemoveAll(tableDir(table) + "/" + e.Name);
    if (first.ok() && !err.ok()) first = err;
  }
  return first;
}

// ---- retire records ----

namespace {

constexpr std::string_view kRecordPrefix = "retire-";
constexpr std::string_view kRecordSuffix = ".json";

// The files of a part directory that hold its rows.

template <class T>
bool parseNum(std::string_view s, T* out) {
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Both checks are needed: "12x" parses as 12 but stops before the end, while a number too large
  // for T sets an error.
  return ec == std::errc() && p == s.data() + s.size();
}

// "p<part>/c<channel>.seg", the single files a record may name.
bool isPartChannelFile(std::string_view name) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash < 2 || name[0] != 'p') return false;
  int64_t part;
  uint32_t ch;
  std::string_view file = name.substr(slash + 1);
  // Example: "p7/c2.seg" has its slash at 2, so the part is "7"; the file "c2.seg" has 6
  // characters, and 6 - 5 leaves the one digit "2". Requiring more than 5 guarantees something
  // between "c" and ".seg".
  return parseNum(name.substr(1, slash - 1), &part) && file.size() > 5 && file.starts_with("c") &&
         file.ends_with(".seg") && parseNum(file.substr(1, file.size() - 5), &ch);
}

}  // namespace

// Looser than isPartChannelFile: what stands between "c" and ".seg" is not checked, so "c1/x.seg"
// passes too.
bool isDataFile(std::string_view name) {
  return name == "pack.seg" || (name.size() > 5 && name.starts_with("c") && name.ends_with(".seg"));
}

Error writeFileEntry(JSONWriter& w, std::string_view name, const std::string& path, bool* present) {
  auto id = fsutil::StatIdentity(path);
  if (!id.has_value()) {
    if (fsutil::IsNotExist(id.error())) {
      *present = false;
      return {};
    }
    return id.error();
  }
  *present = true;
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("ino");
  w.Uint(id->Ino);
  w.Key("size");
  w.Int(id->Size);
  w.Key("mtime_ns");
  w.Int(id->MtimeNs);
  w.EndObject();
  return {};
}

// One bad entry rejects the whole list, so a caller does not act on half of it.
Result<std::vector<recordedFile>> parseFiles(const nlohmann::json& list, const std::string& path, bool partFiles) {
  if (!list.is_array()) return Errorf("engine: {}: files are not a list", path);
  std::vector<recordedFile> out;
  for (const nlohmann::json& f : list) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("ino") ||
        !f["ino"].is_number_unsigned() || !f.contains("size") || !f["size"].is_number_integer() ||
        !f.contains("mtime_ns") || !f["mtime_ns"].is_number_integer()) {
      return Errorf("engine: {}: malformed file entry", path);
    }
    recordedFile rf;
    rf.name = f["name"].get<std::string>();
    // These names are later joined to a directory and may be deleted, so their shape is checked
    // first. The slash test is needed because isDataFile looks only at both ends of a name.
    if (partFiles ? !isDataFile(rf.name) || rf.name.find('/') != std::string::npos : !isPartChannelFile(rf.name)) {
      return Errorf("engine: {}: bad file name {}", path, Quote(rf.name));
    }
    rf.id.Ino = f["ino"].get<uint64_t>();
    rf.id.Size = f["size"].get<int64_t>();
    rf.id.MtimeNs = f["mtime_ns"].get<int64_t>();
    out.push_back(std::move(rf));
  }
  return out;
}

// Any failure to read the identity counts as a different file, which makes applyRetireRecord keep
// it.
bool sameFile(const std::string& path, const fsutil::FileIdentity& want) {
  auto got = fsutil::StatIdentity(path);
  return got.has_value() && got->Ino == want.Ino && got->Size == want.Size && got->MtimeNs == want.MtimeNs;
}

bool isRetireRecord(std::string_view name) {
  // The length must exceed 7 + 5 = 12, so prefix and suffix cannot overlap and a number is left:
  // "retire-12.json" has 14 characters and leaves "12".
  if (name.size() <= kRecordPrefix.size() + kRecordSuffix.size() || !name.starts_with(kRecordPrefix) ||
      !name.ends_with(kRecordSuffix)) {
    return false;
  }
  uint64_t n;
  return parseNum(name.substr(kRecordPrefix.size(), name.size() - kRecordPrefix.size() - kRecordSuffix.size()), &n);
}

// Writes one record per table and returns their paths. It has to run while the files are still in
// place, since it reads their identities from disk.
Result<std::vector<std::string>> storeImpl::recordRetire(const std::vector<std::pair<uint32_t, int64_t>>& dirs,
                                                     const std::vector<std::string>& files) {
  // Per table its parts and its single files (named below the table directory).
  std::map<uint32_t, std::pair<std::vector<int64_t>, std::vector<std::string>>> byTable;
  for (const auto& [t, p] : dirs) byTable[t].first.push_back(p);
  const std::string data = dataDir() + "/t";
  for (const std::string& f : files) {
    uint32_t t;
    size_t slash = f.find('/', data.size());
    if (!f.starts_with(data) || slash == std::string::npos ||
        !parseNum(std::string_view(f).substr(data.size(), slash - data.size()), &t)) {
      return Errorf("engine: retire: {} is not a file of a part", Quote(f));
    }
    // Example: "<data>/t1/p7/c2.seg" is filed under table 1 as "p7/c2.seg", the form parseFiles
    // expects for single files.
    byTable[t].second.push_back(f.substr(slash + 1));
  }
  std::vector<std::string> written;
  auto fail = [&](Error err) -> Error {
    for (const std::string& r : written) (void)fsutil::RemoveFile(r);  // nothing was retired
    return err;
  };
  for (const auto& [t, what] : byTable) {
    if (!fsutil::PathExists(tableDir(t))) continue;  // nothing on disk to delete
    JSONWriter w(0);
    w.BeginObject();
    w.Key("parts");
    w.BeginArray();
    for (int64_t p : what.first) {
      w.BeginObject();
      w.Key("part");
      w.Int(p);
      w.Key("files");
      w.BeginArray();
      bool missing = false;
      auto entries = fsutil::ListDir(partDir(t, p), &missing);
      if (!entries.has_value()) return fail(entries.error());
      for (const fsutil::DirEntry& e : *entries) {
        if (e.IsDir || !isDataFile(e.Name)) continue;
        bool present;
        // A file that vanishes between the listing and this call is simply left out of the record.
        if (Error err = writeFileEntry(w, e.Name, partDir(t, p) + "/" + e.Name, &present); !err.ok()) return fail(err);
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.Key("files");
    w.BeginArray();
    for (const std::string& name : what.second) {
      bool present;
      if (Error err = writeFileEntry(w, name, tableDir(t) + "/" + name, &present); !err.ok()) return fail(err);
    }
    w.EndArray();
    w.EndObject();
    std::string path = fmt::format("{}/{}{}{}", tableDir(t), kRecordPrefix,
                                   retireSeq_.fetch_add(1, std::memory_order_relaxed), kRecordSuffix);
    if (Error err = fsutil::WriteFileSync(path, w.str(), 0644); !err.ok()) return fail(err);
    written.push_back(std::move(path));
  }
  return written;
}

// Finishes pending work on a directory without a full open. The steps run in this order, and a
// failing one ends the run before any retire record is applied.
Error Store::FinishDeletions(const std::string& dir) {
  Options o;
  o.Dir = dir;
  std::unique_ptr<storeImpl> s(new storeImpl(std::move(o), nullptr));
  RETURN_IF_ERROR(s->recoverRestores(s->dataDir()));
  RETURN_IF_ERROR(s->applyInputsHints());
  return s->applyRetireRecords();
}

// Can be repeated after a crash, as whatever is already gone is skipped. It leaves the record
// itself in place: the caller first syncs syncDirs, which it must seed with the table directory,
// and then removes the record.
Error storeImpl::applyRetireRecord(uint32_t table, const std::string& path, std::set<std::string>* syncDirs) {
  const std::string tdir = tableDir(table);
  auto read = fsutil::ReadFile(path);
  // A record that no longer exists has nothing left to apply.
  if (!read.has_value()) return fsutil::IsNotExist(read.error()) ? Error() : read.error();
  const std::string& text = *read;
  ASSIGN_OR_RETURN(nlohmann::json doc, fsutil::ParseJSON(text, path));
  if (!doc.is_object() || !doc.contains("parts") || !doc["parts"].is_array() || !doc.contains("files")) {
    return Errorf("engine: {}: not a retire record", path);
  }
  for (const nlohmann::json& p : doc["parts"]) {
    if (!p.is_object() || !p.contains("part") || !p["part"].is_number_integer() || !p.contains("files")) {
      return Errorf("engine: {}: malformed part entry", path);
    }
    const int64_t part = p["part"].get<int64_t>();
    ASSIGN_OR_RETURN(std::vector<recordedFile> want, parseFiles(p["files"], path, true));
    const std::string dir = partDir(table, part);
    bool gone = false;
    ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> held, fsutil::ListDir(dir, &gone));
    if (gone) continue;
    // Every data file still there must be a recorded one; any other is a new part's.
    bool ours = true;
    for (const fsutil::DirEntry& f : held) {
      if (f.IsDir || !isDataFile(f.Name)) continue;
      auto it = std::find_if(want.begin(), want.end(), [&](const recordedFile& r) { return r.name == f.Name; });
      // Example: with c1.seg and c2.seg recorded, a directory holding only the same c2.seg is
      // removed, while one that also holds an unrecorded pack.seg is kept whole.
      if (it == want.end() || !sameFile(dir + "/" + f.Name, it->id)) {
        ours = false;
        break;
      }
    }
    if (ours) RETURN_IF_ERROR(fsutil::RemoveAll(dir));
  }
  ASSIGN_OR_RETURN(std::vector<recordedFile> single, parseFiles(doc["files"], path, false));
  for (const recordedFile& f : single) {
    const std::string fp = tdir + "/" + f.name;
    if (!sameFile(fp, f.id)) continue;
    RETURN_IF_ERROR(fsutil::RemoveFile(fp));
    syncDirs->insert(fsutil::DirName(fp));
  }
  return {};
}

// Goes by the records alone and leaves dirs, files and trees of the set unused, since those paths
// may now belong to another store's parts.
Error storeImpl::reapClosed(retiredFiles& rf) {
  MutexLock swapping(swapMu_);
  Error first;
  for (const std::string& r : rf.records) {
    uint32_t table;
    if (!tableOfPath(r, &table)) continue;
    std::set<std::string> syncDirs{tableDir(table)};
    Error err = applyRetireRecord(table, r, &syncDirs);
    for (const std::string& d : syncDirs) {
      if (err.ok() && fsutil::PathExists(d)) err = fsutil::SyncDir(d);
    }
    // The record goes only after the deletions were synced without error. It may be gone already
    // if another open of the directory applied it.
    if (err.ok() && fsutil::PathExists(r)) err = fsutil::RemoveFile(r);
    if (first.ok()) first = err;
  }
  return first;
}

Error storeImpl::applyRetireRecords() {
  bool missing = false;
  ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> tables, fsutil::ListDir(dataDir(), &missing));
  for (const fsutil::DirEntry& t : tables) {
    uint32_t table;
    // The name is formatted back and compared because "t05" parses as 5, and tableDir(5) would
    // then point at a different directory.
    if (!t.IsDir || t.Name.size() < 2 || t.Name[0] != 't' || !parseNum(std::string_view(t.Name).substr(1), &table) ||
        t.Name != fmt::format("t{}", table)) {
      continue;  // not a table directory ("t05" is no name the store writes)
    }
    const std::string tdir = tableDir(table);
    ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ListDir(tdir));
    std::vector<std::string> records;
    for (const fsutil::DirEntry& e : entries) {
      if (!e.IsDir && isRetireRecord(e.Name)) records.push_back(tdir + "/" + e.Name);
    }
    if (records.empty()) continue;
    std::set<std::string> syncDirs{tdir};
    for (const std::string& path : records) RETURN_IF_ERROR(applyRetireRecord(table, path, &syncDirs));
    // The order matters: if a record's removal reached the disk before the deletions it names, a
    // crash could bring the parts back with nothing left to delete them.
    for (const std::string& d : syncDirs) RETURN_IF_ERROR(fsutil::SyncDir(d));
    for (const std::string& path : records) RETURN_IF_ERROR(fsutil::RemoveFile(path));
    RETURN_IF_ERROR(fsutil::SyncDir(tdir));
  }
  return {};
}

}  // namespace vorn::engine
