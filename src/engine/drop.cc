// Whole-table and whole-channel removal, the pack rewrite that drops one channel, and retention
// of 28-day buckets.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

#include "engine/store.h"
#include "fsutil/fsutil.h"
#include "segment/segment.h"

namespace vorn::engine {

Error storeImpl::DropTable(uint32_t table) {
  MutexLock merge(mergeMu_);
  MutexLock compacting(compactMu_);
  std::vector<std::pair<uint32_t, int64_t>> dirs;
  {
    ReaderLock l(mu_);
    for (int64_t p : partitionsOfLocked(table)) dirs.emplace_back(table, p);
  }
  // Recorded before the parts leave the registry: a crash while views still hold them finishes
  // the drop at the next open. Only retention changes the parts meanwhile, and only removes.
  ASSIGN_OR_RETURN(std::vector<std::string> records, recordRetire(dirs, {}));
  std::shared_ptr<retiredFiles> held;
  {
    UniqueLock l(mu_);
    active_->mem.dropTable(table);
    if (frozen_) frozen_->mem.dropTable(table);
    dirs.clear();
    for (int64_t p : partitionsOfLocked(table)) dirs.emplace_back(table, p);
    absl::erase_if(registry_, [&](const auto& kv) { return kv.first.table == table; });
    held = retireLocked(std::move(dirs), {}, std::move(records));
    publishLocked();
  }
  forgetTable(table);
  // Everything else goes now; part directories that views still list go with the last of them.
  Error err = removeUnreserved(table);
  Error reaped = releaseRetired(std::move(held));
  RETURN_IF_ERROR(err);
  RETURN_IF_ERROR(reaped);
  if (reservedParts(table).empty()) {
    Error err = fsutil::RemoveDir(tableDir(table));
    if (!err.ok() && err.Errno() != ENOTEMPTY && err.Errno() != EEXIST) return err;
  }
  return fsutil::SyncDir(dataDir());
}

Error storeImpl::DropChannel(uint32_t table, uint32_t channel) {
  MutexLock merge(mergeMu_);
  MutexLock compacting(compactMu_);
  const chanKey k{table, channel};
  // The channel's parts, and the parts that other channels of the table use.
  std::vector<int64_t> parts;
  absl::flat_hash_set<int64_t> shared;
  auto listLocked = [&]() ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    parts.clear();
    shared.clear();
    if (auto it = registry_.find(k); it != registry_.end()) parts = *it->second;
    for (const auto& [ok, list] : registry_) {
      if (ok.table == table && ok.channel != channel) shared.insert(list->begin(), list->end());
    }
  };
  {
    ReaderLock l(mu_);
    listLocked();
  }
  // Whole parts and legacy channel files go once no view lists them; a pack that other
  // channels still use is rewritten in place (it stays registered). What goes is recorded
  // before it leaves the registry, so that a crash meanwhile finishes the deletion at open.
  std::vector<std::pair<uint32_t, int64_t>> dirs;
  std::vector<std::string> files;
  std::vector<int64_t> rewrites;
  for (int64_t p : parts) {
    if (!shared.contains(p)) {
      dirs.emplace_back(table, p);
    } else if (!fsutil::PathExists(packPath(table, p))) {
      files.push_back(segPath(k, p));
    } else {
      rewrites.push_back(p);
    }
  }
  ASSIGN_OR_RETURN(std::vector<std::string> records, recordRetire(dirs, files));
  std::shared_ptr<retiredFiles> held;
  {
    UniqueLock l(mu_);
    active_->mem.dropChan(k);
    if (frozen_) frozen_->mem.dropChan(k);
    // Retention may have taken parts meanwhile (whole parts, all channels at once): those are
    // retired already.
    listLocked();
    auto still = [&](int64_t p) { return std::binary_search(parts.begin(), parts.end(), p); };
    std::erase_if(dirs, [&](const auto& d) { return !still(d.second); });
    std::vector<std::string> stillFiles;
    for (int64_t p : parts) {
      if (std::find(files.begin(), files.end(), segPath(k, p)) != files.end()) stillFiles.push_back(segPath(k, p));
    }
    std::erase_if(rewrites, [&](int64_t p) { return !still(p); });
    registry_.erase(k);
    if (!dirs.empty() || !stillFiles.empty() || !records.empty()) {
      held = retireLocked(std::move(dirs), std::move(stillFiles), std::move(records));
    }
    publishLocked();
  }
  Error first;
  std::set<std::string> syncDirs;
  auto keep = [&](Error err) {
    if (first.ok() && !err.ok()) first = err;
  };
  for (int64_t p : parts) forgetPart(table, p);
  for (int64_t p : rewrites) {
    keep(rewritePackDroppingChannel(table, channel, p));
    syncDirs.insert(partDir(table, p));
  }
  keep(releaseRetired(std::move(held)));
  for (const std::string& d : syncDirs) {
    if (fsutil::PathExists(d)) keep(fsutil::SyncDir(d));
  }
  return first;
}

