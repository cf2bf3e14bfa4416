// Compaction: leveled merging of the runs of mutable tables (latest value per entity, hidden
// entities dropped), tiered merging of the 28-day bucket packs of time-series tables (every
// sample kept), the full compaction of EXPORT and the rewrite of REINDEX. Every step streams
// one block per input, writes the new part complete and durable, swaps it into the registry in
// one published view and hands the inputs to deferred deletion. Merged rows of an entity lie
// together, and an entity with a long run gets blocks of its own with a small last block
// (blockPlan), which the newest-value reads profit from.
//
// A compacted part's directory also holds inputs.json, written (fsynced) before the new
// pack.seg is renamed into place. It names the inputs the part replaces, each with the
// identity of its data files, so that a crash between the new part becoming durable and the
// inputs being deleted does not leave their rows stored twice: at open, every input whose
// files still have the recorded identity is removed when the replacing part's pack.seg
// exists. Compact JSON, e.g.
//   {"inputs":[{"part":100003,"files":[{"name":"pack.seg","ino":1234,"size":5678,
//               "mtime_ns":1700000000000000000}]}]}
// ("part" the input's part id; one "files" entry per pack.seg or c<channel>.seg of the input).
#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "engine/compact_merge.h"
#include "engine/limiter.h"
#include "engine/parallel.h"
#include "engine/read_ctx.h"
#include "engine/retire.h"
#include "engine/seg_rows.h"
#include "engine/store.h"
#include "fsutil/fsutil.h"
#include "segment/segment.h"

