// Copy-free table snapshots and restores: a table's registered segment files hard-linked into
// a directory of their own, such a directory swapped in as the table's data, and the repair of
// a swap a crash interrupted.
//
// A linked tree holds p<part>/pack.seg and p<part>/c<channel>.seg at their paths relative to
// data/t<table> and nothing else (no deleted.json, no retire or compaction records). A restore
// builds data/t<table>.restoring, renames data/t<table> to data/t<table>.old and the staging to
// data/t<table>, syncs data/, then renames the previous contents to data/t<table>.retired-<n>,
// which is removed once no read view lists its parts. At open, a .restoring tree is removed, a
// .old tree is renamed back when data/t<table> is missing and removed otherwise, and a
// .retired-<n> tree is removed.
#include <sys/stat.h>

#include <charconv>

#include "engine/store.h"
#include "fsutil/fsutil.h"
#include "segment/segment.h"

namespace vorn::engine {
namespace {

// The relative paths of every .seg file below root, in name order; a missing root has none.
Error segFiles(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ListDir(rel.empty() ? root : root + "/" + rel));
  for (const fsutil::DirEntry& e : entries) {
    std::string path = rel.empty() ? e.Name : rel + "/" + e.Name;
    if (e.IsDir) {
      RETURN_IF_ERROR(segFiles(root, path, out));
    } else if (e.Name.ends_with(".seg")) {
      out.push_back(std::move(path));
    }
  }
  return {};
}

template <class T>
bool parseNum(std::string_view s, T* out) {
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "p<part>/c<channel>.seg" (channel set) or "p<part>/pack.seg" (*pack set).
bool partFile(std::string_view rel, int64_t* part, uint32_t* channel, bool* pack) {
  size_t slash = rel.find('/');
  if (slash == std::string_view::npos || slash < 2 || rel[0] != 'p' || !parseNum(rel.substr(1, slash - 1), part)) {
    return false;
  }
  std::string_view file = rel.substr(slash + 1);
  *pack = file == "pack.seg";
  if (*pack) return true;
  return file.size() > 5 && file[0] == 'c' && file.ends_with(".seg") && parseNum(file.substr(1, file.size() - 5), channel);
}

}  // namespace

Error storeImpl::LinkTableData(uint32_t table, const std::string& dest) {
  // No fold, compaction or drop changes the table's parts meanwhile.
  MutexLock merge(mergeMu_);
  MutexLock compacting(compactMu_);
  RETURN_IF_ERROR(fsutil::MkdirAll(dest));
  // Only what the registry lists: parts retired under older views and compaction inputs that
  // wait for deletion lie in the table directory too, and are no rows of the table. The view
  // keeps the listed files on disk while they are linked.
  viewPtr v = view();
  std::map<int64_t, std::vector<uint32_t>> parts;
  for (const auto& [k, list] : v->registry) {
    if (k.table != table) continue;
    for (int64_t p : *list) parts[p].push_back(k.channel);
  }
  for (auto& [p, chans] : parts) {
    const std::string rel = fmt::format("p{}", p);
    RETURN_IF_ERROR(fsutil::MkdirAll(dest + "/" + rel));
    if (fsutil::PathExists(packPath(table, p))) {
      RETURN_IF_ERROR(fsutil::Link(packPath(table, p), fmt::format("{}/{}/pack.seg", dest, rel)));
      continue;
    }
    std::sort(chans.begin(), chans.end());
    for (uint32_t c : chans) {
      RETURN_IF_ERROR(fsutil::Link(segPath({table, c}, p), fmt::format("{}/{}/c{}.seg", dest, rel, c)));
    }
  }
  RETURN_IF_ERROR(fsutil::SyncTree(dest));
  return fsutil::SyncParent(dest);
}

Error storeImpl::RestoreTableData(uint32_t table, const std::string& src) {
  MutexLock merge(mergeMu_);
  MutexLock compacting(compactMu_);
  const std::string live = tableDir(table);
  const std::string staging = live + ".restoring";
  const std::string old = live + ".old";
  RETURN_IF_ERROR(fsutil::RemoveAll(staging));
  RETURN_IF_ERROR(fsutil::RemoveAll(old));
  RETURN_IF_ERROR(fsutil::MkdirAll(staging));

  std::vector<std::pair<uint32_t, int64_t>> noted;  // (channel, part)
  auto stage = [&]() -> Error {
    struct stat st;
    if (::stat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};  // restored empty
    std::vector<std::string> rels;
    RETURN_IF_ERROR(segFiles(src, "", rels));
    for (const std::string& rel : rels) {
      const std::string to = staging + "/" + rel;
      RETURN_IF_ERROR(fsutil::MkdirAll(fsutil::DirName(to)));
      RETURN_IF_ERROR(fsutil::Link(src + "/" + rel, to));
      int64_t part;
      uint32_t ch;
      bool pack;
      if (!partFile(rel, &part, &ch, &pack)) continue;
      if (!pack) {
        noted.emplace_back(ch, part);
        continue;
      }
      ASSIGN_OR_RETURN(auto p, segment::OpenPack(to));
      for (uint32_t c : p->Channels()) noted.emplace_back(c, part);
      RETURN_IF_ERROR(p->Close());
    }
    return {};
  };
  if (Error err = stage(); !err.ok()) {
    (void)fsutil::RemoveAll(staging);
    return err;
  }
  RETURN_IF_ERROR(fsutil::SyncTree(staging));
  if (restoreHook_) restoreHook_("staged");

  const bool hadLive = fsutil::PathExists(live);
  std::vector<std::shared_ptr<retiredFiles>> detached;
  {
    // No deletion of retired parts runs between the renames and the marking of the retired
    // sets: it would take the restored part that now lies at a retired part's path.
    MutexLock swapping(swapMu_);
    if (hadLive) RETURN_IF_ERROR(fsutil::Rename(live, old));
    if (restoreHook_) restoreHook_("moved");
    if (Error err = fsutil::Rename(staging, live); !err.ok()) {
      if (hadLive) (void)fsutil::Rename(old, live);
      return err;
    }
    detached = detachRetiredOf(table);
  }
  detached.clear();  // the last holder of a set deletes it (outside swapMu_)
  if (restoreHook_) restoreHook_("swapped");
  RETURN_IF_ERROR(fsutil::SyncDir(dataDir()));

  // The previous contents stay until no read view lists their parts.
  std::vector<std::string> trees;
  if (hadLive) {
    const std::string retired = fmt::format("{}.retired-{}", live, retireSeq_.fetch_add(1, std::memory_order_relaxed));
    trees.push_back(fsutil::Rename(old, retired).ok() ? retired : old);
  }
  std::vector<int64_t> ids;
  std::shared_ptr<retiredFiles> held;
  {
    UniqueLock l(mu_);
    ids = partitionsOfLocked(table);
    absl::erase_if(registry_, [&](const auto& kv) { return kv.first.table == table; });
    for (const auto& [c, p] : noted) {
      registryAdd(chanKey{table, c}, p);
      ids.push_back(p);
    }
    // The snapshot holds no deleted.json: the restored parts are the whole table.
    deleted_.erase(table);
    forgetEpoch_[table]++;
    if (!trees.empty()) held = retireLocked({}, {}, {}, std::move(trees));
    publishLocked();
  }
  // Restored ids reuse numbers that named other files.
  partIdEpoch_.fetch_add(1, std::memory_order_acq_rel);
  for (int64_t p : ids) forgetPart(table, p);
  forgetTable(table);
  return releaseRetired(std::move(held));
}

Error storeImpl::recoverRestores(const std::string& data) {
  bool missing = false;
  ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ListDir(data, &missing));
  for (const fsutil::DirEntry& e : entries) {
    const std::string path = data + "/" + e.Name;
    if (e.Name.ends_with(".restoring") || e.Name.find(".retired-") != std::string::npos) {
      RETURN_IF_ERROR(fsutil::RemoveAll(path));
    } else if (e.Name.ends_with(".old")) {
      const std::string live = path.substr(0, path.size() - 4);
      if (!fsutil::PathExists(live)) {
        RETURN_IF_ERROR(fsutil::RenameSync(path, live));
      } else {
        RETURN_IF_ERROR(fsutil::RemoveAll(path));
      }
    }
  }
  return {};
}

}  // namespace vorn::engine