Error storeImpl::rewritePackDroppingChannel(uint32_t table, uint32_t channel, int64_t part) {
  const std::string path = packPath(table, part);
  ASSIGN_OR_RETURN(auto old, segment::OpenPack(path));
  auto created = segment::NewPackWriter(path, table);
  if (!created.has_value()) {
    (void)old->Close();
    return created.error();
  }
  std::unique_ptr<segment::PackWriter> w = std::move(*created);
  if (const std::vector<std::string>* ents = old->Entities()) {
    for (const std::string& e : *ents) w->NoteEntity(e);
  }
  for (uint32_t c : old->Channels()) {
    if (c == channel) continue;
    std::optional<segment::RawChannel> raw = old->ChannelRaw(c);
    if (!raw) continue;
    std::span<const segment::Posting> postings;
    if (old->HasPostings(c)) postings = old->Postings(c);
    if (Error err = w->AddRawChannel(c, *raw, postings); !err.ok()) {
      (void)old->Close();
      w->Discard();
      return err;
    }
  }
  bool any = w->Channels() > 0;
  if (!any) w->Discard();
  // The writer copied the data out before Close; the old mapping can go now.
  Error closeErr = any ? w->Close() : Error();
  Error oldErr = old->Close();
  RETURN_IF_ERROR(closeErr);
  // The part id names another file now (read contexts reopen it).
  partIdEpoch_.fetch_add(1, std::memory_order_acq_rel);
  if (!any) {
    forgetPart(table, part);
    return fsutil::RemoveAll(partDir(table, part));
  }
  return oldErr;
}

void storeImpl::DropExpired(std::chrono::system_clock::time_point now) {
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::set<std::pair<uint32_t, int64_t>> victims;
  std::vector<std::pair<chanKey, int64_t>> remove;
  {
    ReaderLock l(mu_);
    absl::flat_hash_map<uint32_t, std::shared_ptr<const TableDef>> defs;
    for (const auto& [k, list] : registry_) {
      auto [it, fresh] = defs.try_emplace(k.table);
      if (fresh) it->second = schema_->Table(k.table);
      const TableDef* td = it->second.get();
      if (!td || td->Mutable || td->RetentionDays <= 0) continue;
      if (int64_t(td->RetentionDays) > std::numeric_limits<int64_t>::max() / kDayMs) continue;
      int64_t keepMs = int64_t(td->RetentionDays) * kDayMs;
      if (nowMs < std::numeric_limits<int64_t>::min() + keepMs) continue;
      int64_t cutoff = floorDiv(nowMs - keepMs, BucketWidthMs);
      for (int64_t id : *list) {
        int64_t bucket;
        if (partBucket(id, &bucket) && bucket < cutoff) remove.emplace_back(k, id);
      }
    }
  }
  if (remove.empty()) return;
  for (const auto& [k, id] : remove) victims.emplace(k.table, id);
  // Recorded before the buckets leave the registry; a failure leaves them to the next pass.
  auto records = recordRetire(std::vector<std::pair<uint32_t, int64_t>>(victims.begin(), victims.end()), {});
  if (!records.has_value()) return;
  std::shared_ptr<retiredFiles> held;
  {
    UniqueLock l(mu_);
    // Only what is still registered: a compaction may have replaced a victim meanwhile.
    victims.clear();
    for (const auto& [k, id] : remove) {
      auto it = registry_.find(k);
      if (it == registry_.end() || !std::binary_search(it->second->begin(), it->second->end(), id)) continue;
      registryRemove(k, id);
      victims.emplace(k.table, id);
    }
    held = retireLocked(std::vector<std::pair<uint32_t, int64_t>>(victims.begin(), victims.end()), {},
                        std::move(*records));
    publishLocked();
  }
  for (const auto& [table, id] : victims) forgetPart(table, id);
  (void)releaseRetired(std::move(held));  // retention reports nothing
}

}  // namespace vorn::engine