namespace vorn::engine {

namespace {

constexpr int kRunLevels = 10;
constexpr int64_t kMaxPackLevel = 127;
constexpr size_t kTierRuns = 8;  // packs of one (bucket, level) that trigger a tier merge
constexpr char kInputsFile[] = "inputs.json";

// What a parallel compaction step holds in memory, mostly encoded blocks: as much for the
// channel being written and again for the channels cut ahead of their turn
// (mergeChannelsStreamed).
constexpr int64_t kCompactAheadBytes = int64_t(64) << 20;

}  // namespace

// ---- entry points ----

void storeImpl::CompactNow() {
  MutexLock merge(mergeMu_);
  MutexLock compacting(compactMu_);
  compactAll();
}

Error storeImpl::CompactTable(uint32_t table) {
  MutexLock merge(mergeMu_);
  MutexLock compacting(compactMu_);
  std::shared_ptr<const TableDef> td = schema_->Table(table);
  if (!td || !td->Mutable) return {};
  return compactTable(table, true);
}

Error storeImpl::ReindexTable(uint32_t table) {
  MutexLock merge(mergeMu_);
  MutexLock compacting(compactMu_);
  std::shared_ptr<const TableDef> td = schema_->Table(table);
  if (td && td->Mutable) {
    RETURN_IF_ERROR(compactTable(table, true));
    // A single run is left as it is by the full compaction; rewrite it (one level up, so that
    // its new id can never be one a retried fold writes at level 0) when its postings do not
    // follow the channels' flags any more, or REINDEX would report a rewrite it never did.
    ASSIGN_OR_RETURN(levelRuns lr, runsByLevel(table));
    std::vector<int64_t> all;
    for (const auto& l : lr.runs) all.insert(all.end(), l.begin(), l.end());
    if (all.size() == 1 && postingsStale(table, all[0])) {
      RETURN_IF_ERROR(compactRuns(table, all, int(std::min<int64_t>(runLevel(all[0]) + 1, kRunLevels - 1))));
    }
  }
  std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> groups;
  {
    ReaderLock l(mu_);
    groups = packGroupsLocked(table);
  }
  for (auto& [bl, ids] : groups) RETURN_IF_ERROR(compactImmutTier(table, bl.first, bl.second, std::move(ids)));
  return {};
}

std::optional<int64_t> storeImpl::SealedRun(uint32_t table, uint32_t channel) const {
  ReaderLock l(mu_);
  auto it = registry_.find(chanKey{table, channel});
  if (it == registry_.end()) return std::nullopt;
  std::optional<int64_t> best;
  for (int64_t id : *it->second) {
    if (id < 0 || id >= AttachPartBase) continue;
    if (!best || runLevel(id) > runLevel(*best)) best = id;  // ascending: lowest id per level
  }
  return best;
}

// ---- the pass ----

void storeImpl::compactAll() {
  std::set<uint32_t> tables;
  {
    ReaderLock l(mu_);
    if (closed_) return;
    for (const auto& [k, list] : registry_) tables.insert(k.table);
  }
  std::vector<uint32_t> mut, other;
  for (uint32_t t : tables) {
    std::shared_ptr<const TableDef> td = schema_->Table(t);
    if (!td) continue;
    (td->Mutable ? mut : other).push_back(t);
  }
  std::vector<std::string> failures;
  for (uint32_t t : mut) {
    if (Error err = compactTable(t, false); !err.ok()) failures.push_back(fmt::format("compact: t{}: {}", t, err.message()));
  }
  for (uint32_t t : other) {
    if (Error err = compactImmutable(t); !err.ok()) {
      failures.push_back(fmt::format("compact(immut): t{}: {}", t, err.message()));
    }
  }
  // A full disk fails every pass until space is freed: the first failure after a clean pass
  // is a warning, the others of the same episode are debug lines.
  for (const std::string& line : failures) {
    if (!compactFailing_ && opts_.Warn) {
      opts_.Warn(line);
    } else {
      debugf(line);
    }
    compactFailing_ = true;
  }
  if (failures.empty()) compactFailing_ = false;
}

Result<storeImpl::levelRuns> storeImpl::runsByLevel(uint32_t table) {
  std::vector<std::pair<uint32_t, int64_t>> regs;  // (channel, run)
  {
    ReaderLock l(mu_);
    for (const auto& [k, list] : registry_) {
      if (k.table != table) continue;
      for (int64_t id : *list) {
        if (id >= 0 && id < AttachPartBase) regs.emplace_back(k.channel, id);
      }
    }
  }
  levelRuns out;
  std::set<int64_t> runs;
  for (const auto& [c, id] : regs) {
    runs.insert(id);
    auto seg = fsutil::StatIdentity(segPath(chanKey{table, c}, id));
    if (seg.has_value()) out.bytes[runLevel(id)] += seg->Size;
  }
  for (int64_t id : runs) {
    out.runs[runLevel(id)].push_back(id);
    auto pack = fsutil::StatIdentity(packPath(table, id));
    if (pack.has_value()) out.bytes[runLevel(id)] += pack->Size;
  }
  return out;
}

Error storeImpl::compactTable(uint32_t table, bool full) {
  const int runsTrigger = opts_.CompactRuns <= 0 ? 6 : opts_.CompactRuns;
  const int64_t base = opts_.CompactBase <= 0 ? 67108864 : opts_.CompactBase;
  const int64_t fanout = opts_.CompactFanout < 2 ? 8 : opts_.CompactFanout;
  if (full) {
    ASSIGN_OR_RETURN(levelRuns lr, runsByLevel(table));
    std::vector<int64_t> inputs;
    int target = 1;
    for (int l = 0; l < kRunLevels; l++) {
      inputs.insert(inputs.end(), lr.runs[l].begin(), lr.runs[l].end());
      if (!lr.runs[l].empty()) target = std::max(target, l);
    }
    if (inputs.size() < 2) return {};
    return compactRuns(table, std::move(inputs), target);
  }
  for (;;) {
    ASSIGN_OR_RETURN(levelRuns lr, runsByLevel(table));
    std::vector<int64_t> inputs;
    int target = 0;
    if (lr.runs[0].size() >= size_t(runsTrigger)) {
      inputs = lr.runs[0];
      inputs.insert(inputs.end(), lr.runs[1].begin(), lr.runs[1].end());
      target = 1;
    } else {
      int64_t limit = base;
      for (int l = 1; l <= 8; l++) {
        if (!lr.runs[l].empty() && lr.bytes[l] > limit) {
          inputs = lr.runs[l];
          inputs.insert(inputs.end(), lr.runs[l + 1].begin(), lr.runs[l + 1].end());
          target = l + 1;
          break;
        }
        limit = limit > INT64_MAX / fanout ? INT64_MAX : limit * fanout;
      }
    }
    if (inputs.empty()) return {};
    RETURN_IF_ERROR(compactRuns(table, std::move(inputs), target));
  }
}

Error storeImpl::compactRuns(uint32_t table, std::vector<int64_t> inputs, int level) {
  // Merge order: deeper levels first, ascending ids within a level, so that a lower level and
  // a higher id count as newer.
  std::sort(inputs.begin(), inputs.end(), [](int64_t a, int64_t b) {
    return runLevel(a) != runLevel(b) ? runLevel(a) > runLevel(b) : a < b;
  });
  const int64_t lo = int64_t(level) * kRunLevelWidth, hi = lo + kRunLevelWidth - 1;
  int64_t id = -1;
  horizonMap tombs;
  {
    ReaderLock l(mu_);
    std::set<int64_t> used;
    for (const auto& [k, list] : registry_) {
      if (k.table != table) continue;
      for (int64_t p : *list) {
        if (p >= lo && p <= hi) used.insert(p);
      }
    }
    for (int64_t p : reservedParts(table)) {
      if (p >= lo && p <= hi) used.insert(p);
    }
    id = used.empty() ? lo : *used.rbegin() + 1;
    if (id > hi) {
      // The band's end is reached: the lowest id of the band that names no part in use.
      id = -1;
      for (int64_t c = lo; c <= hi && id < 0; c++) {
        if (!used.contains(c)) id = c;
      }
    }
    if (auto it = deleted_.find(table); it != deleted_.end()) tombs = *it->second;
  }
  if (id < 0) return Errorf("engine: table {} has no run id left at level {}", table, level);
  limiter lim(opts_.ThrottleBps);
  RETURN_IF_ERROR(compactPartitionPack(table, inputs, id, false, &tombs, &lim));
  debugf(fmt::format("compact: t{} \u2014 {} runs \u2192 L{} p{}", table, inputs.size(), level, id));
  return {};
}

std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> storeImpl::packGroupsLocked(uint32_t table) const {
  std::set<int64_t> packs;
  for (const auto& [k, list] : registry_) {
    if (k.table != table) continue;
    for (int64_t id : *list) {
      if (isPackID(id)) packs.insert(id);
    }
  }
  std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> groups;
  for (int64_t id : packs) groups[{packBucket(id), packLevel(id)}].push_back(id);
  return groups;
}

Error storeImpl::compactImmutable(uint32_t table) {
  for (;;) {
    std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> groups;
    {
      ReaderLock l(mu_);
      groups = packGroupsLocked(table);
    }
    bool merged = false;
    for (auto& [bl, ids] : groups) {
      // The top level has no level above it: its packs are only rewritten by REINDEX.
      if (ids.size() < kTierRuns || bl.second >= kMaxPackLevel) continue;
      RETURN_IF_ERROR(compactImmutTier(table, bl.first, bl.second, std::move(ids)));
      merged = true;
    }
    if (!merged) return {};
  }
}

Error storeImpl::compactImmutTier(uint32_t table, int64_t bucket, int64_t level, std::vector<int64_t> inputs) {
  std::sort(inputs.begin(), inputs.end());
  // A group at the top level is merged within that level, so no id leaves the bucket.
  const int64_t to = std::min(level + 1, kMaxPackLevel);
  int64_t seq;
  {
    ReaderLock l(mu_);
    seq = nextImmutSeqLocked(table, bucket, to);
  }
  if (seq >= kPackSeqLimit) {
    return Errorf("engine: table {} has no pack id left in bucket {} at level {}", table, bucket, to);
  }
  const int64_t id = packID(bucket, to, seq);
  limiter lim(opts_.ThrottleBps);
  RETURN_IF_ERROR(compactPartitionPack(table, inputs, id, true, nullptr, &lim));
  debugf(fmt::format("compact(immut): t{} d{} \u2014 {} runs L{}\u2192L{} p{}", table, bucket, inputs.size(), level,
                     to, id));
  return {};
}

bool storeImpl::postingsStale(uint32_t table, int64_t part) {
  readCtx rc(*this);
  auto pr = rc.packReader(table, part);
  if (!pr.has_value() || *pr == nullptr) return false;
  for (uint32_t c : (*pr)->Channels()) {
    ChannelDef cd;
    bool indexed = channelDef(table, c, &cd) && cd.Indexed;
    if (indexed != (*pr)->HasPostings(c)) return true;
  }
  return false;
}

// ---- one step ----

Error storeImpl::writeInputsHint(uint32_t table, int64_t part, std::span<const int64_t> inputs) {
  JSONWriter w(0);
  w.BeginObject();
  w.Key("inputs");
  w.BeginArray();
  for (int64_t in : inputs) {
    w.BeginObject();
    w.Key("part");
    w.Int(in);
    w.Key("files");
    w.BeginArray();
    bool missing = false;
    ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> files, fsutil::ListDir(partDir(table, in), &missing));
    for (const fsutil::DirEntry& f : files) {
      if (f.IsDir || !isDataFile(f.Name)) continue;
      bool present = false;
      RETURN_IF_ERROR(writeFileEntry(w, f.Name, partDir(table, in) + "/" + f.Name, &present));
      if (!present) return Errorf("engine: compaction input {} vanished", Quote(partDir(table, in) + "/" + f.Name));
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return fsutil::WriteFileSync(partDir(table, part) + "/" + kInputsFile, w.str(), 0644);
}

Error storeImpl::applyInputsHints() {
  struct hint {
    std::string path;
    std::string tableDir;
    std::vector<std::pair<std::string, std::vector<recordedFile>>> inputs;
  };
  std::vector<hint> hints;
  bool missing = false;
  ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> tables, fsutil::ListDir(dataDir(), &missing));
  for (const fsutil::DirEntry& t : tables) {
    if (!t.IsDir || t.Name.size() < 2 || t.Name[0] != 't') continue;
    const std::string tdir = dataDir() + "/" + t.Name;
    ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> parts, fsutil::ListDir(tdir));
    for (const fsutil::DirEntry& p : parts) {
      if (!p.IsDir) continue;
      const std::string path = tdir + "/" + p.Name + "/" + kInputsFile;
      auto text = fsutil::ReadFile(path);
      if (!text.has_value()) {
        if (fsutil::IsNotExist(text.error())) continue;
        return text.error();
      }
      hint h{path, tdir, {}};
      // Only a part that became complete replaces its inputs; an unfinished one is dropped
      // with its leftovers and the inputs stay.
      if (fsutil::PathExists(tdir + "/" + p.Name + "/pack.seg")) {
        ASSIGN_OR_RETURN(nlohmann::json doc, fsutil::ParseJSON(*text, path));
        const nlohmann::json* list = doc.is_object() && doc.contains("inputs") ? &doc["inputs"] : nullptr;
        if (!list || !list->is_array()) return Errorf("engine: {}: not a list of inputs", path);
        for (const nlohmann::json& in : *list) {
          int64_t id;
          if (!in.is_object() || !in.contains("part") || !in["part"].is_number_integer() ||
              !in.contains("files") || !in["files"].is_array()) {
            return Errorf("engine: {}: malformed input", path);
          }
          id = in["part"].get<int64_t>();
          ASSIGN_OR_RETURN(std::vector<recordedFile> files, parseFiles(in["files"], path, true));
          h.inputs.emplace_back(fmt::format("{}/p{}", tdir, id), std::move(files));
        }
      }
      hints.push_back(std::move(h));
    }
  }
  // Every hint is read before anything is removed: a replaced input may itself hold a hint.
  std::set<std::string> syncDirs;
  for (const hint& h : hints) {
    for (const auto& [dir, files] : h.inputs) {
      if (files.empty()) continue;
      bool same = true;
      for (const recordedFile& f : files) {
        if (!sameFile(dir + "/" + f.name, f.id)) {
          same = false;
          break;
        }
      }
      if (!same) continue;
      RETURN_IF_ERROR(fsutil::RemoveAll(dir));
      syncDirs.insert(h.tableDir);
    }
  }
  for (const std::string& d : syncDirs) RETURN_IF_ERROR(fsutil::SyncDir(d));
  for (const hint& h : hints) RETURN_IF_ERROR(fsutil::RemoveFile(h.path));
  return {};
}

Error storeImpl::compactPartitionPack(uint32_t table, const std::vector<int64_t>& inputs, int64_t newID, bool keepAll,
                                  const horizonMap* tombs, limiter* lim) {
  std::vector<uint32_t> chans;
  // Held while the inputs are opened, so that retention cannot delete one of them meanwhile.
  viewPtr held = view();
  {
    ReaderLock l(mu_);
    for (const auto& [k, list] : registry_) {
      if (k.table == table) chans.push_back(k.channel);
    }
  }
  std::sort(chans.begin(), chans.end());
  const std::string dir = partDir(table, newID);
  auto dropNew = [&] { (void)fsutil::RemoveAll(dir); };
  std::vector<uint32_t> written;
  {
    readCtx rc(*this);  // no decode budget: compaction never competes with statements
    RETURN_IF_ERROR(fsutil::MkdirAll(dir));
    auto created = segment::NewPackWriter(packPath(table, newID), table);
    if (!created.has_value()) {
      dropNew();
      return created.error();
    }
    std::unique_ptr<segment::PackWriter> w = std::move(*created);
    auto fail = [&](Error err) {
      w->Discard();
      dropNew();
      return err;
    };
    // Every channel's inputs, opened here (a read context belongs to one thread; the readers
    // themselves may be used by several).
    std::vector<std::unique_ptr<chanMerge>> jobs;
    for (uint32_t c : chans) {
      auto j = std::make_unique<chanMerge>();
      j->table = table;
      j->channel = c;
      for (int64_t p : inputs) {
        auto r = rc.openChan(table, c, p);
        if (!r.has_value()) return fail(r.error());
        if (*r == nullptr) continue;
        j->readers.push_back(std::move(*r));
      }
      if (j->readers.empty()) continue;
      ChannelDef cd;
      const bool declared = channelDef(table, c, &cd);
      j->indexed = declared && cd.Indexed;
      j->calculated = declared && cd.Calculated;
      j->kind = j->readers[0]->Meta().Kind;
      j->blockRows = blockRowsOf(!keepAll);  // latest-value merges are of mutable tables
      jobs.push_back(std::move(j));
    }
    // An unthrottled step merges its channels at once and encodes their blocks on several
    // threads, streaming them into the pack in ascending order with a bounded buffer: the same
    // pack as the sequential writer makes. A throttled step keeps one pace on one thread.
    tablecount::packRecords recs;
    if (!lim->throttled()) {
      std::vector<chanMerge*> order;
      for (auto& j : jobs) order.push_back(j.get());
      const size_t chunkRows = foldChunkRows_ > 0 ? size_t(foldChunkRows_) : kCompactChunkRows;
      const int64_t ahead = compactAheadBytes_ > 0 ? compactAheadBytes_ : kCompactAheadBytes;
      streamedOutput out{
          .begin = [&](chanMerge& m) { return w->Channel(m.channel, m.kind, int(m.blockRows), m.indexed); },
          .note = [&](std::string_view e) { w->NoteEntity(e); },
          .end = [&](chanMerge& m) -> Error {
            RETURN_IF_ERROR(w->EndChannel());
            if (m.rows > 0) written.push_back(m.channel);
            recs.append(m.channel, m.calculated, std::move(m.sums));
            return {};
          }};
      if (Error err = mergeChannelsStreamed(order, keepAll, tombs, chunkRows, mergeWorkers(), ahead, out); !err.ok()) {
        return fail(err);
      }
    } else {
      // One channel after the other, each block written as soon as it is cut.
      for (auto& j : jobs) {
        auto cw = w->Channel(j->channel, j->kind, int(j->blockRows), j->indexed);
        if (!cw.has_value()) return fail(cw.error());
        (*cw)->SetBlockObserver(recs.channel(j->channel, j->calculated));
        auto n = mergeChannelInto(*j, **cw, keepAll, tombs, lim, [&](std::string_view e) { w->NoteEntity(e); });
        Error err = n.has_value() ? w->EndChannel() : n.error();
        if (!err.ok()) return fail(err);
        if (*n > 0) written.push_back(j->channel);
        j->readers.clear();
      }
    }
    if (written.empty()) {
      w->Discard();
      dropNew();
    } else {
      if (Error err = recs.finish(*w, table); !err.ok()) return fail(err);
      if (Error err = writeInputsHint(table, newID, inputs); !err.ok()) return fail(err);
      if (compactHook_) compactHook_("hinted");
      if (Error err = w->Close(); !err.ok()) {
        dropNew();
        return err;
      }
      // Durable before visible: the new part's entry in the table directory too.
      if (Error err = fsutil::SyncDir(tableDir(table)); !err.ok()) {
        dropNew();
        return err;
      }
    }
  }
  if (compactHook_) compactHook_("written");
  forgetPart(table, newID);  // the id may name a part that existed before
  std::shared_ptr<retiredFiles> retired;
  {
    UniqueLock l(mu_);
    std::vector<int64_t> present = partitionsOfLocked(table);
    std::vector<std::pair<uint32_t, int64_t>> gone;
    for (int64_t p : inputs) {
      // An input retention took meanwhile is already retired.
      if (std::binary_search(present.begin(), present.end(), p)) gone.emplace_back(table, p);
      for (uint32_t c : chans) registryRemove(chanKey{table, c}, p);
    }
    for (uint32_t c : written) registryAdd(chanKey{table, c}, newID);
    retired = retireLocked(std::move(gone));
    publishLocked();
  }
  if (compactHook_) compactHook_("swapped");
  held.reset();
  for (int64_t p : inputs) forgetPart(table, p);
  return releaseRetired(std::move(retired));
}

}  // namespace vorn::engine
